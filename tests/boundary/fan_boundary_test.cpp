// Fan family at the edges: extreme fan numbers, connection arguments and
// speeds reach the driver unchanged; every low byte of the speed value lands
// in read_buf; only exactly -1 fails, at every step of the connect sequence.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "record_fixture.h"

namespace {

class FanBoundaryTest : public RecordTest {};

const int32_t kExtremes[] = {0, 255, 256, -1, INT32_MIN, INT32_MAX, 0x7F7F7F7F};
constexpr size_t kExtremeCount = sizeof kExtremes / sizeof kExtremes[0];

// Each field takes a different extreme in each step, so that a field read in
// place of another, or arguments swapped, cannot pass.
TEST_F(FanBoundaryTest, ExtremeValuesReachEveryDriverCallUnchanged) {
    for (size_t i = 0; i < kExtremeCount; ++i) {
        const int32_t fan = kExtremes[i];
        const int32_t a = kExtremes[(i + 1) % kExtremeCount];
        const int32_t b = kExtremes[(i + 2) % kExtremeCount];
        const int32_t speed = kExtremes[(i + 3) % kExtremeCount];
        SCOPED_TRACE("fan " + std::to_string(fan));
        standin::reset();
        req.fan_num = fan;
        req.fan_connect_a = a;
        req.fan_connect_b = b;
        req.fan_speed = speed;
        snapshot();
        ASSERT_EQ(0, fan_set_connect(&req));
        ASSERT_EQ(0, fan_speed_set(&req));
        ASSERT_EQ(0, fan_speed_read(&req));
        expected_read[0] = 0;  // the driver reported nothing: the zeroed value
        expected_read[1] = 0;
        expect_only_expected_changes();

        const auto calls = standin::calls();
        ASSERT_EQ(5u, calls.size());
        EXPECT_EQ((std::vector<int64_t>{fan, a, b}), calls[0].args);
        EXPECT_EQ(std::vector<int64_t>{fan}, calls[1].args);
        EXPECT_EQ(std::vector<int64_t>{fan}, calls[2].args);
        EXPECT_EQ((std::vector<int64_t>{fan, speed}), calls[3].args);
        EXPECT_EQ((std::vector<int64_t>{fan, 0}), calls[4].args) << "speed value zeroed first";
    }
}

// Bytes 0 and 1 of the speed value, each swept through 0..255, with noise
// in bits 16 to 31; the same bytes land whether the read succeeded or not.
TEST_F(FanBoundaryTest, EveryLowByteOfTheSpeedValueLandsInReadBuf) {
    for (int32_t driver_result : {0, -1}) {
        for (int v = 0; v < 256; ++v) {
            const int32_t value =
                static_cast<int32_t>(static_cast<uint32_t>(v) | (255u - v) << 8 | 0xA55A0000u);
            SCOPED_TRACE("speed value " + std::to_string(value) + " result " +
                         std::to_string(driver_result));
            standin::reset();
            req.status = 42;
            standin::Answer answer{driver_result};
            answer.value = value;
            standin::queue("get_fan_speed", answer);
            snapshot();
            int32_t result;
            const std::string printed = run_capturing_stdout(fan_speed_read, &result);
            expected_read[0] = static_cast<uint8_t>(v);
            expected_read[1] = static_cast<uint8_t>(255 - v);
            if (driver_result == -1) {
                EXPECT_EQ(-1, result);
                EXPECT_EQ("GetFanSpeed returned -1\n", printed);
                expected.status = HW_STATUS_FAILED;
            } else {
                EXPECT_EQ(0, result);
                EXPECT_EQ("", printed);
            }
            expect_only_expected_changes();
        }
    }
}

// Results -256 to -1 and a few sharing the low byte of -1, at each of the
// five driver calls: exactly -1 fails, and a connect step that does not fail
// is followed by the next.
TEST_F(FanBoundaryTest, EveryDriverCallFailsOnExactlyMinusOne) {
    std::vector<int32_t> results;
    for (int b = 0; b < 256; ++b) results.push_back(static_cast<int32_t>(0xFFFFFF00u | b));
    for (int32_t r : {0xFF, INT32_MAX, static_cast<int32_t>(0x800000FFu)}) results.push_back(r);

    const std::vector<std::string> sequence = {"set_fan_connect", "enable_fan_control",
                                               "enable_fan_status_read"};
    for (int32_t r : results) {
        SCOPED_TRACE("driver answering " + std::to_string(r));
        for (size_t step = 0; step < sequence.size(); ++step) {
            standin::reset();
            req.status = 42;
            standin::queue(sequence[step], {r});
            snapshot();
            int32_t result;
            const std::string printed = run_capturing_stdout(fan_set_connect, &result);
            const bool fails = r == -1;
            std::vector<std::string> want_calls(sequence.begin(),
                                                fails ? sequence.begin() + step + 1 : sequence.end());
            EXPECT_EQ(want_calls, standin::call_names()) << "failing step " << step;
            EXPECT_EQ(fails && step == 2 ? "EnableStatusRead returned -1\n" : "", printed);
            EXPECT_EQ(fails ? -1 : 0, result);
            if (fails) expected.status = HW_STATUS_FAILED;
            expect_only_expected_changes();
        }
        for (auto [run, driver] : {std::pair{fan_speed_set, "set_fan_speed"},
                                   std::pair{fan_speed_read, "get_fan_speed"}}) {
            standin::reset();
            req.status = 42;
            standin::queue(driver, {r});
            snapshot();
            int32_t result;
            run_capturing_stdout(run, &result);
            EXPECT_EQ(r == -1 ? -1 : 0, result) << driver;
            if (r == -1) expected.status = HW_STATUS_FAILED;
            if (run == fan_speed_read) expected_read[0] = expected_read[1] = 0;
            expect_only_expected_changes();
        }
    }
}

}  // namespace
