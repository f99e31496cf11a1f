// The configuration file: what each directive sets, which family a fault
// concerns, and the one line on standard error that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config.h"
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "linux_test_env.h"
#include "peci_driver.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;
using vesmora_linux::Family;

class ConfigTest : public LinuxTest {
protected:
    vesmora_linux::Config cfg;
    void parse(const std::string &text) {
        tree.write("c.conf", text);
        vesmora_linux::parse_config(tree.at("c.conf").c_str(), true, &cfg);
    }
    std::string fault(Family f) const { return cfg.fault[int(f)]; }
};

TEST_F(ConfigTest, EveryDirectiveSetsWhatItSays) {
    parse("# BMC board\n"
          "i2c force\n"
          "i2c force 7 0x50 0x51\n"
          "\n"
          "gpio numbering none   # only mapped pins\n"
          "gpio 0 line \"POWER LED\" active-low\n"
          "gpio 1 chip 1e780000.gpio 0x1f\n"
          "gpio 255 active-high\n"
          "\tfan 0 max31785 pwm\n"
          "fan 255 max31785 rpm device /sys/bus/i2c/devices/4-0052 closed-loop 3\n"
          "fan 7 nct7904 rpm channels 2 3\n");
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "") << f;
    EXPECT_TRUE(cfg.i2c_force);
    ASSERT_EQ(cfg.forced_count, 2);
    EXPECT_EQ(cfg.forced[1].bus, 7u);
    EXPECT_EQ(cfg.forced[1].addr, 0x51);
    EXPECT_FALSE(cfg.gpio_numbering);
    EXPECT_EQ(cfg.pins[0].map, vesmora_linux::kByLineName);
    EXPECT_STREQ(cfg.pins[0].name, "POWER LED");
    EXPECT_EQ(cfg.pins[0].active_low, 1);
    EXPECT_EQ(cfg.pins[1].map, vesmora_linux::kByChipLabel);
    EXPECT_STREQ(cfg.pins[1].name, "1e780000.gpio");
    EXPECT_EQ(cfg.pins[1].offset, 31u);
    EXPECT_EQ(cfg.pins[1].active_low, -1);
    EXPECT_EQ(cfg.pins[255].map, vesmora_linux::kByNumbering);
    EXPECT_EQ(cfg.pins[255].active_low, 0);
    EXPECT_FALSE(cfg.pins[2].set);
    EXPECT_FALSE(cfg.fans[0].rpm);
    EXPECT_STREQ(cfg.fans[0].hwmon, "max31785");
    EXPECT_TRUE(cfg.fans[255].rpm);
    EXPECT_EQ(cfg.fans[255].closed_loop, 3);
    EXPECT_STREQ(cfg.fans[255].device, "/sys/bus/i2c/devices/4-0052");
    EXPECT_EQ(cfg.fans[7].closed_loop, 2);  // the default closed-loop value
    EXPECT_EQ(cfg.fans[7].pwm, 2);
    EXPECT_EQ(cfg.fans[7].tach, 3);
    EXPECT_EQ(cfg.fans[0].pwm, 0);
}

TEST_F(ConfigTest, TheEmulatedBmcsExampleParses) {
    vesmora_linux::parse_config(EXAMPLE_CONFIG, true, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "") << f;
    EXPECT_STREQ(cfg.fans[0].hwmon, "max31785");
    EXPECT_STREQ(cfg.fans[0].device, "/sys/bus/i2c/devices/4-0052");
    EXPECT_TRUE(cfg.fans[1].rpm);
}

TEST_F(ConfigTest, AbsentDefaultFileMeansDefaultsAndAbsentNamedFileIsAFault) {
    vesmora_linux::parse_config(tree.at("none.conf").c_str(), false, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "");
    EXPECT_TRUE(cfg.gpio_numbering);
    EXPECT_FALSE(cfg.i2c_force);
    vesmora_linux::parse_config(tree.at("none.conf").c_str(), true, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f)
        EXPECT_EQ(fault(Family(f)), tree.at("none.conf") + ": cannot be opened: No such file or directory");
}

// A broken line, the families it breaks and the fault text after "FILE:LINE: ".
struct FaultCase {
    const char *name;
    const char *text;
    unsigned families;  // bit per Family
    const char *what;
};

void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

class ConfigFaultTest : public ConfigTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConfigFaultTest, NamesFileLineAndFaultForTheFamiliesItConcerns) {
    const FaultCase &c = GetParam();
    parse(std::string("# first\nfan 9 ok pwm\n") + c.text + "\nfan 10 ok pwm\n");
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) {
        const std::string want = c.families & (1u << f) ? tree.at("c.conf") + ":3: " + c.what : "";
        EXPECT_EQ(fault(Family(f)), want) << f;
    }
    EXPECT_TRUE(cfg.fans[10].set);  // parsing goes on after a fault
}

constexpr unsigned kI2c = 1, kGpio = 2, kFan = 4, kAll = 15;

INSTANTIATE_TEST_SUITE_P(Lines, ConfigFaultTest, ::testing::Values(
    FaultCase{"unknown_directive", "fna 0 max31785 pwm", kAll, "unknown directive 'fna' (expected i2c, gpio or fan)"},
    FaultCase{"peci_takes_no_settings", "peci 0", kAll, "unknown directive 'peci' (expected i2c, gpio or fan)"},
    FaultCase{"i2c_force_bus_alone", "i2c force 7", kI2c, "i2c: expected `i2c force` or `i2c force BUS ADDR [ADDR…]`"},
    FaultCase{"i2c_alone", "i2c", kI2c, "i2c: expected `i2c force` or `i2c force BUS ADDR [ADDR…]`"},
    FaultCase{"i2c_force_bus_word", "i2c force on 0x50", kI2c, "i2c force: bus 'on' is not a number from 0 to 65535"},
    FaultCase{"i2c_force_ten_bit", "i2c force 7 0x80", kI2c, "i2c force 7: address '0x80' is not a 7-bit address (0 to 0x7f)"},
    FaultCase{"gpio_numbering_word", "gpio numbering sometimes", kGpio, "gpio numbering: expected chips or none"},
    FaultCase{"pin_too_large", "gpio 256 active-low", kGpio, "gpio: pin '256' is not a number from 0 to 255"},
    FaultCase{"pin_negative", "gpio -1 active-low", kGpio, "gpio: pin '-1' is not a number from 0 to 255"},
    FaultCase{"pin_not_a_number", "gpio x line A", kGpio, "gpio: pin 'x' is not a number from 0 to 255"},
    FaultCase{"gpio_pin_alone", "gpio 3", kGpio, "gpio: expected `gpio numbering chips|none` or `gpio PIN …`"},
    FaultCase{"line_name_missing", "gpio 3 line", kGpio, "gpio 3 line: the line name is missing"},
    FaultCase{"polarity_misspelt", "gpio 3 line A active-lo", kGpio, "gpio 3: 'active-lo' is not active-low or active-high"},
    FaultCase{"word_after_polarity", "gpio 3 line A active-low extra", kGpio, "gpio 3: unexpected 'extra'"},
    FaultCase{"line_name_too_long", "gpio 3 line 0123456789012345678901234567890123", kGpio,
              "line name '0123456789012345678901234567890123' must have 1 to 31 characters"},
    FaultCase{"chip_offset_missing", "gpio 3 chip gpio0", kGpio, "gpio 3 chip: expected a chip label and a line offset"},
    FaultCase{"chip_offset_too_large", "gpio 3 chip gpio0 70000", kGpio, "gpio 3 chip gpio0: offset '70000' is not a number from 0 to 65535"},
    FaultCase{"pin_word_unknown", "gpio 3 sideways", kGpio, "gpio 3: 'sideways' is not active-low or active-high"},
    FaultCase{"fan_mode_missing", "fan 0 max31785", kFan, "fan: expected `fan FAN HWMON-NAME pwm|rpm [device PATH] [closed-loop VALUE] [channels A B]`"},
    FaultCase{"channels_from_one", "fan 0 max31785 pwm channels 0 1", kFan,
              "fan 0: channels needs two numbers from 1 to 255 (pwm{a}, fan{b}_input)"},
    FaultCase{"channels_both", "fan 0 max31785 pwm channels 1", kFan,
              "fan 0: channels needs two numbers from 1 to 255 (pwm{a}, fan{b}_input)"},
    FaultCase{"fan_too_large", "fan 256 max31785 pwm", kFan, "fan: fan '256' is not a number from 0 to 255"},
    FaultCase{"fan_mode_misspelt", "fan 0 max31785 pmw", kFan, "fan 0: mode 'pmw' is not pwm or rpm"},
    FaultCase{"hwmon_name_with_slash", "fan 0 ../hwmon1 pwm", kFan, "fan 0: hwmon name '../hwmon1' must have 1 to 63 characters and no '/'"},
    FaultCase{"closed_loop_in_pwm_mode", "fan 0 max31785 pwm closed-loop 2", kFan, "fan 0: closed-loop applies to rpm mode only"},
    FaultCase{"closed_loop_too_large", "fan 0 max31785 rpm closed-loop 999", kFan, "fan 0: closed-loop '999' is not a number from 0 to 255"},
    FaultCase{"device_without_path", "fan 0 max31785 rpm device", kFan, "fan 0: 'device' needs a value"},
    FaultCase{"device_relative", "fan 0 max31785 rpm device sys/x", kFan,
              "fan 0: device 'sys/x' must be an absolute path below 256 characters"},
    FaultCase{"fan_option_unknown", "fan 0 max31785 rpm speed 3", kFan, "fan 0: unexpected 'speed' (expected device, closed-loop or channels)"},
    FaultCase{"fan_word_unknown_last", "fan 0 max31785 rpm extra", kFan, "fan 0: unexpected 'extra' (expected device, closed-loop or channels)"},
    FaultCase{"fan_twice", "fan 9 ok pwm", kFan, "fan 9 is configured again (first at line 2)"},
    FaultCase{"channels_twice", "fan 0 a pwm channels 1 1 channels 2 2", kFan, "fan 0: 'channels' is given twice"},
    FaultCase{"device_twice", "fan 0 a pwm device /x device /y", kFan, "fan 0: 'device' is given twice"},
    // A leading zero is ambiguous (i2c-tools read 050 as octal 0x28), as on the tool's command line.
    FaultCase{"fan_leading_zero", "fan 010 max31785 pwm", kFan,
              "fan: fan '010' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"forced_address_leading_zero", "i2c force 0 050", kI2c,
              "i2c force: address '050' has a leading zero, which is ambiguous (octal or decimal?): write it "
              "without the zero, or in 0x-hex"},
    FaultCase{"forced_bus_leading_zero", "i2c force 07 0x50", kI2c,
              "i2c force: bus '07' has a leading zero, which is ambiguous (octal or decimal?): write it without "
              "the zero, or in 0x-hex"},
    FaultCase{"pin_leading_zero", "gpio 08 active-low", kGpio,
              "gpio: pin '08' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"channel_leading_zero", "fan 0 max31785 pwm channels 01 1", kFan,
              "fan: channel '01' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"quote_open", "gpio 1 line \"open", kAll, "a quote is not closed"},
    FaultCase{"quote_glued", "gpio 1 line \"a\"b", kAll, "a closing quote must end the word"},
    FaultCase{"too_many_words", "a b c d e f g h i j k l m n o p q", kAll, "more than 16 words"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ConfigTest, TheLineLimitInTheMessageIsTheLimitEnforced) {
    const std::string fan = "fan 0 max31785 pwm channels 1 1";
    const std::string padding = " # " + std::string(vesmora_linux::kMaxLineLength - fan.size() - 3, 'x');
    parse(fan + padding + "\nfan 1 b pwm\n");  // exactly the limit
    EXPECT_EQ(fault(Family::fan), "");
    EXPECT_TRUE(cfg.fans[0].set);
    parse(fan + padding + "x\nfan 1 b pwm\n");  // one more
    EXPECT_EQ(fault(Family::fan), tree.at("c.conf") + ":1: line longer than 1024 characters");
    EXPECT_FALSE(cfg.fans[0].set);
    EXPECT_TRUE(cfg.fans[1].set);  // the next line is read as a line of its own
    parse("fan 0 a pwm\n" + std::string(100000, 'x') + "\nfan 1 b pwm");
    EXPECT_EQ(fault(Family::fan), tree.at("c.conf") + ":2: line longer than 1024 characters");
    EXPECT_TRUE(cfg.fans[1].set);  // a last line without a newline counts
}

TEST_F(ConfigTest, ANulByteIsAFaultOfItsLineAndHidesNothing) {
    // A comment, a NUL, then enough to pass the line limit were the line
    // read only up to the NUL; the directive after it must not take effect.
    std::string line = "#";
    line += '\0';
    line += std::string(1021, 'x') + "fan 0 max31785 pwm channels 1 1";
    parse("fan 1 b pwm\n" + line + "\n");
    for (int f = 0; f < vesmora_linux::kFamilies; ++f)
        EXPECT_EQ(fault(Family(f)), tree.at("c.conf") + ":2: the line holds a NUL byte") << f;
    EXPECT_FALSE(cfg.fans[0].set);
}

TEST_F(ConfigTest, ARepeatedDirectiveNamesBothLines) {
    struct Case {
        const char *text;
        Family family;
        const char *what;  // after "FILE:2: "
    } cases[] = {
        {"gpio numbering chips\ngpio numbering none\n", Family::gpio, "gpio numbering is given again (first at line 1)"},
        {"i2c force\ni2c force\n", Family::i2c, "i2c force is given again (first at line 1)"},
        {"i2c force 7 0x50 0x51\ni2c force 7 0x51\n", Family::i2c, "i2c force 7 0x51 is given again (first at line 1)"},
        {"gpio 4 active-low\ngpio 4 line X\n", Family::gpio, "gpio 4 is configured again (first at line 1)"},
        {"fan 0 a pwm\nfan 0 b rpm\n", Family::fan, "fan 0 is configured again (first at line 1)"},
    };
    for (const Case &c : cases) {
        parse(c.text);
        EXPECT_EQ(fault(c.family), tree.at("c.conf") + ":2: " + c.what) << c.text;
    }
    parse("i2c force 7 0x50\ni2c force 8 0x50\ni2c force\n");  // other pairs, and all addresses: no repeat
    EXPECT_EQ(fault(Family::i2c), "");
}

// A file that must cost a message, never a wait or a long read.
TEST_F(ConfigTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
    ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0600), 0);
    ::mkdir(tree.at("dir").c_str(), 0700);
    {
        // A sparse file past the limit: refused by its size, not read.
        tree.write("sparse", "");
        ASSERT_EQ(truncate(tree.at("sparse").c_str(), 4LL << 30), 0);
    }
    tree.write("real.conf", "fan 3 x pwm\n");
    tree.link(tree.at("real.conf"), "link.conf");
    struct Case {
        std::string path;
        std::string what;  // "" for a file that parses
    } cases[] = {
        {"/dev/zero", "/dev/zero: is a character device, not a regular file"},
        {tree.at("fifo"), tree.at("fifo") + ": is a FIFO, not a regular file"},
        {tree.at("dir"), tree.at("dir") + ": is a directory, not a regular file"},
        {tree.at("sparse"), tree.at("sparse") + ": is 4294967296 bytes long, more than the 262144 bytes a "
                                               "configuration may have"},
        {tree.at("link.conf"), ""},
    };
    for (const Case &c : cases) {
        vesmora_linux::parse_config(c.path.c_str(), true, &cfg);
        for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), c.what) << c.path;
    }
    EXPECT_TRUE(cfg.fans[3].set);  // through the link
}

// Values too long to use fail every family, with the reason kept for the
// host: never the file at a shorter path, never no root at all.
TEST_F(ConfigTest, OverlongEnvironmentPathsFailEveryCall) {
    const std::string deep = tree.path() + "/" + std::string(300, 'd');
    for (const char *variable : {"VESMORA_LINUX_CONFIG", "VESMORA_LINUX_ROOT"}) {
        const bool config = strcmp(variable, "VESMORA_LINUX_CONFIG") == 0;
        linux_test::use_environment(config ? tree.path() : deep, config ? deep : tree.at("etc/linux-drivers.conf"));
        ::testing::internal::CaptureStderr();
        int32_t speed = 0;
        EXPECT_EQ(get_fan_speed(0, &speed), -1) << variable;
        char text[512];
        int error = 0;
        EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, &error), VESMORA_LINUX_UNCONFIGURED);
        EXPECT_EQ(error, EINVAL);
        EXPECT_EQ(std::string(text).rfind(std::string(variable) + " (/", 0), 0u) << text;
        EXPECT_NE(std::string(text).find("longer than 255 characters"), std::string::npos) << text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("vesmora-linux-fan: ") + text + "\n");
    }
}

TEST_F(ConfigTest, ABrokenFileIsReportedOnceOnStandardErrorAndFailsTheCallsItConcerns) {
    tree.write("sys/class/hwmon/hwmon1/name", "peci_cputemp.cpu0\n");
    tree.write("sys/class/hwmon/hwmon1/temp1_input", "40000\n");
    tree.write("etc/linux-drivers.conf", "gpio numbering chips\nfan 0 max31785 turbo\n");
    linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
    ::testing::internal::CaptureStderr();
    int32_t speed = 0;
    EXPECT_EQ(set_fan_connect(0, 1, 1), -1);
    EXPECT_EQ(get_fan_speed(0, &speed), -1);
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {0, 0x30, 0x01, 0x01};
    block[PECI_BLOCK_REPLY_COUNT] = 3;
    EXPECT_EQ(issue_peci_cmd(block), 0);  // PECI is not concerned
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string fault = tree.at("etc/linux-drivers.conf") + ":2: fan 0: mode 'turbo' is not pwm or rpm";
    EXPECT_EQ(err, "vesmora-linux-fan: " + fault + "\n");
    // The host learns that it is the configuration, not the fan.
    char text[512];
    EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_UNCONFIGURED);
    EXPECT_EQ(text, fault);
}

TEST_F(ConfigTest, AnUnknownDirectiveFailsEveryFamily) {
    tree.write("etc/linux-drivers.conf", "bogus\n");
    linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
    ::testing::internal::CaptureStderr();
    const uint8_t byte = 0;
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {0, 0x30, 0x01, 0x01};
    EXPECT_EQ(i2c_master_write("/dev/i2c0", 0x50, &byte, 1), -EINVAL);
    EXPECT_EQ(get_gpio_dir(0), -1);
    EXPECT_EQ(enable_fan_control(0), -1);
    EXPECT_EQ(issue_peci_cmd(block), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line per family: each library reports for itself, under the name
    // its messages have always carried (stated here, not taken from the list).
    for (const char *family : {"i2c", "gpio", "fan", "peci"})
        EXPECT_NE(err.find(std::string("vesmora-linux-") + family + ": " + tree.at("etc/linux-drivers.conf") +
                           ":1: unknown directive 'bogus'"),
                  std::string::npos)
            << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
}

TEST_F(ConfigTest, TheFileIsReadOnce) {
    tree.write("sys/class/hwmon/hwmon1/name", "max31785\n");
    tree.write("sys/class/hwmon/hwmon1/pwm1", "0\n");
    tree.write("sys/class/hwmon/hwmon1/fan1_input", "0\n");
    configure("fan 0 max31785 pwm\n");
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    tree.write("etc/linux-drivers.conf", "fan 0 max31785 turbo\n");
    EXPECT_EQ(set_fan_connect(0, 1, 1), 0);
}

TEST(ParseInteger, AcceptsDecimalAndHexWithTrailingWhiteSpaceOnly) {
    struct Case { const char *text; bool ok; long long value; } cases[] = {
        {"0", true, 0}, {"42\n", true, 42}, {"-7", true, -7}, {"0x1F", true, 31},
        {"9223372036854775807", true, 9223372036854775807LL}, {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0}, {"", false, 0}, {"-", false, 0}, {"0x", false, 0},
        {" 1", false, 0}, {"1 2", false, 0}, {"1.5", false, 0}, {"+1", false, 0}, {"12abc", false, 0},
    };
    for (const Case &c : cases) {
        long long v = -1;
        EXPECT_EQ(vesmora_linux::parse_integer(c.text, INT64_MIN, INT64_MAX, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long long v;
    EXPECT_FALSE(vesmora_linux::parse_integer("256", 0, 255, &v));
}

}  // namespace
