// The four built libraries loaded as host firmware loads them: each failure
// of the GPIO, fan and PECI libraries is exactly -1, and nothing reaches
// standard output, diagnostics switched on or not.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "linux_test_env.h"
#include "peci_driver.h"
#include "vesmora_linux.h"

namespace {

using linux_test::Tree;

// F is a function type and the result a pointer to it. A library that does not load, or a name it
// lacks, throws with the reason, so no null pointer gets into Libraries. The handle is never
// closed, which keeps the pointer valid until the process ends.
template <typename F>
F *symbol(const char *library, const char *name) {
    // RTLD_NOW makes an unresolved function fail here rather than in the middle of a test, and
    // RTLD_LOCAL keeps one library's symbols from satisfying another's.
    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    void *f = dlsym(handle, name);
    if (f == nullptr) throw std::runtime_error(std::string(library) + ": no " + name);
    return reinterpret_cast<F *>(f);
}

// Constructing it loads everything, as each member's initializer looks up its own symbol; a
// missing one throws out of the constructor. The types come from the headers alone: dlsym checks
// names, not signatures.
struct Libraries {
    decltype(&i2c_writeread) writeread = symbol<decltype(i2c_writeread)>(LIBRARY_I2C, "i2c_writeread");
    decltype(&i2c_master_write) master_write = symbol<decltype(i2c_master_write)>(LIBRARY_I2C, "i2c_master_write");
    decltype(&get_gpio_dir) gpio_dir = symbol<decltype(get_gpio_dir)>(LIBRARY_GPIO, "get_gpio_dir");
    decltype(&get_gpio_data) gpio_data = symbol<decltype(get_gpio_data)>(LIBRARY_GPIO, "get_gpio_data");
    decltype(&set_gpio_data_high) gpio_high = symbol<decltype(set_gpio_data_high)>(LIBRARY_GPIO, "set_gpio_data_high");
    decltype(&set_fan_connect) connect = symbol<decltype(set_fan_connect)>(LIBRARY_FAN, "set_fan_connect");
    decltype(&enable_fan_control) control = symbol<decltype(enable_fan_control)>(LIBRARY_FAN, "enable_fan_control");
    decltype(&enable_fan_status_read) status = symbol<decltype(enable_fan_status_read)>(LIBRARY_FAN, "enable_fan_status_read");
    decltype(&get_fan_speed) get_speed = symbol<decltype(get_fan_speed)>(LIBRARY_FAN, "get_fan_speed");
    decltype(&set_fan_speed) set_speed = symbol<decltype(set_fan_speed)>(LIBRARY_FAN, "set_fan_speed");
    decltype(&issue_peci_cmd) peci = symbol<decltype(issue_peci_cmd)>(LIBRARY_PECI, "issue_peci_cmd");
    using LastFailure = decltype(vesmora_linux_fan_last_failure);
    LastFailure *i2c_failure = symbol<LastFailure>(LIBRARY_I2C, "vesmora_linux_i2c_last_failure");
    LastFailure *gpio_failure = symbol<LastFailure>(LIBRARY_GPIO, "vesmora_linux_gpio_last_failure");
    LastFailure *fan_failure = symbol<LastFailure>(LIBRARY_FAN, "vesmora_linux_fan_last_failure");
    LastFailure *peci_failure = symbol<LastFailure>(LIBRARY_PECI, "vesmora_linux_peci_last_failure");
};

// One board for the whole process: each library reads its environment once.
class HostTest : public ::testing::Test {
protected:
    static Tree *tree;
    static Libraries *libs;

    // Order matters: the files first, then the variables that point to them, then the libraries.
    // Fan 1 and CPU 1 carry planted failures while fan 0 and CPU 0 work, so good and bad answers
    // come from one board.
    static void SetUpTestSuite() {
        tree = new Tree;
        tree->write("etc/vesmora.conf", "fan 0 max31785 pwm\nfan 1 max31785 pwm\n");
        tree->write("dev/gpiochip0", "not a device\n");  // planted GPIO failure
        const std::string hwmon = "sys/class/hwmon/hwmon1/";
        tree->write(hwmon + "name", "max31785\n");
        tree->write(hwmon + "pwm1", "0\n");
        tree->write(hwmon + "pwm1_enable", "0\n");
        tree->write(hwmon + "fan1_input", "3000\n");
        tree->write(hwmon + "pwm2", "0\n");
        tree->write(hwmon + "fan2_input", "lots\n");  // planted fan failure
        tree->write("sys/class/hwmon/hwmon2/name", "peci_cputemp.cpu0\n");
        tree->write("sys/class/hwmon/hwmon2/temp1_input", "45500\n");
        tree->write("sys/class/hwmon/hwmon3/name", "peci_cputemp.cpu1\n");
        tree->write("sys/class/hwmon/hwmon3/temp1_input", "\n");  // planted PECI failure
        setenv("VESMORA_LINUX_ROOT", tree->path().c_str(), 1);
        setenv("VESMORA_LINUX_CONFIG", tree->at("etc/vesmora.conf").c_str(), 1);
        setenv("VESMORA_LINUX_DEBUG", "1", 1);
        libs = new Libraries;
    }
    static void TearDownTestSuite() {
        delete libs;
        delete tree;
    }

    // The block is both request and reply. Zeroing it first means that no byte read afterwards is
    // left over from an earlier call.
    static int32_t peci_get_temp(uint8_t client, uint8_t *block) {
        memset(block, 0, PECI_CMD_BLOCK_SIZE);
        block[PECI_BLOCK_CLIENT] = client;
        block[PECI_BLOCK_COMMAND] = 0x01;
        block[PECI_BLOCK_WRITE_LEN] = 1;
        block[PECI_BLOCK_REPLY_COUNT] = 3;
        return libs->peci(block);
    }
};

Tree *HostTest::tree;
Libraries *HostTest::libs;

TEST_F(HostTest, PlantedFailuresAreExactlyMinusOne) {
    EXPECT_EQ(libs->gpio_dir(0), -1);
    EXPECT_EQ(libs->gpio_high(0), -1);
    // The fan must be connected first, so that the -1 of get_speed comes from the unreadable
    // number in fan2_input; ASSERT ends the test if it is not.
    ASSERT_EQ(libs->connect(1, 2, 2), 0);
    int32_t speed = 0;
    EXPECT_EQ(libs->get_speed(1, &speed), -1);
    EXPECT_EQ(libs->status(1), -1);
    // One above 255, the top of hwmon's pwm range.
    EXPECT_EQ(libs->set_speed(1, 256), -1);
    uint8_t block[PECI_CMD_BLOCK_SIZE];
    // Client 0x31 is answered from cpu1, whose temp1_input is blank, and 0x30 from cpu0.
    EXPECT_EQ(peci_get_temp(0x31, block), -1);
    EXPECT_EQ(peci_get_temp(0x30, block), 0);
    // hwmon gives millidegrees and the reply counts 1/64 degree, low byte first: 45500 / 1000 * 64
    // = 2912 = 0x0b60, so byte 25 is 0x60 and byte 26 is 0x0b.
    EXPECT_EQ(block[25] | block[26] << 8, 2912);
    // I2C answers a negative errno instead.
    uint8_t byte = 0;
    EXPECT_EQ(libs->writeread("/dev/i2c0", 0x50, &byte, &byte, -1, 1), -EINVAL);
}

// Each library keeps its own reason, per thread, without VESMORA_LINUX_DEBUG.
TEST_F(HostTest, EachLibraryKeepsTheReasonOfItsLastFailurePerThread) {
    unsetenv("VESMORA_LINUX_DEBUG");  // read at each library's first call: some have not been called yet
    // fail() provokes the failure and tells whether it came back as expected. The fan case
    // connects its channel itself, so it does not depend on another test having run.
    struct Case {
        const char *name;
        Libraries::LastFailure *last;
        std::function<bool()> fail;
        std::string names;  // a part of the reason
        int error;
    } cases[] = {
        {"i2c", libs->i2c_failure,
         [] {
             uint8_t byte = 0;
             return libs->writeread("/dev/i2c7", 0x50, &byte, &byte, 1, 1) == -ENOENT;
         },
         tree->at("dev/i2c-7"), ENOENT},
        {"gpio", libs->gpio_failure, [] { return libs->gpio_dir(0) == -1; }, "pin 0", ENOENT},
        {"fan", libs->fan_failure,
         [] {
             int32_t speed = 0;
             return libs->connect(1, 2, 2) == 0 && libs->get_speed(1, &speed) == -1;
         },
         tree->at("sys/class/hwmon/hwmon1/fan2_input") + ": Invalid argument", EINVAL},
        {"peci", libs->peci_failure,
         [] {
             uint8_t block[PECI_CMD_BLOCK_SIZE];
             return peci_get_temp(0x31, block) == -1;
         },
         "temp1_input", EINVAL},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(c.fail()) << c.name;
        char text[512];
        int error = 0;
        // Asked on the thread that failed and before any other call into that library, as a later
        // failure would replace the reason.
        EXPECT_EQ(c.last(text, sizeof text, &error), VESMORA_LINUX_FAILED) << c.name;
        EXPECT_NE(std::string(text).find(c.names), std::string::npos) << c.name << ": " << text;
        EXPECT_EQ(error, c.error) << c.name << ": " << text;
        // Cut to the room given, and never past it.
        char small[8];
        memset(small, 'z', sizeof small);
        c.last(small, 5, nullptr);
        // Room for 5 bytes means four characters of the reason and the terminating NUL. The
        // explicit lengths make the comparison include that NUL.
        EXPECT_EQ(std::string(small, 5), std::string(text, 4) + '\0') << c.name;
        EXPECT_EQ(small[5], 'z');
        // Another thread has had no failure.
        int other = -1;
        // A null buffer of size 0 asks for the status alone. The failure just recorded on this
        // thread must not show on a new one.
        std::thread([&] { other = c.last(nullptr, 0, nullptr); }).join();
        EXPECT_EQ(other, VESMORA_LINUX_NO_FAILURE) << c.name;
    }
    setenv("VESMORA_LINUX_DEBUG", "1", 1);
}

TEST_F(HostTest, NothingReachesStandardOutput) {
    char name[] = "stdout-XXXXXX";
    const int capture = mkstemp(name);
    ASSERT_GE(capture, 0);
    // Text already buffered would otherwise be flushed into the capture file and counted against
    // the libraries.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    // Redirecting the descriptor, not the stream, catches printf and a bare write to descriptor 1
    // alike.
    dup2(capture, STDOUT_FILENO);

    uint8_t bytes[4] = {0x10, 0, 0, 0};
    uint8_t block[PECI_CMD_BLOCK_SIZE];
    int32_t speed = 0;
    // Results are stored rather than checked here, because a failed expectation would print into
    // the capture. A braced list is evaluated left to right, so fan 0 is connected before the
    // calls that use it.
    const int32_t results[] = {
        libs->writeread("/dev/i2c7", 0x50, bytes, bytes, 1, 1),   // no such bus
        libs->master_write("/dev/i2c7", 0x50, bytes, 9000),       // too long
        libs->gpio_dir(3), libs->gpio_data(3), libs->gpio_high(3),
        libs->connect(0, 1, 1), libs->control(0), libs->status(0), libs->set_speed(0, 128),
        libs->get_speed(0, &speed), libs->connect(1, 2, 2), libs->get_speed(1, &speed),
        libs->connect(5, 1, 1), libs->set_speed(0, 300),
        peci_get_temp(0x30, block), peci_get_temp(0x31, block), peci_get_temp(0x38, block),
    };

    // Flushed before the descriptor is restored, or text a library left in the stdio buffer would
    // go to the real output and be missed.
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::ifstream in(name);
    std::stringstream printed;
    printed << in.rdbuf();
    close(capture);
    unlink(name);
    EXPECT_EQ(printed.str(), "");
    EXPECT_EQ(results[5], 0);   // the fan sequence on a good channel
    EXPECT_EQ(results[9], 0);
    EXPECT_EQ(speed, 3000);     // the failed read of fan 1 left it as fan 0's read set it
    // pwm1 began as 0, so this is the 128 set above; the refused 300 that followed must not have
    // replaced it.
    EXPECT_EQ(tree->read("sys/class/hwmon/hwmon1/pwm1"), "128\n");
}

}  // namespace
