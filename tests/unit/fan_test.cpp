// Fan family: the connect sequence, the two speed bytes, results judged by
// exactly -1, and the two lines on standard output (and silence elsewhere).
#include <climits>
#include <cstdio>

#include "record_fixture.h"

namespace {

class FanTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        // The three connect arguments differ from one another, so a swapped or dropped one shows
        // up in the recorded calls; the negative one also shows that the sign survives.
        req.fan_num = 3;
        req.fan_connect_a = 0x11;
        req.fan_connect_b = -7;
        req.fan_speed = 1200;
        // A stale code: only the failure branches edit expected.status, so a success has to leave
        // 42 in place.
        req.status = 42;
    }

};

// ---- fan_set_connect ------------------------------------------------------

struct ConnectCase {
    // Becomes the test name suffix, so it has to be unique in the table and hold only letters,
    // digits and underscores.
    const char *name;
    int32_t connect, control, status_read;  // the three driver results
    // The calls that should be reached, in order, including the one that fails.
    std::vector<std::string> calls;
    const char *printed;
};

// Readable test names and failure messages.
void PrintTo(const ConnectCase &c, std::ostream *os) { *os << c.name; }

class FanConnectTest : public FanTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(FanConnectTest, StopsAtTheFirstMinusOne) {
    const ConnectCase &c = GetParam();
    // All three answers are queued even when the sequence should stop early; with connect at -1
    // the other two are simply not consumed.
    standin::queue("set_fan_connect", {c.connect});
    standin::queue("enable_fan_control", {c.control});
    standin::queue("enable_fan_status_read", {c.status_read});
    snapshot();
    int32_t result;
    EXPECT_EQ(c.printed, run_capturing_stdout(fan_set_connect, &result));
    EXPECT_EQ(c.calls, standin::call_names());
    // Only -1 counts as failure. The case with -2, 5 and INT32_MIN must run all three steps and
    // return 0, not hand on a driver's value.
    const bool failed = c.connect == -1 || c.control == -1 || c.status_read == -1;
    EXPECT_EQ(failed ? -1 : 0, result);
    if (failed) expected.status = HW_STATUS_FAILED;
    expect_only_expected_changes();

    auto calls = standin::calls();
    EXPECT_EQ((std::vector<int64_t>{3, 0x11, -7}), calls[0].args);
    // The later steps receive the fan number alone. When connect fails there is one recorded call
    // and this loop does not run.
    for (size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(std::vector<int64_t>{3}, calls[i].args);
}

const std::vector<std::string> kAllThree = {"set_fan_connect", "enable_fan_control",
                                            "enable_fan_status_read"};

INSTANTIATE_TEST_SUITE_P(
    Sequence, FanConnectTest,
    ::testing::Values(
        ConnectCase{"all_succeed", 0, 0, 0, kAllThree, ""},
        ConnectCase{"other_values_succeed", -2, 5, INT32_MIN, kAllThree, ""},
        ConnectCase{"connect_fails", -1, 0, 0, {"set_fan_connect"}, ""},
        ConnectCase{"control_fails", 0, -1, 0, {"set_fan_connect", "enable_fan_control"}, ""},
        ConnectCase{"status_read_fails", 0, 0, -1, kAllThree, "EnableStatusRead returned -1\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- fan_speed_read -------------------------------------------------------

struct SpeedCase {
    const char *name;
    int32_t driver_result;
    // Empty means the driver leaves its output untouched, so the stored bytes come from the
    // starting value 0.
    std::optional<int32_t> reported;  // value the driver writes, if any
    uint8_t low, high;
};

// Readable test names and failure messages.
void PrintTo(const SpeedCase &c, std::ostream *os) { *os << c.name; }

class FanSpeedReadTest : public FanTest, public ::testing::WithParamInterface<SpeedCase> {};

TEST_P(FanSpeedReadTest, TwoLowBytesStoredBeforeTheResultIsJudged) {
    const SpeedCase &c = GetParam();
    // A read length that expected never changes: the operation stores two bytes but must leave
    // this field at 7.
    req.read_len = 7;
    standin::Answer answer{c.driver_result};
    answer.value = c.reported;
    standin::queue("get_fan_speed", answer);
    snapshot();
    int32_t result;
    const std::string printed = run_capturing_stdout(fan_speed_read, &result);

    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<int64_t>{3, 0}), calls[0].args) << "fan, and the value starts at 0";
    // Set outside the branch below because the bytes are stored on failure too: 258 is 0x0102, so
    // a failing driver that wrote it still leaves 0x02, 0x01.
    expected_read[0] = c.low;
    expected_read[1] = c.high;
    // The driver's result decides, not the speed: a reported speed of -1 with result 0 succeeds
    // and stores 0xFF, 0xFF.
    if (c.driver_result == -1) {
        EXPECT_EQ(-1, result);
        EXPECT_EQ("GetFanSpeed returned -1\n", printed);
        expected.status = HW_STATUS_FAILED;
    } else {
        EXPECT_EQ(0, result);
        EXPECT_EQ("", printed);
    }
    expect_only_expected_changes();
}

// The low byte comes first: 300 is 0x012C, giving 0x2C, 0x01. 65836 is 65536 + 300 and so gives
// the same two bytes.
INSTANTIATE_TEST_SUITE_P(
    Speeds, FanSpeedReadTest,
    ::testing::Values(SpeedCase{"speed_300", 0, 300, 0x2C, 0x01},
                      SpeedCase{"bits_above_16_dropped", 0, 65836, 0x2C, 0x01},
                      SpeedCase{"negative_speed", 0, -2, 0xFE, 0xFF},
                      SpeedCase{"speed_minus_1_is_a_value", 0, -1, 0xFF, 0xFF},
                      SpeedCase{"int32_min", 0, INT32_MIN, 0x00, 0x00},
                      SpeedCase{"int32_max", 0, INT32_MAX, 0xFF, 0xFF},
                      SpeedCase{"result_5_succeeds", 5, 1, 0x01, 0x00},
                      SpeedCase{"result_minus_2_succeeds", -2, 0x1234, 0x34, 0x12},
                      SpeedCase{"fails_without_value", -1, std::nullopt, 0x00, 0x00},
                      SpeedCase{"fails_after_writing_258", -1, 258, 0x02, 0x01}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- fan_speed_set --------------------------------------------------------

struct SetCase {
    int32_t speed;
    int32_t driver_result;
};

// Readable test names and failure messages.
void PrintTo(const SetCase &c, std::ostream *os) { *os << "speed " << c.speed << ", driver " << c.driver_result; }

class FanSpeedSetTest : public FanTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(FanSpeedSetTest, HandsTheSpeedOnUnchanged) {
    req.fan_speed = GetParam().speed;
    standin::queue("set_fan_speed", {GetParam().driver_result});
    snapshot();
    int32_t result;
    // Nothing is printed even when the driver fails, unlike the speed read.
    EXPECT_EQ("", run_capturing_stdout(fan_speed_set, &result));
    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("set_fan_speed", calls[0].function);
    // The full 32-bit value must arrive: 65836 stays 65836 here, though a read would keep only its
    // low 16 bits.
    EXPECT_EQ((std::vector<int64_t>{3, GetParam().speed}), calls[0].args);
    if (GetParam().driver_result == -1) {
        EXPECT_EQ(-1, result);
        expected.status = HW_STATUS_FAILED;
    } else {
        EXPECT_EQ(0, result);
    }
    expect_only_expected_changes();
}

// A speed of -1 with result 0 must succeed, which keeps the argument apart from the failure code.
INSTANTIATE_TEST_SUITE_P(Values, FanSpeedSetTest,
                         ::testing::Values(SetCase{1200, 0}, SetCase{65836, 0}, SetCase{-1, 0},
                                           SetCase{1200, -2}, SetCase{1200, 5},
                                           SetCase{1200, -1}, SetCase{INT32_MIN, -1}));

}  // namespace
