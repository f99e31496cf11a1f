// The tool on the Linux driver libraries with a fake sysfs tree: their
// failure reasons in the tool's messages, a configuration they cannot use as
// exit 3, fan info from the fan library, and what every command checks at
// start (--pin-names, -f). What needs a real kernel (claimed I2C addresses,
// GPIO lines) is checked in the emulated BMC (vm/guest/ast2600/).
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace tool_test {
namespace {

using json = nlohmann::json;

// Read and checked before any command runs, whatever the command.
TEST_F(ToolTest, PinNamesAreCheckedAtStart) {
    std::string nul = "0 LED";
    nul += '\0';
    write_file(dir / "nul", nul + "X\n");
    struct Case {
        std::string names, says;
    } cases[] = {
        {(dir / "none").string(), "pin names file " + (dir / "none").string() + ": No such file or directory"},
        {(dir / "nul").string(), "pin names file " + (dir / "nul").string() + ":1: the line holds a NUL byte"},
    };
    for (const Case &c : cases)
        for (const char *command : {"gpio get 0", "i2c get 0 0x50 0x10"}) {
            const Result r = run("--pin-names " + c.names + " " + command);
            EXPECT_EQ(3, r.exit) << command << "\n" << show(r);
            EXPECT_NE(std::string::npos, r.err.find(c.says)) << show(r);
        }
}

// -f reaches the Linux I2C library; on the simulated board it changes
// nothing (no kernel driver holds its addresses).
TEST_F(ToolTest, ForceIsAcceptedWhereTheDriversCanTakeIt) {
    expect_out("-f i2c set 0 0x50 0x10 0x5a", "");
    expect_out("--force i2c get 0 0x50 0x10", "0x5a\n");
}

#if VESMORA_TOOL_LINUX_DRIVERS

// A max31785 whose fan 0 is pwm1 and fan1_input; no /dev entries.
class LinuxToolTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        root = dir / "root";
        hwmon = root / "sys" / "class" / "hwmon" / "hwmon1";
        fs::create_directories(hwmon);
        write_file(hwmon / "name", "max31785\n");
        write_file(hwmon / "pwm1", "39\n");
        write_file(hwmon / "pwm1_enable", "1\n");
        write_file(hwmon / "fan1_input", "3000\n");
        configure("fan 0 max31785 pwm channels 1 1\n");
        runner->set_env("VESMORA_LINUX_ROOT", root.string());
    }
    void configure(const std::string &text) {
        write_file(dir / "linux.conf", text);
        runner->set_env("VESMORA_LINUX_CONFIG", (dir / "linux.conf").string());
    }
    Result run(const std::string &line) const { return runner->run(words(line)); }
    fs::path root, hwmon;
};

// Every one costs a message naming the file and exit 3, never a wait: the
// FIFO has no writer, /dev/zero no end.
TEST_F(LinuxToolTest, AConfigurationTheLibrariesCannotUseIsExit3NamingTheFile) {
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::string nul = "fan 0 max31785 pwm channels 1 1\n#";
    nul += '\0';
    write_file(dir / "nul.conf", nul + "\n");
    write_file(dir / "twice.conf", "fan 0 max31785 pwm channels 1 1\nfan 0 max31785 rpm\n");
    const std::string overlong = (dir / std::string(300, 'c')).string();
    struct Case {
        std::string file;
        std::string says;  // after "the Linux fan driver library cannot be used: "
    } cases[] = {
        {"/dev/zero", "/dev/zero: is a character device, not a regular file"},
        {(dir / "fifo").string(), (dir / "fifo").string() + ": is a FIFO, not a regular file"},
        {(dir / "nul.conf").string(), (dir / "nul.conf").string() + ":2: the line holds a NUL byte"},
        {(dir / "twice.conf").string(), (dir / "twice.conf").string() + ":2: fan 0 is configured again (first at line 1)"},
        {overlong, "VESMORA_LINUX_CONFIG (" + overlong.substr(0, 60) + "…): the configuration path is longer than 255 characters"},
    };
    for (const Case &c : cases) {
        runner->set_env("VESMORA_LINUX_CONFIG", c.file);
        const Result r = run("--drivers linux fan get 0");
        EXPECT_EQ(3, r.exit) << c.file << "\n" << show(r);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos,
                  r.err.find("vesmora: fan get 0: the Linux fan driver library cannot be used: " + c.says))
            << show(r);
        const json j = json::parse(run("--json --drivers linux fan get 0").out, nullptr, false);
        EXPECT_EQ(3, j.value("exit", 0)) << j;
    }
}

// Without VESMORA_LINUX_DEBUG: the library's own reason in the tool's line.
TEST_F(LinuxToolTest, AFanFailureNamesThePathAndTheErrno) {
    const std::string missing = (hwmon / "pwm3").string() + ": No such file or directory";
    Result r = run("--drivers linux -y fan connect 0 3 1");
    EXPECT_EQ(1, r.exit) << show(r);
    EXPECT_NE(std::string::npos,
              r.err.find("vesmora: fan connect 0 3 1: operation failed (status 1): set_fan_connect returned -1 "
                         "(fan 0 (max31785): " + missing + ")"))
        << show(r);
    const json j = json::parse(run("--json --drivers linux -y fan connect 0 3 1").out);
    EXPECT_EQ("set_fan_connect returned -1 (fan 0 (max31785): " + missing + ")", j["driver_calls"][0]["reason"]);
    write_file(hwmon / "fan1_input", "lots\n");
    r = run("--drivers linux fan get 0");
    EXPECT_EQ(1, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("get_fan_speed returned -1 (fan 0 (max31785): " +
                                            (hwmon / "fan1_input").string() + ": Invalid argument)"))
        << show(r);
    // I2C: the kernel's own device name, with the root, and the errno's name.
    r = run("--drivers linux -y i2c get 5 0x50 0");
    EXPECT_NE(std::string::npos, r.err.find("i2c_writeread returned -2 (-ENOENT: " + (root / "dev" / "i2c-5").string() +
                                            ": No such file or directory)"))
        << show(r);
}

// A pin past the last line: the library's reason names the pin, and the
// tool said so again ("pin 244: pin 244: no such line").
TEST_F(LinuxToolTest, GpioInfoNamesAPinWithoutALineOnce) {
    for (const char *json : {"", "--json "}) {
        const Result r = run(std::string(json) + "--drivers linux gpio info 244");
        EXPECT_EQ(1, r.exit) << show(r);
        const std::string text = r.err + r.out;
        const size_t first = text.find("pin 244:");
        ASSERT_NE(std::string::npos, first) << show(r);
        EXPECT_EQ(std::string::npos, text.find("pin 244:", first + 1)) << show(r);
        EXPECT_NE(std::string::npos, text.find("no such line")) << show(r);
    }
}

TEST_F(LinuxToolTest, FanInfoListsEachConfiguredFanItsDeviceAndReadings) {
    configure("fan 0 max31785 pwm channels 1 1\nfan 3 max31785 rpm device /sys/devices/x closed-loop 2\n");
    Result r = run("--drivers linux fan info");
    EXPECT_EQ(0, r.exit) << show(r);
    const std::string dir1 = hwmon.string();
    std::istringstream in(r.out);
    std::vector<std::vector<std::string>> cells;
    for (std::string line; std::getline(in, line);) {
        // Columns are two spaces apart at least; cells hold single spaces.
        std::vector<std::string> row;
        for (size_t at = 0; at < line.size();) {
            const size_t gap = line.find("  ", at);
            row.push_back(line.substr(at, gap == std::string::npos ? std::string::npos : gap - at));
            at = gap == std::string::npos ? line.size() : line.find_first_not_of(' ', gap);
        }
        cells.push_back(row);
    }
    const std::vector<std::vector<std::string>> want = {
        {"FAN", "MODE", "DEVICE", "HWMON", "CHANNELS", "PWM", "ENABLE", "RPM", "TARGET", "FAULT"},
        {"0", "pwm", "max31785", dir1, "pwm1 fan1_input", "39", "1", "3000", "-", "-"},
        {"3", "rpm (closed loop 2)", "max31785 at /sys/devices/x", "not found: No such file or directory",
         "none (not connected)", "-", "-", "-", "-", "-"},
    };
    EXPECT_EQ(want, cells) << r.out;
    const json j = json::parse(run("--json --drivers linux fan info").out);
    ASSERT_EQ(2u, j["fans"].size()) << j;
    EXPECT_EQ(dir1, j["fans"][0]["directory"]);
    EXPECT_EQ(3000, j["fans"][0]["input"]);
    EXPECT_EQ(nullptr, j["fans"][0]["target"]);
    EXPECT_EQ("No such file or directory", j["fans"][1]["lookup_error"]);
    // Asking wrote nothing.
    EXPECT_EQ("39\n", read_file(hwmon / "pwm1"));
}

#endif

}  // namespace
}  // namespace tool_test
