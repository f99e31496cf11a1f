// The tool on the Linux driver libraries with a fake sysfs tree: the four
// libraries of --drivers linux, the confirmations that real hardware asks
// for, the buses and chips as the kernel lists them, a driver set that
// lacks a function, the libraries' failure reasons in the tool's messages,
// a configuration they cannot use as exit 3, fan info from the fan
// library, and what every command checks at start (--pin-names, -f). What
// needs a real kernel (claimed I2C addresses, GPIO lines) is checked in the
// emulated BMC (vm/guest/ast2600/).
#include <fcntl.h>
#include <stdlib.h>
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

// A fake sysfs tree for the Linux fan and PECI libraries: a max31785
// (hwmon1) whose fan 0 is bound to pwm1 and fan1_input, and CPU 0 at 45.5
// degrees C (hwmon2). No /dev entries, so I2C and GPIO calls fail as on a
// board without them.
class LinuxDriversTest : public ToolTest {
protected:
    void SetUp() override {
        ToolTest::SetUp();
        root = dir / "root";
        hwmon = root / "sys" / "class" / "hwmon" / "hwmon1";
        const fs::path cpu = root / "sys" / "class" / "hwmon" / "hwmon2";
        fs::create_directories(hwmon);
        fs::create_directories(cpu);
        write_file(hwmon / "name", "max31785\n");
        write_file(hwmon / "pwm1", "39\n");
        write_file(hwmon / "pwm1_enable", "0\n");
        write_file(hwmon / "fan1_input", "3000\n");
        write_file(cpu / "name", "peci_cputemp.cpu0\n");
        write_file(cpu / "temp1_input", "45500\n");
        configure("fan 0 max31785 pwm channels 1 1\n");
        runner->set_env("VESMORA_LINUX_ROOT", root.string());
    }
    void configure(const std::string &text) {
        write_file(dir / "linux.conf", text);
        runner->set_env("VESMORA_LINUX_CONFIG", (dir / "linux.conf").string());
    }
    // Runs `line` as given: no --state, which the Linux drivers refuse.
    Result run(const std::string &line) const { return runner->run(words(line)); }
    std::string pwm() const { return read_file(hwmon / "pwm1"); }
    // Runs `line` with a terminal as standard input, on which `answer` is typed.
    Result run_on_terminal(const std::string &line, const std::string &answer) {
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(master, 0);
        EXPECT_EQ(0, grantpt(master));
        EXPECT_EQ(0, unlockpt(master));
        const std::string slave = ptsname(master);
        runner->set_in_child([slave] {
            const int fd = open(slave.c_str(), O_RDWR);
            if (fd >= 0) dup2(fd, 0);
        });
        EXPECT_EQ(ssize_t(answer.size()), write(master, answer.data(), answer.size()));
        const Result r = runner->run(words(line));
        runner->set_in_child(nullptr);
        close(master);
        return r;
    }
    fs::path root, hwmon;
};

TEST_F(LinuxDriversTest, LinuxAliasLoadsTheFourLibraries) {
    struct Case {
        const char *line;
        int exit;
        const char *out;
        const char *err;  // a part of standard error ("": must be empty)
    };
    for (const Case &c : {
             // Reads ask nothing: fans, PECI, GPIO.
             Case{"--drivers linux fan get 0", 0, "3000\n", ""},
             Case{"--drivers linux peci temp", 0, "45.50 \u00b0C\n", ""},
             Case{"--drivers linux gpio get 0", 1, "", "gpio get 0: operation failed (status 1): get_gpio_data returned -1"},
             // Without a terminal and without -y, nothing reaches the hardware.
             Case{"--drivers linux fan set 0 100", 2, "",
                  "vesmora: fan set 0 100: not run: the fan drivers are real hardware, and there is no terminal"},
             Case{"--drivers linux i2c get 0 0x50 0", 2, "", "the I2C drivers are real hardware"},
             Case{"--drivers linux i2c detect 0", 2, "", "-y, --yes"},
             Case{"--drivers linux gpio set 0 1", 2, "", "the GPIO drivers are real hardware"},
             // -y, anywhere on the line.
             Case{"--drivers linux -y fan set 0 100", 0, "", ""},
             Case{"--drivers linux fan connect 0 1 1 --yes", 0, "", ""},
             Case{"-y --drivers linux i2c get 0 0x50 0", 1, "",
                  "i2c get 0 0x50 0: operation failed (status 1): i2c_writeread returned -2 (-ENOENT: "},
             // The simulated board's own commands need it.
             Case{"--drivers linux board show", 2, "", "needs the simulated board"},
         }) {
        const Result r = run(c.line);
        EXPECT_EQ(c.exit, r.exit) << c.line << "\n" << show(r);
        EXPECT_EQ(c.out, r.out) << c.line << "\n" << show(r);
        if (*c.err == '\0')
            EXPECT_EQ("", r.err) << c.line;
        else
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.line << "\n" << show(r);
    }
    EXPECT_EQ("100\n", pwm());
    EXPECT_EQ("1\n", read_file(hwmon / "pwm1_enable"));
    const json j = parse(run("--json --drivers linux fan set 0 7"));
    EXPECT_EQ(2, j["exit"]);
    EXPECT_NE(std::string::npos, j["error"].get<std::string>().find("no terminal")) << j;
    EXPECT_EQ("100\n", pwm());
}

TEST_F(LinuxDriversTest, RealHardwareAsksOnATerminal) {
    Result r = run_on_terminal("--drivers linux fan set 0 50", "y\n");
    EXPECT_EQ(0, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("vesmora: fan set 0 50 goes to real hardware")) << show(r);
    EXPECT_NE(std::string::npos, r.err.find("Continue? [y/N] ")) << show(r);
    EXPECT_EQ("50\n", pwm());
    for (const char *answer : {"n\n", "\n", "yes please\n"}) {
        r = run_on_terminal("--drivers linux fan set 0 60", answer);
        EXPECT_EQ(2, r.exit) << answer << show(r);
        EXPECT_NE(std::string::npos, r.err.find("vesmora: fan set 0 60: not confirmed; nothing was done")) << show(r);
        EXPECT_EQ("50\n", pwm());
    }
    // On the simulated board nothing asks, terminal or not.
    r = run_on_terminal("--state " + state.string() + " i2c set 0 0x50 0 1", "n\n");
    EXPECT_EQ(0, r.exit) << show(r);
    EXPECT_EQ("", r.err);
}

// The buses and chips as the kernel lists them, read by the tool itself
// under the same root: names from the adapters' sysfs files, a bus by its
// adapter's name; a fake tree has no device files to ask, which the tool
// says. A driver library that is not the Linux one names no buses or chips.
TEST_F(LinuxDriversTest, BusesAndChipsAsTheKernelListsThem) {
    const fs::path i2c_dev = root / "sys" / "class" / "i2c-dev";
    fs::create_directories(i2c_dev / "i2c-3");
    fs::create_directories(i2c_dev / "i2c-10" / "device");
    fs::create_directories(i2c_dev / "not-a-bus");
    write_file(i2c_dev / "i2c-3" / "name", "1e78a200.i2c-bus\n");
    write_file(i2c_dev / "i2c-10" / "device" / "name", "SMBus stub driver\n");
    mkfifo((i2c_dev / "i2c-3" / "device").c_str(), 0600);  // never waited on
    // Driver libraries that are neither the simulated board nor the Linux
    // ones: the recording stand-ins.
    const std::string other = std::string("--drivers ") + VESMORA_STANDIN_DRIVERS + " ";
    struct Case {
        std::string line;
        int exit;
        std::string out;
        std::string err;  // a part of standard error ("": must be empty)
    };
    for (const Case &c : {
             Case{"--drivers linux i2c detect -l", 0,
                  "i2c-3\tunknown   \t1e78a200.i2c-bus                \tN/A\n"
                  "i2c-10\tunknown   \tSMBus stub driver               \tN/A\n",
                  ""},
             // The bus by its adapter's name reaches /dev/i2c3 (absent here).
             Case{"--drivers linux -y --trace i2c get 1e78a200.i2c-bus 0x48 1", 1, "", "path=/dev/i2c3 addr=0x48"},
             Case{"--drivers linux -y i2c get no-such-adapter 0x48 1", 2, "", "BUS: no bus is named \"no-such-adapter\""},
             Case{"--drivers linux i2c detect -F 3", 1, "", "i2c detect -F: " + (root / "dev" / "i2c-3").string() + ": No such file"},
             Case{"--drivers linux gpio detect", 0, "", ""},
             Case{"--drivers linux gpio get gpiochip0 3", 2, "", "CHIP: no chip is named \"gpiochip0\""},
             Case{"--drivers linux gpio find POWER_LED", 1, "", "no pin is named \"POWER_LED\""},
             Case{other + "i2c detect -l", 2, "", "do not list their buses; the simulated board and the Linux I2C library do"},
             Case{other + "i2c detect -F 3", 2, "", "do not say what an adapter can do"},
             Case{other + "-y i2c get fru 0x50 0", 2, "", "do not list their buses"},
             Case{other + "gpio detect", 2, "", "name no chips; the simulated board and the Linux GPIO library do"},
         }) {
        const Result r = run(c.line);
        EXPECT_EQ(c.exit, r.exit) << c.line << "\n" << show(r);
        EXPECT_EQ(c.out, r.out) << c.line << "\n" << show(r);
        if (c.err.empty())
            EXPECT_EQ("", r.err) << c.line;
        else
            EXPECT_NE(std::string::npos, r.err.find(c.err)) << c.line << "\n" << show(r);
    }
}

// Every driver function must come from the driver libraries themselves:
// the trace library in front of them defines them all.
TEST_F(LinuxDriversTest, ADriverSetThatLacksAFunctionFailsToLoad) {
    for (const bool as_json : {false, true}) {
        const Result r = run(std::string(as_json ? "--json " : "") + "--drivers libvesmora_linux_i2c.so,libvesmora_linux_fan.so gpio get 0");
        EXPECT_EQ(3, r.exit) << show(r);
        const std::string text = as_json ? parse(r)["error"].get<std::string>() : r.err;
        for (const char *named : {"libvesmora_linux_i2c.so, libvesmora_linux_fan.so", "do not define get_gpio_dir",
                                  "set_gpio_data_low, issue_peci_cmd"})
            EXPECT_NE(std::string::npos, text.find(named)) << named << "\n" << show(r);
        EXPECT_EQ(std::string::npos, text.find("set_fan_speed")) << text;
    }
}

// Every one costs a message naming the file and exit 3, never a wait: the
// FIFO has no writer, /dev/zero no end.
TEST_F(LinuxDriversTest, AConfigurationTheLibrariesCannotUseIsExit3NamingTheFile) {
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
TEST_F(LinuxDriversTest, AFanFailureNamesThePathAndTheErrno) {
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
TEST_F(LinuxDriversTest, GpioInfoNamesAPinWithoutALineOnce) {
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

TEST_F(LinuxDriversTest, FanInfoListsEachConfiguredFanItsDeviceAndReadings) {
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
        {"0", "pwm", "max31785", dir1, "pwm1 fan1_input", "39", "0", "3000", "-", "-"},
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
