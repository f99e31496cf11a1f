// Every system call of every operation of the four libraries may fail. For
// each operation, the calls it makes without a fault are counted; then the
// 1st, 2nd, … of them fails in turn with each error the kernel returns,
// and after each:
//  - the operation fails (-1, or the negative errno for I2C) with a reason
//    that names what it was doing and the errno; or it succeeds, with the
//    right bytes, where the library makes the call again (EINTR) or does
//    without it (a close, a watch, a read whose value it does not need);
//  - a failed operation has changed no device, and none changes a device
//    the caller did not name;
//  - the next call without the fault succeeds, and afterwards the process
//    holds as many descriptors as it would without the fault.
#include <gtest/gtest.h>
#include <linux/gpio.h>
#include <linux/i2c.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "fake_kernel.h"
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "linux_test_env.h"
#include "peci_driver.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;

constexpr int kErrors[] = {EINTR, EAGAIN, EIO, ENXIO, ETIMEDOUT, EREMOTEIO, ENODEV, EMFILE, ENOMEM, EACCES};

using LastFailure = int (*)(char *, size_t, int *);

struct Operation {
    const char *name;
    const char *config;
    LastFailure last_failure;
    // Makes the devices; `warm` brings the library to the state the
    // operation starts from (a bus already open, a line already held).
    std::function<void(LinuxTest &)> devices;
    std::function<void()> warm;
    // The operation: true when it succeeded and did what it must.
    std::function<int32_t()> call;
    std::function<bool()> right;
    // Calls (prefixes of their names) whose failure the operation may do
    // without, and calls that are not made again after EINTR.
    std::vector<std::string> survivable;
    std::vector<std::string> not_retried;
};

bool starts_with_any(const std::string &call, const std::vector<std::string> &prefixes) {
    for (const std::string &p : prefixes)
        if (call.rfind(p, 0) == 0) return true;
    return false;
}

// What the devices hold: the emulated kernel's registers and lines, and
// every file of the tree but the configuration.
class FaultTest;
std::string devices_state(const FaultTest &test, const std::vector<std::string> &adapters,
                          const std::vector<std::string> &chips);

class FaultTest : public LinuxTest {
public:
    std::string tree_path() const { return tree.path(); }
    uint8_t in[8] = {};
    int32_t speed = 0;
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {};

    std::vector<std::string> adapters() const { return {tree.at("dev/i2c-1"), tree.at("dev/i2c-2")}; }
    std::vector<std::string> chips() const { return {tree.at("dev/gpiochip0"), tree.at("dev/gpiochip1")}; }

    // A fresh process state: configuration, devices, warm-up.
    void start(const Operation &op) {
        configure(op.config);
        op.devices(*this);
        if (op.warm) op.warm();
    }

    void run(const Operation &op);
};

std::string devices_state(const FaultTest &test, const std::vector<std::string> &adapters,
                          const std::vector<std::string> &chips) {
    std::ostringstream out;
    for (const std::string &path : adapters) {
        if (!fake::exists(path)) continue;
        for (const auto &[address, device] : fake::adapter(path).devices) {
            out << path << " " << address << ":";
            for (uint8_t b : device.bytes) out << " " << int(b);
            out << "\n";
        }
    }
    for (const std::string &path : chips) {
        if (!fake::exists(path)) continue;
        const fake::Chip &chip = fake::chip(path);
        for (size_t k = 0; k < chip.lines.size(); ++k)
            out << path << " " << k << " " << chip.lines[k].output << chip.lines[k].driven << "\n";
    }
    const std::string sys = test.tree_path() + "/sys";
    if (std::filesystem::exists(sys))
        for (const auto &entry : std::filesystem::recursive_directory_iterator(sys))
            if (entry.is_regular_file() && !entry.is_symlink()) {
                std::ifstream in(entry.path());
                out << entry.path().string() << ": " << in.rdbuf() << "\n";
            }
    return out.str();
}

void FaultTest::run(const Operation &op) {
    // Without a fault: the calls made, and the descriptors afterwards.
    start(op);
    const std::string before = devices_state(*this, adapters(), chips());
    fake::inject(0, 0);
    ASSERT_EQ(op.call(), 0) << op.name;
    ASSERT_TRUE(op.right()) << op.name;
    const std::vector<std::string> calls = fake::counted();
    fake::stop_injecting();
    ASSERT_EQ(op.call(), 0) << op.name;
    const int descriptors = fake::all_descriptors();
    ASSERT_FALSE(calls.empty()) << op.name;

    int failures = 0, survived = 0;
    for (size_t nth = 1; nth <= calls.size(); ++nth) {
        for (const int err : kErrors) {
            start(op);
            fake::inject(int(nth), err);
            ::testing::internal::CaptureStderr();  // a configuration not read is reported there
            const int32_t r = op.call();
            ::testing::internal::GetCapturedStderr();
            const std::string failed = fake::failed_call();
            fake::stop_injecting();
            const std::string what = std::string(op.name) + ": call " + std::to_string(nth) + " (" + failed +
                                     ") failing with " + strerror(err);
            // ENODEV from a bound hwmon device's `name` is how sysfs says that
            // the device has gone: the library looks it up again, and finds
            // it or not.
            const bool gone = err == ENODEV && failed.rfind("pread ", 0) == 0 &&
                              failed.compare(failed.size() - 5, 5, "/name") == 0;
            if (r == 0) {
                ++survived;
                // Linux releases a descriptor whatever close answers: a failed
                // close is no failure of the operation.
                EXPECT_TRUE((err == EINTR && !starts_with_any(failed, op.not_retried)) ||
                            starts_with_any(failed, op.survivable) || failed.empty() || gone ||
                            starts_with_any(failed, {"close ", "closedir"}))
                    << what << ": succeeded";
                EXPECT_TRUE(op.right()) << what << ": succeeded without its effect";
            } else {
                ++failures;
                EXPECT_TRUE(op.last_failure == vesmora_linux_i2c_last_failure ? r < 0 : r == -1) << what << ": " << r;
                char reason[1024];
                int error = 0;
                EXPECT_NE(op.last_failure(reason, sizeof reason, &error), VESMORA_LINUX_NO_FAILURE) << what;
                const std::string text = reason;
                // The reason says what failed, with the errno the kernel gave
                // (or, for a device gone, that it is not found).
                EXPECT_TRUE(error == err || (gone && error == ENOENT)) << what << ": " << text;
                EXPECT_NE(text.find(strerror(error)), std::string::npos) << what << ": " << text;
                EXPECT_EQ(devices_state(*this, adapters(), chips()), before) << what << ": a failure changed a device";
            }
            // The next call without the fault, and one more: a failure that
            // came before the I2C library used its bus leaves the next call
            // the bus's first, which keeps no descriptor; the one after it
            // holds what two calls without a fault hold.
            EXPECT_EQ(op.call(), 0) << what << ": the next call";
            EXPECT_TRUE(op.right()) << what << ": the next call";
            EXPECT_EQ(op.call(), 0) << what << ": the call after it";
            EXPECT_EQ(fake::all_descriptors(), descriptors) << what << ": descriptors";
            if (HasFailure()) return;  // one case's messages, not hundreds
        }
    }
    std::cout << "  " << op.name << ": " << calls.size() << " calls, " << failures << " failed cleanly, " << survived
              << " survived\n";
}

// ---- the devices ------------------------------------------------------------------

void i2c_devices(LinuxTest &, const std::string &bus1, const std::string &bus2, bool smbus_only) {
    fake::Adapter &a = fake::add_i2c(bus1, makedev(89, 1));
    if (smbus_only) a.funcs = I2C_FUNC_SMBUS_EMUL;
    a.devices[0x50].bytes[0x10] = 0x5a;
    a.devices[0x51].bytes[0x10] = 0x51;
    fake::add_i2c(bus2, makedev(89, 2)).devices[0x50].bytes[0x10] = 0x22;
}

void gpio_devices(LinuxTest &, const std::string &chip0, const std::string &chip1) {
    fake::Chip &c0 = fake::add_chip(chip0, "1e780000.gpio", 8);
    c0.lines[3].name = "POWER_LED";
    c0.lines[3].output = true;
    c0.lines[3].driven = true;
    fake::add_chip(chip1, "1e780800.gpio", 4).lines[2].board = true;
}

void hwmon_devices(const linux_test::Tree &tree) {
    const std::string fan = "sys/class/hwmon/hwmon3/";
    tree.write(fan + "name", "max31785\n");
    for (const char *file : {"pwm1", "pwm1_enable", "fan1_fault", "fan1_target"}) tree.write(fan + file, "0\n");
    tree.write(fan + "fan1_input", "3100\n");
    tree.write("sys/class/hwmon/hwmon1/name", "nct7904\n");  // another device, never to be written
    tree.write("sys/class/hwmon/hwmon1/pwm1", "0\n");
    tree.write("sys/class/hwmon/hwmon2/name", "peci_cputemp.cpu0\n");
    tree.write("sys/class/hwmon/hwmon2/temp1_input", "45500\n");
}

}  // namespace

// ---- the operations ---------------------------------------------------------------

class Faults : public FaultTest {
protected:
    std::string file(const char *relative) const { return tree.at(relative); }
    std::string sys(const std::string &relative) const { return tree.read("sys/class/hwmon/" + relative); }

    int32_t read_reg(const char *path) {
        const uint8_t reg = 0x10;
        in[0] = 0;
        return i2c_writeread(path, 0x50, &reg, in, 1, 1);
    }
    std::function<void(LinuxTest &)> i2c(bool smbus_only = false) {
        return [this, smbus_only](LinuxTest &t) {
            i2c_devices(t, file("dev/i2c-1"), file("dev/i2c-2"), smbus_only);
        };
    }
    std::function<void(LinuxTest &)> gpio() {
        return [this](LinuxTest &t) { gpio_devices(t, file("dev/gpiochip0"), file("dev/gpiochip1")); };
    }
    std::function<void(LinuxTest &)> hwmon() {
        return [this](LinuxTest &) { hwmon_devices(tree); };
    }
    int32_t get_temp(uint8_t command, uint8_t write_length, uint8_t reply) {
        memset(block, 0, sizeof block);
        block[PECI_BLOCK_CLIENT] = 0x30;
        block[PECI_BLOCK_COMMAND] = command;
        block[PECI_BLOCK_WRITE_LEN] = write_length;
        block[PECI_BLOCK_REPLY_COUNT] = reply;
        return issue_peci_cmd(block);
    }
};

// Transfers: the first one (the configuration read, the bus opened for
// that call alone), the bus's second (its descriptor kept and watched from
// then on), an SMBus-only adapter, a write.
TEST_F(Faults, EveryI2cTransferFailsCleanlyOrSucceedsRightly) {
    const std::vector<std::string> watch = {"inotify_init1", "start_thread", "inotify_add_watch", "fstat", "stat"};
    // The I2C library does without a watch (the descriptor is then not
    // kept), and a failed fstat or stat while it checks a watched file
    // only makes it let the descriptor go.
    const std::vector<std::string> transfers = {"ioctl I2C_RDWR", "ioctl I2C_SMBUS"};
    const Operation operations[] = {
        {"first register read", "", vesmora_linux_i2c_last_failure, i2c(), nullptr,
         [this] { return read_reg("/dev/i2c1"); }, [this] { return in[0] == 0x5a; }, watch, transfers},
        {"second register read, the bus kept", "", vesmora_linux_i2c_last_failure, i2c(),
         [this] { ASSERT_EQ(read_reg("/dev/i2c1"), 0); }, [this] { return read_reg("/dev/i2c1"); },
         [this] { return in[0] == 0x5a; }, watch, transfers},
        {"SMBus read", "", vesmora_linux_i2c_last_failure, i2c(true), nullptr, [this] { return read_reg("/dev/i2c1"); },
         [this] { return in[0] == 0x5a; }, watch, transfers},
        {"write", "", vesmora_linux_i2c_last_failure, i2c(), nullptr,
         [] {
             const uint8_t bytes[] = {0x20, 0x77};
             return i2c_master_write("/dev/i2c1", 0x50, bytes, 2);
         },
         [this] { return fake::adapter(file("dev/i2c-1")).devices[0x50].bytes[0x20] == 0x77; }, watch, transfers},
        {"forced read", "i2c force\n", vesmora_linux_i2c_last_failure, i2c(true), nullptr,
         [this] { return read_reg("/dev/i2c1"); }, [this] { return in[0] == 0x5a; }, watch, transfers},
    };
    for (const Operation &op : operations) run(op);
}

// Getters, setters (a line taken and one already held), and the host
// functions, which find a pin's line and what the kernel says of it.
TEST_F(Faults, EveryGpioCallFailsCleanlyOrSucceedsRightly) {
    const Operation operations[] = {
        {"direction", "", vesmora_linux_gpio_last_failure, gpio(), nullptr, [] { return get_gpio_dir(3) == 1 ? 0 : -1; },
         [] { return true; }, {"close"}, {}},
        {"level of a line not held", "", vesmora_linux_gpio_last_failure, gpio(), nullptr,
         [] { return get_gpio_data(10) == 1 ? 0 : -1; }, [] { return true; }, {"close"}, {}},
        {"level by line name", "gpio 0 line POWER_LED\n", vesmora_linux_gpio_last_failure, gpio(), nullptr,
         [] { return get_gpio_data(0) == 1 ? 0 : -1; }, [] { return true; }, {"close"}, {}},
        {"set output low, line taken", "", vesmora_linux_gpio_last_failure, gpio(), nullptr,
         [] { return set_gpio_data_low(3); },
         [this] { return !fake::chip(file("dev/gpiochip0")).lines[3].driven; }, {"close"}, {}},
        {"set output high, line held", "", vesmora_linux_gpio_last_failure, gpio(),
         [] { ASSERT_EQ(set_gpio_dir_output(5), 0); }, [] { return set_gpio_data_high(5); },
         [this] { return fake::chip(file("dev/gpiochip0")).lines[5].driven; }, {"close"}, {}},
        {"line info", "", vesmora_linux_gpio_last_failure, gpio(), nullptr,
         [] {
             vesmora_linux_gpio_line line;
             return vesmora_linux_gpio_line_info(3, &line) == 0 && strcmp(line.name, "POWER_LED") == 0 ? 0 : -1;
         },
         [] { return true; }, {"close"}, {}},
    };
    for (const Operation &op : operations) run(op);
}

// A name file of another hwmon device that cannot be read does not stop
// the lookup of the device wanted.
std::vector<std::string> other_devices(const std::string &classes, std::initializer_list<const char *> others) {
    std::vector<std::string> calls;
    for (const char *other : others)
        for (const char *call : {"openat ", "pread ", "fstat "}) calls.push_back(call + classes + "/" + other + "/");
    return calls;
}

TEST_F(Faults, EveryFanCallFailsCleanlyOrSucceedsRightly) {
    const char *pwm = "fan 0 max31785 pwm channels 1 1\n";
    std::vector<std::string> survivable = other_devices(tree.at("sys/class/hwmon"), {"hwmon1", "hwmon2"});
    // enable_fan_control reads the setting first only for the device's
    // sake; the value read does not matter.
    std::vector<std::string> enable = survivable;
    for (const char *call : {"openat pwm1", "pread " , "fstat "})
        enable.push_back(call + std::string(call[0] == 'o' ? "" : tree.at("sys/class/hwmon/hwmon3/pwm1")));
    const std::vector<std::string> writes = {"write"};
    const Operation operations[] = {
        {"connect", "fan 0 max31785 pwm\n", vesmora_linux_fan_last_failure, hwmon(), nullptr,
         [] { return set_fan_connect(0, 1, 1); }, [] { return true; }, survivable, {}},
        {"enable control", pwm, vesmora_linux_fan_last_failure, hwmon(), nullptr, [] { return enable_fan_control(0); },
         [this] { return sys("hwmon3/pwm1_enable") == "1\n"; }, enable, writes},
        {"status read", pwm, vesmora_linux_fan_last_failure, hwmon(), nullptr,
         [] { return enable_fan_status_read(0); }, [] { return true; }, survivable, {}},
        {"speed read", pwm, vesmora_linux_fan_last_failure, hwmon(), nullptr,
         [this] { return get_fan_speed(0, &speed); }, [this] { return speed == 3100; }, survivable, {}},
        {"speed read, device bound", pwm, vesmora_linux_fan_last_failure, hwmon(),
         [this] { ASSERT_EQ(get_fan_speed(0, &speed), 0); }, [this] { return get_fan_speed(0, &speed); },
         [this] { return speed == 3100; }, survivable, {}},
        {"speed set", pwm, vesmora_linux_fan_last_failure, hwmon(), nullptr, [] { return set_fan_speed(0, 99); },
         [this] { return sys("hwmon3/pwm1") == "99\n" && sys("hwmon1/pwm1") == "0\n"; }, survivable, writes},
        {"target set", "fan 0 max31785 rpm channels 1 1\n", vesmora_linux_fan_last_failure, hwmon(), nullptr,
         [] { return set_fan_speed(0, 9000); }, [this] { return sys("hwmon3/fan1_target") == "9000\n"; }, survivable,
         writes},
    };
    for (const Operation &op : operations) run(op);
}

TEST_F(Faults, EveryPeciCallFailsCleanlyOrSucceedsRightly) {
    const std::vector<std::string> survivable = other_devices(tree.at("sys/class/hwmon"), {"hwmon1", "hwmon3"});
    const Operation operations[] = {
        {"GetTemp()", "", vesmora_linux_peci_last_failure, hwmon(), nullptr, [this] { return get_temp(0x01, 1, 3); },
         [this] { return block[25] == 0x60 && block[26] == 0x0b; }, survivable, {}},
        {"Ping(), device bound", "", vesmora_linux_peci_last_failure, hwmon(),
         [this] { ASSERT_EQ(get_temp(0x00, 0, 1), 0); }, [this] { return get_temp(0x00, 0, 1); },
         [this] { return block[24] == 0x40; }, survivable, {}},
    };
    for (const Operation &op : operations) run(op);
}

// The failure reason lives on the heap, one record per thread that has
// failed: without memory for it the call still fails as it must, and the
// thread is told that its reason is missing, never another thread's or
// none; its next failure keeps its reason again.
TEST_F(Faults, AReasonWithoutMemoryIsSaidToBeMissing) {
    configure("");
    std::thread([] {
        int32_t speed = 0;
        fake::inject(0, 0);
        ASSERT_EQ(get_fan_speed(9, &speed), -1);  // not configured
        const std::vector<std::string> calls = fake::counted();
        const auto at = std::find(calls.begin(), calls.end(), "allocate");
        ASSERT_NE(at, calls.end());
        linux_test::use_environment(std::getenv("VESMORA_LINUX_ROOT"), std::getenv("VESMORA_LINUX_CONFIG"));
        std::thread([&] {
            fake::inject(int(at - calls.begin()) + 1, ENOMEM);
            EXPECT_EQ(get_fan_speed(9, &speed), -1);
            fake::stop_injecting();
            char text[256];
            int error = 0;
            EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
            EXPECT_STREQ(text, "the reason could not be kept: out of memory");
            EXPECT_EQ(error, ENOMEM);
            EXPECT_EQ(get_fan_speed(8, &speed), -1);
            EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
            EXPECT_STREQ(text, "fan 8 is not configured: No such file or directory");
        }).join();
    }).join();
}
