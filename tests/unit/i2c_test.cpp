// I2C family: the gate, path naming, address form, each operation's driver
// call and the bytes it may change.
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "record_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class I2cTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        req.i2c_bus = 3;
        req.i2c_addr = 0xA0;
        req.i2c_reg = 0x10;
        req.read_len = 1;
        req.write_len = 2;
    }
};

// ---- the gate -------------------------------------------------------------

using Operation = int32_t (*)(hw_request *);

struct NamedOperation {
    const char *name;
    Operation run;
};

// Readable test names and failure messages.
void PrintTo(const NamedOperation &c, std::ostream *os) { *os << c.name; }

class I2cGateTest : public I2cTest, public ::testing::WithParamInterface<NamedOperation> {};

TEST_P(I2cGateTest, FlagZeroRefusesWithoutTouchingAnything) {
    // Bus 77 differs from the record's bus 3, so a refused operation that had still formed its
    // path would show up in this buffer.
    char *path = get_i2c_bus_name(77);
    EnDisI2CBusFlag = 0;
    // The snapshot comes after the flag is cleared and before the run; the status set below is
    // then the single change the refusal may make.
    snapshot();
    EXPECT_EQ(-1, GetParam().run(&req));
    expected.status = HW_STATUS_I2C_DISABLED;
    expect_only_expected_changes();
    EXPECT_TRUE(standin::calls().empty());
    EXPECT_STREQ("/dev/i2c77", path) << "the path buffer stays as it was";
}

TEST_P(I2cGateTest, AnyNonzeroWordEnablesLowByteZeroIncluded) {
    // 256 has a zero low byte and would count as disabled if just one byte of the flag were
    // tested; -1 and INT32_MIN rule out a test for positive values.
    for (int32_t flag : {256, 1, -1, INT32_MIN}) {
        standin::reset();
        EnDisI2CBusFlag = flag;
        // i2c_write_reg replaces this byte with the register number, so each round sets it again.
        write_buf[0] = 0x5A;
        req.status = 99;
        EXPECT_EQ(0, GetParam().run(&req)) << "flag " << flag;
        EXPECT_EQ(99, req.status);
        EXPECT_EQ(1u, standin::calls().size()) << "flag " << flag;
    }
}

// Test names may hold only letters, digits and underscores, which these three names keep to.
INSTANTIATE_TEST_SUITE_P(AllOperations, I2cGateTest,
                         ::testing::Values(NamedOperation{"read_reg", i2c_read_reg},
                                           NamedOperation{"write_reg", i2c_write_reg},
                                           NamedOperation{"write_read", i2c_write_read}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- path naming ----------------------------------------------------------

struct PathCase {
    // Wider than the record's one-byte bus field, so negative and very large numbers can be tried
    // on the formatter directly.
    int32_t bus;
    const char *path;
};

// Readable test names and failure messages.
void PrintTo(const PathCase &c, std::ostream *os) { *os << "bus " << c.bus; }

class I2cPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(I2cPathTest, FormatsSignedDecimalWithoutSeparator) {
    EXPECT_STREQ(GetParam().path, get_i2c_bus_name(GetParam().bus));
}

// INT32_MIN gives the longest path: 8 characters of prefix and 11 of number, 20 bytes with the
// terminator.
INSTANTIATE_TEST_SUITE_P(Buses, I2cPathTest,
                         ::testing::Values(PathCase{0, "/dev/i2c0"}, PathCase{3, "/dev/i2c3"},
                                           PathCase{255, "/dev/i2c255"},
                                           PathCase{-1, "/dev/i2c-1"},
                                           PathCase{INT32_MAX, "/dev/i2c2147483647"},
                                           PathCase{INT32_MIN, "/dev/i2c-2147483648"}));

// A later call overwrites the text an earlier pointer shows, so a caller that wants to keep a path
// has to copy it.
TEST(I2cPathBuffer, SamePointerEveryCallHoldingTheLatestPath) {
    char *first = get_i2c_bus_name(1);
    char *second = get_i2c_bus_name(22);
    EXPECT_EQ(first, second);
    EXPECT_STREQ("/dev/i2c22", first);
}

TEST(I2cPathBuffer, OperationsLeaveTheirPathThere) {
    standin::reset();
    EnDisI2CBusFlag = 1;
    // Taken for bus 0 on purpose: the pointer must show bus 200 once the operation has run.
    char *path = get_i2c_bus_name(0);
    uint8_t byte = 0;
    hw_request req{};
    req.i2c_bus = 200;
    req.read_buf = &byte;
    EXPECT_EQ(0, i2c_read_reg(&req));
    EXPECT_STREQ("/dev/i2c200", path);
    EnDisI2CBusFlag = 0;
}

TEST_F(I2cTest, EveryBusNumberOfTheRecordReachesTheDriverAsItsPath) {
    // The values sit at the changes of length and sign: 9 to 10 adds a digit, and 128 would turn
    // negative if the byte were read as signed.
    for (int bus : {0, 1, 9, 10, 127, 128, 255}) {
        req.i2c_bus = static_cast<uint8_t>(bus);
        ASSERT_EQ(0, i2c_read_reg(&req));
    }
    // Comparing the whole list checks the order and the number of calls as well as each path.
    std::vector<std::string> paths;
    for (const auto &call : standin::calls()) paths.push_back(call.path);
    EXPECT_EQ((std::vector<std::string>{"/dev/i2c0", "/dev/i2c1", "/dev/i2c9", "/dev/i2c10",
                                        "/dev/i2c127", "/dev/i2c128", "/dev/i2c255"}),
              paths);
}

// ---- address form ---------------------------------------------------------

TEST_F(I2cTest, EightBitAddressShiftedRightAsUnsigned) {
    // The lowest bit is dropped, so 0xA0 and 0xA1 both become 0x50. The addresses from 0x80 up
    // catch a signed shift: 0xFF must give 0x7F and not -1.
    const std::vector<std::pair<uint8_t, int64_t>> cases = {
        {0xA0, 0x50}, {0xA1, 0x50}, {0xFF, 0x7F}, {0x00, 0x00}, {0x01, 0x00}, {0x80, 0x40}};
    for (auto [addr, seven_bit] : cases) {
        standin::reset();
        req.i2c_addr = addr;
        ASSERT_EQ(0, i2c_read_reg(&req));
        ASSERT_EQ(0, i2c_write_read(&req));
        write_buf[0] = 1;
        ASSERT_EQ(0, i2c_write_reg(&req));
        // The address is the first argument of both driver functions, so one check serves the
        // calls of all three operations.
        for (const auto &call : standin::calls())
            EXPECT_EQ(seven_bit, call.args[0]) << call.function << " addr " << int(addr);
    }
}

// ---- i2c_read_reg ---------------------------------------------------------

TEST_F(I2cTest, ReadRegWritesTheRegisterByteAndReadsOneByte) {
    req.read_len = 16;  // not read
    req.status = 7;     // stale code survives
    // The answer is a result of 0 and one byte, 0x42, for the driver to place in the read buffer.
    standin::queue("i2c_writeread", {0, {0x42}});
    snapshot();
    EXPECT_EQ(0, i2c_read_reg(&req));
    expected_read[0] = 0x42;  // put there by the driver
    expect_only_expected_changes();

    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("i2c_writeread", calls[0].function);
    EXPECT_EQ("/dev/i2c3", calls[0].path);
    // The arguments are the 7-bit address, the write count and the read count; the last is 1
    // although read_len is 16.
    EXPECT_EQ((std::vector<int64_t>{0x50, 1, 1}), calls[0].args);
    EXPECT_EQ(Bytes{0x10}, calls[0].bytes);
    // The driver gets the caller's own buffer rather than a temporary one, so whatever it writes
    // is seen directly.
    EXPECT_EQ(read_buf, calls[0].buffer);
}

// ---- i2c_write_reg --------------------------------------------------------

TEST_F(I2cTest, WriteRegRewritesWriteBufAndSendsTwoBytes) {
    // The caller passes the data in byte 0. The operation moves it to byte 1 and puts the register
    // in byte 0, so 5A 00 becomes 10 5A in the caller's buffer.
    write_buf[0] = 0x5A;
    write_buf[1] = 0x00;
    snapshot();
    EXPECT_EQ(0, i2c_write_reg(&req));
    expected_write[0] = 0x10;
    expected_write[1] = 0x5A;
    expect_only_expected_changes();

    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("i2c_master_write", calls[0].function);
    EXPECT_EQ("/dev/i2c3", calls[0].path);
    EXPECT_EQ((std::vector<int64_t>{0x50, 2}), calls[0].args);
    EXPECT_EQ((Bytes{0x10, 0x5A}), calls[0].bytes);
}

// The rewrite comes before the driver call and is not undone when that call fails, so a retry has
// to put the data back in byte 0 first.
TEST_F(I2cTest, WriteRegRewriteStaysAfterFailure) {
    write_buf[0] = 0x5A;
    standin::queue("i2c_master_write", {-1});
    snapshot();
    EXPECT_EQ(-1, i2c_write_reg(&req));
    expected.status = HW_STATUS_WRITE_FAILED;
    expected_write[0] = 0x10;
    expected_write[1] = 0x5A;
    expect_only_expected_changes();
}

// After the first call the buffer holds 10 5A. The second call takes byte 0, now 0x10, as its data
// and sends 10 10.
TEST_F(I2cTest, WriteRegTwiceWithoutRefillingSendsTheRegisterTwice) {
    write_buf[0] = 0x5A;
    ASSERT_EQ(0, i2c_write_reg(&req));
    ASSERT_EQ(0, i2c_write_reg(&req));
    EXPECT_EQ((Bytes{0x10, 0x10}), standin::calls()[1].bytes);
}

// ---- i2c_write_read -------------------------------------------------------

struct TransferCase {
    int32_t read_len;
    int32_t write_len;
    const char *driver;
    // Address and write count, followed by the read count where the combined transfer is expected.
    std::vector<int64_t> args;
};

// Readable test names and failure messages.
void PrintTo(const TransferCase &c, std::ostream *os) { *os << "read_len " << c.read_len << ", write_len " << c.write_len; }

class I2cTransferTest : public I2cTest, public ::testing::WithParamInterface<TransferCase> {};

// A read_len of exactly 0 picks the plain write; any other value in the table, negative ones
// included, picks the combined transfer. Neither count is checked or clamped on the way to the
// driver.
TEST_P(I2cTransferTest, ReadLenChoosesTheTransferAndCountsPassUnchanged) {
    const TransferCase &c = GetParam();
    req.read_len = c.read_len;
    req.write_len = c.write_len;
    // Four distinct bytes, 0x20 to 0x23, so that a wrong order or start would show.
    for (int i = 0; i < 4; ++i) write_buf[i] = static_cast<uint8_t>(0x20 + i);
    snapshot();
    EXPECT_EQ(0, i2c_write_read(&req));
    expect_only_expected_changes();  // read_len in particular stays as set

    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(c.driver, calls[0].function);
    EXPECT_EQ("/dev/i2c3", calls[0].path);
    EXPECT_EQ(c.args, calls[0].args);
    // A count of 0 or -5 gives no bytes to compare, and a negative one could not form a valid
    // range; the upper bound is the number of bytes filled above.
    if (c.write_len > 0 && c.write_len <= 4) {
        Bytes sent(write_buf, write_buf + c.write_len);
        EXPECT_EQ(sent, calls[0].bytes);
    }
    // The plain write has no read buffer to compare.
    if (calls[0].function == "i2c_writeread") {
        EXPECT_EQ(read_buf, calls[0].buffer);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Counts, I2cTransferTest,
    ::testing::Values(TransferCase{0, 3, "i2c_master_write", {0x50, 3}},
                      TransferCase{0, 0, "i2c_master_write", {0x50, 0}},
                      TransferCase{0, -5, "i2c_master_write", {0x50, -5}},
                      TransferCase{4, 1, "i2c_writeread", {0x50, 1, 4}},
                      TransferCase{1, 0, "i2c_writeread", {0x50, 0, 1}},
                      TransferCase{-1, 2, "i2c_writeread", {0x50, 2, -1}},
                      TransferCase{INT32_MIN, 2, "i2c_writeread", {0x50, 2, INT32_MIN}},
                      TransferCase{256, 2, "i2c_writeread", {0x50, 2, 256}}));

// With read_len 3 the three driver bytes stay at the start of read_buf, and the rest of the buffer
// keeps its pattern.
TEST_F(I2cTest, WriteReadLeavesTheBytesTheDriverRead) {
    req.read_len = 3;
    standin::queue("i2c_writeread", {0, {1, 2, 3}});
    snapshot();
    EXPECT_EQ(0, i2c_write_read(&req));
    expected_read[0] = 1;
    expected_read[1] = 2;
    expected_read[2] = 3;
    expect_only_expected_changes();
}

// ---- results by sign ------------------------------------------------------

struct ResultCase {
    const char *name;
    Operation run;
    const char *driver;
    // Picks the driver function for i2c_write_read: 0 for the plain write, 2 for the combined
    // transfer.
    int32_t read_len;
    int32_t driver_result;
    int32_t status;  // 0: success expected
};

// Readable test names and failure messages.
void PrintTo(const ResultCase &c, std::ostream *os) { *os << c.name << ", driver " << c.driver_result; }

class I2cResultTest : public I2cTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(I2cResultTest, NegativeFailsWithTheOperationsCodeOtherwiseZero) {
    const ResultCase &c = GetParam();
    req.read_len = c.read_len;
    // A stale code that a success must leave alone and a failure must replace.
    req.status = 42;
    write_buf[0] = 0x5A;
    // Queued under the function the case expects; the check on the logged name then confirms that
    // this one was called.
    standin::queue(c.driver, {c.driver_result});
    const int32_t result = c.run(&req);
    ASSERT_EQ(1u, standin::calls().size());
    EXPECT_EQ(c.driver, standin::calls()[0].function);
    if (c.status == 0) {
        EXPECT_EQ(0, result);
        EXPECT_EQ(42, req.status) << "success never writes status";
    } else {
        EXPECT_EQ(-1, result);
        EXPECT_EQ(c.status, req.status);
    }
}

// Crosses four operations with seven driver results, 28 cases in all. A result of -2 expects
// HW_STATUS_WRITE_FAILED from i2c_write_reg and HW_STATUS_FAILED from the others; INT32_MAX counts
// as success like 0.
std::vector<ResultCase> result_cases() {
    std::vector<ResultCase> cases;
    // i2c_write_read is listed twice because its read_len decides which driver function it calls;
    // both ways share one failure code.
    const struct {
        const char *name;
        Operation run;
        const char *driver;
        int32_t read_len;
        int32_t failure_status;
    } ops[] = {{"read_reg", i2c_read_reg, "i2c_writeread", 1, HW_STATUS_FAILED},
               {"write_reg", i2c_write_reg, "i2c_master_write", 1, HW_STATUS_WRITE_FAILED},
               {"transfer_read", i2c_write_read, "i2c_writeread", 2, HW_STATUS_FAILED},
               {"transfer_write_only", i2c_write_read, "i2c_master_write", 0, HW_STATUS_FAILED}};
    for (const auto &op : ops)
        for (int32_t r : {0, 1, 5, INT32_MAX, -1, -2, INT32_MIN})
            cases.push_back({op.name, op.run, op.driver, op.read_len, r,
                             r < 0 ? op.failure_status : 0});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Results, I2cResultTest, ::testing::ValuesIn(result_cases()),
                         [](const auto &info) {
                             // A minus sign is not allowed in a test name, so read_reg with -1
                             // becomes read_reg_m1.
                             std::string r = std::to_string(info.param.driver_result);
                             for (char &ch : r)
                                 if (ch == '-') ch = 'm';
                             return std::string(info.param.name) + "_" + r;
                         });

// The driver may fill part of the buffer before it fails; that byte stays, and status is the one
// record field that changes.
TEST_F(I2cTest, FailedReadKeepsWhatTheDriverLeftAndNoOtherField) {
    standin::queue("i2c_writeread", {-3, {0x99}});
    snapshot();
    EXPECT_EQ(-1, i2c_read_reg(&req));
    expected.status = HW_STATUS_FAILED;
    expected_read[0] = 0x99;
    expect_only_expected_changes();
}

// ---- threads --------------------------------------------------------------

TEST(I2cThreads, ConcurrentOperationsEachReachTheDriverWithTheirOwnBus) {
    standin::reset();
    // The handler judges each of the 16000 calls as it happens, so no log is needed.
    standin::set_logging(false);
    // Atomic because the handler runs on all the worker threads at once.
    std::atomic<int> wrong_paths{0};
    auto check = [&](const standin::Call &call) {
        // The bus of the calling thread travels in the first written byte.
        const std::string want = "/dev/i2c" + std::to_string(call.bytes.at(0));
        if (call.path != want) ++wrong_paths;
        // Giving up the processor inside the driver call invites other threads to form their paths
        // in between.
        std::this_thread::yield();
        return standin::Answer{};
    };
    standin::set_handler("i2c_writeread", check);
    standin::set_handler("i2c_master_write", check);
    __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);

    std::vector<std::thread> threads;
    for (int bus = 0; bus < 8; ++bus) {
        threads.emplace_back([bus] {
            for (int i = 0; i < 2000; ++i) {
                uint8_t rbuf[4];
                // Built anew in each round, because i2c_write_reg rewrites the buffer.
                uint8_t wbuf[4] = {static_cast<uint8_t>(bus), 0, 0, 0};
                hw_request req{};
                req.i2c_bus = static_cast<uint8_t>(bus);
                // The register is the first byte sent by the two register operations and wbuf[0]
                // the first sent by i2c_write_read, so both carry the bus number.
                req.i2c_reg = static_cast<uint8_t>(bus);
                req.read_buf = rbuf;
                req.write_buf = wbuf;
                req.write_len = 1;
                // Together with the choice by i % 3 this covers both transfers of i2c_write_read:
                // i = 1 reads one byte, i = 4 only writes.
                req.read_len = i % 2;
                if (i % 3 == 0)
                    i2c_read_reg(&req);
                else if (i % 3 == 1)
                    i2c_write_read(&req);
                else
                    i2c_write_reg(&req);
            }
        });
    }
    // The workers need the flag at 1 and the handler refers to the local counter, so all of them
    // must end before either goes away.
    for (auto &t : threads) t.join();
    __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED);
    standin::reset();
    EXPECT_EQ(0, wrong_paths.load());
}

// A driver call on one bus must not keep another bus waiting: the call on
// bus 1 blocks inside the driver until a whole operation on bus 2, and a
// path formed by get_i2c_bus_name meanwhile, have completed. A library that
// held its path lock across the driver call would keep them out; the call
// on bus 1 then gives up after the time-out and the test fails, rather than
// hanging. The time-out only bounds a hang: what it waits for takes
// microseconds, so a minute holds on any machine under any load.
TEST(I2cThreads, ADriverCallOnOneBusDoesNotHoldUpAnotherBus) {
    constexpr auto kTimeOut = std::chrono::seconds(60);
    standin::reset();
    // Guards the three flags below, which the test's threads use to wait for each other.
    std::mutex lock;
    std::condition_variable changed;
    bool bus1_in_driver = false;
    bool bus2_done = false;
    bool timed_out = false;
    standin::set_handler("i2c_writeread", [&](const standin::Call &call) {
        if (call.path == "/dev/i2c1") {
            // wait_for gives the mutex up while it waits; otherwise the task for bus 2 could not
            // set bus2_done.
            std::unique_lock<std::mutex> hold(lock);
            bus1_in_driver = true;
            changed.notify_all();
            // wait_for returns the condition's final value, so timed_out becomes true only if bus
            // 2 was still not done at the end.
            timed_out = !changed.wait_for(hold, kTimeOut, [&] { return bus2_done; });
        }
        return standin::Answer{};
    });
    __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);

    // The record and the byte read are local, so the two threads that use this share no record.
    auto read_register = [](uint8_t bus) {
        uint8_t value = 0;
        hw_request req{};
        req.i2c_bus = bus;
        req.read_buf = &value;
        return i2c_read_reg(&req);
    };
    // launch::async gives the call its own thread; a deferred call would not start until get().
    auto bus1 = std::async(std::launch::async, read_register, 1);
    {
        std::unique_lock<std::mutex> hold(lock);
        // Without this wait bus 2 might finish before bus 1 reached the driver, and the test would
        // prove nothing.
        ASSERT_TRUE(changed.wait_for(hold, kTimeOut, [&] { return bus1_in_driver; }));
    }
    auto bus2 = std::async(std::launch::async, [&] {
        const int32_t result = read_register(2);
        const std::string name = get_i2c_bus_name(3);
        std::lock_guard<std::mutex> hold(lock);
        // Set under the mutex, so the waiting handler cannot miss the change between its check and
        // its sleep.
        bus2_done = true;
        changed.notify_all();
        return result == 0 && name == "/dev/i2c3";
    });
    // get() waits for the thread to end, so timed_out can be read below without the mutex.
    EXPECT_EQ(0, bus1.get());
    EXPECT_TRUE(bus2.get());
    EXPECT_FALSE(timed_out) << "the operation on bus 2 waited for the driver call on bus 1";
    __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED);
    standin::reset();
}

}  // namespace
