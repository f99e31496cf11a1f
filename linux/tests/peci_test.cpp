// The PECI library against fake hwmon trees: Ping() and GetTemp() in the
// simulated board's block layout, every other request -1.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "linux_test_env.h"
#include "peci_driver.h"
#include "peci_library.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;

// Drives issue_peci_cmd() with one block that holds both request and reply: request() fills in the
// client, command and two lengths, and the tests then look for the completion code in byte 24 and
// data from byte 25 on. SetUp() lets LinuxTest set the root first, then adds CPU 0 at 45.5 °C as
// hwmon2 beside an unrelated hwmon1, and fills the block with 0xEE so that untouched bytes show.
// Tests call cpu() again to add or rewrite devices. The last test checks the temperature
// conversion without a tree.
class PeciTest : public LinuxTest {
protected:
    uint8_t block[PECI_CMD_BLOCK_SIZE];

    void SetUp() override {
        LinuxTest::SetUp();
        cpu(2, 0, "45500\n");
        tree.write("sys/class/hwmon/hwmon1/name", "max31785\n");
        memset(block, 0xEE, sizeof block);
    }

    void cpu(int hwmon, int cpu, const std::string &temp) {
        const std::string dir = "sys/class/hwmon/hwmon" + std::to_string(hwmon) + "/";
        tree.write(dir + "name", "peci_cputemp.cpu" + std::to_string(cpu) + "\n");
        tree.write(dir + "temp1_input", temp);
    }

    // Sets four bytes only; the rest keeps what an earlier request left, so a test that looks for
    // untouched bytes must refill the block first.
    int32_t request(uint8_t client, uint8_t command, uint8_t write_length, uint8_t reply_length) {
        block[PECI_BLOCK_CLIENT] = client;
        block[PECI_BLOCK_COMMAND] = command;
        block[PECI_BLOCK_WRITE_LEN] = write_length;
        block[PECI_BLOCK_REPLY_COUNT] = reply_length;
        return issue_peci_cmd(block);
    }
    int32_t get_temp(uint8_t client = 0x30) { return request(client, 0x01, 1, 3); }
};

TEST_F(PeciTest, GetTempAnswersTheDieTemperatureInSixtyFourthsLowByteFirst) {
    ASSERT_EQ(get_temp(), 0);
    EXPECT_EQ(block[PECI_BLOCK_REPLY_COUNT], 3);
    EXPECT_EQ(block[24], 0x40);
    EXPECT_EQ(block[25], 0x60);  // 45.5 °C = 2912 = 0x0b60
    EXPECT_EQ(block[26], 0x0b);
    EXPECT_EQ(block[27], 0xEE);
    EXPECT_EQ(block[0], 0xEE);
}

TEST_F(PeciTest, PingAnswersTheCompletionCodeOnly) {
    ASSERT_EQ(request(0x30, 0x00, 0, 1), 0);
    EXPECT_EQ(block[PECI_BLOCK_REPLY_COUNT], 1);
    EXPECT_EQ(block[24], 0x40);
    EXPECT_EQ(block[25], 0xEE);
}

TEST_F(PeciTest, ClientAddressesMapToCpuNumbers) {
    cpu(7, 7, "-12345\n");
    ASSERT_EQ(get_temp(0x37), 0);
    // The cast restores the sign: -790 arrives as 0xfcea, low byte 0xea first.
    const int16_t word = int16_t(block[25] | block[26] << 8);
    EXPECT_EQ(word, -790);  // -12.345 × 64 = -790.08
    EXPECT_EQ(get_temp(0x31), -1);  // no peci_cputemp.cpu1
    // 0x2f is one below CPU 0's address and 0x38 one above CPU 7's.
    EXPECT_EQ(get_temp(0x2f), -1);
    EXPECT_EQ(get_temp(0x38), -1);
}

TEST_F(PeciTest, EveryOtherRequestFailsAndLeavesTheBlock) {
    struct Case { uint8_t command, write_length, reply_length; } cases[] = {
        {0x01, 0, 3},  // GetTemp with the wrong write length
        {0x00, 1, 1},  // Ping with a write length
        {0x02, 1, 3}, {0xa1, 5, 9}, {0x61, 5, 9}, {0xff, 0, 24},
        {0x01, 1, 2},  // no room for the reply
        {0x00, 0, 0},
    };
    for (const Case &c : cases) {
        memset(block, 0xEE, sizeof block);
        EXPECT_EQ(request(0x30, c.command, c.write_length, c.reply_length), -1) << int(c.command);
        EXPECT_EQ(block[PECI_BLOCK_REPLY_COUNT], c.reply_length);
        EXPECT_EQ(block[24], 0xEE);
    }
    EXPECT_EQ(issue_peci_cmd(nullptr), -1);
}

TEST_F(PeciTest, HostileTemperatureFilesFailWithExactlyMinusOne) {
    // "45.5" is no integer, the row of nines overflows 64 bits, and 600000 would be 38400
    // sixty-fourths, more than a signed 16-bit word holds. Ping must fail on them too, although
    // its reply carries no temperature.
    for (const char *content : {"", "hot\n", "45.5\n", "99999999999999999999\n", "600000\n", "-600000\n"}) {
        tree.write("sys/class/hwmon/hwmon2/temp1_input", content);
        EXPECT_EQ(get_temp(), -1) << content;
        EXPECT_EQ(request(0x30, 0x00, 0, 1), -1) << content;
    }
    tree.remove("sys/class/hwmon/hwmon2/temp1_input");
    EXPECT_EQ(get_temp(), -1);
}

TEST_F(PeciTest, ADeviceThatMovesIsFoundAgain) {
    // This first read makes the library find hwmon2, so the later one starts from a device that
    // has gone.
    ASSERT_EQ(get_temp(), 0);
    tree.remove("sys/class/hwmon/hwmon2/temp1_input");
    tree.remove("sys/class/hwmon/hwmon2/name");
    tree.remove("sys/class/hwmon/hwmon2");
    cpu(9, 0, "50000\n");
    ASSERT_EQ(get_temp(), 0);
    EXPECT_EQ(int16_t(block[25] | block[26] << 8), 3200);
}

// hwmon1's number passes from CPU 0 to CPU 1 (its files rewritten, or the
// directory replaced): CPU 0 never answers CPU 1's temperature.
TEST_F(PeciTest, ARenumberedDeviceNeverAnswersForAnotherCpu) {
    for (const bool replace : {false, true}) {
        for (const bool elsewhere : {false, true}) {
            // Drops the devices bound in the previous round, so each of the four combinations
            // starts from a fresh lookup.
            linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
            std::filesystem::remove_all(tree.at("sys/class/hwmon"));
            cpu(2, 0, "45500\n");
            cpu(3, 1, "90000\n");
            ASSERT_EQ(get_temp(0x30), 0);
            ASSERT_EQ(get_temp(0x31), 0);
            // CPU 1's old directory has to go before hwmon2 takes its name, or two devices would
            // match peci_cputemp.cpu1.
            std::filesystem::remove_all(tree.at("sys/class/hwmon/hwmon3"));
            if (replace) std::filesystem::remove_all(tree.at("sys/class/hwmon/hwmon2"));
            cpu(2, 1, "90000\n");
            if (elsewhere) cpu(5, 0, "40000\n");
            const int32_t r = get_temp(0x30);
            // Without hwmon5 no device is left for CPU 0, so the only right answer is a failure.
            EXPECT_EQ(r, elsewhere ? 0 : -1) << replace << elsewhere;
            if (r == 0) {
                EXPECT_EQ(int16_t(block[25] | block[26] << 8), 2560) << replace;  // 40 °C, not 90 °C
            }
            ASSERT_EQ(get_temp(0x31), 0);
            EXPECT_EQ(int16_t(block[25] | block[26] << 8), 5760);
        }
    }
}

TEST_F(PeciTest, AFailureNamesTheDevice) {
    EXPECT_EQ(get_temp(0x31), -1);
    char text[512];
    EXPECT_EQ(vesmora_linux_peci_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
    EXPECT_EQ(std::string(text), "client 0x31 command 0x01: no hwmon device peci_cputemp.cpu1 in " +
                                     tree.at("sys/class/hwmon") + ": No such file or directory");
    // The device is found this time, so the reason names its file instead of the class directory.
    tree.write("sys/class/hwmon/hwmon2/temp1_input", "hot\n");
    EXPECT_EQ(get_temp(0x30), -1);
    EXPECT_EQ(vesmora_linux_peci_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
    EXPECT_EQ(std::string(text), "client 0x30 command 0x01: " + tree.at("sys/class/hwmon/hwmon2/temp1_input") +
                                     " (peci_cputemp.cpu0): Invalid argument");
}

TEST(PeciTemperatureWord, RoundsToNearestSixtyFourthAndStopsAtSixteenBits) {
    // 7 gives 0.448 and rounds to 0, 8 gives 0.512 and rounds to 1. At the ends, 511984 gives
    // 32766.976 and still fits as 32767, while -512008 gives -32768.512 and rounds out of range.
    struct Case { long long milli; bool ok; int16_t word; } cases[] = {
        {0, true, 0}, {45500, true, 2912}, {7, true, 0}, {8, true, 1}, {-8, true, -1},
        {-7, true, 0}, {511984, true, 32767}, {-512000, true, -32768}, {512000, false, 0},
        {-512008, false, 0},
    };
    for (const Case &c : cases) {
        // No case expects 99, so a success that stored nothing would be noticed.
        int16_t word = 99;
        EXPECT_EQ(vesmora_linux::peci::temperature_word(c.milli, &word), c.ok) << c.milli;
        if (c.ok) {
            EXPECT_EQ(word, c.word) << c.milli;
        }
    }
}

}  // namespace
