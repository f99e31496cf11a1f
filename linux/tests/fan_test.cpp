// The fan library against fake hwmon trees.
#include <gtest/gtest.h>

#include "fan_driver.h"
#include "linux_test_env.h"

namespace {

using linux_test::LinuxTest;

// A max31785-like hwmon device below an I2C device, as the emulated BMC has it.
class FanTest : public LinuxTest {
protected:
    void SetUp() override {
        LinuxTest::SetUp();
        add_hwmon(3, "max31785", "devices/i2c-4/4-0052");
        configure("fan 0 max31785 pwm\n"
                  "fan 1 max31785 rpm closed-loop 3\n"
                  "fan 2 missing pwm\n");
    }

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

    std::string attr(const std::string &name, int n = 3) {
        return tree.read("sys/class/hwmon/hwmon" + std::to_string(n) + "/" + name);
    }
    void plant(const std::string &name, const std::string &content, int n = 3) {
        tree.write("sys/class/hwmon/hwmon" + std::to_string(n) + "/" + name, content);
    }
};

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
    for (int32_t value : {256, -1, 100000, INT32_MIN}) {
        EXPECT_EQ(set_fan_speed(0, value), -1) << value;
        EXPECT_EQ(attr("pwm1"), "0\n") << value;
    }
    EXPECT_EQ(set_fan_speed(0, 255), 0);
    EXPECT_EQ(set_fan_speed(0, 0), 0);
}

// What fan1_input holds, and whether get_fan_speed and
// enable_fan_status_read accept it.
struct InputCase {
    const char *name;
    const char *content;  // nullptr: the file is missing
    bool ok;
    int32_t speed;
};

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
    int32_t speed = 12345;
    EXPECT_EQ(get_fan_speed(0, &speed), c.ok ? 0 : -1);
    EXPECT_EQ(speed, c.ok ? c.speed : 12345);
    EXPECT_EQ(enable_fan_status_read(0), c.ok ? 0 : -1);
}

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
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    EXPECT_EQ(get_fan_speed(0, nullptr), -1);
}

TEST_F(FanTest, ConfiguredChannelsServeAProcessThatNeverConnects) {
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
    EXPECT_EQ(set_fan_connect(0, 9, 9), -1);
    ASSERT_EQ(set_fan_speed(0, 7), 0);
    EXPECT_EQ(attr("pwm1"), "7\n");
}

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
    tree.remove("sys/class/hwmon/hwmon3/pwm1");
    EXPECT_EQ(set_fan_speed(0, 1), -1);
    EXPECT_EQ(attr("pwm1"), "<missing>");  // never created by a write
}

}  // namespace
