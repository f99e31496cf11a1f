// The fan library against fake hwmon trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>

#include "fan_driver.h"
#include "peci_driver.h"
#include "linux_test_env.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;

// A max31785-like hwmon device below an I2C device, as the emulated BMC has it.
class FanTest : public LinuxTest {
protected:
    // Fan 0 takes PWM values and fan 1 takes RPM targets on the same device. Fan 2 names a device
    // that is not added here, so the tests have a configured fan whose lookup fails.
    void SetUp() override {
        LinuxTest::SetUp();
        add_hwmon(3, "max31785", "devices/i2c-4/4-0052");
        configure("fan 0 max31785 pwm\n"
                  "fan 1 max31785 rpm closed-loop 3\n"
                  "fan 2 missing pwm\n");
    }

    // Builds hwmonN with two channels, every attribute at 0, so a later nonzero value in an output
    // file came from the library. Writing `uevent` makes the device directory exist, which gives
    // the `device` link a target. There is no channel 3, and the tests use that for channels the
    // device lacks.
    void add_hwmon(int n, const std::string &name, const std::string &device) {
        const std::string dir = "sys/class/hwmon/hwmon" + std::to_string(n) + "/";
        tree.write(dir + "name", name + "\n");
        tree.write("sys/" + device + "/uevent", "");
        tree.link(tree.at("sys/" + device), dir + "device");
        for (int channel = 1; channel <= 2; ++channel) {
            const std::string c = std::to_string(channel);
            tree.write(dir + "pwm" + c, "0\n");
            tree.write(dir + "pwm" + c + "_enable", "0\n");
            tree.write(dir + "fan" + c + "_input", "0\n");
            tree.write(dir + "fan" + c + "_fault", "0\n");
            tree.write(dir + "fan" + c + "_target", "0\n");
        }
    }

    // Reads one attribute of hwmonN, by default the device from SetUp. An absent file reads as
    // "<missing>", which lets a test show that a write did not create it.
    std::string attr(const std::string &name, int n = 3) {
        return tree.read("sys/class/hwmon/hwmon" + std::to_string(n) + "/" + name);
    }
    void plant(const std::string &name, const std::string &content, int n = 3) {
        tree.write("sys/class/hwmon/hwmon" + std::to_string(n) + "/" + name, content);
    }
};

// The second argument of set_fan_connect is the pwm channel and the third the tach channel. With 2
// and 1, the speed goes to pwm2 and the reading comes from fan1_input, and pwm1 staying 0 shows
// the two are not mixed up.
TEST_F(FanTest, PwmModeConnectsEnablesSetsAndReads) {
    ASSERT_EQ(set_fan_connect(0, 2, 1), 0);
    ASSERT_EQ(enable_fan_control(0), 0);
    EXPECT_EQ(attr("pwm2_enable"), "1\n");
    ASSERT_EQ(enable_fan_status_read(0), 0);
    ASSERT_EQ(set_fan_speed(0, 200), 0);
    EXPECT_EQ(attr("pwm2"), "200\n");
    EXPECT_EQ(attr("pwm1"), "0\n");
    plant("fan1_input", "4711\n");
    int32_t speed = -5;
    ASSERT_EQ(get_fan_speed(0, &speed), 0);
    EXPECT_EQ(speed, 4711);
}

// The target belongs to the tach channel: connected as pwm 1 and fan 2, 9000 lands in fan2_target,
// while enabling writes the configured closed-loop value 3 to pwm1_enable. pwm1 itself stays
// untouched in this mode.
TEST_F(FanTest, RpmModeUsesTheClosedLoopValueAndTheTarget) {
    ASSERT_EQ(set_fan_connect(1, 1, 2), 0);
    ASSERT_EQ(enable_fan_control(1), 0);
    EXPECT_EQ(attr("pwm1_enable"), "3\n");
    ASSERT_EQ(set_fan_speed(1, 9000), 0);
    EXPECT_EQ(attr("fan2_target"), "9000\n");
    EXPECT_EQ(attr("pwm1"), "0\n");
    EXPECT_EQ(set_fan_speed(1, -1), -1);
}

TEST_F(FanTest, PwmValueOutsideTheByteFailsAndWritesNothing) {
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    // Cutting the value to a byte would show in the file for -1 (255) and 100000 (160). 256 and
    // INT32_MIN would both become 0, which pwm1 already holds, so for those two the return value
    // is what tells.
    for (int32_t value : {256, -1, 100000, INT32_MIN}) {
        EXPECT_EQ(set_fan_speed(0, value), -1) << value;
        EXPECT_EQ(attr("pwm1"), "0\n") << value;
    }
    // Both ends of the range, 0 and 255, are valid.
    EXPECT_EQ(set_fan_speed(0, 255), 0);
    EXPECT_EQ(set_fan_speed(0, 0), 0);
}

// What fan1_input holds, and whether get_fan_speed and
// enable_fan_status_read accept it.
struct InputCase {
    const char *name;
    const char *content;  // nullptr: the file is missing
    bool ok;
    // Compared only when `ok` is true; the failing cases carry a 0 here that nothing reads.
    int32_t speed;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// InputCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const InputCase &c, std::ostream *out) { *out << c.name; }

class FanInputTest : public FanTest, public ::testing::WithParamInterface<InputCase> {};

TEST_P(FanInputTest, HostileContentsFailWithExactlyMinusOne) {
    const InputCase &c = GetParam();
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    if (c.content == nullptr) {
        tree.remove("sys/class/hwmon/hwmon3/fan1_input");
    } else {
        plant("fan1_input", c.content);
    }
    // A marker that no case contains: after a failure it must still be there, which shows that
    // get_fan_speed leaves the caller's variable alone unless it succeeds.
    int32_t speed = 12345;
    EXPECT_EQ(get_fan_speed(0, &speed), c.ok ? 0 : -1);
    EXPECT_EQ(speed, c.ok ? c.speed : 12345);
    // The fault file still holds 0 here, so this result depends on the contents of fan1_input
    // alone.
    EXPECT_EQ(enable_fan_status_read(0), c.ok ? 0 : -1);
}

// The range ends at INT32_MAX: 2147483647 is accepted and 2147483648, one more, is refused. "huge"
// does not fit 64 bits either, so it tests the overflow of the parsing itself. The names become
// part of the test names and must stay unique, with letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Contents, FanInputTest, ::testing::Values(
    InputCase{"zero", "0\n", true, 0},
    InputCase{"largest", "2147483647\n", true, 2147483647},
    InputCase{"no_newline", "1200", true, 1200},
    InputCase{"missing", nullptr, false, 0},
    InputCase{"empty", "", false, 0},
    InputCase{"word", "fast\n", false, 0},
    InputCase{"two_numbers", "12 00\n", false, 0},
    InputCase{"negative", "-1\n", false, 0},
    InputCase{"above_int32", "2147483648\n", false, 0},
    InputCase{"huge", "99999999999999999999999\n", false, 0},
    InputCase{"newline_only", "\n", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// fan1_input keeps its valid 0 throughout, so each failure comes from the fault file. An
// unparsable fault counts as a failure, but an absent file does not, since a driver may not offer
// one.
TEST_F(FanTest, StatusReadFailsOnAFaultAndWithoutAFaultFileSucceeds) {
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    plant("fan1_fault", "1\n");
    EXPECT_EQ(enable_fan_status_read(0), -1);
    plant("fan1_fault", "garbage\n");
    EXPECT_EQ(enable_fan_status_read(0), -1);
    tree.remove("sys/class/hwmon/hwmon3/fan1_fault");
    EXPECT_EQ(enable_fan_status_read(0), 0);
}

TEST_F(FanTest, MissingEnableIsManualInPwmModeAndAFailureInRpmMode) {
    tree.remove("sys/class/hwmon/hwmon3/pwm1_enable");
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    EXPECT_EQ(enable_fan_control(0), 0);
    EXPECT_EQ(attr("pwm1_enable"), "<missing>");  // not created
    // Fan 1 shares the device and the missing file. Connecting still succeeds, so the absence
    // shows up when control is enabled: closed-loop mode has to be written somewhere, while manual
    // PWM can do without.
    ASSERT_EQ(set_fan_connect(1, 1, 1), 0);
    EXPECT_EQ(enable_fan_control(1), -1);
}

TEST_F(FanTest, ConnectFailsForUnknownFansDevicesAndChannels) {
    EXPECT_EQ(set_fan_connect(2, 1, 1), -1);    // no hwmon device of that name
    EXPECT_EQ(set_fan_connect(3, 1, 1), -1);    // not configured
    EXPECT_EQ(set_fan_connect(-1, 1, 1), -1);
    EXPECT_EQ(set_fan_connect(300, 1, 1), -1);
    EXPECT_EQ(set_fan_connect(0, 0, 1), -1);    // hwmon counts from 1
    EXPECT_EQ(set_fan_connect(0, 1, 0), -1);
    EXPECT_EQ(set_fan_connect(0, 3, 1), -1);    // no pwm3
    EXPECT_EQ(set_fan_connect(0, 1, 3), -1);    // no fan3_input
}

TEST_F(FanTest, EveryCallBeforeConnectFails) {
    int32_t speed = 0;
    EXPECT_EQ(enable_fan_control(0), -1);
    EXPECT_EQ(enable_fan_status_read(0), -1);
    EXPECT_EQ(get_fan_speed(0, &speed), -1);
    EXPECT_EQ(set_fan_speed(0, 10), -1);
    // Connected first, so that the null pointer is the one thing left that can make the next call
    // fail.
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    EXPECT_EQ(get_fan_speed(0, nullptr), -1);
}

TEST_F(FanTest, ConfiguredChannelsServeAProcessThatNeverConnects) {
    // `channels 2 1` has the order of set_fan_connect: pwm channel, then tach channel. Fan 1 names
    // a pwm7 that does not exist; this does not disturb fan 0 and fails when fan 1 is used.
    configure("fan 0 max31785 pwm channels 2 1\nfan 1 max31785 pwm channels 7 1\n");
    plant("fan1_input", "1500\n");
    ASSERT_EQ(set_fan_speed(0, 90), 0);
    EXPECT_EQ(attr("pwm2"), "90\n");
    int32_t speed = 0;
    ASSERT_EQ(get_fan_speed(0, &speed), 0);
    EXPECT_EQ(speed, 1500);
    EXPECT_EQ(set_fan_speed(1, 1), -1);  // no pwm7
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);  // connect replaces them
    ASSERT_EQ(set_fan_speed(0, 91), 0);
    EXPECT_EQ(attr("pwm1"), "91\n");
}

TEST_F(FanTest, AFailedConnectKeepsTheEarlierBinding) {
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    // Channel 9 does not exist, so this connect fails. The binding to channel 1 must survive it,
    // which the 7 arriving in pwm1 shows.
    EXPECT_EQ(set_fan_connect(0, 9, 9), -1);
    ASSERT_EQ(set_fan_speed(0, 7), 0);
    EXPECT_EQ(attr("pwm1"), "7\n");
}

// A name shared by two devices is refused rather than settled by picking one. With `device` in the
// configuration, the target of each hwmon directory's `device` link decides: fan 0 goes to hwmon1
// and fan 1 to hwmon3. Fan 2 is refused although its name matches, because no device has its path.
TEST_F(FanTest, SameNamedDevicesAreTellApartByDevicePathOrRefused) {
    add_hwmon(1, "max31785", "devices/i2c-5/5-0052");
    EXPECT_EQ(set_fan_connect(0, 1, 1), -1);  // two devices named max31785
    configure("fan 0 max31785 pwm device /sys/devices/i2c-5/5-0052\n"
              "fan 1 max31785 pwm device /sys/devices/i2c-4/4-0052\n"
              "fan 2 max31785 pwm device /sys/devices/i2c-6/6-0052\n");
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    ASSERT_EQ(set_fan_connect(1, 1, 1), 0);
    EXPECT_EQ(set_fan_connect(2, 1, 1), -1);
    ASSERT_EQ(set_fan_speed(0, 11), 0);
    ASSERT_EQ(set_fan_speed(1, 22), 0);
    EXPECT_EQ(attr("pwm1", 1), "11\n");
    EXPECT_EQ(attr("pwm1", 3), "22\n");
}

TEST_F(FanTest, ADeviceThatVanishesFailsItsCalls) {
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    // The tree is made of ordinary files, where an open with O_CREAT would bring pwm1 back and the
    // write would seem to succeed. The check for "<missing>" catches that.
    tree.remove("sys/class/hwmon/hwmon3/pwm1");
    EXPECT_EQ(set_fan_speed(0, 1), -1);
    EXPECT_EQ(attr("pwm1"), "<missing>");  // never created by a write
}

// hwmon numbers are reused when a driver goes and another comes. However
// hwmon3 changes (its files rewritten, or the directory replaced, as sysfs
// does), fan 0 never writes or reads another device: it follows its own
// device to its new number, or fails.
struct RenumberCase {
    const char *name;
    bool replace;    // hwmon3 removed and made again; else its files rewritten in place
    bool relink;     // hwmon3 keeps the name but its device link leads elsewhere
    bool elsewhere;  // the configured device comes back as hwmon5
};

void PrintTo(const RenumberCase &c, std::ostream *out) { *out << c.name; }

class FanRenumberTest : public FanTest, public ::testing::WithParamInterface<RenumberCase> {};

// Lets fan 0 work once on hwmon3, changes what hwmon3 is, then calls again. Three values tell the
// outcomes apart: 777 would be a reading from the wrong device, 4200 is one from the right device
// at its new number, and -5 means nothing was stored.
TEST_P(FanRenumberTest, AWriteNeverReachesAnotherDevice) {
    const RenumberCase &c = GetParam();
    configure("fan 0 max31785 pwm device /sys/devices/i2c-4/4-0052 channels 1 1\n");
    plant("fan1_input", "3000\n");
    // A successful write before the change gives the library the chance to remember where the
    // device was, which is the state that must not be trusted afterwards.
    ASSERT_EQ(set_fan_speed(0, 100), 0);
    EXPECT_EQ(attr("pwm1"), "100\n");

    // With `relink` the name still matches and the device path alone gives the change away;
    // otherwise the name differs.
    const char *other_name = c.relink ? "max31785" : "nct7904";
    if (c.replace) {
        std::filesystem::remove_all(tree.at("sys/class/hwmon/hwmon3"));
        add_hwmon(3, other_name, "devices/i2c-9/9-0010");
    } else if (c.relink) {
        // The new device directory must exist before the link is turned to it. The name and the
        // attributes of hwmon3 stay as they were.
        tree.write("sys/devices/i2c-9/9-0010/uevent", "");
        tree.link(tree.at("sys/devices/i2c-9/9-0010"), "sys/class/hwmon/hwmon3/device");
    } else {
        // Here the `device` link still leads to the configured device, so the name is the one
        // thing that reveals the change.
        plant("name", std::string(other_name) + "\n");
    }
    plant("fan1_input", "777\n");
    // Taken after the change because its value depends on the case: still 100 where the files were
    // kept, 0 where the directory was made again.
    const std::string before = attr("pwm1");
    if (c.elsewhere) {
        add_hwmon(5, "max31785", "devices/i2c-4/4-0052");
        plant("fan1_input", "4200\n", 5);
    }

    int32_t speed = -5;
    EXPECT_EQ(set_fan_speed(0, 200), c.elsewhere ? 0 : -1);
    EXPECT_EQ(get_fan_speed(0, &speed), c.elsewhere ? 0 : -1);
    EXPECT_EQ(attr("pwm1"), before);  // never written through the old number
    if (c.elsewhere) {
        EXPECT_EQ(attr("pwm1", 5), "200\n");
        EXPECT_EQ(speed, 4200);
    } else {
        EXPECT_EQ(speed, -5);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, FanRenumberTest, ::testing::Values(
    RenumberCase{"renamed_in_place", false, false, false},
    RenumberCase{"renamed_in_place_device_at_hwmon5", false, false, true},
    RenumberCase{"directory_replaced", true, false, false},
    RenumberCase{"directory_replaced_device_at_hwmon5", true, false, true},
    RenumberCase{"same_name_other_device", false, true, false},
    RenumberCase{"same_name_other_device_device_at_hwmon5", false, true, true},
    RenumberCase{"replaced_same_name_other_device", true, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Pins the exact wording of the reasons. A fan configured with a device path is shown with " at "
// and that path, and a failure on a file names the full path below the test root.
TEST_F(FanTest, AFailureNamesTheFanItsDeviceThePathAndTheErrno) {
    configure("fan 0 max31785 pwm channels 1 3\nfan 1 max31785 pwm device /sys/devices/i2c-4/4-0052\n");
    int32_t speed = 0;
    struct Case {
        std::function<int32_t()> call;
        std::string reason;
    } cases[] = {
        {[&] { return get_fan_speed(0, &speed); },
         "fan 0 (max31785): " + tree.at("sys/class/hwmon/hwmon3/fan3_input") + ": No such file or directory"},
        {[] { return set_fan_connect(1, 3, 1); },
         "fan 1 (max31785 at /sys/devices/i2c-4/4-0052): " + tree.at("sys/class/hwmon/hwmon3/pwm3") +
             ": No such file or directory"},
        {[] { return set_fan_speed(1, 1); },
         "fan 1 (max31785 at /sys/devices/i2c-4/4-0052) is not connected (set_fan_connect, or `channels` in "
         "the configuration): Transport endpoint is not connected"},
        {[] { return set_fan_connect(2, 1, 1); }, "fan 2 is not configured: No such file or directory"},
    };
    // The order of the cases matters: the failed connect of fan 1 comes before its set_fan_speed,
    // which then reports that the fan is not connected. Each reason is fetched right after its
    // call, before the next failure can replace it.
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), -1);
        char text[512];
        EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
        EXPECT_EQ(text, c.reason);
    }
}

TEST_F(FanTest, InfoTellsTheConfigurationTheDeviceAndTheReadingsWritingNothing) {
    configure("fan 0 max31785 pwm channels 2 1\n"
              "fan 1 max31785 rpm device /sys/devices/i2c-4/4-0052 closed-loop 3\n"
              "fan 2 missing pwm\n");
    plant("pwm2", "39\n");
    plant("fan1_input", "3100\n");
    tree.remove("sys/class/hwmon/hwmon3/fan1_fault");
    vesmora_linux_fan info;
    ASSERT_EQ(vesmora_linux_fan_info(0, &info), 0);
    // Channels taken from the configuration do not count as a connection, so the CONNECTED flag is
    // absent although the readings below are filled in.
    EXPECT_EQ(info.flags, unsigned(VESMORA_LINUX_FAN_FOUND));
    EXPECT_STREQ(info.hwmon_name, "max31785");
    EXPECT_STREQ(info.directory, tree.at("sys/class/hwmon/hwmon3").c_str());
    EXPECT_EQ(info.pwm_channel, 2);
    EXPECT_EQ(info.tach_channel, 1);
    // Each flag stands for a file that was there to read. HAS_FAULT is missing because fan1_fault
    // was removed above.
    EXPECT_EQ(info.readings, unsigned(VESMORA_LINUX_FAN_HAS_PWM | VESMORA_LINUX_FAN_HAS_PWM_ENABLE |
                                      VESMORA_LINUX_FAN_HAS_INPUT | VESMORA_LINUX_FAN_HAS_TARGET));
    EXPECT_EQ(info.pwm, 39);
    EXPECT_EQ(info.input, 3100);

    // Not connected, no channels: the device, nothing read.
    ASSERT_EQ(vesmora_linux_fan_info(1, &info), 0);
    EXPECT_EQ(info.flags, unsigned(VESMORA_LINUX_FAN_FOUND | VESMORA_LINUX_FAN_RPM));
    EXPECT_EQ(info.closed_loop, 3);
    EXPECT_STREQ(info.device, "/sys/devices/i2c-4/4-0052");
    // 0 means no channel, as hwmon counts from 1.
    EXPECT_EQ(info.pwm_channel, 0);
    EXPECT_EQ(info.readings, 0u);
    ASSERT_EQ(set_fan_connect(1, 1, 2), 0);
    ASSERT_EQ(vesmora_linux_fan_info(1, &info), 0);
    EXPECT_EQ(info.flags, unsigned(VESMORA_LINUX_FAN_FOUND | VESMORA_LINUX_FAN_RPM | VESMORA_LINUX_FAN_CONNECTED));
    EXPECT_EQ(info.tach_channel, 2);
    // Now the tach channel is 2, whose fan2_fault was not removed.
    EXPECT_EQ(info.readings & VESMORA_LINUX_FAN_HAS_FAULT, unsigned(VESMORA_LINUX_FAN_HAS_FAULT));

    // A configured fan whose device is absent is still a successful query, with the cause in
    // lookup_error. Fan 3 below is not configured at all, so there the call itself fails and sets
    // errno.
    ASSERT_EQ(vesmora_linux_fan_info(2, &info), 0);
    EXPECT_EQ(info.flags, 0u);
    EXPECT_EQ(info.lookup_error, ENOENT);
    EXPECT_STREQ(info.directory, "");

    EXPECT_EQ(vesmora_linux_fan_info(3, &info), -1);
    EXPECT_EQ(errno, ENOENT);
    // Nothing was written.
    EXPECT_EQ(attr("pwm2"), "39\n");
    EXPECT_EQ(attr("pwm1_enable"), "0\n");
    EXPECT_EQ(attr("pwm2_enable"), "0\n");
}

}  // namespace

namespace {

// Every attribute the fan and PECI libraries read or write, replaced by
// something that is not a regular file: refused before a byte is read or
// written, with its path and what it is, and never a hang (a FIFO has no
// writer). The call that uses it, its mode, and whether it writes.
struct HostileCase {
    const char *attribute;  // below hwmon3 (the fan device) or hwmon2 (CPU 0)
    // The whole configuration for this case; empty for the PECI calls, which need no fan line.
    const char *config;
    std::function<int32_t()> call;
};

// Both links lead to regular files holding a valid number. Following them would work, so their
// refusal shows that the attribute itself is checked and not what it points to.
enum class Kind { kLinkInside, kLinkOutside, kFifo, kCharacterDevice, kDirectory };

struct HostileFile {
    Kind kind;
    const char *name;
    const char *says;  // the reason's words for it
};

class HostileAttributeTest : public LinuxTest {
protected:
    void SetUp() override {
        LinuxTest::SetUp();
        build();
    }
    // The two devices, made anew (whatever was planted goes first).
    void build() {
        // remove_all deletes symbolic links without following them, so a planted link goes while
        // the file outside the tree stays.
        std::filesystem::remove_all(tree.at("sys"));
        std::filesystem::remove_all(tree.at("elsewhere"));
        const std::string fan = "sys/class/hwmon/hwmon3/";
        tree.write(fan + "name", "max31785\n");
        for (const char *file : {"pwm1", "pwm1_enable", "fan1_input", "fan1_fault", "fan1_target"})
            tree.write(fan + file, "0\n");
        // Valid contents for CPU 0, so that a failing PECI call can be put down to the planted
        // file.
        tree.write("sys/class/hwmon/hwmon2/name", "peci_cputemp.cpu0\n");
        tree.write("sys/class/hwmon/hwmon2/temp1_input", "45500\n");
        tree.write("elsewhere/value", "1234\n");  // a regular file inside the root
    }

    // Puts `file` where `relative` was; false when this machine cannot
    // make it (a device node needs CAP_MKNOD).
    bool plant(const std::string &relative, Kind kind) {
        const std::string path = tree.at(relative);
        // mkfifo, mknod and mkdir fail with EEXIST when the name is taken. When one of them fails,
        // errno is left for the caller to print.
        std::filesystem::remove(path);
        switch (kind) {
            case Kind::kLinkInside: tree.link(tree.at("elsewhere/value"), relative); return true;
            case Kind::kLinkOutside: tree.link(outside_, relative); return true;
            case Kind::kFifo: return mkfifo(path.c_str(), 0600) == 0;
            case Kind::kCharacterDevice: return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;  // /dev/null's
            case Kind::kDirectory: return ::mkdir(path.c_str(), 0755) == 0;
        }
        return false;
    }

    // Made once for each fixture object, before SetUp runs. It is not below the tree, so TearDown
    // has to remove it itself.
    std::string outside_ = outside_file();
    static std::string outside_file() {
        // Outside the root: beside the tree, in the test's own directory.
        static int serial;
        // The process id keeps test processes running side by side apart, and the serial keeps
        // apart the tests within one process: outside-4321-0, then outside-4321-1.
        const std::string path = std::filesystem::current_path().string() + "/outside-" +
                                 std::to_string(getpid()) + "-" + std::to_string(serial++);
        std::ofstream(path) << "1234\n";
        return path;
    }
    void TearDown() override {
        std::filesystem::remove(outside_);
        LinuxTest::TearDown();
    }
};

// Takes the last-failure function of either library, as both have this signature, and returns a
// copy that outlives the buffer.
std::string reason(int32_t (*last)(char *, size_t, int *)) {
    char text[1024];
    last(text, sizeof text, nullptr);
    return text;
}

// Sends a temperature request to the CPU whose files are in hwmon2. The reply is dropped because
// the return code is what the cases check, and the signature lets the function stand in the table
// without a lambda.
int32_t peci_get_temp() {
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {};
    block[PECI_BLOCK_CLIENT] = 0x30;
    block[PECI_BLOCK_COMMAND] = 0x01;
    block[PECI_BLOCK_WRITE_LEN] = 1;
    block[PECI_BLOCK_REPLY_COUNT] = 3;
    return issue_peci_cmd(block);
}

TEST_F(HostileAttributeTest, AnythingButARegularFileIsRefusedWithItsPathAndKind) {
    // Static, so that the lambdas in the table can use it without capturing it.
    static int32_t speed;
    // Nine cases with five kinds of file give 45 combinations. pwm1 appears twice: once written
    // through configured channels, and once without channels, where set_fan_connect itself has to
    // refuse it.
    const HostileCase cases[] = {
        {"hwmon3/pwm1", "fan 0 max31785 pwm channels 1 1\n", [] { return set_fan_speed(0, 99); }},
        {"hwmon3/pwm1_enable", "fan 0 max31785 pwm channels 1 1\n", [] { return enable_fan_control(0); }},
        {"hwmon3/fan1_input", "fan 0 max31785 pwm channels 1 1\n", [] { return get_fan_speed(0, &speed); }},
        {"hwmon3/fan1_fault", "fan 0 max31785 pwm channels 1 1\n", [] { return enable_fan_status_read(0); }},
        {"hwmon3/fan1_target", "fan 0 max31785 rpm channels 1 1\n", [] { return set_fan_speed(0, 9000); }},
        {"hwmon3/name", "fan 0 max31785 pwm channels 1 1\n", [] { return get_fan_speed(0, &speed); }},
        {"hwmon3/pwm1", "fan 0 max31785 pwm\n", [] { return set_fan_connect(0, 1, 1); }},
        {"hwmon2/temp1_input", "", peci_get_temp},
        {"hwmon2/name", "", peci_get_temp},
    };
    const HostileFile files[] = {
        {Kind::kLinkInside, "link inside the root", "a symbolic link"},
        {Kind::kLinkOutside, "link outside the root", "a symbolic link"},
        {Kind::kFifo, "FIFO", "a FIFO"},
        {Kind::kCharacterDevice, "character device", "a character device"},
        {Kind::kDirectory, "directory", "a directory"},
    };
    for (const HostileCase &c : cases) {
        for (const HostileFile &f : files) {
            // Every combination starts from fresh devices; otherwise the file planted in the
            // previous round would still be there and could cause the failure instead.
            build();
            configure(c.config);
            const std::string relative = std::string("sys/class/hwmon/") + c.attribute;
            // A kind this machine cannot make is reported and skipped, so the test also passes for
            // an account without CAP_MKNOD.
            if (!plant(relative, f.kind)) {
                std::cout << "  (no " << f.name << " here: " << strerror(errno) << ")\n";
                continue;
            }
            // rfind from position 0 asks whether the text starts with hwmon2: true for
            // "hwmon2/name", false for "hwmon3/pwm1". It selects which library is asked for the
            // reason.
            const bool peci = std::string(c.attribute).rfind("hwmon2", 0) == 0;
            const auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(c.call(), -1) << c.attribute << " as " << f.name;
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A bound on a hang, not a speed: the refusal takes microseconds.
            EXPECT_LT(seconds, 10.0) << c.attribute << " as " << f.name;
            const std::string why = reason(peci ? vesmora_linux_peci_last_failure : vesmora_linux_fan_last_failure);
            // The space after the path makes the match exact: "pwm1 " is not found in a reason
            // that names pwm1_enable.
            EXPECT_NE(why.find(tree.at(relative) + " "), std::string::npos) << why;
            EXPECT_NE(why.find(std::string(f.says) + ", not a regular file"), std::string::npos) << why;
            // A write through the inside link would have replaced 1234, for example with 99. The
            // outside file is checked the same way below, but opened directly because it is not in
            // the tree.
            EXPECT_EQ(tree.read("elsewhere/value"), "1234\n") << c.attribute << " as " << f.name;
            std::ifstream outside(outside_);
            std::string text((std::istreambuf_iterator<char>(outside)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, "1234\n") << c.attribute << " as " << f.name;
        }
    }
}

// The hwmon class directory's own links (hwmonN to the device's directory,
// as sysfs has them) and the `device` link are sysfs's: they keep working.
TEST_F(HostileAttributeTest, TheLinksSysfsItselfUsesKeepWorking) {
    std::filesystem::create_directories(tree.at("sys/devices/i2c-4/4-0052/hwmon"));
    // The new parent directory must exist before the move, and the move must come before the link,
    // which takes over the old name hwmon3.
    std::filesystem::rename(tree.at("sys/class/hwmon/hwmon3"), tree.at("sys/devices/i2c-4/4-0052/hwmon/hwmon3"));
    tree.link(tree.at("sys/devices/i2c-4/4-0052/hwmon/hwmon3"), "sys/class/hwmon/hwmon3");
    tree.link(tree.at("sys/devices/i2c-4/4-0052"), "sys/devices/i2c-4/4-0052/hwmon/hwmon3/device");
    configure("fan 0 max31785 pwm device /sys/devices/i2c-4/4-0052 channels 1 1\n");
    ASSERT_EQ(set_fan_speed(0, 77), 0) << reason(vesmora_linux_fan_last_failure);
    EXPECT_EQ(tree.read("sys/devices/i2c-4/4-0052/hwmon/hwmon3/pwm1"), "77\n");
}

// What the library says when it may not read a device's name, or its root
// leaves no room for a path: the file and the errno, never an empty path.
TEST_F(HostileAttributeTest, AnUnreadableNameAndAnOverlongRootNameTheFileAndTheErrno) {
    configure("fan 0 max31785 pwm channels 1 1\n");
    int32_t speed = 0;
    // Asked as an account that may not read the name: as root, in a child
    // that becomes nobody, on a tree in /tmp (which nobody can reach).
    char shared[] = "/tmp/vesmora-linux-test-XXXXXX";
    // mkdtemp writes the final name into the array, so it has to be a writable buffer and not a
    // string literal.
    ASSERT_NE(mkdtemp(shared), nullptr);
    // mkdtemp creates the directory with mode 0700, which would stop the other account at the root
    // instead of at the name file.
    chmod(shared, 0755);
    const std::string nobody_root = shared, name = nobody_root + "/sys/class/hwmon/hwmon3/name";
    std::filesystem::create_directories(nobody_root + "/sys/class/hwmon/hwmon3");
    // Set explicitly because create_directories is subject to the umask, and each level must let
    // the other account through.
    for (const std::string dir : {"/sys", "/sys/class", "/sys/class/hwmon", "/sys/class/hwmon/hwmon3"})
        chmod((nobody_root + dir).c_str(), 0755);
    std::ofstream(name) << "max31785\n";
    chmod(name.c_str(), 0);
    std::ofstream(nobody_root + "/linux-drivers.conf") << "fan 0 max31785 pwm channels 1 1\n";
    chmod((nobody_root + "/linux-drivers.conf").c_str(), 0644);
    const std::string expected = "fan 0 (max31785): " + name + ": Permission denied";
    // Giving up root cannot be undone, so it happens in a child. The changed environment stays
    // there too, and the parent goes on with its own.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group goes first, since after setuid the process may no longer change it. Without
        // root nothing needs to change, because mode 0 denies the owner as well. Exit code 2 means
        // the account could not be changed, 1 a wrong reason.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
        linux_test::use_environment(nobody_root, nobody_root + "/linux-drivers.conf");
        const bool right = get_fan_speed(0, &speed) == -1 && reason(vesmora_linux_fan_last_failure) == expected;
        // A failed expectation recorded in the child would not reach the parent, so the text goes
        // to stderr and the verdict into the exit code.
        if (!right) fprintf(stderr, "got: %s\n", reason(vesmora_linux_fan_last_failure).c_str());
        // _exit skips the destructors and exit handlers inherited from the parent and does not
        // flush its copied output buffers a second time.
        _exit(right ? 0 : 1);
    }
    const int status = linux_test::wait_child(child);
    std::filesystem::remove_all(nobody_root);
    EXPECT_EQ(status, 0) << "expected: " << expected;
    // A root of 255 characters is kept, and every path below it is too long.
    std::string root = tree.path() + "/";
    // Pads the root to exactly 255 characters: a tree path of 40 with its slash gets 215 more. The
    // tree path itself must be shorter than that, or the subtraction wraps around.
    root += std::string(255 - root.size(), 'r');
    linux_test::use_environment(root, tree.at("etc/linux-drivers.conf"));
    EXPECT_EQ(get_fan_speed(0, &speed), -1);
    // "/sys/class/hwmon" adds 16 characters, making 271. That is within Linux's PATH_MAX and the
    // directory does not exist, so the kernel would answer ENOENT; this reason shows the library's
    // own limit, reported with the path in full.
    EXPECT_EQ(reason(vesmora_linux_fan_last_failure),
              "fan 0 (max31785): " + root + "/sys/class/hwmon: File name too long");
}

}  // namespace
