// The I2C library against the emulated kernel: argument checks before any
// system call, the path mapping, I2C_RDWR messages, the SMBus mappings, the
// kernel's errno passed on, kernel drivers' addresses refused unless forced,
// and descriptors kept per bus.
#include <gtest/gtest.h>
#include <linux/i2c.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>
#include <vector>

#include "fake_kernel.h"
#include "i2c_driver.h"
#include "i2c_library.h"
#include "linux_test_env.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;
using Messages = std::vector<std::string>;

// Each test starts with bus 1 and one device on it, at 0x50, holding two known bytes. Tests pass
// the host's spelling /dev/i2c1 to the library, while the emulated node has Linux's name,
// dev/i2c-1 under the tree.
class I2cTest : public LinuxTest {
protected:
    // Receives what the read helper reads, so a read that is meant to succeed may ask for at most
    // 64 bytes.
    uint8_t in[64] = {};

    void SetUp() override {
        LinuxTest::SetUp();
        fake::Adapter &a = fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1));
        a.devices[0x50].bytes[0x10] = 0x5a;
        a.devices[0x50].bytes[0x11] = 0xa5;
    }
    fake::Adapter &bus1() { return fake::adapter(tree.at("dev/i2c-1")); }
    int32_t read(const char *path, int addr, std::vector<uint8_t> out, int32_t read_len) {
        return i2c_writeread(path, addr, out.data(), in, int32_t(out.size()), read_len);
    }
    int32_t write(const char *path, int addr, std::vector<uint8_t> out) {
        return i2c_master_write(path, addr, out.data(), int32_t(out.size()));
    }
};

TEST_F(I2cTest, WriteReadIsOneCombinedTransfer) {
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 2), 0);
    // The log gives direction and address, then the bytes written in hex or the number to read.
    EXPECT_EQ(fake::last_messages(), (Messages{"w 0x50 [10]", "r 0x50 2"}));
    EXPECT_EQ(in[0], 0x5a);
    EXPECT_EQ(in[1], 0xa5);
    // One ioctl for both messages means a repeated start, with no stop between them in which
    // another master could move the register pointer.
    EXPECT_EQ(fake::count("ioctl I2C_RDWR"), 1u);
}

TEST_F(I2cTest, AZeroCountSendsTheOtherMessageAlone) {
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 0), 0);  // no zero-length read after the write
    EXPECT_EQ(fake::last_messages(), (Messages{"w 0x50 [10]"}));
    ASSERT_EQ(i2c_writeread("/dev/i2c1", 0x50, nullptr, in, 0, 1), 0);
    EXPECT_EQ(fake::last_messages(), (Messages{"r 0x50 1"}));
    EXPECT_EQ(in[0], 0x5a);  // the pointer stayed at 0x10
}

TEST_F(I2cTest, MasterWriteIsOneWriteMessage) {
    ASSERT_EQ(write("/dev/i2c1", 0x50, {0x20, 1, 2, 3}), 0);
    EXPECT_EQ(fake::last_messages(), (Messages{"w 0x50 [20 01 02 03]"}));
    // The first byte sets the register and the rest go up from there: 1 to 0x20, 2 to 0x21, 3 to
    // 0x22.
    EXPECT_EQ(bus1().devices[0x50].bytes[0x22], 3);
    ASSERT_EQ(i2c_master_write("/dev/i2c1", 0x50, nullptr, 0), 0);
    // An empty write is still put on the bus, not answered without a transfer.
    EXPECT_EQ(fake::last_messages(), (Messages{"w 0x50 []"}));
}

TEST_F(I2cTest, TheKernelsErrnoComesBackUnchangedAndIsNotRetried) {
    // Nothing sits at 0x51. Adapters differ in the errno they give for a NACK, so the test tries
    // two and wants each passed on, negated.
    EXPECT_EQ(read("/dev/i2c1", 0x51, {0}, 1), -ENXIO);
    bus1().nack_errno = ENODEV;  // i2c-stub's NACK
    fake::clear_calls();
    EXPECT_EQ(write("/dev/i2c1", 0x51, {0}), -ENODEV);
    EXPECT_EQ(fake::count("ioctl I2C_RDWR"), 1u);
}

TEST_F(I2cTest, BadArgumentsFailBeforeAnySystemCall) {
    // Each row has one bad value: 8193 is one over the limit of 8192, 0x80 is one over the highest
    // 7-bit address, and a null path or buffer gives -EFAULT rather than -EINVAL.
    struct Case { const char *path; int addr; int32_t write_len, read_len; bool buffers; int32_t result; } cases[] = {
        {"/dev/i2c1", 0x50, -1, 1, true, -EINVAL},
        {"/dev/i2c1", 0x50, 1, -1, true, -EINVAL},
        {"/dev/i2c1", 0x50, 8193, 1, true, -EINVAL},
        {"/dev/i2c1", 0x50, 1, 8193, true, -EINVAL},
        {"/dev/i2c1", 0x50, INT32_MIN, 1, true, -EINVAL},
        {"/dev/i2c1", 0x80, 1, 1, true, -EINVAL},
        {"/dev/i2c1", -1, 1, 1, true, -EINVAL},
        {nullptr, 0x50, 1, 1, true, -EFAULT},
        {"/dev/i2c1", 0x50, 1, 1, false, -EFAULT},
        {"/dev/i2c1234567890123456789012345", 0x50, 1, 1, true, -ENAMETOOLONG},
    };
    // As long as the largest count in the table, so that a missing check would still overrun
    // nothing.
    std::vector<uint8_t> big(8193);
    for (const Case &c : cases) {
        fake::clear_calls();
        uint8_t *buf = c.buffers ? big.data() : nullptr;
        EXPECT_EQ(i2c_writeread(c.path, c.addr, buf, buf, c.write_len, c.read_len), c.result) << c.write_len;
        // i2c_master_write takes no read count, so a row whose only fault is its read count would
        // be a valid write.
        if (c.read_len >= 0 && c.read_len <= 8192) {
            EXPECT_EQ(i2c_master_write(c.path, c.addr, buf, c.write_len), c.result);
        }
        // The whole log is compared, so an early open would show as well as a transfer.
        EXPECT_EQ(fake::calls(), Messages{});
    }
    // The largest message i2c-dev takes goes through.
    fake::clear_calls();
    EXPECT_EQ(i2c_writeread("/dev/i2c1", 0x50, big.data(), big.data(), 8192, 8192), 0);
}

TEST_F(I2cTest, ThePathIsOpenedAsGivenWhenACharacterDeviceElseAsLinuxNamesIt) {
    // Bus 2 has both names, with different minors, and the name as given wins.
    fake::add_i2c(tree.at("dev/i2c2"), makedev(89, 2));
    fake::add_i2c(tree.at("dev/i2c-2"), makedev(89, 22));
    fake::add_file(tree.at("dev/i2c3"));
    fake::add_i2c(tree.at("dev/i2c-3"), makedev(89, 3));
    struct Case { const char *path; const char *opened; int32_t result; } cases[] = {
        {"/dev/i2c1", "dev/i2c-1", 0},
        {"/dev/i2c2", "dev/i2c2", 0},
        {"/dev/i2c3", "dev/i2c-3", 0},    // a regular file is not the bus
        {"/dev/i2c9", nullptr, -ENOENT},
        {"/dev/i2c-1", "dev/i2c-1", 0},   // a negative bus formats as Linux's name
        {"/dev/i2c0x1", nullptr, -ENOENT},
        {"/dev/i2c", nullptr, -ENOENT},
        {"/dev/spi1", nullptr, -ENOENT},
    };
    for (const Case &c : cases) {
        char file[256];
        struct stat st;
        // The mapping is called directly so that the chosen file can be seen; i2c_writeread would
        // show only the result.
        EXPECT_EQ(vesmora_linux::i2c::resolve_path(c.path, file, sizeof file, &st), c.result) << c.path;
        if (c.opened != nullptr) {
            EXPECT_EQ(file, tree.at(c.opened)) << c.path;
        }
    }
    fake::clear_calls();
    EXPECT_EQ(read("/dev/i2c9", 0x50, {0}, 1), -ENOENT);
    EXPECT_EQ(fake::count("open"), 0u);
}

// A bus's first call opens its device file for that call alone (a one-shot
// command holds nothing and starts no watch); from its second call the
// descriptor is kept.
TEST_F(I2cTest, ADescriptorIsKeptFromTheBussSecondCall) {
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    EXPECT_EQ(fake::count("open"), 1u);
    EXPECT_EQ(fake::count("close"), 1u);
    EXPECT_EQ(fake::count("inotify_init1"), 0u);
    EXPECT_EQ(fake::descriptors_of(tree.at("dev/i2c-1")), 0);
    for (int k = 0; k < 5; ++k) ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    EXPECT_EQ(read("/dev/i2c1", 0x51, {0x10}, 1), -ENXIO);  // a NACK keeps the descriptor
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    EXPECT_EQ(fake::count("open"), 2u);
    EXPECT_EQ(fake::count("ioctl I2C_FUNCS"), 2u);
    EXPECT_EQ(fake::count("close"), 1u);
    EXPECT_EQ(fake::descriptors_of(tree.at("dev/i2c-1")), 1);
    // After the first call a register read is the check for a kernel
    // driver and the transfer: i2c-tools' own two ioctls.
    fake::clear_calls();
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    EXPECT_EQ(fake::calls(), (Messages{"ioctl I2C_SLAVE", "ioctl I2C_RDWR"}));
}

// Waits until nothing holds `path` open: what the kernel's unbind of an
// adapter waits for. False after 10 s, far beyond the watcher's reaction
// (well below a millisecond here), so a slow machine never fails it.
bool let_go_within_10s(const std::string &path) {
    for (int k = 0; k < 10000; ++k) {
        if (fake::descriptors_of(path) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// An adapter unbound while a host runs: its device file goes, and the
// library lets its descriptor go without waiting for a call (an idle host)
// and while another thread calls. Calls meanwhile fail, naming the adapter
// that went; once it is bound again the next call opens the new one.
TEST_F(I2cTest, AnAdapterRemovedIsLetGoAndTheNewOneOpenedAtTheNextCall) {
    for (const bool calling : {false, true}) {
        configure("");
        fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1)).devices[0x50].bytes[0x10] = 0x5a;
        const std::string file = tree.at("dev/i2c-1");
        for (int k = 0; k < 2; ++k) ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);  // kept from the second
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0}, reads{0};
        std::thread host;
        if (calling)
            host = std::thread([&] {
                while (!stop) {
                    const uint8_t reg = 0x10;
                    uint8_t value = 0;
                    const int32_t r = i2c_writeread("/dev/i2c1", 0x50, &reg, &value, 1, 1);
                    // Before the removal the old adapter's byte, after it a
                    // failure or the new adapter's byte: never another's.
                    if (r == 0 && value != 0x5a && value != 0x77) ++wrong;
                    ++reads;
                }
            });
        fake::remove(file);
        EXPECT_TRUE(let_go_within_10s(file)) << "calling " << calling;
        if (!calling) {
            EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), -ENOENT);
            char text[512];
            int error = 0;
            EXPECT_EQ(vesmora_linux_i2c_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
            EXPECT_EQ(error, ENOENT);
            EXPECT_EQ(std::string(text), file + ": the adapter was removed while in use, and is not back: "
                                                "No such file or directory");
        }
        fake::Registers again;
        again.bytes[0x10] = 0x77;
        fake::add_i2c(file, makedev(89, 1), 0x50, again);  // bound again
        stop = true;
        if (host.joinable()) host.join();
        ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0) << "calling " << calling;
        EXPECT_EQ(in[0], 0x77);
        EXPECT_EQ(fake::descriptors_of(file), 1);
        EXPECT_EQ(wrong.load(), 0);
        if (calling) std::cout << "  calls made by the host meanwhile: " << reads << "\n";
    }
}

// A child of fork() has the parent's descriptors but no watcher thread: it
// watches anew at its first call, and lets go by itself.
TEST_F(I2cTest, AChildOfForkWatchesItsDescriptorsAnew) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#elif defined(VESMORA_LINUX_TESTS_EMULATED)
    GTEST_SKIP() << "qemu-user can hang a child of a threaded process that starts a thread";
#endif
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const bool read_ok = read("/dev/i2c1", 0x50, {0x10}, 1) == 0 && in[0] == 0x5a;
        fake::remove(tree.at("dev/i2c-1"));
        _exit(!read_ok ? 1 : let_go_within_10s(tree.at("dev/i2c-1")) ? 0 : 2);
    }
    EXPECT_EQ(linux_test::wait_child(child), 0)
        << "1: the child's read failed, 2: its descriptor was not let go, -1: it hung";
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);  // the parent's own state is its own
}

// fork() while another thread is in a transfer waits for it, from the
// process's first call on (before any descriptor is kept): a child that
// inherited the bus's lock held would hang at its first call on the bus.
// The transfer is held 100 ms after the fork starts; were the fork not to
// wait, the child's call would hang until wait_child's bound (30 s).
TEST_F(I2cTest, AForkWaitsForATransferInProgressFromTheFirstCall) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in a child of a threaded process";
#elif defined(VESMORA_LINUX_TESTS_EMULATED)
    GTEST_SKIP() << "qemu-user can hang a child of a threaded process that starts a thread";
#endif
    fake::hold_transfers(true);
    std::thread first([&] { EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0); });
    for (int k = 0; k < 10000 && !fake::transfer_held(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fake::transfer_held());
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fake::hold_transfers(false);
    });
    const pid_t child = fork();
    if (child == 0) _exit(read("/dev/i2c1", 0x50, {0x10}, 1) == 0 && in[0] == 0x5a ? 0 : 1);
    release.join();
    first.join();
    ASSERT_GE(child, 0);
    EXPECT_EQ(linux_test::wait_child(child), 0) << "1: the child's read failed, -1: it hung";
}

// A descriptor number closed by the watcher is soon another file's: a
// transfer racing the removal must never reach the device now behind it.
TEST_F(I2cTest, ATransferNeverReachesTheDeviceThatTakesTheClosedNumber) {
    fake::add_i2c(tree.at("dev/i2c-2"), makedev(89, 2)).devices[0x50].bytes[0x10] = 0x22;
    for (int round = 0; round < 20; ++round) {
        fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1)).devices[0x50].bytes[0x10] = 0x5a;
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::thread host([&] {
            while (!stop) {
                const uint8_t reg = 0x10;
                uint8_t value = 0;
                if (i2c_writeread("/dev/i2c1", 0x50, &reg, &value, 1, 1) == 0 && value != 0x5a) ++wrong;
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        fake::remove(tree.at("dev/i2c-1"));
        // Bus 2 opened now may well get the number bus 1 had.
        for (int k = 0; k < 50; ++k) {
            uint8_t value = 0;
            const uint8_t reg = 0x10;
            EXPECT_EQ(i2c_writeread("/dev/i2c2", 0x50, &reg, &value, 1, 1), 0);
            EXPECT_EQ(value, 0x22);
        }
        stop = true;
        host.join();
        EXPECT_EQ(wrong.load(), 0) << "round " << round;
        linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
        fake::add_i2c(tree.at("dev/i2c-2"), makedev(89, 2)).devices[0x50].bytes[0x10] = 0x22;
    }
}

// A transfer in flight when the adapter goes fails (here: no device
// answers), and the removal is found by that call, not by the watcher:
// the calls after it still say that the adapter was removed.
TEST_F(I2cTest, ATransferThatFailsAsItsAdapterGoesNamesTheRemoval) {
    const std::string file = tree.at("dev/i2c-1");
    fake::hold_transfers(true);
    std::thread call([&] { EXPECT_LT(read("/dev/i2c1", 0x51, {0x10}, 1), 0); });
    for (int k = 0; k < 10000 && !fake::transfer_held(); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(fake::transfer_held());
    fake::remove(file);
    fake::hold_transfers(false);
    call.join();
    EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), -ENOENT);
    char text[512];
    int error = 0;
    EXPECT_EQ(vesmora_linux_i2c_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
    EXPECT_EQ(std::string(text), file + ": the adapter was removed while in use, and is not back: "
                                        "No such file or directory");
    EXPECT_EQ(fake::descriptors_of(file), 0);
}

// Without a watch (no inotify instance, no thread, no watch of the file)
// the descriptor is not kept past its call, so it can never hold an unbind
// back; the call itself succeeds, and a later call keeps it again.
TEST_F(I2cTest, ADescriptorThatCannotBeWatchedIsClosedAfterItsCall) {
    for (const char *call : {"inotify_init1", "start_thread", "inotify_add_watch"}) {
        for (const int err : {EMFILE, ENOMEM, ENOSPC, EAGAIN}) {
            configure("");
            fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1)).devices[0x50].bytes[0x10] = 0x5a;
            ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 0), 0);  // the configuration is read
            configure("");
            fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1)).devices[0x50].bytes[0x10] = 0x5a;
            // Count the calls of the read that first keeps the descriptor
            // (the bus's second), then fail the one named.
            ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
            fake::inject(0, 0);
            ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
            const std::vector<std::string> made = fake::counted();
            int nth = 0;
            for (size_t k = 0; k < made.size() && nth == 0; ++k)
                if (made[k].rfind(call, 0) == 0) nth = int(k) + 1;
            ASSERT_NE(nth, 0) << call;
            configure("");
            fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1)).devices[0x50].bytes[0x10] = 0x5a;
            ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
            fake::inject(nth, err);
            EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0) << call << " " << err;
            EXPECT_EQ(in[0], 0x5a);
            EXPECT_EQ(fake::failed_call().rfind(call, 0), 0u) << fake::failed_call();
            EXPECT_EQ(fake::descriptors_of(tree.at("dev/i2c-1")), 0) << call << " " << err;
            fake::stop_injecting();
            ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
            EXPECT_EQ(fake::descriptors_of(tree.at("dev/i2c-1")), 1) << call << " " << err;
        }
    }
}

// smbus_plan picks one SMBus transaction from the adapter's function bits, the bytes to write and
// the two counts, so it is tested without an emulated bus.
TEST(SmbusPlan, EachExpressibleTransferHasItsTransaction) {
    const unsigned long all = I2C_FUNC_SMBUS_EMUL;
    const uint8_t w[34] = {0x10, 0x34, 0x12};
    // write_len includes the command byte: 2 is a command and one data byte, 33 a command and 32,
    // the most an SMBus block holds. With one byte in total there is no room for both register and
    // data, hence the plain byte transactions.
    struct Case { int32_t write_len, read_len; int rw; uint32_t size; } cases[] = {
        {0, 0, I2C_SMBUS_WRITE, I2C_SMBUS_QUICK},
        {1, 0, I2C_SMBUS_WRITE, I2C_SMBUS_BYTE},
        {0, 1, I2C_SMBUS_READ, I2C_SMBUS_BYTE},
        {1, 1, I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA},
        {2, 0, I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA},
        {1, 2, I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA},
        {3, 0, I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA},
        {1, 3, I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA},
        {1, 32, I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA},
        {4, 0, I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA},
        {33, 0, I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA},
    };
    for (const Case &c : cases) {
        vesmora_linux::i2c::SmbusPlan plan;
        ASSERT_EQ(vesmora_linux::i2c::smbus_plan(all, w, c.write_len, c.read_len, &plan), 0) << c.write_len << c.read_len;
        EXPECT_EQ(plan.read_write, c.rw);
        EXPECT_EQ(plan.size, c.size);
        EXPECT_EQ(plan.command, c.write_len > 0 ? 0x10 : 0);
        // An adapter lacking this transaction (and the I2C block read a byte
        // or word read may fall back on) refuses it.
        const unsigned long without = all & ~plan.func & ~I2C_FUNC_SMBUS_READ_I2C_BLOCK;
        EXPECT_EQ(vesmora_linux::i2c::smbus_plan(without, w, c.write_len, c.read_len, &plan), -EOPNOTSUPP);
    }
    vesmora_linux::i2c::SmbusPlan plan;
    // The data bytes 0x34 and 0x12 become 0x34 | 0x12 << 8 = 0x1234.
    ASSERT_EQ(vesmora_linux::i2c::smbus_plan(all, w, 3, 0, &plan), 0);
    EXPECT_EQ(plan.word, 0x1234);  // low byte first on the wire
    ASSERT_EQ(vesmora_linux::i2c::smbus_plan(all, w, 2, 0, &plan), 0);
    EXPECT_EQ(plan.byte, 0x34);
    // Byte and word reads fall back to the I2C block read where offered.
    ASSERT_EQ(vesmora_linux::i2c::smbus_plan(I2C_FUNC_SMBUS_READ_I2C_BLOCK, w, 1, 2, &plan), 0);
    EXPECT_EQ(plan.size, uint32_t(I2C_SMBUS_I2C_BLOCK_DATA));
    ASSERT_EQ(vesmora_linux::i2c::smbus_plan(all, w, 33, 0, &plan), 0);
    EXPECT_EQ(plan.block_length, 32);  // the bytes after the command
    // No transaction fits these: a read of 33 is over the block limit, a write of 34 leaves 33
    // data bytes, {0, 2} would read two bytes without a command, and the others write data before
    // a read.
    for (auto [write_len, read_len] : {std::pair{1, 33}, {2, 1}, {34, 0}, {0, 2}, {3, 1}, {5, 5}})
        EXPECT_EQ(vesmora_linux::i2c::smbus_plan(all, w, write_len, read_len, &plan), -EOPNOTSUPP)
            << write_len << " " << read_len;
}

class SmbusOnlyTest : public I2cTest {
protected:
    void SetUp() override {
        I2cTest::SetUp();
        // Set before the first transfer, as the library asks for the functions when it opens the
        // bus and keeps the answer. The base SetUp has to come first, since it makes the adapter.
        bus1().funcs = I2C_FUNC_SMBUS_EMUL;  // i2c-stub's adapter: no I2C_FUNC_I2C
        bus1().nack_errno = ENODEV;
    }
};

TEST_F(SmbusOnlyTest, TransfersMapToSmbusAfterSettingTheAddress) {
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    EXPECT_EQ(fake::last_smbus(), "read byte_data cmd=0x10");
    EXPECT_EQ(in[0], 0x5a);
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 2), 0);
    EXPECT_EQ(fake::last_smbus(), "read word_data cmd=0x10");
    EXPECT_EQ(in[0], 0x5a);
    EXPECT_EQ(in[1], 0xa5);
    ASSERT_EQ(write("/dev/i2c1", 0x50, {0x30, 0x34, 0x12}), 0);
    EXPECT_EQ(fake::last_smbus(), "write word_data cmd=0x30 word=0x1234");
    // The word 0x1234 goes out low byte first, so the device holds the bytes in the order the
    // caller gave them.
    EXPECT_EQ(bus1().devices[0x50].bytes[0x30], 0x34);
    EXPECT_EQ(bus1().devices[0x50].bytes[0x31], 0x12);
    ASSERT_EQ(write("/dev/i2c1", 0x50, {0x40, 0x99}), 0);
    EXPECT_EQ(fake::last_smbus(), "write byte_data cmd=0x40 byte=0x99");
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x30}, 4), 0);
    EXPECT_EQ(fake::last_smbus(), "read i2c_block_data cmd=0x30 len=4");
    EXPECT_EQ(in[1], 0x12);
    ASSERT_EQ(write("/dev/i2c1", 0x50, {0x60, 1, 2, 3, 4}), 0);
    EXPECT_EQ(fake::last_smbus(), "write i2c_block_data cmd=0x60 len=4 [01 02 03 04]");
    EXPECT_EQ(bus1().devices[0x50].bytes[0x63], 4);
    // A lone byte only sets the device's register pointer, and the receive byte below reads from
    // there, hence 0x5a.
    ASSERT_EQ(write("/dev/i2c1", 0x50, {0x10}), 0);
    EXPECT_EQ(fake::last_smbus(), "write byte cmd=0x10");
    ASSERT_EQ(i2c_writeread("/dev/i2c1", 0x50, nullptr, in, 0, 1), 0);
    EXPECT_EQ(fake::last_smbus(), "read byte cmd=0x00");
    EXPECT_EQ(in[0], 0x5a);
    ASSERT_EQ(i2c_master_write("/dev/i2c1", 0x50, nullptr, 0), 0);
    EXPECT_EQ(fake::last_smbus(), "write quick");
    fake::clear_calls();
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    // The SMBus ioctl carries no address, unlike an I2C_RDWR message, so the address must be set
    // on the descriptor before it.
    EXPECT_EQ(fake::calls(), (Messages{"ioctl I2C_SLAVE", "ioctl I2C_SMBUS"}));
    EXPECT_EQ(read("/dev/i2c1", 0x51, {0x10}, 1), -ENODEV);
}

TEST_F(SmbusOnlyTest, WhatSmbusCannotExpressIsRefusedWithoutATransfer) {
    bus1().funcs &= ~I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;  // an adapter without the I2C block write
    fake::clear_calls();
    EXPECT_EQ(write("/dev/i2c1", 0x50, std::vector<uint8_t>(34, 1)), -EOPNOTSUPP);
    // A command and three data bytes need the block write just taken away.
    EXPECT_EQ(write("/dev/i2c1", 0x50, {1, 2, 3, 4}), -EOPNOTSUPP);
    EXPECT_EQ(read("/dev/i2c1", 0x50, {1, 2}, 1), -EOPNOTSUPP);
    EXPECT_EQ(read("/dev/i2c1", 0x50, {1}, 33), -EOPNOTSUPP);
    EXPECT_EQ(fake::count("ioctl I2C_SMBUS"), 0u);
    // The refusal comes even before the address is set, from the counts and functions alone.
    EXPECT_EQ(fake::count("ioctl I2C_SLAVE"), 0u);
}

// Kernel drivers come first: on either kind of adapter, reads and writes
// alike, a claimed address answers -EBUSY and nothing reaches the bus.
TEST_F(I2cTest, AnAddressAKernelDriverHoldsAnswersEbusyWithoutATransfer) {
    for (const bool smbus_only : {false, true}) {
        configure("");
        fake::Adapter &a = fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1));
        if (smbus_only) a.funcs = I2C_FUNC_SMBUS_EMUL;
        a.devices[0x50].bytes[0x10] = 0x5a;
        // The emulated counterpart of a bound driver: I2C_SLAVE refuses this address.
        a.claimed.insert(0x50);
        fake::clear_calls();
        EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), -EBUSY) << smbus_only;
        EXPECT_EQ(write("/dev/i2c1", 0x50, {0x10, 0x99}), -EBUSY) << smbus_only;
        EXPECT_EQ(fake::count("ioctl I2C_RDWR") + fake::count("ioctl I2C_SMBUS"), 0u) << smbus_only;
        EXPECT_EQ(a.devices[0x50].bytes[0x10], 0x5a);
        char text[256];
        int error = 0;
        EXPECT_EQ(vesmora_linux_i2c_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
        EXPECT_EQ(error, EBUSY);
        // The text names the device file, the address, the ioctl and the errno's message, and
        // reads the same on both kinds of adapter.
        EXPECT_EQ(std::string(text), tree.at("dev/i2c-1") + " 0x50: a kernel driver holds this address "
                                                            "(i2c-dev's I2C_SLAVE): Device or resource busy");
        // Other addresses of the bus are not concerned.
        a.devices[0x51].bytes[0] = 1;
        EXPECT_EQ(read("/dev/i2c1", 0x51, {0}, 1), 0);
    }
}

// The descriptor stays open across the change, so the claim has to be checked at each transfer,
// and neither answer may be remembered.
TEST_F(I2cTest, ADriverBoundAfterTheFirstTransferIsHonouredFromTheNext) {
    ASSERT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
    bus1().claimed.insert(0x50);  // new_device while the host runs
    EXPECT_EQ(write("/dev/i2c1", 0x50, {0x10, 0x99}), -EBUSY);
    EXPECT_EQ(bus1().devices[0x50].bytes[0x10], 0x5a);
    bus1().claimed.erase(0x50);  // and unbound again
    EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), 0);
}

// Forcing: all addresses, named pairs, or the host's switch for one command.
TEST_F(I2cTest, ForcingReachesAClaimedAddressWithoutTheCheck) {
    // In the third row only 1-0x51 is forced: the entry for 0x50 names bus 2 and must not free
    // 0x50 on bus 1.
    struct Case {
        const char *config;
        bool runtime;
        bool forced_50, forced_51;  // 1-0x50 and 1-0x51
    } cases[] = {
        {"", false, false, false},
        {"i2c force\n", false, true, true},
        {"i2c force 1 0x51\ni2c force 2 0x50\n", false, false, true},
        {"", true, true, true},
    };
    for (const Case &c : cases) {
        for (const bool smbus_only : {false, true}) {
            configure(c.config);
            if (c.runtime) {
                // The switch returns its previous setting: 0 here, and 1 when it is turned off
                // below.
                EXPECT_EQ(vesmora_linux_i2c_force(1), 0);
            }
            fake::Adapter &a = fake::add_i2c(tree.at("dev/i2c-1"), makedev(89, 1));
            if (smbus_only) a.funcs = I2C_FUNC_SMBUS_EMUL;
            a.devices[0x50].bytes[0x10] = 0x5a;
            a.devices[0x51].bytes[0x10] = 0x5a;
            a.claimed = {0x50, 0x51};
            const std::string what = std::string(c.config) + (c.runtime ? "(runtime)" : "") + (smbus_only ? " smbus" : "");
            for (const auto &[addr, forced] : {std::pair{0x50, c.forced_50}, std::pair{0x51, c.forced_51}}) {
                fake::clear_calls();
                EXPECT_EQ(read("/dev/i2c1", addr, {0x10}, 1), forced ? 0 : -EBUSY) << what << addr;
                if (forced) {
                    EXPECT_EQ(in[0], 0x5a) << what;
                    // A plain adapter needs no address set at all; SMBus sets it forced.
                    EXPECT_EQ(fake::count("ioctl I2C_SLAVE"), 0u) << what;
                    EXPECT_EQ(fake::count("ioctl I2C_SLAVE_FORCE"), smbus_only ? 1u : 0u) << what;
                }
            }
            if (c.runtime) {
                EXPECT_EQ(vesmora_linux_i2c_force(0), 1);
                // The bus is still open from the forced transfers; turning the switch off must
                // bring the check back at the very next call.
                EXPECT_EQ(read("/dev/i2c1", 0x50, {0x10}, 1), -EBUSY) << what;
            }
        }
    }
}

TEST_F(I2cTest, ThreadsOnSeveralBusesShareNothingButTheirBus) {
    for (int bus = 2; bus < 6; ++bus) {
        fake::Adapter &a = fake::add_i2c(tree.at("dev/i2c-" + std::to_string(bus)), makedev(89, bus));
        a.devices[0x50].bytes[0] = uint8_t(bus);
        if (bus % 2) a.funcs = I2C_FUNC_SMBUS_EMUL;
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&wrong, t] {
            const int bus = 2 + t % 4;
            const std::string path = "/dev/i2c" + std::to_string(bus);
            for (int k = 0; k < 200; ++k) {
                const uint8_t reg = 0;
                uint8_t value = 0;
                if (i2c_writeread(path.c_str(), 0x50, &reg, &value, 1, 1) != 0 || value != bus) ++wrong;
            }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(fake::count("open"), 8u);  // each bus's first call, and the one that keeps it
}

}  // namespace
