// GPIO family: selection by `function`, the driver call and pin, the copies
// in gpio_dir/gpio_pol, results judged by exactly -1, and the bytes each
// operation may change.
#include <climits>

#include "record_fixture.h"

namespace {

class GpioTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        req.gpio_pin = 200;  // widened without sign: reaches the driver as 200
        req.status = 42;     // a stale code that success must leave alone
    }

    // A wrong call count ends this helper before calls[0] is touched, but the calling test carries
    // on, since a fatal assertion returns only from the function it stands in.
    void expect_one_call(const std::string &driver) {
        auto calls = standin::calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(driver, calls[0].function);
        // A pin widened from a signed byte would arrive as -56 instead.
        EXPECT_EQ(std::vector<int64_t>{200}, calls[0].args);
    }
};

// ---- gpio_read ------------------------------------------------------------

struct ReadSelection {
    int32_t function;
    const char *driver;
};

// Readable test names and failure messages.
void PrintTo(const ReadSelection &c, std::ostream *os) { *os << "function " << c.function << " -> " << c.driver; }

class GpioReadSelectionTest : public GpioTest,
                              public ::testing::WithParamInterface<ReadSelection> {};

TEST_P(GpioReadSelectionTest, FunctionWordChoosesTheGetter) {
    req.function = GetParam().function;
    standin::queue(GetParam().driver, {1});
    snapshot();
    EXPECT_EQ(0, gpio_read(&req));
    expect_one_call(GetParam().driver);
    expected_read[0] = 1;
    expected.read_len = 1;
    // Only the direction getter refreshes its copy in the request; a polarity read returns its
    // value through the read buffer alone.
    if (GetParam().function == GPIO_FUNC_GET_DIR) expected.gpio_dir = 1;
    expect_only_expected_changes();  // gpio_pol in particular, for code 7
}

// The whole 32-bit code is compared, and whatever is not 5 or 7 falls through to the data getter.
// That includes 4 and 6, which select setters in gpio_write, and 0x80000005, which differs from 5
// only in its top bit.
INSTANTIATE_TEST_SUITE_P(
    Codes, GpioReadSelectionTest,
    ::testing::Values(ReadSelection{5, "get_gpio_dir"}, ReadSelection{7, "get_gpio_pol"},
                      ReadSelection{4, "get_gpio_data"}, ReadSelection{6, "get_gpio_data"},
                      ReadSelection{0, "get_gpio_data"}, ReadSelection{-1, "get_gpio_data"},
                      ReadSelection{8, "get_gpio_data"},
                      ReadSelection{0x105, "get_gpio_data"},  // low byte 5 is not 5
                      ReadSelection{0x107, "get_gpio_data"},
                      ReadSelection{INT32_MIN | 5, "get_gpio_data"}));

struct ReadResult {
    int32_t function;
    int32_t driver_result;
};

// Readable test names and failure messages.
void PrintTo(const ReadResult &c, std::ostream *os) { *os << "function " << c.function << ", driver " << c.driver_result; }

class GpioReadResultTest : public GpioTest, public ::testing::WithParamInterface<ReadResult> {};

TEST_P(GpioReadResultTest, LowByteOnSuccessNothingButStatusOnFailure) {
    const ReadResult &c = GetParam();
    req.function = c.function;
    // Differs from the 1 stored on success, so a failed read that touched the length would be
    // noticed.
    req.read_len = 16;
    // The choice mirrors the selection under test, so the prepared result belongs to the getter
    // that will be called.
    standin::set_default(c.function == 5 ? "get_gpio_dir"
                         : c.function == 7 ? "get_gpio_pol"
                                           : "get_gpio_data",
                         {c.driver_result});
    snapshot();
    const int32_t result = gpio_read(&req);
    // The direction copy is taken whatever the driver answered.
    if (c.function == GPIO_FUNC_GET_DIR) expected.gpio_dir = static_cast<uint8_t>(c.driver_result);
    // With function 5 and a driver result of -1, gpio_dir still becomes 0xFF, while the read
    // buffer and read_len stay as they were.
    if (c.driver_result == -1) {
        EXPECT_EQ(-1, result);
        expected.status = HW_STATUS_FAILED;
    } else {
        EXPECT_EQ(0, result);
        // Only the low byte is kept: 0x1FE and -2 both give 0xFE, INT32_MIN gives 0x00 and
        // INT32_MAX gives 0xFF.
        expected_read[0] = static_cast<uint8_t>(c.driver_result);
        expected.read_len = 1;
    }
    expect_only_expected_changes();
}

// Crosses the three getters with eight driver results, 24 cases in all; function 0 stands for the
// data getter.
std::vector<ReadResult> read_results() {
    std::vector<ReadResult> cases;
    for (int32_t function : {5, 7, 0})
        for (int32_t r : {0, 1, 0x1FE, -2, 5, INT32_MIN, INT32_MAX, -1})
            cases.push_back({function, r});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Results, GpioReadResultTest, ::testing::ValuesIn(read_results()));

TEST_F(GpioTest, ReadNeverLooksAtWriteBuf) {
    req.write_buf = nullptr;  // would crash if read
    req.function = 0;
    EXPECT_EQ(0, gpio_read(&req));
}

// ---- gpio_write -----------------------------------------------------------

struct WriteCase {
    int32_t function;
    // Zero picks the input or low setter and any other value the output or high one, so 0x80
    // counts as set.
    uint8_t input;
    const char *driver;
};

// Readable test names and failure messages.
void PrintTo(const WriteCase &c, std::ostream *os) { *os << "function " << c.function << ", input " << int(c.input) << " -> " << c.driver; }

class GpioWriteTest : public GpioTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(GpioWriteTest, FunctionAndInputByteChooseTheSetter) {
    const WriteCase &c = GetParam();
    req.function = c.function;
    req.write_len = 0;  // plays no part
    write_buf[0] = c.input;
    // Matters most when the input is 0: code that also looked at this second byte would pick the
    // opposite setter.
    write_buf[1] = 1;  // only the first byte is read
    snapshot();
    EXPECT_EQ(0, gpio_write(&req));
    expect_one_call(c.driver);
    // The copy takes the raw byte, not a 0 or 1: input 0x80 leaves 0x80 in gpio_dir, and 0xFF
    // leaves 0xFF in gpio_pol.
    if (c.function == GPIO_FUNC_SET_DIR) expected.gpio_dir = c.input;
    if (c.function == GPIO_FUNC_SET_POL) expected.gpio_pol = c.input;
    expect_only_expected_changes();
}

// The getter codes 5 and 7 reach the data setters here, as does 0x104, whose low byte is 4.
INSTANTIATE_TEST_SUITE_P(
    Codes, GpioWriteTest,
    ::testing::Values(WriteCase{4, 1, "set_gpio_dir_output"}, WriteCase{4, 0x80, "set_gpio_dir_output"},
                      WriteCase{4, 0, "set_gpio_dir_input"}, WriteCase{6, 1, "set_gpio_pol_high"},
                      WriteCase{6, 0xFF, "set_gpio_pol_high"}, WriteCase{6, 0, "set_gpio_pol_low"},
                      WriteCase{0, 1, "set_gpio_data_high"}, WriteCase{0, 0, "set_gpio_data_low"},
                      WriteCase{5, 1, "set_gpio_data_high"}, WriteCase{7, 0, "set_gpio_data_low"},
                      WriteCase{0x104, 1, "set_gpio_data_high"},
                      WriteCase{-1, 2, "set_gpio_data_high"}));

struct WriteResult {
    int32_t function;
    int32_t driver_result;
};

// Readable test names and failure messages.
void PrintTo(const WriteResult &c, std::ostream *os) { *os << "function " << c.function << ", driver " << c.driver_result; }

class GpioWriteResultTest : public GpioTest, public ::testing::WithParamInterface<WriteResult> {};

TEST_P(GpioWriteResultTest, ExactlyMinusOneFailsAndTheCopyStays) {
    const WriteResult &c = GetParam();
    req.function = c.function;
    // A zero byte narrows the choice to the three setters listed below, one per function code, so
    // no other needs a prepared result.
    write_buf[0] = 0;
    for (const char *setter : {"set_gpio_dir_input", "set_gpio_pol_low", "set_gpio_data_low"})
        standin::set_default(setter, {c.driver_result});
    snapshot();
    const int32_t result = gpio_write(&req);
    // Both copies are expected before the result is judged, because a failed driver call does not
    // undo them.
    if (c.function == GPIO_FUNC_SET_DIR) expected.gpio_dir = 0;
    if (c.function == GPIO_FUNC_SET_POL) expected.gpio_pol = 0;
    if (c.driver_result == -1) {
        EXPECT_EQ(-1, result);
        // A failed write has its own status code, distinct from the HW_STATUS_FAILED of a failed
        // read.
        expected.status = HW_STATUS_WRITE_FAILED;
    } else {
        EXPECT_EQ(0, result);
    }
    expect_only_expected_changes();
}

// Crosses the three setter groups with six driver results, 18 cases; function 0 covers the group
// that keeps no copy.
std::vector<WriteResult> write_results() {
    std::vector<WriteResult> cases;
    for (int32_t function : {4, 6, 0})
        for (int32_t r : {0, 1, 5, -2, INT32_MIN, -1}) cases.push_back({function, r});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Results, GpioWriteResultTest, ::testing::ValuesIn(write_results()));

TEST_F(GpioTest, CopiesAreNeverInputs) {
    // Whatever gpio_dir/gpio_pol hold on entry has no effect on the call.
    req.function = GPIO_FUNC_SET_DIR;
    write_buf[0] = 0;
    // Set against the input byte of 0: code that consulted this field would call
    // set_gpio_dir_output instead.
    req.gpio_dir = 1;
    req.gpio_pol = 1;
    EXPECT_EQ(0, gpio_write(&req));
    expect_one_call("set_gpio_dir_input");
}

}  // namespace
