// The tool and the simulated board under hostile files and bad luck: deep
// nesting, FIFOs and device nodes where files belong, symbolic links planted
// in the state's directory, a lock that another process holds, files too
// large, a full disk, another user's files, a killed tour. Each refused
// case ends at once in its exit code with one clear line (or one JSON object
// under --json), and leaves every file as it was.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tool_test::read_file;
using tool_test::Result;
using tool_test::show;
using tool_test::ToolRunner;
using tool_test::ToolTest;
using tool_test::words;
using tool_test::write_file;

namespace {

// Every entry below `root` (links not followed): its type, mode, owner and
// content (a file's bytes, a link's target, a device's number).
std::map<std::string, std::string> snapshot(const fs::path &root) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error); it != fs::recursive_directory_iterator();
         it.increment(error)) {
        const fs::path &path = it->path();
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) continue;
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " ";
        if (S_ISREG(st.st_mode)) what += read_file(path);
        if (S_ISLNK(st.st_mode)) what += fs::read_symlink(path).string();
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) what += std::to_string(st.st_rdev);
        entries[path.string()] = what;
    }
    return entries;
}

// Every entry as it was, but for the state's lock file, which a command
// that reads the state under its lock may create (empty).
void expect_unchanged(const std::map<std::string, std::string> &before,
                      const std::map<std::string, std::string> &after, const std::string &mode) {
    for (const auto &[path, what] : after) {
        auto it = before.find(path);
        if (it == before.end()) {
            const bool new_lock = path.size() > 5 && path.compare(path.size() - 5, 5, ".lock") == 0 &&
                                  fs::is_regular_file(fs::symlink_status(path)) && fs::file_size(path) == 0;
            EXPECT_TRUE(new_lock) << mode << "created: " << path;
        } else {
            EXPECT_TRUE(it->second == what) << mode << "changed: " << path;
        }
    }
    for (const auto &[path, what] : before) EXPECT_TRUE(after.count(path)) << mode << "removed: " << path;
}

bool is_root() { return geteuid() == 0; }

uid_t nobody_uid() {
    const passwd *entry = getpwnam("nobody");
    return entry ? entry->pw_uid : 65534;
}

gid_t nobody_gid() {
    const passwd *entry = getpwnam("nobody");
    return entry ? entry->pw_gid : 65534;
}

// A helper process that reports on a pipe, one line at a time: "ready"
// once it has done what the test needs, else why it could not. The test
// keeps only the pipe's read end, so a helper that exits early is seen at
// once (end of file) with what it said, never waited for. Killed, if still
// there, when the test ends.
class Helper {
public:
    // Runs `body` in the child, which exits when it returns; `body` reports
    // with tell(report, line).
    explicit Helper(const std::function<void(int report)> &body) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[0]);
            body(ends[1]);
            _exit(0);
        }
        close(ends[1]);
        report_ = ends[0];
    }
    ~Helper() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) close(report_);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    static void tell(int report, const std::string &line) {
        const std::string text = line + "\n";
        if (write(report, text.data(), text.size()) < 0) _exit(1);
    }
    pid_t pid() const { return pid_; }
    // The helper's next line; "" when it exited without saying more.
    std::string next_line() const {
        std::string line;
        char c = 0;
        while (report_ >= 0 && read(report_, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
};

// Tells why, and ends the helper.
[[noreturn]] void fail_helper(int report, const char *what) {
    Helper::tell(report, std::string(what) + ": " + std::strerror(errno));
    _exit(1);
}

std::string nested(int depth) { return std::string(size_t(depth), '[') + std::string(size_t(depth), ']'); }

// A board file with `count` EEPROMs of `size` bytes, one per address of bus 0.
std::string eeprom_board(int count, int size) {
    json devices = json::array();
    for (int k = 0; k < count; ++k)
        devices.push_back({{"address", 8 + k}, {"type", "eeprom"}, {"size", size}});
    return json{{"i2c", {{{"bus", 0}, {"devices", devices}}}}}.dump();
}

// ---- refused at once, nothing touched -----------------------------------------

struct HostileCase {
    const char *name;
    bool needs_root;  // plants what only root can (a device node, another user's link)
    // Plants the files in the test's directory and returns the command line.
    std::function<std::vector<std::string>(const fs::path &dir)> plant;
    int exit;
    std::vector<const char *> words;  // what the one line must say
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.name; }

class HostileFileTest : public ToolTest, public ::testing::WithParamInterface<HostileCase> {};

std::vector<std::string> line(const fs::path &state, const std::string &rest) {
    std::vector<std::string> args{"--state", state.string()};
    for (const std::string &w : words(rest)) args.push_back(w);
    return args;
}

TEST_P(HostileFileTest, RefusedAtOnceWithOneLineLeavingEveryFileAsItWas) {
    const HostileCase &c = GetParam();
    if (c.needs_root && !is_root()) GTEST_SKIP() << c.name << " plants what only root can; not running as root";
    for (const bool as_json : {false, true}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> args = c.plant(dir);
        if (as_json) args.insert(args.begin(), "--json");
        const auto before = snapshot(dir);
        const Result r = runner->run(args);
        const std::string mode = as_json ? "--json " : "";
        EXPECT_EQ(c.exit, r.exit) << mode << show(r);
        std::string message;
        if (as_json) {
            EXPECT_EQ("", r.err) << mode << show(r);
            json j;
            ASSERT_NO_THROW(j = json::parse(r.out)) << show(r);
            EXPECT_EQ(false, j["ok"]);
            EXPECT_EQ(c.exit, j["exit"]);
            for (const char *key : {"result", "messages", "error"}) EXPECT_TRUE(j.contains(key)) << key << " " << r.out;
            message = j["error"].get<std::string>();
        } else {
            EXPECT_EQ("", r.out) << show(r);
            message = r.err;
            EXPECT_EQ(0u, message.rfind("vesmora: ", 0)) << show(r);
            EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << "one line\n" << show(r);
        }
        for (const char *word : c.words) EXPECT_NE(std::string::npos, message.find(word)) << word << "\n" << show(r);
        expect_unchanged(before, snapshot(dir), mode);
    }
    EXPECT_FALSE(fs::exists("/dev/zero.lock"));
    EXPECT_FALSE(fs::exists("/dev/null.lock"));
}

const char *const kDamaged = "is damaged";

INSTANTIATE_TEST_SUITE_P(
    Files, HostileFileTest,
    ::testing::Values(
        // A state whose board holds a key nested 50,000 deep crashed every command.
        HostileCase{"DeeplyNestedState", false,
                    [](const fs::path &dir) {
                        write_file(dir / "state.json",
                                   R"({"format": "vesmora-sim-state", "version": 1, "board": {"x": )" +
                                       nested(50000) + "}}");
                        return line(dir / "state.json", "i2c get 0 0x50 0");
                    },
                    3, {kDamaged, "nested more than 16 levels deep", "board reset"}},
        HostileCase{"DeeplyNestedStateShown", false,
                    [](const fs::path &dir) {
                        write_file(dir / "state.json", "{\"board\": " + nested(50000) + "}");
                        return line(dir / "state.json", "board show");
                    },
                    3, {kDamaged, "nested"}},
        HostileCase{"DeeplyNestedBoard", false,
                    [](const fs::path &dir) {
                        write_file(dir / "board.json", "{\"name\": " + nested(50000) + "}");
                        return line(dir / "state.json", "--board " + (dir / "board.json").string() + " gpio get 0");
                    },
                    3, {"board file", "nested more than 16 levels deep"}},
        HostileCase{"FifoAsState", false,
                    [](const fs::path &dir) {
                        mkfifo((dir / "state.json").c_str(), 0600);
                        return line(dir / "state.json", "gpio get 0");
                    },
                    3, {"state file", "is a FIFO, not a regular file"}},
        HostileCase{"FifoAsBoard", false,
                    [](const fs::path &dir) {
                        mkfifo((dir / "board.json").c_str(), 0600);
                        return line(dir / "state.json", "--board " + (dir / "board.json").string() + " gpio get 0");
                    },
                    3, {"board file", "is a FIFO"}},
        HostileCase{"DeviceNodeAsState", true,
                    [](const fs::path &dir) {
                        mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3));
                        return line(dir / "null", "board reset");
                    },
                    3, {"is a character device, not a regular file"}},
        HostileCase{"DevZeroAsState", false, [](const fs::path &) { return line("/dev/zero", "gpio get 0"); }, 3,
                    {"/dev/zero is a character device"}},
        HostileCase{"DevZeroAsBoard", false,
                    [](const fs::path &dir) { return line(dir / "state.json", "--board /dev/zero gpio get 0"); }, 3,
                    {"board file /dev/zero is a character device"}},
        HostileCase{"BoardFileTooLarge", false,
                    [](const fs::path &dir) {
                        fs::resize_file((write_file(dir / "board.json", "{}"), dir / "board.json"), 2 << 20);
                        return line(dir / "state.json", "--board " + (dir / "board.json").string() + " gpio get 0");
                    },
                    3, {"board file", "is too large (2097152 bytes; at most 1048576 bytes)"}},
        HostileCase{"StateFileTooLarge", false,
                    [](const fs::path &dir) {
                        fs::resize_file((write_file(dir / "state.json", "{}"), dir / "state.json"), 8 << 20);
                        return line(dir / "state.json", "gpio get 0");
                    },
                    3, {"is too large (8388608 bytes; at most 4194304 bytes)"}},
        // 128 x 64 KiB EEPROMs took 15 s and 1.2 GB per command.
        HostileCase{"BoardAboveTheEepromLimit", false,
                    [](const fs::path &dir) {
                        write_file(dir / "board.json", eeprom_board(9, 65536));
                        return line(dir / "state.json", "--board " + (dir / "board.json").string() + " gpio get 0");
                    },
                    3, {"i2c[0].devices[8].size", "EEPROMs hold more than 524288 bytes"}},
        HostileCase{"BoardAboveTheDeviceLimit", false,
                    [](const fs::path &dir) {
                        write_file(dir / "board.json", eeprom_board(65, 16));
                        return line(dir / "state.json", "--board " + (dir / "board.json").string() + " gpio get 0");
                    },
                    3, {"i2c[0].devices[64]", "more than 64 I2C devices"}},
        // O_CREAT without O_NOFOLLOW created the link's target.
        HostileCase{"LockFileLinkToNowhere", false,
                    [](const fs::path &dir) {
                        fs::create_symlink(dir / "victim", dir / "state.json.lock");
                        return line(dir / "state.json", "gpio get 0");
                    },
                    3, {"lock file", "state.json.lock is a symbolic link"}},
        HostileCase{"LockFileLinkToAFile", false,
                    [](const fs::path &dir) {
                        write_file(dir / "victim", "precious");
                        fs::create_symlink(dir / "victim", dir / "state.json.lock");
                        return line(dir / "state.json", "i2c set 0 0x50 0 1");
                    },
                    3, {"lock file", "symbolic link"}},
        HostileCase{"LockFileIsAFifo", false,
                    [](const fs::path &dir) {
                        mkfifo((dir / "state.json.lock").c_str(), 0600);
                        return line(dir / "state.json", "gpio get 0");
                    },
                    3, {"lock file", "is a FIFO"}},
        // The first write replaced the link; the target kept the old state.
        HostileCase{"SymlinkedStateFile", false,
                    [](const fs::path &dir) {
                        write_file(dir / "real.json", "{}");
                        fs::create_symlink(dir / "real.json", dir / "state.json");
                        return line(dir / "state.json", "i2c set 0 0x50 0 1");
                    },
                    3, {"is a symbolic link to", "name the file itself"}},
        // Another user's link in a shared directory sent root's state elsewhere.
        // The link is made by root and given to nobody, who need not be
        // able to reach the test's directory (the clone may be in a 0700
        // folder).
        HostileCase{"OtherUsersLinkToTheStateDirectory", true,
                    [](const fs::path &dir) {
                        fs::create_directory(dir / "victim");
                        fs::create_directory(dir / "shared");
                        chmod((dir / "shared").c_str(), 01777);
                        fs::create_symlink(dir / "victim", dir / "shared" / "link");
                        EXPECT_EQ(0, lchown((dir / "shared" / "link").c_str(), nobody_uid(), nobody_gid()))
                            << std::strerror(errno);
                        return line(dir / "shared" / "link" / "state.json", "i2c set 0 0x50 0 1");
                    },
                    3, {"symbolic link", "refusing to follow it"}},
        HostileCase{"StateNamesADirectory", false,
                    [](const fs::path &dir) { return line(dir / "newdir/", "gpio get 0"); }, 3,
                    {"names a directory"}}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the lock -------------------------------------------------------------

// The requests that wait, blocked, for the flock of `path`'s file, as
// /proc/locks lists them ("1: -> FLOCK  ADVISORY  WRITE 1235 08:01:5678 0 EOF").
int blocked_requests(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    char id[64];
    snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    std::ifstream in("/proc/locks");
    int blocked = 0;
    for (std::string line; std::getline(in, line);)
        if (line.find("->") != std::string::npos && line.find(std::string(" ") + id + " ") != std::string::npos)
            ++blocked;
    return blocked;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process that holds the state's lock (a stopped writer, another user)
// made every command wait forever.
TEST_F(ToolTest, LockHeldByAnotherProcessIsWaitedForABoundedTime) {
    ASSERT_EQ(0, run("board reset").exit);
    const std::string before = read_file(state);
    const std::string lock = state.string() + ".lock";
    // Opened here and handed over: as another user (where the test can be
    // one), the holder need not reach the test's directory.
    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << lock << ": " << std::strerror(errno);
    Helper holder([fd](int report) {
        if (is_root() && (setgid(nobody_gid()) != 0 || setuid(nobody_uid()) != 0)) fail_helper(report, "becoming nobody");
        if (flock(fd, LOCK_EX) != 0) fail_helper(report, "flock");
        Helper::tell(report, "ready");
        for (;;) pause();
    });
    close(fd);  // the holder's copy keeps the lock
    ASSERT_EQ("ready", holder.next_line()) << "the lock holder exited early";
    runner->set_env("VESMORA_SIM_LOCK_TIMEOUT_MS", "300");
    for (const char *command : {"i2c set 0 0x50 0 1", "board show", "board reset", "--json gpio get 0"}) {
        const Result r = run(command);
        EXPECT_EQ(3, r.exit) << command << "\n" << show(r);
        const std::string text = r.err + r.out;
        for (const std::string word : {lock, std::string("held by process ") + std::to_string(holder.pid()),
                                       std::string("more than 0.3 s"), std::string("VESMORA_SIM_LOCK_TIMEOUT_MS")})
            EXPECT_NE(std::string::npos, text.find(word)) << command << ": " << word << "\n" << show(r);
        // Its place in the lock's queue ended with it.
        EXPECT_EQ(0, blocked_requests(lock)) << command;
    }
    EXPECT_EQ(before, read_file(state));
    runner->set_env("VESMORA_SIM_LOCK_TIMEOUT_MS", "x");
    const Result bad = run("gpio get 0");
    EXPECT_EQ(3, bad.exit) << show(bad);
    EXPECT_NE(std::string::npos, bad.err.find("VESMORA_SIM_LOCK_TIMEOUT_MS: \"x\" is not a number")) << show(bad);
}

// The lock wait bounds one holder: it starts again each time the lock
// changes hands, up to the whole wait, twice the lock wait. Here one holder
// rewrites its record in the lock file every 50 ms, as a queue of writers
// would, each taking the lock in turn (twenty times the rate a waiter
// needs, whatever the load). Kept for 1.25 lock waits it is waited out:
// the command succeeds (the margin to the whole wait is 0.75 lock waits,
// since the command starts after the holder does). Kept on, the command
// gives up at the whole wait, naming it.
TEST_F(ToolTest, LockThatKeepsChangingHandsIsWaitedForUpToTheWholeWait) {
    ASSERT_EQ(0, run("board reset").exit);
    constexpr int kWaitMs = 2000;
    const std::string lock = state.string() + ".lock";
    runner->set_env("VESMORA_SIM_LOCK_TIMEOUT_MS", std::to_string(kWaitMs));
    auto relay = [&](int hold_ms) {
        return std::make_unique<Helper>([&lock, hold_ms](int report) {
            const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) fail_helper(report, "open");
            if (flock(fd, LOCK_EX) != 0) fail_helper(report, "flock");
            Helper::tell(report, "ready");
            const auto end = Clock::now() + std::chrono::milliseconds(hold_ms);
            for (int k = 0; Clock::now() < end; ++k) {
                char record[32];
                const int n = snprintf(record, sizeof record, "relay %8d\n", k);
                if (pwrite(fd, record, size_t(n), 0) != n) fail_helper(report, "pwrite");
                usleep(50 * 1000);
            }
            Helper::tell(report, "done");
            // Exiting closes the descriptor, which releases the lock.
        });
    };
    {
        const auto holder = relay(kWaitMs * 5 / 4);
        ASSERT_EQ("ready", holder->next_line()) << "the lock holder exited early";
        const Result r = run("i2c set 0 0x50 0 0x42");
        EXPECT_EQ("done", holder->next_line()) << "the holder let go before the end of its hand-overs";
        EXPECT_EQ(0, r.exit) << show(r);
        expect_out("i2c get 0 0x50 0", "0x42\n");
    }
    const auto holder = relay(3600 * 1000);
    ASSERT_EQ("ready", holder->next_line()) << "the lock holder exited early";
    const Result r = run("i2c set 0 0x50 0 0x43");
    EXPECT_EQ(3, r.exit) << show(r);
    EXPECT_NE(std::string::npos, r.err.find(lock + " was held in turn by process " + std::to_string(holder->pid()) +
                                            " for more than 4 s in all"))
        << show(r);
    EXPECT_EQ(0, blocked_requests(lock));
}

// Processes that take the lock with a blocking flock and hand it on every
// 200 ms, as `while :; do flock state.json.lock sleep 0.2; done` does: a
// waiter that polled lost every hand-over to them and waited without end.
// Waiting in the kernel's queue, the command gets its turn or gives up at
// the whole wait (2 s here) of each of its two takings of the lock (to open
// the state, then for the driver call); either way nothing is lost or torn.
// The bound is checked with a margin of 30 s for start-up and exit on a
// slow machine or an emulator; the loops end by themselves past it, so a
// waiter without an end fails the test rather than hang it. How long each
// command took is printed, not judged.
TEST_F(ToolTest, HandOverLoopsLetAWaiterThroughWithinTheWholeWait) {
    ASSERT_EQ(0, run("board reset").exit);
    constexpr double kWholeWait = 2 * 2.0, kMargin = 30.0;
    const std::string lock = state.string() + ".lock";
    runner->set_env("VESMORA_SIM_LOCK_TIMEOUT_MS", "1000");
    std::string expected = "0xff\n";  // register 0x10 after the reset, then as each set left it
    for (int loops : {2, 8}) {
        const auto end = Clock::now() + std::chrono::duration<double>(4 * (kWholeWait + kMargin));
        std::vector<std::unique_ptr<Helper>> holders;
        for (int k = 0; k < loops; ++k) {
            holders.push_back(std::make_unique<Helper>([&lock, end](int report) {
                Helper::tell(report, "ready");
                while (Clock::now() < end) {
                    const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) fail_helper(report, "open");
                    if (flock(fd, LOCK_EX) != 0) fail_helper(report, "flock");
                    usleep(200 * 1000);
                    close(fd);
                    usleep(1000);  // the next flock's start
                }
            }));
            ASSERT_EQ("ready", holders.back()->next_line()) << "a hand-over loop exited early";
        }
        usleep(300 * 1000);  // the loops hand the lock on
        char value[8];
        snprintf(value, sizeof value, "0x%02x", 0x50 + loops);
        const std::string set = std::string("i2c set 0 0x50 0x10 ") + value;
        for (const std::string &command : {std::string("i2c get 0 0x50 0x10"), set}) {
            const auto start = Clock::now();
            const Result r = run(command);
            const double took = seconds_since(start);
            std::printf("%d hand-over loops: %s: exit %d after %.2f s\n", loops, command.c_str(), r.exit, took);
            EXPECT_TRUE(r.exit == 0 || r.exit == 3) << command << "\n" << show(r);
            if (r.exit == 3) EXPECT_NE(std::string::npos, r.err.find(lock + " ")) << show(r);
            EXPECT_LT(took, kWholeWait + kMargin) << command << ": waited past the whole wait\n" << show(r);
            if (r.exit == 0 && command == set) expected = std::string(value) + "\n";
        }
        holders.clear();
        EXPECT_EQ(0, blocked_requests(lock));
        expect_out("i2c get 0 0x50 0x10", expected);
    }
}

// The other side of the hand-over: a holder that takes the lock while
// another process waits leaves its record (its process first) in the lock
// file, at each taking, so that one process taking the lock again and again
// (`i2c dump`, once per register) is seen to hand it on. A waiting process
// says so with a read lock on the lock file's first byte, fcntl's, which
// flock does not see; with nobody waiting nothing is written (the test of
// unchanged states).
TEST_F(ToolTest, LockHolderLeavesItsRecordWhileAnotherProcessWaits) {
    ASSERT_EQ(0, run("board reset").exit);
    const std::string lock = state.string() + ".lock";
    ASSERT_EQ("", read_file(lock));
    Helper waiter([&](int report) {
        const int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail_helper(report, "open");
        struct flock mark {};
        mark.l_type = F_RDLCK;
        mark.l_whence = SEEK_SET;
        mark.l_len = 1;
        if (fcntl(fd, F_SETLK, &mark) != 0) fail_helper(report, "fcntl");
        Helper::tell(report, "ready");
        for (;;) pause();
    });
    ASSERT_EQ("ready", waiter.next_line()) << "the waiter exited early";
    tool_test::Running dump = runner->start(with_state("i2c dump 0 0x50 --range 0x00-0x03"));
    const int pid = dump.pid;
    const Result r = ToolRunner::finish(dump);
    ASSERT_EQ(0, r.exit) << show(r);
    std::istringstream record(read_file(lock));
    long holder = 0;
    record >> holder;
    EXPECT_EQ(pid, holder) << "lock file: " << read_file(lock);
}

// ---- what a writer may change -----------------------------------------------

// Root rewrote another user's state as root:root 0600, locking its owner out.
TEST_F(ToolTest, RootKeepsTheOwnerAndModeOfAnotherUsersState) {
    if (!is_root()) GTEST_SKIP() << "needs root to write another user's state";
    ASSERT_EQ(0, run("board reset").exit);
    fs::remove(state.string() + ".lock");
    ASSERT_EQ(0, chown(state.c_str(), nobody_uid(), nobody_gid()));
    ASSERT_EQ(0, chmod(state.c_str(), 0640));
    const Result r = run("i2c set 0 0x50 0x10 0x5a");
    ASSERT_EQ(0, r.exit) << show(r);
    struct stat st {};
    ASSERT_EQ(0, stat(state.c_str(), &st));
    EXPECT_EQ(nobody_uid(), st.st_uid);
    EXPECT_EQ(0640u, st.st_mode & 0777);
    ASSERT_EQ(0, stat((state.string() + ".lock").c_str(), &st));
    EXPECT_EQ(nobody_uid(), st.st_uid) << "the owner can still take the lock";
    expect_out("i2c get 0 0x50 0x10", "0x5a\n");
}

// Temporaries left by killed writers accumulated.
TEST_F(ToolTest, NextWriterRemovesStaleTemporaries) {
    ASSERT_EQ(0, run("board reset").exit);
    for (const char *name : {".state.json.Ab12Cd", ".state.json.zzzzzz"}) write_file(dir / name, "partial");
    write_file(dir / ".state.json.keep", "not one of ours");
    expect_out("gpio get 0", "0\n");  // a read that writes nothing leaves them
    EXPECT_TRUE(fs::exists(dir / ".state.json.Ab12Cd"));
    expect_out("i2c set 0 0x50 0 1", "");
    EXPECT_FALSE(fs::exists(dir / ".state.json.Ab12Cd"));
    EXPECT_FALSE(fs::exists(dir / ".state.json.zzzzzz"));
    EXPECT_TRUE(fs::exists(dir / ".state.json.keep"));
}

// A full disk: the write fails, the state stays, and under --json the
// reason is inside the object. A read that moves the EEPROM pointer fails
// too: its pointer could not be kept.
TEST_F(ToolTest, FullDiskKeepsTheStateAndSaysWhy) {
    ASSERT_EQ(0, run("board reset").exit);
    const std::string before = read_file(state);
    runner->set_in_child([] {
        const rlimit small{1024, 1024};  // the state needs more: its write fails with EFBIG
        setrlimit(RLIMIT_FSIZE, &small);
        signal(SIGXFSZ, SIG_IGN);
    });
    for (const char *command : {"i2c set 0 0x50 0 1", "i2c get 0 0x50 0"}) {
        Result r = run(command);
        EXPECT_EQ(3, r.exit) << show(r);
        EXPECT_NE(std::string::npos, r.err.find(std::string("vesmora: ") + command + ": cannot write state file"))
            << show(r);
        EXPECT_NE(std::string::npos, r.err.find("File too large")) << show(r);
        r = run(std::string("--json ") + command);
        EXPECT_EQ(3, r.exit) << show(r);
        EXPECT_EQ("", r.err);
        const json j = json::parse(r.out);
        EXPECT_EQ(false, j["ok"]);
        EXPECT_NE(std::string::npos, j["error"].get<std::string>().find("File too large")) << r.out;
        EXPECT_EQ(before, read_file(state));
    }
    runner->set_in_child(nullptr);
    expect_out("i2c get 0 0x50 0", "0xff\n");
}

// ---- what reset and the same board mean ----------------------------------------

TEST_F(ToolTest, ResetReplacesADeeplyNestedState) {
    write_file(state, "{\"board\": {\"x\": " + nested(50000) + "}}");
    const Result r = run("board reset");
    EXPECT_EQ(0, r.exit) << show(r);
    expect_out("i2c get 0 0x50 0", "0xff\n");
}

// A hand-edited state that every driver command accepted was damaged to
// board show and another board to --board.
TEST_F(ToolTest, HandEditedStateIsOneBoardToEveryCommand) {
    ASSERT_EQ(0, run("board reset").exit);
    json j = json::parse(read_file(state));
    j["board"]["i2c"][0]["devices"][0]["address"] = 80;  // "0x50" written as decimal
    j["board"]["i2c"][0]["devices"][0]["fill"] = 255;
    write_file(state, j.dump(4));
    expect_out("i2c get 0 0x50 0", "0xff\n");
    const Result shown = run("board show");
    EXPECT_EQ(0, shown.exit) << show(shown);
    EXPECT_NE(std::string::npos, shown.out.find("i2c 0 0x50  eeprom")) << shown.out;
    const fs::path board = fs::path(VESMORA_SOURCE_DIR) / "sim" / "default-board.json";
    expect_out("--board " + board.string() + " gpio get 0", "0\n");
}

// ---- bytes that are not UTF-8 ---------------------------------------------------

TEST_F(ToolTest, JsonStaysValidForBytesThatAreNotUtf8) {
    const std::string odd = (dir / "st\xff\xfe.json").string();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--json", "--state", odd, "board", "reset"},
          std::vector<std::string>{"--json", "--state", odd, "board", "show"},
          std::vector<std::string>{"--json", "--state", odd, "i2c", "get", "0", "0x50", "0"}}) {
        const Result r = runner->run(args);
        EXPECT_EQ(0, r.exit) << show(r);
        json j;
        ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
        EXPECT_EQ(true, j["ok"]);
        for (const char *key : {"result", "messages"}) EXPECT_TRUE(j.contains(key)) << key << " " << r.out;
    }
    // A message that the simulated board cuts to fit its buffer (4 KiB) is
    // cut between characters: one of two paths, a byte apart, would put the
    // cut inside a two-byte character.
    std::string component;
    for (int k = 0; k < 100; ++k) component += "\u00e9";
    for (const std::string lead : {"", "a"}) {
        std::string board = dir.string() + "/" + lead;
        for (int k = 0; k < 25; ++k) board += component + "/";
        board += "board.json";
        const Result r = runner->run({"--json", "--state", state.string(), "--board", board, "gpio", "get", "0"});
        EXPECT_EQ(3, r.exit) << show(r);
        json j;
        ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
        const std::string error = j["error"].get<std::string>();
        EXPECT_GT(error.size(), 4000u);
        EXPECT_EQ(std::string::npos, error.find("\ufffd")) << "cut inside a character";
    }
}

// ---- the tour's throwaway state -----------------------------------------------

fs::path own_state_dir(const fs::path &dir) { return dir / "state" / "vesmora"; }

std::vector<std::string> scratch_dirs(const fs::path &dir) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(own_state_dir(dir), error))
        if (entry.path().filename().string().rfind("scratch-", 0) == 0) found.push_back(entry.path());
    return found;
}

// `vesmora demo | head -1` and a killed tour left their directories.
TEST_F(ToolTest, TourRemovesItsStateWhenCutShort) {
    // One left by a tour that was killed outright: the next tour removes it.
    fs::create_directories(own_state_dir(dir) / "scratch-Abc123");
    write_file(own_state_dir(dir) / "scratch-Abc123" / "state.json", "{}");
    struct Ending {
        const char *name;
        int signal_number;  // 0: close standard output after the first line
    };
    for (const Ending &ending : {Ending{"closed pipe", 0}, Ending{"SIGINT", SIGINT}, Ending{"SIGTERM", SIGTERM},
                                 Ending{"SIGHUP", SIGHUP}}) {
        tool_test::Running running = runner->start({"demo"});
        std::string first;
        char c = 0;
        while (read(running.out_fd, &c, 1) == 1 && c != '\n') first += c;
        EXPECT_NE(std::string::npos, first.find("throwaway board state")) << ending.name << ": " << first;
        if (ending.signal_number == 0) close(running.out_fd), running.out_fd = open("/dev/null", O_RDONLY);
        else kill(running.pid, ending.signal_number);
        const Result r = ToolRunner::finish(running);
        EXPECT_TRUE(r.exit == 0 || r.exit == 128 + (ending.signal_number ? ending.signal_number : SIGPIPE))
            << ending.name << "\n" << show(r);
        EXPECT_EQ(std::vector<std::string>{}, scratch_dirs(dir)) << ending.name;
    }
}

}  // namespace
