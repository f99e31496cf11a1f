// Every operation on records whose every byte holds the same extreme value
// (0x00, 0xFF, 0x80, 0x7F: counts, numbers and function words of 0, -1,
// INT32_MIN-like and INT32_MAX-like, bus, pin and address 0, 255, 128, 127),
// with the drivers succeeding and failing: the result is 0 or -1, `status`
// receives the operation's code or nothing, and no byte changes outside what
// the operation may write.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "driver_list.h"
#include "export_cases.h"
#include "record_fixture.h"

namespace {

struct Operation {
    const char *name;
    int32_t (*run)(hw_request *);
    bool gated;              // refused while EnDisI2CBusFlag is zero
    int32_t failure_status;  // 0: cannot fail
    // What it may write besides status.
    bool read_len, gpio_dir, gpio_pol;
    size_t read_bytes, write_bytes;
};

// i2c_write_read: the driver fills as much of read_buf as it was asked for.
constexpr size_t kWholeBuffer = SIZE_MAX;

const Operation kOperations[] = {
    {"i2c_read_reg", i2c_read_reg, true, HW_STATUS_FAILED, false, false, false, 1, 0},
    {"i2c_write_reg", i2c_write_reg, true, HW_STATUS_WRITE_FAILED, false, false, false, 0, 2},
    {"i2c_write_read", i2c_write_read, true, HW_STATUS_FAILED, false, false, false, kWholeBuffer, 0},
    {"gpio_read", gpio_read, false, HW_STATUS_FAILED, true, true, false, 1, 0},
    {"gpio_write", gpio_write, false, HW_STATUS_WRITE_FAILED, false, true, true, 0, 0},
    {"fan_set_connect", fan_set_connect, false, HW_STATUS_FAILED, false, false, false, 0, 0},
    {"fan_speed_read", fan_speed_read, false, HW_STATUS_FAILED, false, false, false, 2, 0},
    {"fan_speed_set", fan_speed_set, false, HW_STATUS_FAILED, false, false, false, 0, 0},
    {"peci_read_temp", peci_read_temp, false, HW_STATUS_FAILED, false, false, false, 23, 0},
    {"mmap_read", mmap_read, false, 0, true, false, false, 1, 0},
    {"mmap_write", mmap_write, false, 0, false, false, false, 0, 0},
    {"adc_read", adc_read, false, 0, true, false, false, 1, 0},
};

void PrintTo(const Operation &op, std::ostream *out) { *out << op.name; }

TEST(EveryOperationTable, HoldsEachOperationOfTheExportList) {
    std::vector<std::string> names;
    for (const Operation &op : kOperations) names.push_back(op.name);
    export_cases::expect_a_case_for_each(export_cases::of_kinds({"operation"}), names,
                                         "kOperations of record_boundary_test.cpp");
}

#define BOUNDARY_DRIVER_NAME(library, return_type, name, parameters, arguments, shape) #name,
const char *const kDrivers[] = {VESMORA_DRIVER_FUNCTIONS(BOUNDARY_DRIVER_NAME)};
#undef BOUNDARY_DRIVER_NAME

class EveryOperationTest : public RecordTest, public ::testing::WithParamInterface<Operation> {
protected:
    void fill(uint8_t byte) {
        std::memset(&req, byte, sizeof req);
        req.read_buf = read_buf;
        req.write_buf = write_buf;
    }

    int32_t run_quietly() {
        int32_t result;
        run_capturing_stdout(GetParam().run, &result);
        return result;
    }

    // Accepts whatever the operation left in the bytes it may write; every
    // other byte must then be as it was.
    void allow_documented_changes() {
        const Operation &op = GetParam();
        if (op.read_len) expected.read_len = req.read_len;
        if (op.gpio_dir) expected.gpio_dir = req.gpio_dir;
        if (op.gpio_pol) expected.gpio_pol = req.gpio_pol;
        std::memcpy(expected_read, read_buf, std::min(op.read_bytes, kBufferSize));
        std::memcpy(expected_write, write_buf, op.write_bytes);
    }
};

TEST_P(EveryOperationTest, ExtremeRecordsChangeOnlyTheDocumentedBytes) {
    const Operation &op = GetParam();
    for (uint8_t byte : {0x00, 0xFF, 0x80, 0x7F}) {
        for (bool drivers_fail : {false, true}) {
            SCOPED_TRACE("every byte " + std::to_string(byte) +
                         (drivers_fail ? ", drivers answering -1" : ", drivers answering 0"));
            standin::reset();
            if (drivers_fail)
                for (const char *driver : kDrivers) standin::set_default(driver, {-1});
            fill(byte);
            snapshot();
            const int32_t result = run_quietly();

            const bool fails = drivers_fail && op.failure_status != 0;
            EXPECT_EQ(fails ? -1 : 0, result);
            if (fails) expected.status = op.failure_status;
            if (op.read_len && req.read_len != expected.read_len) EXPECT_EQ(1, req.read_len);
            allow_documented_changes();
            expect_only_expected_changes();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryOperationTest, ::testing::ValuesIn(kOperations),
                         [](const auto &info) { return std::string(info.param.name); });

class ClosedGateTest : public EveryOperationTest {};

TEST_P(ClosedGateTest, ExtremeRecordsTouchNothingButStatus) {
    const Operation &op = GetParam();
    __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED);
    for (uint8_t byte : {0x00, 0xFF, 0x80, 0x7F}) {
        SCOPED_TRACE("every byte " + std::to_string(byte));
        standin::reset();
        fill(byte);
        snapshot();
        EXPECT_EQ(-1, op.run(&req));
        expected.status = HW_STATUS_I2C_DISABLED;
        expect_only_expected_changes();
        EXPECT_TRUE(standin::calls().empty());
    }
}

std::vector<Operation> gated_operations() {
    std::vector<Operation> gated;
    for (const Operation &op : kOperations)
        if (op.gated) gated.push_back(op);
    return gated;
}

INSTANTIATE_TEST_SUITE_P(I2cOperations, ClosedGateTest, ::testing::ValuesIn(gated_operations()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
