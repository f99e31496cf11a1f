// The simulated board's state writes with each of their system calls
// failing in turn, as SQLite's I/O-error tests fail the Nth call for every
// N: the 1st, 2nd, ... call of a write fails with each error the kernel
// returns there, until the write makes no Nth call. After each failure
// the state file holds exactly its old bytes (or is still absent), the
// error names the errno, no temporary and no descriptor is left, and the
// next write succeeds. A call that a signal interrupted is made again; a
// directory the writer may not read (EACCES), or one the file system cannot
// flush (EINVAL), is not flushed and the write stands. Every other failure
// must be reported: an error path that reports success fails the test
// (the state would hold the change, or a write would succeed past a fault).

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "failing_state_syscalls.h"
#include "store.h"

namespace {

namespace fs = std::filesystem;

// The file's bytes, or nothing when it does not exist.
std::optional<std::string> bytes_of(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void put(const fs::path &path, const std::optional<std::string> &bytes) {
    fs::remove(path);
    if (!bytes) return;
    std::ofstream out(path, std::ios::binary);
    out << *bytes;
}

int open_descriptors() {
    int count = 0;
    for (const auto &entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

// Entries of the state's directory beside the state and its lock: a
// temporary left behind.
std::vector<std::string> strays(const fs::path &dir) {
    std::vector<std::string> found;
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "state.json" && name != "state.json.lock") found.push_back(name);
    }
    return found;
}

struct Operation {
    const char *name;
    bool finds_a_state;             // the board's power-on state, or none
    std::function<void()> prepare;  // before the fault is armed
    std::function<void()> write;    // the write under test
};

// Sets the first EEPROM byte of the state: a change that is written.
void set_first_eeprom_byte(int value) {
    sim::with_state([value](sim::State &state, bool &changed) {
        state.eeproms.begin()->second.data[0] = uint8_t(value);
        changed = true;
    });
}

const Operation kOperations[] = {
    {"a change", true, nullptr, [] { set_first_eeprom_byte(0x5a); }},
    {"a reset of a changed state", true, [] { set_first_eeprom_byte(0x11); }, [] { sim::open_state(true); }},
    {"a new state", false, nullptr, [] { sim::open_state(false); }},
};

// What the store does with each error of each call.
enum class Expect { failure, success };

Expect expected(const std::string &call, int error) {
    if (error == EINTR) return Expect::success;
    if (call == "open_directory" && error == EACCES) return Expect::success;
    if (call == "fsync(directory)" && error == EINVAL) return Expect::success;
    return Expect::failure;
}

// One of each way the store treats an error, and its neighbours: retried
// (EINTR); tolerated for one call alone (EACCES, EINVAL), beside one that
// is not (EPERM); reported (EIO, ENOSPC, which stand for the rest: the
// store gives them one path).
const int kErrors[] = {EINTR, EACCES, EINVAL, EPERM, EIO, ENOSPC};

class StateWriteFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::path(VESMORA_STORE_TEST_DIR) / info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        state = dir / "state.json";
        sim::configure("", state.string(), true);
        sim::open_state(true);
        power_on = bytes_of(state);
        ASSERT_TRUE(power_on.has_value());
    }
    void TearDown() override { store_faults::disarm(); }

    // Puts the state as `op` finds it, and returns its bytes.
    std::optional<std::string> ready(const Operation &op) {
        store_faults::disarm();
        put(state, op.finds_a_state ? power_on : std::nullopt);
        if (op.prepare) op.prepare();
        return bytes_of(state);
    }

    // The write with `fault` armed (left armed, for failed_call()): "" when
    // it succeeded, else its error.
    static std::string write_with(const Operation &op, const store_faults::Fault &fault) {
        store_faults::arm(fault);
        try {
            op.write();
        } catch (const sim::BoardError &e) {
            return std::string("error: ") + e.what();
        }
        return "";
    }

    // The bytes `op` writes when nothing fails.
    std::optional<std::string> written_by(const Operation &op) {
        ready(op);
        EXPECT_EQ("", write_with(op, {})) << op.name;
        store_faults::disarm();
        return bytes_of(state);
    }

    static std::string place(const Operation &op, const char *calls, int nth, const std::string &call, int error) {
        return std::string(op.name) + ", " + calls + " " + std::to_string(nth) + " (" + call + ") failing with " +
               strerrorname_np(error) + ": ";
    }

    fs::path dir, state;
    std::optional<std::string> power_on;
};

TEST_F(StateWriteFaultTest, EachCallFailingInTurnLeavesTheOldStateWhole) {
    for (const Operation &op : kOperations) {
        const std::optional<std::string> written = written_by(op);
        ASSERT_NE(ready(op), written) << op.name << " changes nothing";
        for (const int code : kErrors) {
            for (int nth = 1;; ++nth) {
                ASSERT_LT(nth, 100) << op.name << ": the calls never end";
                const std::optional<std::string> old = ready(op);
                const int descriptors = open_descriptors();
                const std::string error = write_with(op, {nth, code, false, false});
                const std::string call = store_faults::failed_call();
                store_faults::disarm();
                const std::string where = place(op, "call", nth, call, code);
                EXPECT_EQ(descriptors, open_descriptors()) << where << "a descriptor is left open";
                EXPECT_EQ(std::vector<std::string>{}, strays(dir)) << where << "a file is left behind";
                if (call.empty()) {  // past the write's last call
                    EXPECT_EQ("", error) << op.name;
                    EXPECT_EQ(written, bytes_of(state)) << op.name;
                    break;
                }
                if (expected(call, code) == Expect::success) {
                    EXPECT_EQ("", error) << where;
                    EXPECT_EQ(written, bytes_of(state)) << where << "not written as it would be";
                } else {
                    EXPECT_NE("", error) << where << "reported success";
                    EXPECT_NE(std::string::npos, error.find(std::strerror(code))) << where << error;
                    EXPECT_EQ(old, bytes_of(state)) << where << "the old state is not as it was; " << error;
                }
                // The next write, with nothing failing, succeeds.
                ready(op);
                EXPECT_EQ("", write_with(op, {})) << where << "the next write";
                store_faults::disarm();
                EXPECT_EQ(written, bytes_of(state)) << where << "the next write";
            }
        }
    }
}

// A lasting fault: every call from the Nth on fails, those that would put
// the old state back included. The state file is then whole, old or new,
// and the write is reported failed.
TEST_F(StateWriteFaultTest, LastingFaultsLeaveAWholeStateAndAnError) {
    for (const Operation &op : kOperations) {
        const std::optional<std::string> written = written_by(op);
        for (const int code : {EIO, ENOSPC, EROFS}) {
            for (int nth = 1;; ++nth) {
                ASSERT_LT(nth, 100) << op.name << ": the calls never end";
                const std::optional<std::string> old = ready(op);
                const int descriptors = open_descriptors();
                const std::string error = write_with(op, {nth, code, true, false});
                const std::string call = store_faults::failed_call();
                store_faults::disarm();
                if (call.empty()) break;
                const std::string where = place(op, "calls from", nth, call, code);
                const std::optional<std::string> after = bytes_of(state);
                EXPECT_TRUE(after == old || after == written) << where << "the state is torn";
                EXPECT_NE("", error) << where << "reported success";
                EXPECT_EQ(descriptors, open_descriptors()) << where << "a descriptor is left open";
                EXPECT_EQ(std::vector<std::string>{}, strays(dir)) << where << "a file is left behind";
            }
        }
    }
}

// Writes that take only part of what they are given are carried on.
TEST_F(StateWriteFaultTest, ShortWritesAreCarriedOn) {
    for (const Operation &op : kOperations) {
        const std::optional<std::string> written = written_by(op);
        ready(op);
        EXPECT_EQ("", write_with(op, {1, 0, false, true})) << op.name;
        store_faults::disarm();
        EXPECT_EQ(written, bytes_of(state)) << op.name;
    }
}

}  // namespace
