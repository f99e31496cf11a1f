// I2C family at the edges: every bus, address and register byte through each
// kind of call, and the raw transfer's counts at their extremes.
#include <climits>
#include <string>
#include <vector>

#include "record_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Operation = int32_t (*)(hw_request *);

// One row of the sweep: the operation, the read_len that steers it and the driver call it must end
// in. i2c_write_read appears twice, since read_len alone decides which driver it uses.
struct CallKind {
    const char *name;
    Operation run;
    int32_t read_len;
    const char *driver;
};

// googletest finds this overload by argument type and prints the name in failure messages instead
// of the raw bytes of the struct.
void PrintTo(const CallKind &kind, std::ostream *out) { *out << kind.name; }

class I2cBoundaryTest : public RecordTest {};

class I2cSweepTest : public RecordTest, public ::testing::WithParamInterface<CallKind> {};

// Bus, address and register take different values in each step, so that a
// field read in place of another cannot pass.
TEST_P(I2cSweepTest, EveryBusAddressAndRegisterByteReachesTheDriver) {
    const CallKind &kind = GetParam();
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE("step " + std::to_string(v));
        standin::reset();
        // Each formula runs through all 256 byte values over the loop (7 is odd, so v * 7 + 3
        // repeats none). Step 1 gives bus 1, address 254, register 10 and data 0xA4.
        const uint8_t bus = static_cast<uint8_t>(v);
        const uint8_t addr = static_cast<uint8_t>(255 - v);
        const uint8_t reg = static_cast<uint8_t>(v * 7 + 3);
        const uint8_t data = static_cast<uint8_t>(v ^ 0xA5);
        req.i2c_bus = bus;
        req.i2c_addr = addr;
        req.i2c_reg = reg;
        req.read_len = kind.read_len;
        req.write_len = 2;
        write_buf[0] = data;
        write_buf[1] = static_cast<uint8_t>(~data);
        snapshot();
        ASSERT_EQ(0, kind.run(&req));

        Bytes sent;
        // The expected bytes depend on the operation: a register read sends only the register
        // number, a register write puts it in front of the data byte, and the raw transfer sends
        // write_buf as it stands.
        if (kind.run == i2c_read_reg) {
            sent = {reg};
        } else if (kind.run == i2c_write_reg) {
            sent = {reg, data};
            // i2c_write_reg builds its message inside the caller's write_buf, so the buffer itself
            // is expected to change.
            expected_write[0] = reg;
            expected_write[1] = data;
        } else {
            sent = {data, static_cast<uint8_t>(~data)};
        }
        expect_only_expected_changes();

        const auto calls = standin::calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(kind.driver, calls[0].function);
        EXPECT_EQ("/dev/i2c" + std::to_string(v), calls[0].path);
        // The record holds the address with a low bit that the driver does not get: steps 0 and 1
        // (255 and 254) both arrive as 127.
        EXPECT_EQ(addr >> 1, calls[0].args[0]);
        EXPECT_EQ(sent, calls[0].bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, I2cSweepTest,
    ::testing::Values(CallKind{"read_reg", i2c_read_reg, 0, "i2c_writeread"},
                      CallKind{"write_reg", i2c_write_reg, 0, "i2c_master_write"},
                      CallKind{"write_then_read", i2c_write_read, 3, "i2c_writeread"},
                      CallKind{"write_only", i2c_write_read, 0, "i2c_master_write"}),
    [](const auto &info) { return std::string(info.param.name); });

// Every pairing of extreme counts: the choice follows read_len != 0, both
// counts arrive as set, and the record (read_len included) stays as it was.
TEST_F(I2cBoundaryTest, RawTransferPassesEveryExtremeCountPairUnchanged) {
    // Five values on each side give 25 pairs. The negative ones show that the counts are neither
    // clamped nor rejected.
    const int32_t counts[] = {INT32_MIN, -1, 0, 1, INT32_MAX};
    req.i2c_bus = 1;
    req.i2c_addr = 0xA0;
    for (int32_t read_len : counts) {
        for (int32_t write_len : counts) {
            SCOPED_TRACE("read_len " + std::to_string(read_len) + " write_len " +
                         std::to_string(write_len));
            standin::reset();
            req.read_len = read_len;
            req.write_len = write_len;
            snapshot();
            ASSERT_EQ(0, i2c_write_read(&req));
            expect_only_expected_changes();

            const auto calls = standin::calls();
            ASSERT_EQ(1u, calls.size());
            // -1 and INT32_MIN also take this branch, because only a read_len of exactly 0 makes
            // the transfer write-only.
            if (read_len != 0) {
                EXPECT_EQ("i2c_writeread", calls[0].function);
                // The extra parentheses keep the preprocessor from splitting the braced list at
                // its commas into several macro arguments.
                EXPECT_EQ((std::vector<int64_t>{0x50, write_len, read_len}), calls[0].args);
                EXPECT_EQ(read_buf, calls[0].buffer);
            } else {
                EXPECT_EQ("i2c_master_write", calls[0].function);
                EXPECT_EQ((std::vector<int64_t>{0x50, write_len}), calls[0].args);
            }
        }
    }
}

// read_reg and write_reg use fixed counts whatever the record's counts hold.
TEST_F(I2cBoundaryTest, RegisterCallsIgnoreExtremeCountsInTheRecord) {
    for (int32_t count : {INT32_MIN, -1, 0, INT32_MAX}) {
        SCOPED_TRACE("count " + std::to_string(count));
        standin::reset();
        req.read_len = count;
        req.write_len = count;
        ASSERT_EQ(0, i2c_read_reg(&req));
        ASSERT_EQ(0, i2c_write_reg(&req));
        // Both operations run before the log is read, so entry 0 is the register read (one byte
        // out, one byte in) and entry 1 the register write (two bytes out).
        const auto calls = standin::calls();
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ((std::vector<int64_t>{req.i2c_addr >> 1, 1, 1}), calls[0].args);
        EXPECT_EQ((std::vector<int64_t>{req.i2c_addr >> 1, 2}), calls[1].args);
    }
}

}  // namespace
