// The vesmora tool run as a process against the simulated board: each
// command's output and exit code, bad input, the board state between
// invocations and under concurrent writers, a damaged state file, the
// driver trace, and the simulated devices as the library sees them.
#include <dlfcn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"
#include "vesmora.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tool_test::read_file;
using tool_test::Result;
using tool_test::show;
using tool_test::ToolRunner;
using tool_test::ToolTest;
using tool_test::words;
using tool_test::write_file;

namespace {

// ---- commands: a sequence of invocations per case -------------------------

struct Step {
    // The command line after the program's name. run() splits it at spaces and puts --state with
    // this test's own file in front, so one argument here cannot contain a space.
    const char *line;
    // The exact exit code. The steps below use 0 for success, 1 for an operation that was carried
    // out and failed, and 2 for a command line the tool refused.
    int exit;
    const char *out;  // exact standard output
    const char *err;  // a part of standard error ("" : must be empty)
};

// One test case: steps that run in order on one state file. Each step is a new process, so what a
// step finds on the board is what the steps before it left in that file. Reordering steps, or
// adding one in the middle, can therefore change the output expected of the later ones, for
// example by moving an EEPROM's pointer.
struct Session {
    // Becomes the last part of the gtest name, so it must be unique in the suite and hold only
    // letters, digits and underscores. The fixture also names the case's directory after the test.
    const char *name;
    std::vector<Step> steps;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// Session. Without it gtest would print a failing parameter as the raw bytes of the struct.
void PrintTo(const Session &session, std::ostream *os) { *os << session.name; }

// ToolTest already derives from testing::Test, so only the parameter interface is added here;
// TestWithParam would bring in a second Test base. Names of parameterized tests contain slashes,
// which SetUp() turns into underscores before it makes the directory.
class CommandTest : public ToolTest, public ::testing::WithParamInterface<Session> {};

// The checks are EXPECTs, so a session goes on after a mismatch and reports its later steps too.
// When several steps of one session fail, read the first one first: the others may only follow
// from the state it left.
TEST_P(CommandTest, OutputAndExitCode) {
    for (const Step &step : GetParam().steps) {
        const Result r = run(step.line);
        EXPECT_EQ(step.exit, r.exit) << step.line << "\n" << show(r);
        EXPECT_EQ(step.out, r.out) << step.line << "\n" << show(r);
        // An empty string is found at position 0 of any text, so find() alone would accept any
        // standard error for the steps that expect none. They are compared for equality instead.
        if (std::string(step.err).empty())
            EXPECT_EQ("", r.err) << step.line;
        else
            EXPECT_NE(std::string::npos, r.err.find(step.err)) << step.line << "\n" << show(r);
    }
}

// The text for status 1. In the cases below it comes from reads, raw transfers, fan commands and
// PECI, as well as from GPIO pins that cannot be read. A step that expects only this text leaves
// open which driver call failed; FailuresSayWhy checks that part.
const char *const kFailed = "operation failed (status 1)";
// The text for status 2, which the cases below get from a plain register write or a GPIO set. A
// masked I2C write to an absent device fails earlier, in the read it starts with, and so names
// i2c_writeread instead.
const char *const kWriteFailed = "write failed (status 2)";
// The text for status 11. The request ends before any driver call: with --trace, the same command
// prints this error and no trace line. The option works both before the command and after its
// arguments.
const char *const kDisabled = "I2C access disabled (status 11)";

// Every session starts from the default board at power-on, as its directory is new. In
// EepromTransfersContinueAndWrap, writing 1 2 3 at 0xfe fills 0xfe and 0xff and wraps to put 3 at
// 0x00; reading 4 from 0xfe then gives 1, 2, 3 and the untouched 0xff of 0x01, and leaves the
// pointer at 0x02 for the next read. Columns, tabs and trailing spaces in the expected tables
// count, since standard output is compared whole. The lambda takes the test's name from the
// session.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandTest,
    ::testing::Values(
        Session{"EepromRegister",
                {{"i2c set 0 0x50 0x10 0x5a", 0, "", ""},
                 {"i2c get 0 0x50 0x10", 0, "0x5a\n", ""},
                 {"i2c get 0 80 16", 0, "0x5a\n", ""},
                 {"i2c get 0 0x50 0x11", 0, "0xff\n", ""}}},
        Session{"EepromTransfersContinueAndWrap",
                {{"i2c transfer 0 0x50 --write 0xfe 1 2 3", 0, "", ""},
                 {"i2c transfer 0 0x50 --write 0xfe --read 4", 0, "0x01 0x02 0x03 0xff\n", ""},
                 // A read without an address byte continues where the last one stopped.
                 {"i2c transfer 0 0x50 --read 2", 0, "0xff 0xff\n", ""},
                 {"i2c get 0 0x50 0x00", 0, "0x03\n", ""}}},
        Session{"I2cFailures",
                {{"i2c get 0 0x51 0x00", 1, "", kFailed},
                 {"i2c get 7 0x50 0x00", 1, "", kFailed},
                 {"i2c set 0 0x51 0x00 0x01", 1, "", kWriteFailed},
                 {"i2c transfer 0 0x51 --write 0", 1, "", kFailed},
                 {"--i2c-off i2c get 0 0x50 0x10", 1, "", kDisabled},
                 {"--i2c-off i2c set 0 0x50 0x10 0x01", 1, "", kDisabled},
                 {"i2c get 0 0x50 0x10 --i2c-off", 1, "", kDisabled},
                 {"i2c get 0 0x50 0x10", 0, "0xff\n", ""}}},
        Session{"Lm75",
                // 27.5 degrees C: 0x1b, and the half-degree bit in the second byte.
                {{"i2c get 1 0x48 0x00", 0, "0x1b\n", ""},
                 {"i2c transfer 1 0x48 --write 0 --read 2", 0, "0x1b 0x80\n", ""},
                 {"i2c set 1 0x48 0x01 0x02", 0, "", ""},
                 {"i2c get 1 0x48 0x01", 0, "0x02\n", ""},
                 {"i2c transfer 1 0x48 --write 3 --read 2", 0, "0x50 0x00\n", ""},
                 {"i2c transfer 1 0x48 --write 3 0x55 0x80", 0, "", ""},
                 {"i2c transfer 1 0x48 --write 3 --read 2", 0, "0x55 0x80\n", ""},
                 // The temperature register is read-only; the pointer has two bits.
                 {"i2c set 1 0x48 0x00 0x00", 0, "", ""},
                 {"i2c get 1 0x48 0x00", 0, "0x1b\n", ""},
                 {"i2c get 1 0x48 0x04", 1, "", kFailed}}},
        Session{"GpioOutput",
                {{"gpio get 0", 0, "0\n", ""},
                 {"gpio set 0 1", 0, "", ""},
                 {"gpio get 0", 0, "1\n", ""},
                 {"gpio get 0 --direction", 0, "1\n", ""},
                 {"gpio get 0 --polarity", 0, "1\n", ""},
                 {"gpio set 0 low", 0, "", ""},
                 {"gpio get 0", 0, "0\n", ""}}},
        Session{"GpioInputThroughPolarity",
                {{"gpio get 6", 0, "1\n", ""},
                 {"gpio get 6 --direction", 0, "0\n", ""},
                 {"gpio set 6 0 --polarity", 0, "", ""},
                 {"gpio get 6 --polarity", 0, "0\n", ""},
                 {"gpio get 6", 0, "0\n", ""},
                 {"gpio set 6 1", 1, "", kWriteFailed},
                 {"gpio set 6 out --direction", 0, "", ""},
                 {"gpio set 6 1", 0, "", ""},
                 {"gpio get 6", 0, "1\n", ""}}},
        Session{"GpioPinsBeyondTheBoard",
                {{"gpio get 32", 1, "", kFailed},
                 {"gpio get 200 --direction", 1, "", kFailed},
                 {"gpio set 32 1 --direction", 1, "", kWriteFailed}}},
        Session{"FanSequence",
                // The library's own line goes to standard error: standard
                // output holds the result only.
                {{"fan get 0", 1, "",
                  "libvesmora: GetFanSpeed returned -1\nvesmora: fan get 0: operation failed (status 1): "
                  "get_fan_speed returned -1\n"},
                 {"fan set 0 3000", 1, "", kFailed},
                 {"fan connect 0 0 0", 0, "", ""},
                 {"fan get 0", 0, "0\n", ""},
                 {"fan set 0 3000", 0, "", ""},
                 {"fan get 0", 0, "3000\n", ""},
                 {"fan set 0 20000", 0, "", ""},
                 {"fan get 0", 0, "12000\n", ""}}},
        Session{"FanFaults",
                {{"fan connect 9 0 0", 1, "", kFailed},
                 {"fan connect 0 8 0", 1, "", kFailed},
                 {"fan connect 2 2 2", 1, "", "libvesmora: EnableStatusRead returned -1\n"},
                 // Driven from another fan's PWM channel, fan 1 does not turn.
                 {"fan connect 1 0 1", 0, "", ""},
                 {"fan set 1 5000", 0, "", ""},
                 {"fan get 1", 0, "0\n", ""},
                 {"fan connect 1 1 1", 0, "", ""},
                 {"fan set 1 5000", 0, "", ""},
                 {"fan get 1", 0, "5000\n", ""}}},
        Session{"Peci",
                {{"peci temp", 0, "45.50 \u00b0C\n", ""},
                 {"peci temp 0x30", 0, "45.50 \u00b0C\n", ""},
                 {"peci temp 0x31", 1, "", kFailed}}},
        // A direction word sets the direction, not the level.
        Session{"GpioWordsMeanTheirProperty",
                {{"gpio set 0 in", 0, "", ""},
                 {"gpio get 0 --direction", 0, "0\n", ""},
                 {"gpio set 0 output", 0, "", ""},
                 {"gpio get 0 --direction", 0, "1\n", ""},
                 {"gpio set 0 high", 0, "", ""},
                 {"gpio get 0", 0, "1\n", ""},
                 {"gpio set 6 low --polarity", 0, "", ""},
                 {"gpio get 6 --polarity", 0, "0\n", ""},
                 {"gpio set 6 in --direction", 0, "", ""}}},
        // As i2cdetect prints the scan: 0x08 to 0x77, "--" where nothing answers.
        Session{"I2cDetect",
                {{"i2c detect 1", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                  "00:                         -- -- -- -- -- -- -- -- \n"
                  "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "40: -- -- -- -- -- -- -- -- 48 -- -- -- -- -- -- -- \n"
                  "50: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "70: -- -- -- -- -- -- -- --                         \n",
                  ""},
                 // The probe of 0x50 is a one-byte read: the EEPROM answers, and
                 // its pointer moves on by one, as on a real bus.
                 {"i2c set 0 0x50 0x10 0x5a", 0, "", ""},
                 {"i2c detect 0 --all", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                  "00: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "10: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "20: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "30: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "40: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "50: 50 -- -- -- 54 -- -- -- -- -- -- -- -- -- -- -- \n"
                  "60: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "70: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n",
                  ""},
                 {"i2c transfer 0 0x50 --read 1", 0, "0xff\n", ""},
                 {"i2c detect 7", 1, "", "vesmora: i2c detect 7: operation failed (status 1): i2c_master_write "
                                         "returned -2 (No such file or directory)\n"},
                 {"--i2c-off i2c detect 1", 1, "", kDisabled}}},
        // As i2cdump prints byte mode: 16 columns, the ASCII column, XX where a
        // read failed (the LM75 refuses register pointers above 3).
        Session{"I2cDump",
                {{"i2c set 0 0x50 0x10 0x5a", 0, "", ""},
                 {"i2c set 0 0x50 0x11 0x00", 0, "", ""},
                 {"i2c set 0 0x50 0x12 0x07", 0, "", ""},
                 {"i2c dump 0 0x50 --range 0x0e-0x13", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                  "00:                                           ff ff                  ..\n"
                  "10: 5a 00 07 ff                                        Z.?.            \n",
                  ""},
                 {"i2c dump 1 0x48 --range 0-5", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                  "00: 1b 00 4b 50 XX XX                                  ?.KPXX          \n",
                  ""},
                 {"i2c dump 0 0x51", 1, "", "i2c_writeread returned -6 (No such device or address)\n"}}},
        // i2cget/i2cset's word mode (SMBus: low byte first), -m and -r.
        Session{"I2cWordsMasksAndReadBack",
                {{"i2c set 0 0x50 0x20 0x1234 --word", 0, "", ""},
                 {"i2c transfer 0 0x50 --write 0x20 --read 2", 0, "0x34 0x12\n", ""},
                 {"i2c get 0 0x50 0x20 --word", 0, "0x1234\n", ""},
                 {"i2c get 0 0x50 0x20", 0, "0x34\n", ""},
                 {"i2c set 0 0x50 0x20 0x0f --mask 0x3c --read-back", 0, "0x0c\n", ""},
                 {"i2c set 0 0x50 0x20 0xabcd --word --mask 0xff00 -r", 0, "0xab0c\n", ""},
                 // The LM75's temperature register keeps its reading.
                 {"i2c set 1 0x48 0 0x20 --read-back", 1, "", "vesmora: i2c set 1 0x48 0 0x20 --read-back: wrote "
                                                              "0x20, read back 0x1b\n"},
                 {"i2c set 0 0x51 0 1 --mask 1", 1, "", "i2c_writeread returned -6"}}},
        // Every failure names the driver call and its result: I2C's errno
        // with its meaning, the others' -1 as a number.
        Session{"FailuresSayWhy",
                {{"i2c get 0 0x51 0x00", 1, "",
                  "vesmora: i2c get 0 0x51 0x00: operation failed (status 1): i2c_writeread returned -6 (No such "
                  "device or address)\n"},
                 {"i2c get 7 0x50 0x00", 1, "", "i2c_writeread returned -2 (No such file or directory)\n"},
                 {"i2c get 1 0x48 0x04", 1, "", "i2c_writeread returned -5 (Input/output error)\n"},
                 {"i2c set 0 0x51 0 1", 1, "", "write failed (status 2): i2c_master_write returned -6"},
                 {"gpio get 32", 1, "", "vesmora: gpio get 32: operation failed (status 1): get_gpio_data returned -1\n"},
                 {"gpio set 6 1", 1, "", "write failed (status 2): set_gpio_data_high returned -1\n"},
                 {"fan set 1 100", 1, "", "set_fan_speed returned -1\n"},
                 {"peci temp 0x31", 1, "", "issue_peci_cmd returned -1\n"}}},
        // Pins by name, several at once, and the level words.
        Session{"GpioNamesAndSeveralPins",
                {{"gpio get POWER_LED", 0, "0\n", ""},
                 {"gpio set POWER_LED on", 0, "", ""},
                 {"gpio get 0", 0, "1\n", ""},
                 {"gpio get 0 1 POWER_BUTTON", 0, "1 0 1\n", ""},
                 {"gpio set 0=off FAULT_LED_N=active", 0, "", ""},
                 {"gpio get POWER_LED FAULT_LED_N", 0, "0 1\n", ""},
                 {"gpio set 0=high 1=inactive", 0, "", ""},
                 {"gpio get 0 1", 0, "1 0\n", ""},
                 {"gpio get 0 6 --direction", 0, "1 0\n", ""},
                 {"gpio set POWER_BUTTON active-low", 0, "", ""},
                 {"gpio get POWER_BUTTON --polarity", 0, "0\n", ""},
                 {"gpio set 2=out 3=output", 0, "", ""},
                 {"gpio get 2 3 --direction", 0, "1 1\n", ""},
                 // Stops at the first pin that fails; nothing on standard output.
                 {"gpio get 0 32 1", 1, "", "get_gpio_data returned -1"},
                 {"gpio set 0=0 6=1 1=1", 1, "", "set_gpio_data_high returned -1"},
                 {"gpio get 0 1", 0, "0 0\n", ""},
                 {"gpio get NO_SUCH_PIN", 2, "", "vesmora: PIN: no pin is named \"NO_SUCH_PIN\""}}},
        Session{"FanInfo",
                {{"fan connect 0 0 0", 0, "", ""},
                 {"fan set 0 20000", 0, "", ""},
                 {"fan connect 1 0 1", 0, "", ""},
                 {"fan info", 0,
                  "FAN  CONNECTED      CONTROL  STATUS READ  SPEED SET  TACHOMETER  NAME\n"
                  "0    pwm 0, tach 0  on       on           20000      12000 rpm   CPU fan\n"
                  "1    pwm 0, tach 1  on       on           0          0 rpm       system fan\n"
                  "2    no             off      off          0          0 rpm       rear fan (broken tachometer)\n",
                  ""}}},
        // i2cget's and i2cset's modes, and the receive and send byte without
        // a register or a value.
        Session{"I2cToolsModes",
                {{"i2c set 0 0x50 0x10 0x5a", 0, "", ""},
                 {"i2c get 0 0x50 0x10 w", 0, "0xff5a\n", ""},
                 {"i2c get 0 0x50 0x10 --word", 0, "0xff5a\n", ""},
                 {"i2c get 0 0x50 0x10 w --word", 0, "0xff5a\n", ""},
                 {"i2c get 0 0x50 0x10 b", 0, "0x5a\n", ""},
                 // No register: a receive byte, where the last access left the pointer.
                 {"i2c get 0 0x50", 0, "0xff\n", ""},
                 // c: the register written, then a byte read.
                 {"i2c get 0 0x50 0x10 c", 0, "0x5a\n", ""},
                 {"i2c get 0 0x50 0x0e i 4", 0, "0xff 0xff 0x5a 0xff\n", ""},
                 {"i2c set 0 0x50 0x20 0x01 0x02 0x03 i", 0, "", ""},
                 {"i2c get 0 0x50 0x20 i 3", 0, "0x01 0x02 0x03\n", ""},
                 {"i2c set 0 0x50 0x20 0xbeef w", 0, "", ""},
                 {"i2c get 0 0x50 0x20 w", 0, "0xbeef\n", ""},
                 // No value: a send byte, which moves the EEPROM's pointer.
                 {"i2c set 0 0x50 0x21", 0, "", ""},
                 {"i2c get 0 0x50", 0, "0xbe\n", ""},
                 {"i2c set 0 0x50 0x20 c", 0, "", ""},
                 {"i2c get 0 0x50", 0, "0xef\n", ""},
                 {"i2c set 0 0x50 0x10 0xa5 b -r", 0, "0xa5\n", ""},
                 {"i2c get 0 0x51", 1, "", "i2c_writeread returned -6"},
                 {"i2c get 0 0x51 0x10 c", 1, "", "i2c_master_write returned -6"}}},
        // i2ctransfer's descriptors: the write and the read of one transfer,
        // data bytes filled by a suffix.
        Session{"I2cToolsTransfer",
                {{"i2c transfer 0 w5@0x50 0x30 0x10+", 0, "", ""},
                 {"i2c transfer 0 w1@0x50 0x30 r4", 0, "0x10 0x11 0x12 0x13\n", ""},
                 {"i2c transfer 0 w1@0x50 0x30 r4@0x50", 0, "0x10 0x11 0x12 0x13\n", ""},
                 {"i2c transfer 0 w4@0x50 0x30 0xff-", 0, "", ""},
                 {"i2c transfer 0 0x50 --write 0x30 --read 3", 0, "0xff 0xfe 0xfd\n", ""},
                 {"i2c transfer 0 w4@0x50 0x30 7=", 0, "", ""},
                 {"i2c transfer 0 w1@0x50 0x30 r3", 0, "0x07 0x07 0x07\n", ""},
                 {"i2c transfer 0 w4@0x50 0x30 0p", 0, "", ""},
                 {"i2c transfer 0 w1@0x50 0x30 r3", 0, "0x00 0x50 0xb0\n", ""},
                 // A read alone goes on where the last access left the pointer.
                 {"i2c transfer 0 r2@0x50", 0, "0x13 0xff\n", ""},
                 {"i2c transfer 0 w1@0x51 0", 1, "", "i2c_master_write returned -6"}}},
        // A bus by its device name or the board's name for it, the bus list,
        // an adapter's functions, and the scans of i2cdetect.
        Session{"I2cToolsBuses",
                {{"i2c set 0 0x50 0x10 0x5a", 0, "", ""},
                 {"i2c get i2c-0 0x50 0x10", 0, "0x5a\n", ""},
                 {"i2c get /dev/i2c-0 0x50 0x10", 0, "0x5a\n", ""},
                 {"i2c get fru 0x50 0x10", 0, "0x5a\n", ""},
                 {"i2c get sensors 0x48 0", 0, "0x1b\n", ""},
                 {"i2c get nosuchbus 0x50 0x10", 2, "", "BUS: no bus is named \"nosuchbus\" (see i2c detect -l)"},
                 {"i2c detect -l", 0,
                  "i2c-0\ti2c       \tfru                             \tI2C adapter\n"
                  "i2c-1\ti2c       \tsensors                         \tI2C adapter\n",
                  ""},
                 {"i2c detect -F fru", 0,
                  "Functionalities implemented by /dev/i2c0:\n"
                  "I2C                              yes\n"
                  "SMBus Quick Command              yes\n"
                  "SMBus Send Byte                  yes\n"
                  "SMBus Receive Byte               yes\n"
                  "SMBus Write Byte                 yes\n"
                  "SMBus Read Byte                  yes\n"
                  "SMBus Write Word                 yes\n"
                  "SMBus Read Word                  yes\n"
                  "SMBus Process Call               yes\n"
                  "SMBus Block Write                yes\n"
                  "SMBus Block Read                 no\n"
                  "SMBus Block Process Call         no\n"
                  "SMBus PEC                        no\n"
                  "I2C Block Write                  yes\n"
                  "I2C Block Read                   yes\n",
                  ""},
                 {"i2c detect -F 7", 2, "", "the simulated board has no bus 7"},
                 // As i2cdetect: every row, the range only probed.
                 {"i2c detect 1 0x48 0x57", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                  "00:                                                 \n"
                  "10:                                                 \n"
                  "20:                                                 \n"
                  "30:                                                 \n"
                  "40:                         48 -- -- -- -- -- -- -- \n"
                  "50: -- -- -- -- -- -- -- --                         \n"
                  "60:                                                 \n"
                  "70:                                                 \n",
                  ""},
                 {"i2c detect -a 0 0x00 0x0f", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f\n"
                  "00: -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- \n"
                  "10:                                                 \n"
                  "20:                                                 \n"
                  "30:                                                 \n"
                  "40:                                                 \n"
                  "50:                                                 \n"
                  "60:                                                 \n"
                  "70:                                                 \n",
                  ""},
                 {"--json i2c detect -q 0", 0,
                  "{\"bus\":0,\"busy\":[],\"command\":\"i2c detect -q 0\",\"first\":8,\"found\":[80,84],"
                  "\"last\":119,\"messages\":[],\"ok\":true,\"result\":0}\n",
                  ""},
                 {"--json i2c detect -r 1", 0,
                  "{\"bus\":1,\"busy\":[],\"command\":\"i2c detect -r 1\",\"first\":8,\"found\":[72],"
                  "\"last\":119,\"messages\":[],\"ok\":true,\"result\":0}\n",
                  ""}}},
        // i2cdump's modes: words as i2cdump w lays them out, and the byte
        // grid read in other ways.
        Session{"I2cToolsDump",
                {{"i2c transfer 0 w9@0x50 0x10 0x01+", 0, "", ""},
                 {"i2c dump 0 0x50 w --range 0x0c-0x13", 0,
                  "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
                  "08:                     ffff ffff ffff 01ff \n"
                  "10: 0201 0302 0403 0504                     \n",
                  ""},
                 {"i2c dump 0 0x50 W --range 0x10-0x13", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                  "10: 01 02 03 04                                        ????            \n",
                  ""},
                 {"i2c dump 0 0x50 c --range 0x12-0x15", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                  "10:       03 04 05 06                                    ????          \n",
                  ""},
                 {"i2c dump 0 0x50 i --range 0x0f-0x11", 0,
                  "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n"
                  "00:                                              ff                   .\n"
                  "10: 01 02                                              ??              \n",
                  ""},
                 {"i2c dump 1 0x48 w --range 0-3", 0,
                  "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f\n"
                  "00: 801b 0000 004b 0050                     \n",
                  ""}}},
        // libgpiod's habits: the chips (the board's pin groups), a pin found
        // by name, a chip and offsets where a pin is expected.
        Session{"GpioChipsAndNames",
                {{"gpio detect", 0, "gpiochip0 [soc] (24 lines)\ngpiochip1 [expander] (8 lines)\n", ""},
                 {"gpio find POWER_BUTTON", 0, "6\n", ""},
                 {"gpio find NO_SUCH_PIN", 1, "", "gpio find NO_SUCH_PIN: no pin is named \"NO_SUCH_PIN\""},
                 {"gpio get gpiochip0 0 6", 0, "0 1\n", ""},
                 {"gpio get soc 6 gpiochip1 0 POWER_LED", 0, "1 0 0\n", ""},
                 {"gpio set gpiochip0 0 1", 0, "", ""},
                 {"gpio set gpiochip0 0=0 1=1", 0, "", ""},
                 {"gpio get 0 1", 0, "0 1\n", ""},
                 {"gpio set expander 1 out --direction", 0, "", ""},
                 {"gpio get 25 --direction", 0, "1\n", ""},
                 {"gpio info gpiochip1 0",
                  0,
                  "pin  24:  -  input   active-high  0\n",
                  ""},
                 {"gpio get gpiochip1 8", 2, "", "gpiochip1 8: gpiochip1 [expander] has 8 lines"},
                 {"gpio get gpiochip5 0", 2, "", "CHIP: no chip is named \"gpiochip5\" (see gpio detect)"},
                 {"gpio set gpiochip5 0 1", 2, "", "CHIP: no chip is named \"gpiochip5\""}}},
        Session{"FixedAccessors",
                {{"mmap read", 0, "0x00\n", ""}, {"mmap write", 0, "", ""}, {"adc read", 0, "0x00\n", ""}}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- bad input ------------------------------------------------------------

struct BadInput {
    // Run twice, once as it stands and once behind --json, so it must be a line that is refused in
    // both forms. An empty line is a case too: the tool is then started with no command.
    const char *line;
    const char *names;  // what the one-line error must name
};

// Shows a failing case as a command line that can be typed again, which matters here because the
// test's name is only a number.
void PrintTo(const BadInput &input, std::ostream *os) { *os << "vesmora " << input.line; }

// Gives each refused command line a directory of its own, so the check at the end of the test,
// that no state file exists, speaks of that one line only.
class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInput> {};

// A refused line has to look the same to a person and to a script: exit code 2 both times, the
// same wording on standard error and in the JSON object, and no trace of it on the board.
TEST_P(BadInputTest, ExitsTwoNamingTheArgument) {
    // run() adds --state with this test's file, so a command that got through to the board by
    // mistake would leave a file that the last check can find.
    const Result r = run(GetParam().line);
    EXPECT_EQ(2, r.exit) << show(r);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(GetParam().names)) << show(r);
    // One line, the parser's own errors included.
    EXPECT_EQ(0u, r.err.rfind("vesmora: ", 0)) << show(r);
    // With the text known to start with the tool's name, one newline means one line. A usage text
    // or a second message after the error would raise the count.
    EXPECT_EQ(1, std::count(r.err.begin(), r.err.end(), '\n')) << show(r);
    // Under --json: one object, the same exit code.
    const Result j = run(std::string("--json ") + GetParam().line);
    // Under --json the exit code stays 2. A caller can branch on it without reading the object,
    // which repeats it as its exit member.
    EXPECT_EQ(2, j.exit) << show(j);
    // The error has moved into the object on standard output, so nothing may be left on standard
    // error; a caller that merges the two streams still gets valid JSON.
    EXPECT_EQ("", j.err) << show(j);
    json object;
    // parse() throws unless the whole of standard output is one JSON value, so a second object or
    // a stray line fails here. It is an ASSERT because the checks after it need the object's
    // members.
    ASSERT_NO_THROW(object = json::parse(j.out)) << show(j);
    EXPECT_EQ(false, object["ok"]);
    // No library function returned anything, as the command was refused before one was called. The
    // object then carries -1, where successful commands have 0.
    EXPECT_EQ(-1, object["result"]);
    // The library's own lines would be collected here, so the empty array is a second sign that
    // the command did not get as far as the library.
    EXPECT_EQ(json::array(), object["messages"]);
    EXPECT_EQ(2, object["exit"]);
    // The same text is looked for as in the plain run, so both forms must word the error alike.
    // get<std::string>() throws if the member is missing or not a string, which also fails the
    // test.
    EXPECT_NE(std::string::npos, object["error"].get<std::string>().find(GetParam().names)) << j.out;
    // SetUp() emptied the directory, so the file could only come from one of the two runs above.
    // The tool has to check the arguments before it opens the board.
    EXPECT_FALSE(fs::exists(state)) << "a refused command must not reach the board";
}

// The lines make no valid test names, so cases are numbered by position and one added in the
// middle renames those after it. Several texts hold a value worked out from the input: 050 read as
// octal is 5 * 8 = 40, or 0x28, and read as decimal is 50, or 0x32, while 09 has no octal reading.
// In a scan the lower bound of LAST is FIRST, so `0x10 0x08` is told 0x10 to 0x77. A watch count
// of 4294967296 is one more than 32 bits hold.
INSTANTIATE_TEST_SUITE_P(
    Arguments, BadInputTest,
    ::testing::Values(BadInput{"i2c get 0 0x50 0x100", "REG: 0x100 is out of range (0 to 0xff)"},
                      BadInput{"i2c get 256 0x50 0", "BUS: 256 is out of range (0 to 255)"},
                      BadInput{"i2c get -1 0x50 0", "BUS"},
                      BadInput{"i2c get 0 0x80 0", "ADDR: 0x80 is out of range (0 to 0x7f)"},
                      BadInput{"i2c get 0 0x5z 0", "ADDR: \"0x5z\" is not a number"},
                      BadInput{"i2c get 0 0x 0", "ADDR"},
                      BadInput{"i2c set 0 0x50 0 0x1ff", "VALUE"},
                      BadInput{"i2c transfer 0 0x50 --write 1 300", "--write byte 2"},
                      BadInput{"i2c transfer 0 0x50 --read 257", "--read"},
                      BadInput{"i2c transfer 0 0x50", "--write"},
                      BadInput{"gpio get 256", "PIN"},
                      BadInput{"gpio set 0 maybe", "VALUE"},
                      BadInput{"gpio get 0 --direction --polarity", "excludes"},
                      BadInput{"fan set 0 -5", "SPEED"},
                      BadInput{"fan connect 0 0x80000000 0", "A"},
                      BadInput{"peci temp 0x100", "CLIENT"},
                      BadInput{"i2c", "subcommand is required"},
                      BadInput{"frobnicate", "frobnicate"},
                      BadInput{"", "subcommand is required"},
                      BadInput{"i2c transfer 0 0x50 --read", "--read: 1 required NUMBER missing"},
                      BadInput{"--bogus gpio get 0", "not expected: --bogus"},
                      // Extra arguments in the order given.
                      BadInput{"mmap write 0x10 0x20", "not expected: 0x10 0x20"},
                      BadInput{"adc read 1 2", "not expected: 1 2"},
                      // One number reader: no sign, no ambiguous leading zero.
                      BadInput{"i2c get 0 0x50 010", "REG: \"010\" has a leading zero, which is ambiguous"},
                      BadInput{"i2c get 0 +0x50 0", "ADDR: \"+0x50\" is not a number"},
                      BadInput{"gpio get 00", "PIN: \"00\" has a leading zero"},
                      // A word of one property is no value of another.
                      BadInput{"gpio set 0 low --direction", "VALUE: \"low\" is not a direction"},
                      BadInput{"gpio set 0 out --polarity", "VALUE: \"out\" is a direction, not a polarity"},
                      BadInput{"gpio set 0 \xff", "VALUE"},
                      // The readings of an ambiguous leading zero, in hex and decimal.
                      BadInput{"i2c get 0 0x50 050", "REG: \"050\" has a leading zero, which is ambiguous: read as "
                                                     "octal (as i2c-tools read it) it is 0x28 (40), read as "
                                                     "decimal 50 (0x32): write 0x28 or 50"},
                      BadInput{"i2c set 0 0x50 0 09", "VALUE: \"09\" has a leading zero, which is ambiguous: it "
                                                      "is no octal number, and read as decimal it is 9 (0x9)"},
                      BadInput{"i2c set 0 0x50 0 0x100", "VALUE: 0x100 is out of range (0 to 0xff)"},
                      BadInput{"i2c set 0 0x50 0 0x10000 --word", "VALUE: 0x10000 is out of range (0 to 0xffff)"},
                      BadInput{"i2c set 0 0x50 0 1 --mask 0x100", "--mask: 0x100 is out of range (0 to 0xff)"},
                      BadInput{"i2c detect 256", "BUS: 256 is out of range"},
                      BadInput{"i2c detect 0 0x50", "LAST is required with FIRST"},
                      BadInput{"i2c dump 0 0x50 --range 0x20-0x10", "--range: FIRST 0x20 is above LAST 0x10"},
                      BadInput{"i2c dump 0 0x50 --range 16", "--range: \"16\" is not FIRST-LAST"},
                      BadInput{"i2c dump 0 0x50 --range 0-0x100", "--range LAST: 0x100 is out of range"},
                      BadInput{"gpio set 0 1 2", "gpio set: give PIN VALUE, or PIN=VALUE for each pin"},
                      BadInput{"gpio set 0=1 2", "gpio set: give PIN VALUE"},
                      BadInput{"gpio set 0=maybe", "VALUE: \"maybe\" is not a NUMBER"},
                      BadInput{"gpio set 0 on --direction", "VALUE: \"on\" is not a direction"},
                      BadInput{"gpio set 0 active --polarity", "VALUE: \"active\" is a level, not a polarity"},
                      BadInput{"gpio set 0 active-low --direction", "VALUE: \"active-low\" is not a direction"},
                      BadInput{"gpio get 1 0x100", "PIN: 0x100 is out of range"},
                      BadInput{"gpio info 010", "PIN: \"010\" has a leading zero"},
                      BadInput{"i2c get 0 0x50 \xff", "REG"},
                      // i2c-tools' forms that libvesmora cannot carry, each saying why.
                      BadInput{"i2c get 0 0x50 0x10 s", "MODE: \"s\": an SMBus block transfer is not carried"},
                      BadInput{"i2c get 0 0x50 0x10 bp", "MODE: \"bp\": PEC (the p suffix) is not carried"},
                      BadInput{"i2c get 0 0x50 0x10 x", "MODE: \"x\" is not a mode of i2cget that the tool takes"},
                      // Each range as it is enforced, at both ends.
                      BadInput{"i2c get 0 0x50 0x10 i 33", "LEN: 33 is out of range (1 to 32)"},
                      BadInput{"i2c get 0 0x50 0x10 i 0", "LEN: 0 is out of range (1 to 32)"},
                      BadInput{"i2c get 0 0x50 0x10 b 4", "LEN: only mode i (I2C block read) takes one"},
                      BadInput{"i2c get 0 0x50 0x10 c --word", "--word: MODE c is not a word read"},
                      BadInput{"i2c set 0 0x50 0x10 1 2 b", "VALUE: only mode i writes several bytes"},
                      BadInput{"i2c set 0 0x50 0x10 1 sp", "MODE: \"sp\": PEC"},
                      BadInput{"i2c set 0 0x50 0x10 1 2 i --mask 1", "--mask: not for mode i"},
                      BadInput{"i2c set 0 0x50 0x10 1 c", "VALUE: mode c writes REG alone"},
                      BadInput{"i2c transfer 0 w1@0x50 0x10 w1 0x11", "one write, then one read, to one address: two writes"},
                      BadInput{"i2c transfer 0 r1@0x50 w1 0x10", "a read before a write"},
                      BadInput{"i2c transfer 0 w1@0x50 0x10 r2@0x51", "messages to 0x50 and 0x51"},
                      BadInput{"i2c transfer 0 w1@0x50 0 r1 r1", "3 messages"},
                      BadInput{"i2c transfer 0 w1 0x10 r2", "no address (@ADDR) given"},
                      BadInput{"i2c transfer 0 r?@0x50", "a read whose length the device gives"},
                      BadInput{"i2c transfer 0 sw1@0x50 0x10", "message flags (i, n, p, s, t) are not carried"},
                      BadInput{"i2c transfer 0 w2@0x50 0x10", "2 data bytes expected, 1 given"},
                      BadInput{"i2c transfer 0 w1@0x50 0x10 0x20", "is not {r|w}LENGTH[@ADDR]"},
                      BadInput{"i2c transfer 0 r257@0x50", "LENGTH: 257 is out of range (0 to 256)"},
                      BadInput{"i2c transfer 0 w0@0x50", "nothing to write or read"},
                      BadInput{"i2c transfer 0 w1@0x50 0x10 --read 2", "--write and --read: not with message descriptors"},
                      BadInput{"i2c transfer 0 0x50 0x51 --read 1", "not expected: 0x51"},
                      BadInput{"i2c detect 0 0x07 0x10", "FIRST: 0x07 is out of range (0x8 to 0x77); --all widens it"},
                      BadInput{"i2c detect 0 0x80 0x90", "FIRST: 0x80 is out of range (0x8 to 0x77); --all widens it"},
                      BadInput{"i2c detect 0 0x10 0x08", "LAST: 0x08 is out of range (0x10 to 0x77)"},
                      BadInput{"i2c detect 0 0x10 0x80", "LAST: 0x80 is out of range (0x10 to 0x77)"},
                      BadInput{"i2c detect -a 0 0 0x80", "LAST: 0x80 is out of range (0 to 0x7f)"},
                      BadInput{"i2c detect -l 0", "--list: takes no BUS"},
                      BadInput{"i2c detect -F 0 -q", "--functions: takes BUS alone"},
                      BadInput{"i2c detect -q -r 0", "excludes"},
                      BadInput{"i2c detect", "BUS is required"},
                      BadInput{"i2c get i2c-256 0x50 0", "BUS: 256 is out of range"},
                      BadInput{"i2c dump 0 0x50 s", "MODE: \"s\": an SMBus block transfer is not carried"},
                      BadInput{"i2c dump 0 0x50 W --range 1-0x10", "mode W reads words at even registers"},
                      BadInput{"gpio get soc 0x10000", "OFFSET: 0x10000 is out of range"},
                      BadInput{"gpio set soc 1 2 3", "gpio set: give PIN VALUE"},
                      BadInput{"gpio find 3", "NAME: \"3\" reads as a number"},
                      BadInput{"gpio watch 0 --count 0", "--count: 0 is out of range (1 to 4294967295)"},
                      BadInput{"gpio watch 0 --count 4294967296", "--count: 4294967296 is out of range (1 to 4294967295)"},
                      BadInput{"gpio watch 0 --period 0", "--period: 0 is out of range (1 to 60000)"},
                      BadInput{"gpio watch 0 --period 60001", "--period: 60001 is out of range (1 to 60000)"}),
    [](const auto &info) { return "Case" + std::to_string(info.index); });

// Empty arguments silently meant the defaults: an empty MODE read as b
// (`i2c get 0 0x50 0x10 ''` printed a byte, where i2cget refuses it), an
// empty REG as none, an empty --state as the default state.
TEST_F(ToolTest, EmptyArgumentsAreRefused) {
    // These runs leave out this test's --state, since that option is itself one of those tried. If
    // one got through, its state would go to the default place, which lies inside the test's
    // directory and is checked at the end.
    for (const char *option : {"--state", "--board", "--drivers", "--library"}) {
        // The arguments are passed as a list because a line split at spaces cannot express an
        // empty argument of its own.
        const Result r = runner->run({option, "", "gpio", "get", "0"});
        EXPECT_EQ(2, r.exit) << option << "\n" << show(r);
        // The whole of standard error is compared, so the message is this line and nothing else,
        // for instance no second complaint about the command after the option.
        EXPECT_EQ("vesmora: " + std::string(option) + ": empty\n", r.err) << show(r);
    }
    const struct {
        // The command's arguments without --state, which the loop puts in front. The empty one
        // stands at a different place in different cases, since each argument has its own check.
        std::vector<std::string> args;
        // The argument the error must name. The message is compared whole, so for `i2c get 0 0x50
        // 0x10 "" 4` it must speak of MODE; a complaint about LEN would fail the case.
        const char *names;
    } cases[] = {
        {{"i2c", "get", "0", "0x50", "0x10", ""}, "MODE"},
        // Named before LEN is checked against the mode it no longer has.
        {{"i2c", "get", "0", "0x50", "0x10", "", "4"}, "MODE"},
        {{"i2c", "get", "0", "0x50", ""}, "REG"},
        {{"i2c", "get", "0", "0x50", "0x10", "i", ""}, "LEN"},
        {{"i2c", "set", "0", "0x50", "0x10", "1", ""}, "VALUE"},
        {{"i2c", "dump", "0", "0x50", ""}, "MODE"},
        {{"i2c", "transfer", "0", "0x50", "--write", ""}, "--write"},
        {{"gpio", "find", ""}, "NAME"},
        {{"gpio", "get", "0", ""}, "PIN"},
        {{"gpio", "watch", "0", "--period", ""}, "--period"},
    };
    for (const auto &c : cases) {
        // Built by hand rather than with run(), whose splitting at spaces would lose the empty
        // argument under test.
        std::vector<std::string> args{"--state", state.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result refused = runner->run(args);
        EXPECT_EQ(2, refused.exit) << show(refused);
        EXPECT_EQ("vesmora: " + std::string(c.names) + ": empty\n", refused.err) << show(refused);
    }
    // One state path serves all the cases above, so a single check at the end covers them; if it
    // fails, the cases have to be run one by one to find which wrote the file.
    EXPECT_FALSE(fs::exists(state)) << "a refused command reached the board";
    // No empty argument this time, but an empty name between two commas inside one. It needs no
    // quoting, so the ordinary run() can carry it.
    const Result r = run("--drivers libvesmora_sim.so,,libx.so gpio get 0");
    EXPECT_EQ(2, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("--drivers: an empty library name")) << show(r);
    // XDG_STATE_HOME is the `state` directory inside this test's own. If it does not exist, the
    // runs without --state did not fall back to the default state file.
    EXPECT_FALSE(fs::exists(dir / "state")) << "nothing reached the default state";
}

// Arguments echoed in messages carried terminal escape sequences raw to
// standard error (`gpio find $'\e[2J...'` cleared the screen). Control
// characters, C1 ones included, and bytes that are not UTF-8 are shown as
// \xNN; other text as it was given.
TEST_F(ToolTest, ControlCharactersInEchoedArgumentsAreShownEscaped) {
    // The literal with "31m" is split because a hex escape in C++ takes in all the hex digits
    // after it, and the 3 would join \x9b. The two bytes c2 9b are valid UTF-8 for the control
    // character U+009B, yet must be shown escaped, while c3 a9, an accented letter, must come
    // through unchanged. A lone 9b is no UTF-8 at all.
    const struct {
        std::vector<std::string> args;
        // 1 for a name that was looked up and not found, 2 for an argument or command that was
        // refused. Both messages repeat what was typed, so both have to escape it.
        int exit;
        // The visible form, in which a doubled backslash in the source is one backslash in the
        // output. \x1b must therefore appear as four printable characters and not as the one
        // escape byte.
        const char *shown;
    } cases[] = {
        {{"gpio", "find", "\x1b[2Jx"}, 1, "no pin is named \"\\x1b[2Jx\""},
        {{"i2c", "get", "\x1b]0;title\x07", "0x50", "0"}, 2, "\\x1b]0;title\\x07"},
        {{"fr\x9b" "ob"}, 2, "\"fr\\x9bob\""},
        {{"gpio", "get", "\xc2\x9b" "31m"}, 2, "\"\\xc2\\x9b31m\""},
        {{"gpio", "get", "a\x7f\tb"}, 2, "\"a\\x7f\\x09b\""},
        {{"gpio", "get", "caf\xc3\xa9"}, 2, "\"caf\xc3\xa9\""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"--state", state.string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = runner->run(args);
        EXPECT_EQ(c.exit, r.exit) << show(r);
        EXPECT_NE(std::string::npos, r.err.find(c.shown)) << show(r);
        // The next check calls back(), which is undefined on an empty string, so an empty standard
        // error has to end the test here.
        ASSERT_FALSE(r.err.empty());
        // The final newline is the one control character a message may hold; the loop below leaves
        // it out.
        EXPECT_EQ('\n', r.err.back());
        // The bound keeps r.err[k + 1] inside the text and stops before the last byte, which was
        // checked above to be the newline. Written as k + 1 < size, it involves no subtraction
        // from an unsigned size.
        for (size_t k = 0; k + 1 < r.err.size(); ++k) {
            // Where plain char is signed, a byte such as 0xc3 would become negative, pass as less
            // than 0x20 and be taken for a control character. The conversion keeps it at 195.
            const unsigned char byte = static_cast<unsigned char>(r.err[k]);
            const unsigned char next = static_cast<unsigned char>(r.err[k + 1]);
            // Covers the ASCII controls, DEL, and the C1 range, which in UTF-8 is 0xc2 followed by
            // 0x80 to 0x9f. The accented letter passes because its first byte is 0xc3. A newline
            // in the middle of a message fails too, being 0x0a.
            EXPECT_FALSE(byte < 0x20 || byte == 0x7f || (byte == 0xc2 && next >= 0x80 && next < 0xa0))
                << "byte " << k << " is a control character: " << show(r);
        }
        // Under --json the text is JSON's to escape: nothing raw there either.
        args.insert(args.begin(), "--json");
        // The same arguments with --json in front. The expected exit code and wording are not
        // checked again here, only that no raw escape byte gets out.
        const Result j = runner->run(args);
        EXPECT_EQ(std::string::npos, j.out.find('\x1b')) << j.out;
        EXPECT_EQ("", j.err);
    }
}

// Asks for help on each command and on the tool itself. Help must win over the missing arguments:
// `i2c get --help` has neither BUS nor ADDR and still has to exit 0.
TEST_F(ToolTest, HelpOnEveryCommand) {
    for (const char *command :
         {"", "i2c", "i2c get", "i2c set", "i2c transfer", "i2c detect", "i2c dump", "gpio get", "gpio set",
          "gpio info", "gpio detect", "gpio find", "gpio watch", "fan connect", "fan get", "fan set", "fan info",
          "peci temp", "mmap read", "mmap write", "adc read", "board show", "board reset", "demo"}) {
        // For the empty entry the line is --help alone, which gives the tool's own help. That one
        // is spared the check of global options below, which is about their being repeated under a
        // command.
        const Result r = run(std::string(command) + " --help");
        EXPECT_EQ(0, r.exit) << command << "\n" << show(r);
        EXPECT_NE(std::string::npos, r.out.find("Usage: vesmora")) << command << "\n" << show(r);
        // A command's help lists the global options too, which it accepts.
        if (*command != '\0')
            for (const char *global : {"Global options", "--drivers LIB[,LIB...]", "-y,--yes", "--json"})
                EXPECT_NE(std::string::npos, r.out.find(global)) << command << ": " << global << "\n" << r.out;
    }
}

// ---- the board state ------------------------------------------------------

TEST_F(ToolTest, StatePersistsAndResets) {
    // Changes one device and one pin, so that the file, the listing and the reset can each be
    // checked on both kinds of state.
    expect_out("i2c set 0 0x50 0x42 0x99", "");
    expect_out("gpio set 0 1", "");
    // Reads the file itself, not through the tool, so the names and layout used below are part of
    // the saved format. Changing them breaks state files that users already have, as well as this
    // test.
    const json saved = json::parse(read_file(state));
    EXPECT_EQ("output", saved["gpio"][0]["direction"]);
    EXPECT_EQ(1, saved["gpio"][0]["level"]);
    // The key is the bus and the address, and data is a hex string with two characters for each
    // byte. Register 0x42 is 66, so its byte starts at character 132.
    EXPECT_EQ("99", saved["i2c"]["0:0x50"]["data"].get<std::string>().substr(2 * 0x42, 2));

    const Result shown = run("board show");
    EXPECT_EQ(0, shown.exit) << show(shown);
    // The dump has rows of 16 bytes, so 0x42 is the third byte of row 0040, after two registers
    // that still hold the power-on value 0xff.
    EXPECT_NE(std::string::npos, shown.out.find("0040: ff ff 99")) << shown.out;
    EXPECT_NE(std::string::npos, shown.out.find("pin 0  output, polarity high, level 1  POWER_LED")) << shown.out;

    expect_out("board reset", "board reset to its power-on state (" + state.string() + ")\n");
    // Both changes must be gone after the reset: 0xff and 0 are what the default board gives at
    // power-on, as opposed to the 0x99 and 1 set above.
    expect_out("i2c get 0 0x50 0x42", "0xff\n");
    expect_out("gpio get 0", "0\n");
}

// Goes through the three places in order of preference, by taking away one environment variable at
// a time from the runner's environment for the children.
TEST_F(ToolTest, StateFileLivesInTheUsersStateDirectory) {
    // Without --state: $XDG_STATE_HOME/vesmora/state.json, else ~/.local/state.
    const fs::path xdg = dir / "state" / "vesmora";
    // Calls the runner directly because run() would add --state, and the default place is what
    // this test is about. The runner's XDG_STATE_HOME and HOME lie inside the test's directory, so
    // the user's own state is out of reach.
    Result r = runner->run(words("i2c set 0 0x50 1 2"));
    ASSERT_EQ(0, r.exit) << show(r);
    struct stat st {};
    // An ASSERT, since the mode checked next means nothing if stat() failed and left the zeroed
    // structure as it was.
    ASSERT_EQ(0, stat((xdg / "state.json").c_str(), &st));
    // The mask drops the file type bits and leaves the permissions. Only the owner may read or
    // write the board's state, and the directory checked next, which the tool had to create, is
    // closed to others as well.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(xdg.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    // With XDG_STATE_HOME gone the tool falls back to HOME, which is the test's directory itself,
    // so the file appears under .local/state there. The write has to succeed although none of
    // those directories exist yet.
    runner->unset_env("XDG_STATE_HOME");
    r = runner->run(words("i2c set 0 0x50 1 3"));
    ASSERT_EQ(0, r.exit) << show(r);
    EXPECT_TRUE(fs::exists(dir / ".local" / "state" / "vesmora" / "state.json"));

    runner->unset_env("HOME");
    r = runner->run(words("i2c get 0 0x50 1"));
    // With neither variable there is nowhere to keep a state. The tool exits 3, its code for a
    // board or library that cannot be set up, and not 2, as the command line itself is sound.
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("no state directory")) << show(r);
}

// What happens to the files of one directory, as inotify reports it: every
// file created, written, renamed into or out of it, removed, or given other
// attributes. The state file is only ever replaced through a temporary made
// beside it, written, flushed and renamed over it, so none of that can happen
// to it unseen.
class DirectoryWatch {
public:
    // The directory is watched and not the file, because a watch follows the inode and a rename
    // over state.json would leave it on the old one. IN_NONBLOCK lets take() end when the queue is
    // empty, and IN_CLOEXEC keeps the descriptor out of the tools started meanwhile. Opening and
    // reading are not in the mask, since commands that change nothing still have to read the
    // state.
    explicit DirectoryWatch(const fs::path &directory) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (fd_ >= 0)
            inotify_add_watch(fd_, directory.c_str(),
                              IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE | IN_ATTRIB);
    }
    // Closing the inotify descriptor also removes its watch and drops any events not yet taken. A
    // descriptor that could not be opened is -1 and is left alone.
    ~DirectoryWatch() {
        if (fd_ >= 0) close(fd_);
    }
    // Has to be checked before take() is relied on: without a descriptor take() returns an empty
    // list, which looks just like a directory in which nothing happened.
    bool ok() const { return fd_ >= 0; }

    // The events since the last call, "EVENT FILE" each. The kernel queues
    // them before the system call that caused them returns, so all of a
    // finished process's are here.
    std::vector<std::string> take() {
        std::vector<std::string> events;
        // The buffer is read as inotify_event structures, hence the alignment. It must have room
        // for at least one event with the longest file name, or read() would fail; 4096 bytes hold
        // many.
        alignas(inotify_event) char buffer[4096];
        // read() hands over whole events only, so none is split between two rounds. The loop ends
        // when the queue is empty, where the non-blocking descriptor makes read() return -1.
        for (ssize_t n; (n = read(fd_, buffer, sizeof buffer)) > 0;) {
            for (char *at = buffer; at < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                // Pairs each watched flag with the word used in the event strings. The tests
                // compare those words, as in "rename-to state.json", and a flag added to the watch
                // needs an entry here, or its events would be dropped silently.
                static const std::pair<uint32_t, const char *> kinds[] = {
                    {IN_CREATE, "create"}, {IN_MODIFY, "write"},  {IN_CLOSE_WRITE, "close-written"},
                    {IN_MOVED_FROM, "rename-from"}, {IN_MOVED_TO, "rename-to"}, {IN_DELETE, "remove"},
                    {IN_ATTRIB, "attributes"}};
                // An event about the watched directory itself carries no name; its len is 0 and
                // name must not be read. It is listed with an empty file name.
                for (const auto &[mask, kind] : kinds)
                    if (event->mask & mask) events.push_back(std::string(kind) + " " + (event->len ? event->name : ""));
                // Events vary in length: len counts the name together with the null bytes that pad
                // it, so the next event starts after the fixed part plus len. Using the length of
                // the name instead would land inside the padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return events;
    }

private:
    // Owned by this object and -1 if inotify could not be started.
    int fd_;
};

TEST_F(ToolTest, StateIsWrittenOnlyWhenItChanges) {
    // Each command, run after `before`, leaves the state as it was: it must
    // not write, flush or rename anything.
    struct Unchanged {
        // Run first, so that the state already is what `command` would make it. Its own writes are
        // expected, and its events are thrown away.
        const char *before;
        // The command that must leave the file untouched. It need not be the same as `before`,
        // only end in the same state.
        const char *command;
    };
    // The EEPROM's pointer is part of the state, so even a read can change it. After `i2c get 0
    // 0x50 0x10` the pointer stands at 0x11; a dump of 0x10 alone starts at 0x10 and stops at 0x11
    // again, so nothing is left to save. A dump of two registers would end at 0x12 and rightly
    // write the file.
    const Unchanged unchanged[] = {
        {"i2c get 0 0x50 0x10", "i2c get 0 0x50 0x10"},  // the pointer moves back to where it stood
        {"i2c set 0 0x50 0x10 0x5a", "i2c set 0 0x50 0x10 0x5a"},
        {"i2c get 0 0x50 0x10", "i2c dump 0 0x50 --range 0x10-0x10"},
        {"i2c get 1 0x48 0", "i2c get 1 0x48 0 --word"},
        {"i2c set 1 0x48 1 0x60", "i2c set 1 0x48 1 0x60"},
        {"i2c get 0 0x51 0", "i2c get 0 0x51 0"},  // a NACK
        {"gpio set 0 1", "gpio set 0 1"},
        {"gpio set 1 out", "gpio set 1 out"},
        {"gpio set 5 low --polarity", "gpio set 5 low --polarity"},
        {"gpio get 0", "gpio info"},
        {"fan connect 0 0 0", "fan connect 0 0 0"},
        {"fan set 0 3000", "fan set 0 3000"},
        {"fan get 0", "fan get 0"},
        {"peci temp", "peci temp"},
        {"mmap read", "board show"},
    };
    // The watch reports every file of its directory, so the state gets one of its own, where
    // nothing but the tool writes. run() reads the member `state` at each call and follows the
    // change.
    const fs::path quiet = dir / "quiet";
    fs::create_directories(quiet);
    state = quiet / "state.json";
    // Creates the state file before the watch starts, so that the stat() calls below have a file
    // to look at and its creation is not among the events.
    ASSERT_EQ(0, run("board reset").exit);
    ASSERT_EQ(0, run("fan connect 0 0 0").exit);
    DirectoryWatch watch(quiet);
    ASSERT_TRUE(watch.ok()) << "inotify: " << strerror(errno);
    for (const Unchanged &c : unchanged) {
        const Result before = run(c.before);
        // Exit code 1 is accepted because the read of the absent device 0x51 is meant to fail. 2
        // or 3 would mean that the command did not get to the board, and then an untouched file
        // would prove nothing.
        ASSERT_TRUE(before.exit == 0 || before.exit == 1) << c.before << "\n" << show(before);
        // Discards what `before` caused. Without this its legitimate write would be counted
        // against the command under test.
        watch.take();
        struct stat was {}, is {};
        // Taken after `before` has ended and before the command starts, so a difference found
        // below belongs to the command alone.
        ASSERT_EQ(0, stat(state.c_str(), &was));
        const Result r = run(c.command);
        EXPECT_TRUE(r.exit == 0 || r.exit == 1) << c.command << "\n" << show(r);
        // run() has waited for the process to end, so its events are already queued and no pause
        // is needed before they are taken.
        const std::vector<std::string> events = watch.take();
        EXPECT_TRUE(events.empty()) << c.command << ": " << ::testing::PrintToString(events);
        ASSERT_EQ(0, stat(state.c_str(), &is));
        // A second witness beside inotify: replacing the file by a rename would give it another
        // inode, and writing or changing attributes in place would move its change time.
        EXPECT_EQ(was.st_ino, is.st_ino) << c.command;
        EXPECT_EQ(was.st_ctim.tv_sec, is.st_ctim.tv_sec) << c.command;
        // Two commands can easily run within the same second, so the nanoseconds have to be
        // compared as well.
        EXPECT_EQ(was.st_ctim.tv_nsec, is.st_ctim.tv_nsec) << c.command;
    }

    // A change still replaces the file atomically: one temporary made and
    // written, then renamed over the state file.
    ASSERT_EQ(0, run("gpio set 0 0").exit);
    // Pin 0 has just been set to 0, so setting it to 1 is sure to be a real change. The events of
    // that preparation are dropped here.
    watch.take();
    struct stat was {}, is {};
    ASSERT_EQ(0, stat(state.c_str(), &was));
    ASSERT_EQ(0, run("gpio set 0 1").exit);
    const std::vector<std::string> events = watch.take();
    // One rename for one change. More would mean that the state was saved several times by a
    // single command.
    EXPECT_EQ(1, std::count(events.begin(), events.end(), "rename-to state.json")) << ::testing::PrintToString(events);
    // The temporary is matched by the start of its name, as the part after it is not fixed here.
    // It is created in the directory of the state file, and so on the same file system, which
    // rename() needs.
    EXPECT_EQ(1, std::count_if(events.begin(), events.end(), [](const std::string &e) {
                  return e.rfind("create .state.json.", 0) == 0;
              })) << ::testing::PrintToString(events);
    ASSERT_EQ(0, stat(state.c_str(), &is));
    // The temporary existed beside the old file, so the two could not share an inode number; a
    // different one shows that the file was replaced and not rewritten in place.
    EXPECT_NE(was.st_ino, is.st_ino);
    expect_out("gpio get 0", "1\n");
}

// Many processes read the state, change one byte and write it back at the same time. If two of
// them could read the same old state, the one that writes last would undo the other's byte.
TEST_F(ToolTest, ConcurrentWritersLoseNothing) {
    // The values run from 0x80 to 0x97 in registers 0 to 23, so they fit in a byte, differ from
    // each other, and differ from the 0xff of an unwritten register. A lost write shows up as 0xff
    // at its own place.
    constexpr int kWriters = 24;
    ASSERT_EQ(0, run("board reset").exit);
    std::vector<tool_test::Running> running;
    // Every process is started before any is waited for; calling run() here would finish one
    // before starting the next and test nothing. with_state() gives them all the same state file.
    for (int k = 0; k < kWriters; ++k)
        running.push_back(runner->start(with_state("i2c set 0 0x50 " + std::to_string(k) + " " +
                                                   std::to_string(0x80 + k))));
    // Waits for every writer before the board is read, and collects the exit codes, since a writer
    // that gave up on a busy state would be a failure as well.
    for (auto &process : running) {
        const Result r = ToolRunner::finish(process);
        EXPECT_EQ(0, r.exit) << show(r);
    }
    std::string expected;
    for (int k = 0; k < kWriters; ++k) {
        char byte[8];
        // Builds the text that the tool prints for a transfer: two lower-case hex digits,
        // separated by single spaces with none in front, so it starts "0x80 0x81" and ends "0x97".
        snprintf(byte, sizeof byte, "%s0x%02x", k ? " " : "", 0x80 + k);
        expected += byte;
    }
    // A single transfer reads all 24 registers from address 0, so the result is one snapshot of
    // the board.
    expect_out("i2c transfer 0 0x50 --write 0 --read " + std::to_string(kWriters), expected + "\n");
    // No temporary file is left behind by the atomic replacement.
    for (const auto &entry : fs::directory_iterator(dir))
        EXPECT_TRUE(entry.path() == state || entry.path().string() == state.string() + ".lock")
            << entry.path();
}

TEST_F(ToolTest, DamagedStateIsReportedAndLeftAlone) {
    // Four kinds of damage: a file cut off in the middle, an empty file, a proper header with no
    // board behind it, and valid JSON that is not an object. None of them may be taken for a new
    // board.
    for (const char *damage : {"{\"format\": \"vesmora-sim-state\", trunc", "",
                               "{\"format\": \"vesmora-sim-state\", \"version\": 1}", "[1, 2, 3]"}) {
        write_file(state, damage);
        // Reading commands only, as even they need the whole state. `board show` is among them
        // because it reports on the state and must not show a made-up one.
        for (const char *line : {"i2c get 0 0x50 0", "gpio get 0", "board show"}) {
            const Result r = run(line);
            EXPECT_EQ(3, r.exit) << line << "\n" << show(r);
            EXPECT_NE(std::string::npos, r.err.find("state file " + state.string() + " is damaged"))
                << line << "\n" << show(r);
            // The message has to tell the user the way out, because the tool does not repair or
            // replace the file on its own.
            EXPECT_NE(std::string::npos, r.err.find("board reset")) << show(r);
            // Compared byte for byte after every command, as the content may be the user's only
            // copy. It also ensures that the next command of the inner loop meets the same damage.
            EXPECT_EQ(damage, read_file(state)) << "the damaged file must stay as it was";
        }
    }
    // Well-formed JSON whose content does not fit the board.
    ASSERT_EQ(0, run("board reset").exit);
    json j = json::parse(read_file(state));
    // One byte in hex where the EEPROM of the default board has 256. The text remains valid JSON,
    // so only a check against the board's description can find this.
    j["i2c"]["0:0x50"]["data"] = "00";
    write_file(state, j.dump());
    Result r = run("i2c get 0 0x50 0");
    EXPECT_EQ(3, r.exit) << show(r);
    // The message gives the path to the member, with the device's key in it, so that the place can
    // be found in a large file.
    EXPECT_NE(std::string::npos, r.err.find("state.i2c.0:0x50.data: expected 256 bytes")) << show(r);
    EXPECT_EQ(j.dump(), read_file(state));

    // A reset has to work on a state that cannot be read, since it is the way out that the error
    // message offers.
    EXPECT_EQ(0, run("board reset").exit);
    expect_out("i2c get 0 0x50 0", "0xff\n");
}

TEST_F(ToolTest, UnreadableStateIsReported) {
    // Puts a directory where the state file should be. The path exists and can be opened for
    // reading, so the tool has to recognise the case and say what it found.
    fs::create_directory(state);
    const Result r = run("gpio get 0");
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("state file " + state.string() + " is a directory")) << show(r);
    // The tool must not remove or rename over what is there, even though it cannot use it.
    EXPECT_TRUE(fs::is_directory(state));
}

// ---- board files ----------------------------------------------------------

const char *const kSmallBoard = R"({
  "name": "small",
  "i2c": [ { "bus": 3, "devices": [ { "address": "0x57", "type": "eeprom", "size": 512, "fill": 0,
                                      "data": [ "01 02", "03 04 05" ] } ] } ],
  "gpio": { "count": 8, "pins": [ { "pin": 2, "direction": "input", "polarity": "low", "input": 1 } ] },
  "fans": { "fans": [ { "fan": 4, "max_rpm": 2000 } ] },
  "peci": [ { "address": "0x31", "temperature_c": -5.25 } ]
})";

// Uses values that differ from the default board's throughout, so that an answer taken from the
// wrong board shows. Bus 3, for example, does not exist on the default board.
TEST_F(ToolTest, BoardFileDescribesTheBoard) {
    const fs::path board = dir / "small.json";
    write_file(board, kSmallBoard);
    const std::string b = "--board " + board.string() + " ";
    // An EEPROM holds its data from address 0 after reset, then its fill.
    // Above 256 bytes it takes a two-byte address, high byte first.
    expect_out(b + "i2c transfer 3 0x57 --write 0x00 0x03 --read 3", "0x04 0x05 0x00\n");
    // The first two bytes are the address 0x0100, which is 256 and lies beyond the reach of a
    // one-byte address. If the tool took 0x01 alone as the address, the data would land elsewhere
    // and the next read would not match.
    expect_out(b + "i2c transfer 3 0x57 --write 0x01 0x00 0xaa 0xbb", "");
    expect_out(b + "i2c transfer 3 0x57 --write 0x01 0x00 --read 3", "0xaa 0xbb 0x00\n");
    // The pin's input is 1 but its polarity is low, so it reads as 0.
    expect_out(b + "gpio get 2", "0\n");
    // Eight pins are numbered 0 to 7, so 8 is the first that does not exist. Both this and the
    // next line fail on the board, with exit code 1; neither number is outside what the command
    // line accepts.
    EXPECT_EQ(1, run(b + "gpio get 8").exit);
    // The default board has an EEPROM here. A board file replaces the default board as a whole and
    // is not laid over it.
    EXPECT_EQ(1, run(b + "i2c get 0 0x50 0").exit);
    expect_out(b + "fan connect 4 4 4", "");
    expect_out(b + "fan set 4 3000", "");
    // The fan is asked for 3000 but its max_rpm is 2000, and the tachometer shows what it reaches,
    // not what was set.
    expect_out(b + "fan get 4", "2000\n");
    // A temperature below zero, so the sign has to survive the encoding in the reply and the way
    // back.
    expect_out(b + "peci temp 0x31", "-5.25 \u00b0C\n");
    // The state remembers its board: later commands need no --board.
    expect_out("i2c transfer 3 0x57 --write 0x01 0x00 --read 1", "0xaa\n");
    // Resets the small board, not the default one: the state file says which board it holds. The
    // next line shows this, reading 0x01 0x02 from the board file's own data on bus 3.
    expect_out("board reset", "board reset to its power-on state (" + state.string() + ")\n");
    expect_out("i2c transfer 3 0x57 --write 0x00 0x00 --read 2", "0x01 0x02\n");

    // A state made for another board is not silently taken over.
    write_file(dir / "other.json", R"({"name": "other"})");
    // The state file now holds the small board, so naming another one is an error. Going on would
    // either lose that state or apply it to devices it does not belong to.
    const Result r = run("--board " + (dir / "other.json").string() + " gpio get 0");
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("holds board \"small\"")) << show(r);
}

// A board file is written by hand, so the error has to lead to the spot: a path such as
// i2c[0].devices[0].address, and the value found there where there is one.
TEST_F(ToolTest, BadBoardFileNamesThePlace) {
    struct Case {
        const char *text;
        // A part of the message. Most cases include the path to the member, and those for a value
        // out of range also give the limits.
        const char *names;
    };
    // Some limits depend on other members. A group that starts at pin 6 of 8 has room for 2, so a
    // count of 4 is told 1 to 2. Groups of 4 from pin 0 and of 2 from pin 3 share pin 3. 32.0 is
    // refused although its value is whole, because an integer is asked for, and
    // 18446744073709551615 must be reported as it stands, without wrapping to a small or negative
    // number.
    for (const Case &c : {Case{R"({"i2c": [{"bus": 0, "devices": [{"address": "0x80", "type": "eeprom"}]}]})",
                               "i2c[0].devices[0].address: 0x80 is out of range (0 to 0x7f)"},
                          Case{R"({"gpio": {"count": 4, "pins": [{"pin": 1, "direction": "sideways"}]}})",
                               "gpio.pins[0].direction"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "flash"}]}]})",
                               "i2c[0].devices[0].type"},
                          Case{"{ not json", "is not valid JSON"},
                          // Numbers: an integer, said so with the value found.
                          Case{R"({"gpio": {"count": 8.5}})", "gpio.count: expected an integer, found 8.5"},
                          Case{R"({"gpio": {"count": 32.0}})", "gpio.count: expected an integer, found 32.0"},
                          Case{R"({"gpio": {"count": 1e29}})", "gpio.count: expected an integer, found 1e+29"},
                          Case{R"({"gpio": {"count": 18446744073709551615}})",
                               "gpio.count: 18446744073709551615 is out of range (0 to 256)"},
                          Case{R"({"i2c": [{"bus": "010", "devices": []}]})", "i2c[0].bus: \"010\" has a leading zero"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": " 0x50", "type": "lm75"}]}]})",
                               "i2c[0].devices[0].address: \" 0x50\" is not a number"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": "+0x50", "type": "lm75"}]}]})",
                               "\"+0x50\" is not a number"},
                          Case{R"({"gpio": {"count": 0, "pins": [{"pin": 0}]}})",
                               "gpio.pins[0].pin: the board has no pins (gpio.count is 0)"},
                          Case{R"({"peci": [{"address": "0x30", "temperature_c": "hot"}]})",
                               "peci[0].temperature_c: expected a number, found \"hot\""},
                          // Unknown keys are refused, naming the key.
                          Case{R"({"i2cc": []})", "board: unknown key \"i2cc\""},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "eeprom", "sise": 512}]}]})",
                               "unknown key \"sise\" (allowed: address, type, name, size, fill, data, delay_ms)"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "lm75", "size": 2}]}]})",
                               "i2c[0].devices[0] (an lm75): unknown key \"size\""},
                          // An EEPROM's content: bytes of two hex digits, no more than it holds.
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "eeprom", "data": "01 2"}]}]})",
                               "i2c[0].devices[0].data: \"2\" is not a byte: two hex digits"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "eeprom", "size": 2,
                                                                "data": ["01", "02 03"]}]}]})",
                               "i2c[0].devices[0].data[1]: more than the EEPROM's 2 bytes"},
                          Case{R"({"i2c": [{"bus": 0, "devices": [{"address": 1, "type": "eeprom", "data": [1]}]}]})",
                               "i2c[0].devices[0].data[0]: expected a string of hex bytes, found 1"},
                          // Names that stand for a bus or a pin group, and the groups' pins.
                          Case{R"({"i2c": [{"bus": 0, "name": "7", "devices": []}]})",
                               "i2c[0].name: \"7\" reads as a number, a numbered name (i2c-N) or a path"},
                          Case{R"({"i2c": [{"bus": 0, "name": "i2c-1", "devices": []}]})", "i2c[0].name: \"i2c-1\""},
                          Case{R"({"i2c": [{"bus": 0, "name": "a", "devices": []}, {"bus": 1, "name": "a", "devices": []}]})",
                               "i2c[1].name: bus 0 has that name"},
                          Case{R"({"gpio": {"count": 8, "groups": [{"name": "gpiochip1", "first": 0, "count": 4}]}})",
                               "gpio.groups[0].name: \"gpiochip1\" reads as a number, a numbered name (gpiochipN)"},
                          Case{R"({"gpio": {"count": 8, "groups": [{"name": "a", "first": 0, "count": 4},
                                                                 {"name": "b", "first": 3, "count": 2}]}})",
                               "gpio.groups[1]: pin 3 is in group \"a\" too"},
                          Case{R"({"gpio": {"count": 8, "groups": [{"name": "a", "first": 6, "count": 4}]}})",
                               "gpio.groups[0].count: 4 is out of range (1 to 2)"},
                          Case{R"({"gpio": {"count": 8, "groups": [{"first": 0, "count": 4}]}})",
                               "gpio.groups[0]: missing \"name\""},
                          Case{R"({"gpio": {"count": 8, "groups": [{"name": "a", "first": 0, "count": 4}],
                                            "pins": [{"pin": 1, "name": "a"}]}})",
                               "gpio.pins[0].name: \"a\" is the name of a pin group too"}}) {
        // The same file is overwritten for each case. None of the boards is accepted, so no state
        // is made that could tie the next case to an earlier board.
        const fs::path board = dir / "bad.json";
        write_file(board, c.text);
        const Result r = run("--board " + board.string() + " gpio get 0");
        // 3 and not 2, as the command line is correct and the board it names is not.
        EXPECT_EQ(3, r.exit) << c.text << "\n" << show(r);
        EXPECT_NE(std::string::npos, r.err.find(c.names)) << c.text << "\n" << show(r);
    }
    const Result missing = run("--board " + (dir / "none.json").string() + " gpio get 0");
    EXPECT_EQ(3, missing.exit);
    EXPECT_NE(std::string::npos, missing.err.find("does not exist")) << show(missing);
}

// ---- trace and JSON -------------------------------------------------------

TEST_F(ToolTest, TraceShowsEveryDriverCall) {
    // The commands share one state file and run in the order given: the read of 0x5a depends on
    // the write before it, and the fan's speed can be read only after it was connected.
    struct Case {
        const char *line;
        const char *out;
        // All of standard error, line by line. For a command that fails this includes the tool's
        // own error line after the trace; for one that reaches no driver function, such as `mmap
        // read`, it is empty.
        std::vector<const char *> trace;  // the lines on stderr, in order
    };
    // The PECI reply shows how the temperature is made: 0x40 is the completion code, then come
    // 0x60 and 0x0b, low byte first. 0x0b60 is 2912, and at 64 steps to a degree that is 45.5.
    const std::vector<Case> cases = {
        {"i2c set 0 0x50 0x10 0x5a", "",
         {"trace: i2c_master_write path=/dev/i2c0 addr=0x50 write=[0x10 0x5a] write_len=2 -> 0"}},
        {"i2c get 0 0x50 0x10", "0x5a\n",
         {"trace: i2c_writeread path=/dev/i2c0 addr=0x50 write=[0x10] write_len=1 read_len=1 -> 0 read=[0x5a]"}},
        {"i2c get 0 0x51 0x10", "",
         {"trace: i2c_writeread path=/dev/i2c0 addr=0x51 write=[0x10] write_len=1 read_len=1 -> -6",
          "vesmora: i2c get 0 0x51 0x10: operation failed (status 1): i2c_writeread returned -6 (No such device "
          "or address)"}},
        {"--i2c-off i2c get 0 0x50 0x10", "", {"vesmora: i2c get 0 0x50 0x10: I2C access disabled (status 11)"}},
        {"gpio get 5 --polarity", "0\n", {"trace: get_gpio_pol pin=5 -> 0"}},
        {"gpio set 0 1 --direction", "", {"trace: set_gpio_dir_output pin=0 -> 0"}},
        {"fan connect 0 0 0", "",
         {"trace: set_fan_connect fan=0 connect_a=0 connect_b=0 -> 0", "trace: enable_fan_control fan=0 -> 0",
          "trace: enable_fan_status_read fan=0 -> 0"}},
        {"fan get 0", "0\n", {"trace: get_fan_speed fan=0 -> 0 speed=0"}},
        {"peci temp", "45.50 \u00b0C\n",
         {"trace: issue_peci_cmd request=[0x30 0x01 0x01] reply_len=3 -> 0 count=3 reply=[0x40 0x60 0x0b]"}},
        {"mmap read", "0x00\n", {}},
    };
    for (const Case &c : cases) {
        const Result r = run("--trace " + std::string(c.line));
        std::string expected;
        // Joins the lines with a newline after each, as the tool prints them. The result is
        // compared for equality, so an additional driver call, a missing one or a changed order
        // fails the case.
        for (const char *line : c.trace) expected += std::string(line) + "\n";
        EXPECT_EQ(c.out, r.out) << c.line << "\n" << show(r);
        EXPECT_EQ(expected, r.err) << c.line;
    }
    // Naming the driver libraries explicitly traces them just the same.
    const Result named = run("--drivers libvesmora_sim.so --trace gpio get 0 --direction");
    // The traced value still has to arrive: the call goes through the tracing layer and must
    // return what the driver returned.
    EXPECT_EQ("1\n", named.out) << show(named);
    EXPECT_EQ("trace: get_gpio_dir pin=0 -> 1\n", named.err);
}

TEST_F(ToolTest, JsonKeepsLibraryLinesAndTraceInside) {
    // A fan that is not connected, as the state is new. The command therefore fails and has a
    // library line, a trace line and an error to put into one object.
    Result r = run("--json --trace fan get 0");
    EXPECT_EQ(1, r.exit) << show(r);
    EXPECT_EQ("", r.err);
    // An exception from parse() fails the test if either the trace or the library's line had gone
    // to standard output beside the object.
    json j = json::parse(r.out);  // one object, nothing else on stdout
    EXPECT_EQ(false, j["ok"]);
    EXPECT_EQ(1, j["status"]["code"]);
    EXPECT_EQ("operation failed", j["status"]["name"]);
    // The line comes without the "libvesmora: " that it has on standard error. The trace line
    // below keeps its own prefix.
    EXPECT_EQ(json::array({"GetFanSpeed returned -1"}), j["messages"]);
    EXPECT_EQ(json::array({"trace: get_fan_speed fan=0 -> -1 speed=0"}), j["trace"]);

    r = run("--json i2c transfer 0 0x50 --write 0 --read 2");
    EXPECT_EQ(0, r.exit) << show(r);
    j = json::parse(r.out);
    // Two registers of a new EEPROM. Bytes are JSON numbers here, so 255 stands where the plain
    // output has 0xff.
    EXPECT_EQ(json::array({255, 255}), j["read"]);
    EXPECT_EQ(json::array(), j["messages"]);

    r = run("--json peci temp");
    j = json::parse(r.out);
    // A number in the JSON, not the text with a unit that the plain command prints. 45.5 has an
    // exact binary form, so the comparison does not hang on rounding.
    EXPECT_DOUBLE_EQ(45.5, j["temperature_c"].get<double>());
    // The two temperature bytes as they came, low byte first, without the completion code in front
    // of them.
    EXPECT_EQ(json::array({0x60, 0x0b}), j["reply"]);

    r = run("--json i2c get 0 0x50 0x100");
    EXPECT_EQ(2, r.exit);
    EXPECT_NE(std::string::npos, json::parse(r.out)["error"].get<std::string>().find("REG"));
}

// Names the library under test and the driver by their paths in the build, then names files that
// do not exist. Both kinds of missing library have to be reported and end in exit code 3.
TEST_F(ToolTest, NamedLibraries) {
    expect_out(std::string("--library ") + VESMORA_LIBRARY + " --drivers " + VESMORA_SIM_LIBRARY + " mmap read",
               "0x00\n");
    // The path lies in this test's directory, which SetUp() emptied, so the file is certain not to
    // exist.
    Result r = run("--drivers " + (dir / "missing.so").string() + " gpio get 0");
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("cannot load")) << show(r);
    r = run("--library " + (dir / "missing.so").string() + " gpio get 0");
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("missing.so")) << show(r);
}

// ---- the tour -------------------------------------------------------------

TEST_F(ToolTest, DemoRunsEveryFamilyOnAThrowawayState) {
    // Without --state, so the file is the user's default one. It holds 0x33 where the tour writes
    // and reads 0x5a, which makes a tour that used this file easy to tell.
    ASSERT_EQ(0, runner->run(words("i2c set 0 0x50 0x10 0x33")).exit);
    const fs::path own = dir / "state" / "vesmora" / "state.json";
    const std::string before = read_file(own);
    const Result r = runner->run(words("demo"));
    EXPECT_EQ(0, r.exit) << show(r);
    // Each text joins the command to its output across the newline, so the value has to stand
    // directly under the command that produced it.
    for (const char *seen : {"$ vesmora i2c get 0 0x50 0x10\n0x5a\n", "$ vesmora gpio get 0\n1\n",
                             "$ vesmora fan get 0\n3000\n", "$ vesmora peci temp\n45.50 \u00b0C\n",
                             "$ vesmora adc read\n0x00\n", "$ vesmora gpio get POWER_LED\n1\n",
                             "$ vesmora i2c detect 0\n     0  1  2"})
        EXPECT_NE(std::string::npos, r.out.find(seen)) << seen << "\n" << show(r);
    // The tour includes steps that fail on purpose and still exits 0, so a failure that it expects
    // must not count against it.
    for (const char *seen : {kDisabled, "libvesmora: EnableStatusRead returned -1"})
        EXPECT_NE(std::string::npos, r.err.find(seen)) << seen << "\n" << show(r);
    EXPECT_EQ(before, read_file(own)) << "the tour must not touch the user's state";
    // The directory beside the user's state is searched for leftovers, since a temporary state of
    // the tour must be gone when it ends.
    for (const auto &entry : fs::directory_iterator(own.parent_path()))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find("demo")) << entry.path();
}

// The tour checks its own steps, so that a run of it on a new platform
// means something: on a board that differs from the default one a step
// gives another value, and the tour names it and exits 1.
TEST_F(ToolTest, DemoFailsWhenAStepGivesAnotherValue) {
    std::string board = read_file(fs::path(VESMORA_SOURCE_DIR) / "sim" / "default-board.json");
    const size_t at = board.find("27.5");
    // If the default board no longer had this temperature, replace() would throw for the position
    // npos; the ASSERT fails with a clear reason instead.
    ASSERT_NE(std::string::npos, at);
    // The LM75 then gives 30 degrees, which is 0x1e 0x00, where the tour expects 27.5, which is
    // 0x1b and the half-degree bit 0x80.
    board.replace(at, 4, "30.0");
    write_file(dir / "board.json", board);
    const Result r = run("--board " + (dir / "board.json").string() + " demo");
    EXPECT_EQ(1, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("`vesmora i2c transfer 1 0x48 --write 0x00 --read 2` printed \"0x1e "
                                            "0x00\", expected \"0x1b 0x80\""))
        << show(r);
}

// ---- a host that configures the board from the environment -----------------

// A host that knows nothing of the simulation: loads the simulated board and
// libvesmora itself, and chooses the state through VESMORA_SIM_STATE.
//
// The simulated board reads the environment once per process, so the tests
// of this suite share one state file per process (emptied before each test):
// the cases then hold whether each runs in a process of its own, in parallel,
// or all in one.
class EnvironmentHostTest : public ToolTest {
protected:
    // The base class has to run first, as it makes the runner and sets `state`. The path is then
    // replaced, so that run() and the board loaded in this process use the same file.
    void SetUp() override {
        ToolTest::SetUp();
        // The process id keeps test processes that run in parallel apart, while the tests inside
        // one process keep getting the same path, the one the board has read from the environment.
        state = fs::path(VESMORA_TOOL_TEST_DIR) /
                ("EnvironmentHost-" + std::to_string(getpid())) / "state.json";
        fs::create_directories(state.parent_path());
        // Removes what an earlier test of this process may have left, so that each starts without
        // a state. The tool's own tests get this from their separate directories.
        fs::remove(state);
    }

    // Removes the directory, which lies outside the one ToolTest made. The error code overload is
    // used so that a failure to clean up does not throw out of TearDown(); the next SetUp()
    // creates the directory again.
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(state.parent_path(), ignored);
        ToolTest::TearDown();
    }

    // Returns void, which gtest's ASSERT macros need. The libraries are not closed again, so a
    // second test in the same process gets the ones already loaded, along with the settings the
    // board has read by then.
    void load() {
        // Has to be set before the board is first used, as it reads the environment once. Later
        // calls in the same process set the same value again, since the path depends only on the
        // process.
        setenv("VESMORA_SIM_STATE", state.c_str(), 1);
        // A value inherited from the shell that started the tests would choose another board, and
        // the device at 0x50 might not be there.
        unsetenv("VESMORA_SIM_BOARD");
        // Loaded before libvesmora, with RTLD_GLOBAL, so that its driver functions are visible to
        // libraries loaded after it. With RTLD_LOCAL they would stay hidden from libvesmora.
        ASSERT_NE(nullptr, dlopen(VESMORA_SIM_LIBRARY, RTLD_NOW | RTLD_GLOBAL)) << dlerror();
        void *library = dlopen(VESMORA_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(nullptr, library) << dlerror();
        *static_cast<int32_t *>(dlsym(library, "EnDisI2CBusFlag")) = 1;
        // The functions are called through pointers because the test binary loads the library at
        // run time, as a foreign host would.
        read_reg = reinterpret_cast<Export>(dlsym(library, "i2c_read_reg"));
        write_reg = reinterpret_cast<Export>(dlsym(library, "i2c_write_reg"));
        ASSERT_TRUE(read_reg && write_reg);
    }
    using Export = int32_t (*)(hw_request *);
    // Null until load() has found them, so a test has to call load() before either is used.
    Export read_reg = nullptr, write_reg = nullptr;
};

// The tool and the library take turns on one state file, in both directions: the host writes and
// the tool reads, then the tool writes and the host reads.
TEST_F(EnvironmentHostTest, SharesTheStateWithTheTool) {
    load();
    hw_request req{};
    uint8_t bytes[2] = {0x77, 0};
    // The request takes the address in its 8-bit form, shifted left by one: 0x50 becomes 0xa0. The
    // tool's command line below uses the 7-bit 0x50 for the same device.
    req.i2c_addr = 0x50 << 1;
    req.i2c_reg = 0x20;
    req.write_buf = bytes;
    ASSERT_EQ(0, write_reg(&req));
    // Run while this process still has the board loaded, so the write must be in the file when
    // write_reg() returns, not only when the host ends.
    expect_out("i2c get 0 0x50 0x20", "0x77\n");
    expect_out("i2c set 0 0x50 0x21 0x66", "");
    uint8_t value[1] = {0};
    req.i2c_reg = 0x21;
    req.read_buf = value;
    // The board in this process was loaded before the tool wrote 0x66. It gets the new value only
    // if it looks at the state file again for this call.
    ASSERT_EQ(0, read_reg(&req));
    EXPECT_EQ(0x66, value[0]);
}

TEST_F(EnvironmentHostTest, DamagedStateFailsTheDriverCallAndSaysWhy) {
    // Written before load(), so that the first use of the board already meets the damage. SetUp()
    // left no state file, and this creates it.
    write_file(state, "garbage");
    load();
    hw_request req{};
    uint8_t value[1] = {0};
    req.i2c_addr = 0x50 << 1;
    req.read_buf = value;
    ::testing::internal::CaptureStderr();
    // The host gets an ordinary failure: a return value and a status in the request, without the
    // process being ended by the driver.
    EXPECT_EQ(-1, read_reg(&req));
    EXPECT_EQ(HW_STATUS_FAILED, req.status);
    // The board runs in this process, so its message is caught by redirecting the test's own
    // standard error. It has to be fetched before the checks below, which also ends the
    // redirection.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("vesmora-sim: state file " + state.string() + " is damaged")) << err;
    // The library follows the same rule as the tool: a damaged state file is reported and its
    // content stays as it was.
    EXPECT_EQ("garbage", read_file(state));
}

}  // namespace
