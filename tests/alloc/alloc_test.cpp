// The library makes no heap call: every operation, on its success and its
// failure paths, runs with the process's malloc family counting, and no call
// of it may happen while the operation runs.
//
// Standard output gets a buffer of the program's own before anything is
// printed. Otherwise the C library would allocate the stdout buffer on the
// first write (here gtest's first line, before any operation runs); with it,
// the very first line printed by a fan failure is counted as well, and the
// count shows that nothing else on that path touches the heap.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "counting_allocator.h"
#include "export_cases.h"
#include "quiet_drivers.h"
#include "vesmora.h"

namespace {

constexpr int32_t kUntouched = 77;  // a stale status the host left

struct Case {
    const char *name;
    void (*setup)(hw_request &);
    int32_t (*call)(hw_request *);
    int32_t result;
    int32_t status;  // kUntouched on success
};

void none(hw_request &) {}

int32_t bus_name(hw_request *req) { return get_i2c_bus_name(req->i2c_bus) != nullptr ? 0 : -1; }

const Case kCases[] = {
    {"get_i2c_bus_name", [](hw_request &r) { r.i2c_bus = 255; }, bus_name, 0, kUntouched},
    {"i2c_read_reg", none, i2c_read_reg, 0, kUntouched},
    {"i2c_read_reg_fails", [](hw_request &) { driver_answer[DRIVER_i2c_writeread] = -2; },
     i2c_read_reg, -1, HW_STATUS_FAILED},
    {"i2c_read_reg_disabled", [](hw_request &) { EnDisI2CBusFlag = 0; }, i2c_read_reg, -1,
     HW_STATUS_I2C_DISABLED},
    {"i2c_write_reg", none, i2c_write_reg, 0, kUntouched},
    {"i2c_write_reg_fails", [](hw_request &) { driver_answer[DRIVER_i2c_master_write] = -1; },
     i2c_write_reg, -1, HW_STATUS_WRITE_FAILED},
    {"i2c_write_reg_disabled", [](hw_request &) { EnDisI2CBusFlag = 0; }, i2c_write_reg, -1,
     HW_STATUS_I2C_DISABLED},
    {"i2c_write_read", none, i2c_write_read, 0, kUntouched},
    {"i2c_write_read_fails", [](hw_request &) { driver_answer[DRIVER_i2c_writeread] = -1; },
     i2c_write_read, -1, HW_STATUS_FAILED},
    {"i2c_write_read_write_only", [](hw_request &r) { r.read_len = 0; }, i2c_write_read, 0,
     kUntouched},
    {"i2c_write_read_write_only_fails",
     [](hw_request &r) {
         r.read_len = 0;
         driver_answer[DRIVER_i2c_master_write] = -1;
     },
     i2c_write_read, -1, HW_STATUS_FAILED},
    {"i2c_write_read_disabled", [](hw_request &) { EnDisI2CBusFlag = 0; }, i2c_write_read, -1,
     HW_STATUS_I2C_DISABLED},
    {"gpio_read_direction", [](hw_request &r) { r.function = GPIO_FUNC_GET_DIR; }, gpio_read, 0,
     kUntouched},
    {"gpio_read_polarity", [](hw_request &r) { r.function = GPIO_FUNC_GET_POL; }, gpio_read, 0,
     kUntouched},
    {"gpio_read_level", none, gpio_read, 0, kUntouched},
    {"gpio_read_fails",
     [](hw_request &r) {
         r.function = GPIO_FUNC_GET_DIR;
         driver_answer[DRIVER_get_gpio_dir] = -1;
     },
     gpio_read, -1, HW_STATUS_FAILED},
    {"gpio_write_direction", [](hw_request &r) { r.function = GPIO_FUNC_SET_DIR; }, gpio_write, 0,
     kUntouched},
    {"gpio_write_polarity", [](hw_request &r) { r.function = GPIO_FUNC_SET_POL; }, gpio_write, 0,
     kUntouched},
    {"gpio_write_level_low", [](hw_request &r) { r.write_buf[0] = 0; }, gpio_write, 0, kUntouched},
    {"gpio_write_fails", [](hw_request &) { driver_answer[DRIVER_set_gpio_data_high] = -1; },
     gpio_write, -1, HW_STATUS_WRITE_FAILED},
    {"fan_set_connect", none, fan_set_connect, 0, kUntouched},
    {"fan_set_connect_fails_to_connect",
     [](hw_request &) { driver_answer[DRIVER_set_fan_connect] = -1; }, fan_set_connect, -1,
     HW_STATUS_FAILED},
    {"fan_set_connect_fails_to_enable_control",
     [](hw_request &) { driver_answer[DRIVER_enable_fan_control] = -1; }, fan_set_connect, -1,
     HW_STATUS_FAILED},
    // Prints "EnableStatusRead returned -1".
    {"fan_set_connect_fails_to_enable_status_read",
     [](hw_request &) { driver_answer[DRIVER_enable_fan_status_read] = -1; }, fan_set_connect, -1,
     HW_STATUS_FAILED},
    {"fan_speed_read", none, fan_speed_read, 0, kUntouched},
    // Prints "GetFanSpeed returned -1".
    {"fan_speed_read_fails", [](hw_request &) { driver_answer[DRIVER_get_fan_speed] = -1; },
     fan_speed_read, -1, HW_STATUS_FAILED},
    {"fan_speed_set", none, fan_speed_set, 0, kUntouched},
    {"fan_speed_set_fails", [](hw_request &) { driver_answer[DRIVER_set_fan_speed] = -1; },
     fan_speed_set, -1, HW_STATUS_FAILED},
    {"peci_read_temp", none, peci_read_temp, 0, kUntouched},
    {"peci_read_temp_full_reply", [](hw_request &r) { r.peci_reply_len = 24; },
     peci_read_temp, 0, kUntouched},
    {"peci_read_temp_count_past_block", [](hw_request &r) { r.peci_reply_len = 255; },
     peci_read_temp, 0, kUntouched},
    {"peci_read_temp_fails", [](hw_request &) { driver_answer[DRIVER_issue_peci_cmd] = -1; },
     peci_read_temp, -1, HW_STATUS_FAILED},
    {"mmap_read", none, mmap_read, 0, kUntouched},
    {"mmap_write", none, mmap_write, 0, kUntouched},
    {"adc_read", none, adc_read, 0, kUntouched},
};

TEST(EveryOperationTable, HoldsEachFunctionOfTheExportList) {
    std::vector<std::string> names;
    for (const Case &c : kCases) names.push_back(c.name);
    export_cases::expect_a_case_for_each(export_cases::of_kinds({"operation", "function"}), names,
                                         "kCases of alloc_test.cpp");
}

class NoHeapCall : public ::testing::TestWithParam<Case> {
protected:
    hw_request req{};
    uint8_t read_buf[64]{};
    uint8_t write_buf[64]{};

    void SetUp() override {
        std::memset(driver_answer, 0, sizeof driver_answer);
        EnDisI2CBusFlag = 1;
        req.status = kUntouched;
        req.read_buf = read_buf;
        req.read_len = 1;
        req.write_buf = write_buf;
        req.write_len = 2;
        req.i2c_bus = 3;
        req.i2c_addr = 0xA0;
        req.i2c_reg = 0x10;
        req.gpio_pin = 17;
        req.fan_num = 1;
        req.fan_speed = 1200;
        req.peci_reply_len = 5;
        write_buf[0] = 1;
    }

    void TearDown() override { EnDisI2CBusFlag = 0; }
};

TEST_P(NoHeapCall, DuringTheOperation) {
    const Case &c = GetParam();
    c.setup(req);
    heap_counting_start();
    const int32_t result = c.call(&req);
    const unsigned long heap_calls = heap_counting_stop();
    EXPECT_EQ(heap_calls, 0u);
    // The path the case meant was taken.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(req.status, c.status);
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, NoHeapCall, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.name);
                         });

// The counter itself sees heap calls: a test that can never fail proves
// nothing.
TEST(CountingAllocator, SeesAHeapCall) {
    heap_counting_start();
    void *volatile block = std::malloc(16);
    std::free(block);
    EXPECT_EQ(heap_counting_stop(), 2u);
}

}  // namespace

int main(int argc, char **argv) {
    static char stdout_buffer[BUFSIZ];
    std::setvbuf(stdout, stdout_buffer, _IOLBF, sizeof stdout_buffer);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
