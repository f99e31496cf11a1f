// State file handling. The file is replaced atomically (a temporary file in
// the same directory, then rename, then an fsync of the directory), and
// every read-change-write happens under an exclusive flock on a lock file
// beside it, so that processes working on one board at once lose no change.
//
// Hostile or unlucky files: only regular files are read or written (a FIFO
// would block, a device node would be replaced); the state file, its lock
// and its temporaries are never reached through a symbolic link; both files
// have a size limit; the lock is waited for in the kernel's queue, for a
// bounded time with one holder and a bounded time in all; a file root
// rewrites keeps its owner and mode; temporaries left by a killed writer are
// removed by the next writer; a write that fails at any step leaves the
// state as it was. A file that cannot be read or parsed is reported and
// left exactly as it is.
#include "store.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "number.h"
#include "state_syscalls.h"

namespace sim {

namespace {

struct Config {
    bool configured = false;
    std::string board_file;      // empty: none named
    std::optional<Board> board;  // the named board, read once
    std::string state_file;
};

Config config;
// Serialises the threads of one process; flock serialises the processes.
std::recursive_mutex config_lock;
std::atomic<bool> quiet{false};

// Why the calling thread's last driver call could not use the state, until
// taken. Kept through a pthread key, not thread_local: a thread_local of a
// library that the host loads with dlopen lives in dynamic TLS, and this
// toolchain's LeakSanitizer crashes at exit scanning it ("Tracer caught
// signal 11"), which fails every sanitizer run of the tool.
pthread_key_t failure_key;
pthread_once_t failure_key_once = PTHREAD_ONCE_INIT;

void make_failure_key() {
    pthread_key_create(&failure_key, [](void *reason) { delete static_cast<std::string *>(reason); });
}

std::string &pending_failure() {
    pthread_once(&failure_key_once, make_failure_key);
    auto *reason = static_cast<std::string *>(pthread_getspecific(failure_key));
    if (reason == nullptr) {
        reason = new std::string;
        pthread_setspecific(failure_key, reason);
    }
    return *reason;
}

constexpr long kDefaultLockWaitMs = 5000;
const char *const kLockWaitVariable = "VESMORA_SIM_LOCK_TIMEOUT_MS";

std::string errno_text(int error) { return std::strerror(error); }

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char *kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "not a regular file";
}

// The state file and its lock: regular files or absent, never links. Runs
// before anything is created, so that a refused path leaves no trace.
void check_state_path(const std::string &path) {
    if (path.empty()) throw BoardError("the state file's name is empty");
    if (path.back() == '/') throw BoardError("state file " + path + " names a directory, not a file");
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
            const std::string to = n > 0 ? " to " + std::string(target, size_t(n)) : "";
            // The state is replaced by a rename, which would replace the
            // link and leave its target behind: refuse rather than diverge.
            throw BoardError("state file " + path + " is a symbolic link" + to +
                             ", which is not followed: name the file itself with --state");
        }
        if (!S_ISREG(st.st_mode))
            throw BoardError("state file " + path + " is " + kind(st.st_mode) + ", not a regular file");
    } else if (errno != ENOENT) {
        throw BoardError("cannot use state file " + path + ": " + errno_text(errno));
    }
    const std::string lock = path + ".lock";
    if (lstat(lock.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw BoardError("lock file " + lock + " is " + kind(st.st_mode) + ", not a regular file; refusing to use it");
}

// A symbolic link on the way to the state's directory is followed only when
// root, the caller or the owner of the directory that holds it owns it: a
// link another user planted in a shared directory would otherwise send the
// state, and root's writes, wherever that user chose.
void check_links(const std::string &dir) {
    std::string current = dir[0] == '/' ? "/" : ".";
    std::stringstream parts(dir);
    for (std::string part; std::getline(parts, part, '/');) {
        if (part.empty() || part == ".") continue;
        const std::string next = current == "/" ? "/" + part : current + "/" + part;
        struct stat st;
        if (lstat(next.c_str(), &st) != 0) return;  // the rest is created, or fails there
        if (S_ISLNK(st.st_mode)) {
            struct stat holder;
            if (stat(current.c_str(), &holder) != 0) return;
            if (st.st_uid != 0 && st.st_uid != geteuid() && st.st_uid != holder.st_uid)
                throw BoardError("the state's directory is reached through the symbolic link " + next +
                                 ", which belongs to uid " + std::to_string(st.st_uid) +
                                 " in a directory of uid " + std::to_string(holder.st_uid) +
                                 "; refusing to follow it");
        }
        current = next;
    }
}

// mkdir -p with mode 0700 for every directory it makes.
void make_directories(const std::string &path) {
    if (path.empty() || path == "/" || path == ".") return;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw BoardError(path + " is not a directory");
        return;
    }
    make_directories(directory_of(path));
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw BoardError("cannot create directory " + path + ": " + errno_text(errno));
}

std::string too_large(const char *what, const std::string &path, unsigned long long size, size_t limit) {
    return std::string(what) + " " + path + " is too large (" + (size ? std::to_string(size) + " bytes" : "more") +
           "; at most " + std::to_string(limit) + " bytes)";
}

// Reads a regular file of at most `limit` bytes. O_NONBLOCK: opening a FIFO
// must not wait for a writer; what is not a regular file is refused.
std::string read_file(const std::string &path, const char *what, size_t limit, bool follow, bool &missing) {
    missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw BoardError(std::string("cannot read ") + what + " " + path + ": " + errno_text(errno));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        close(fd);
        throw BoardError(std::string("cannot read ") + what + " " + path + ": " + errno_text(err));
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        throw BoardError(std::string(what) + " " + path + " is " + kind(st.st_mode) + ", not a regular file");
    }
    if (st.st_size < 0 || uint64_t(st.st_size) > limit) {
        close(fd);
        throw BoardError(too_large(what, path, (unsigned long long)st.st_size, limit));
    }
    std::string text;
    text.reserve(size_t(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            throw BoardError(std::string("cannot read ") + what + " " + path + ": " + errno_text(error));
        }
        if (n == 0) break;
        text.append(buffer, size_t(n));
        if (text.size() > limit) {
            close(fd);
            throw BoardError(too_large(what, path, 0, limit));
        }
    }
    close(fd);
    return text;
}

Board load_board_file(const std::string &path) {
    if (path.back() == '/') throw BoardError("board file " + path + " names a directory, not a file");
    bool missing = false;
    const std::string text = read_file(path, "board file", kMaxBoardFileBytes, true, missing);
    if (missing) throw BoardError("board file " + path + " does not exist");
    try {
        return board_from_json(parse_json(text));
    } catch (const JsonError &e) {
        throw BoardError("board file " + path + " is " + e.what());
    } catch (const BoardError &e) {
        throw BoardError("board file " + path + ": " + e.what());
    }
}

Board default_board() { return board_from_json(parse_json(default_board_text())); }

// Who a rewritten state file belongs to: the owner and mode of the file it
// replaces, else of a new file in its directory (the directory's owner, mode 0600).
struct Owner {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool existing;
};

Owner owner_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return {st.st_uid, st.st_gid, mode_t(st.st_mode & 0777), true};
    if (stat(directory_of(path).c_str(), &st) == 0) return {st.st_uid, st.st_gid, 0600, false};
    return {geteuid(), getegid(), 0600, false};
}

// Temporaries are made only under the lock, so one found while holding it
// was left by a writer that was killed before its rename.
void remove_stale_temporaries(const std::string &dir, const std::string &base) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    const std::string prefix = "." + base + ".";
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        bool random_part = true;
        for (size_t k = prefix.size(); k < name.size(); ++k)
            random_part = random_part && std::isalnum(static_cast<unsigned char>(name[k]));
        if (random_part) unlinkat(dirfd(d), name.c_str(), 0);
    }
    closedir(d);
}

// Runs a system call again when a signal interrupted it before it did
// anything.
template <typename Call>
auto retried(Call call) -> decltype(call()) {
    for (;;) {
        const auto result = call();
        if (result >= 0 || errno != EINTR) return result;
    }
}

void write_all(int fd, const std::string &text, const std::string &path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = retried([&] { return state_syscalls::write(fd, text.data() + done, text.size() - done); });
        if (n < 0) throw BoardError("cannot write state file " + path + " (it is unchanged): " + errno_text(errno));
        done += size_t(n);
    }
}

// The state file's bytes before a change, for putting them back.
struct Previous {
    bool existed = false;
    bool known = false;  // its bytes were read (a file too large or unreadable is not)
    std::string text;
};

// Writes `text` to a new temporary beside `path`, with the owner and mode of
// `owner`, flushes it and renames it over `path`. Throws BoardError, leaving
// `path` as it was and no temporary behind.
void replace_file(const std::string &path, const std::string &text, const Owner &owner) {
    const std::string dir = directory_of(path);
    const std::string name = dir + "/." + base_of(path) + ".XXXXXX";
    std::string temporary;
    // mkostemp creates the file with O_CREAT | O_EXCL (a link in its place
    // is never followed) and mode 0600. It fills in the template as it
    // tries, so each try starts from a fresh one.
    const int fd = retried([&] {
        temporary = name;
        return state_syscalls::create_temporary(temporary.data());
    });
    if (fd < 0) throw BoardError("cannot create a file in " + dir + " (the state is unchanged): " + errno_text(errno));
    try {
        if (geteuid() == 0 && retried([&] { return state_syscalls::fchown(fd, owner.uid, owner.gid); }) != 0)
            throw BoardError("cannot give " + temporary + " the owner of " + path + " (the state is unchanged): " +
                             errno_text(errno));
        if (retried([&] { return state_syscalls::fchmod(fd, owner.mode); }) != 0)
            throw BoardError("cannot set the mode of " + temporary + " (the state is unchanged): " + errno_text(errno));
        write_all(fd, text, path);
        if (retried([&] { return state_syscalls::fsync(fd); }) != 0)
            throw BoardError("cannot write state file " + path + " (it is unchanged): " + errno_text(errno));
    } catch (...) {
        close(fd);
        unlink(temporary.c_str());
        throw;
    }
    close(fd);
    if (retried([&] { return state_syscalls::rename(temporary.c_str(), path.c_str()); }) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        throw BoardError("cannot replace state file " + path + " (it is unchanged): " + errno_text(error));
    }
}

// The state's directory, open for flushing once the state is renamed into
// it. A directory that the writer may search and write but not read cannot
// be opened, and is not flushed: the rename's durability is then the file
// system's.
class Directory {
public:
    explicit Directory(const std::string &path) {
        fd_ = retried([&] { return state_syscalls::open_directory(path.c_str()); });
        if (fd_ < 0 && errno != EACCES)
            throw BoardError("cannot open directory " + path + " to flush it (the state is unchanged): " +
                             errno_text(errno));
    }
    ~Directory() {
        if (fd_ >= 0) close(fd_);
    }
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    // 0, or the errno of a flush that failed. A file system that cannot
    // flush a directory (EINVAL) keeps its entries as it keeps its files.
    int flush() {
        if (fd_ < 0) return 0;
        if (retried([&] { return state_syscalls::fsync(fd_); }) == 0 || errno == EINVAL) return 0;
        return errno;
    }

private:
    int fd_ = -1;
};

// Replaces the state file with `state`: written whole to a temporary,
// renamed over the file, and durable once the directory is flushed. When
// that flush fails the change might not survive a power loss, so the bytes
// it replaced are put back (under the same lock, unseen by any other
// process): the command fails having changed nothing.
void save_state(const State &state, const std::string &path, const Previous &previous) {
    const std::string text = state_text(state);
    const std::string dir = directory_of(path);
    remove_stale_temporaries(dir, base_of(path));
    const Owner owner = owner_of(path);
    if (owner.existing && geteuid() != 0 && owner.uid != geteuid())
        throw BoardError("state file " + path + " belongs to uid " + std::to_string(owner.uid) +
                         ": replacing it would make it yours and lock its owner out");
    Directory directory(dir);
    replace_file(path, text, owner);
    const int error = directory.flush();
    if (error == 0) return;
    const std::string failed = "cannot flush directory " + dir + " after replacing state file " + path;
    std::string undo_failed;
    try {
        if (!previous.existed) {
            if (unlink(path.c_str()) != 0) throw BoardError("cannot remove it: " + errno_text(errno));
        } else if (previous.known) {
            replace_file(path, previous.text, owner);
        } else {
            throw BoardError("its old bytes were never read");
        }
        directory.flush();  // as far as it goes: the error above is the one to report
    } catch (const BoardError &e) {
        undo_failed = e.what();
    }
    if (undo_failed.empty()) throw BoardError(failed + " (the old state is put back): " + errno_text(error));
    throw BoardError(failed + ": " + errno_text(error) + "; the old state could not be put back (" + undo_failed +
                     "), so the file holds the change, which a power loss may undo");
}

long lock_wait_ms() {
    const char *text = std::getenv(kLockWaitVariable);
    if (text == nullptr) return kDefaultLockWaitMs;
    uint64_t value = 0;
    const std::string why = vesmora_number::parse(text, 0, 3600000, value);
    if (!why.empty()) throw BoardError(std::string(kLockWaitVariable) + ": " + why);
    return long(value);
}

long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return long(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The process that holds the flock on `fd`'s file, as /proc/locks tells it
// ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"), or 0. Waiters' marks
// are POSIX locks on the same file, and not holders.
long lock_holder(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return 0;
    char id[64];
    snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev), (unsigned long long)st.st_ino);
    std::ifstream in("/proc/locks");
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, type, mode, access, pid, file;
        fields >> number >> type;
        if (type != "FLOCK") continue;  // "->": a blocked waiter; "POSIX": a waiting mark
        fields >> mode >> access >> pid >> file;
        if (file == id) return std::atol(pid.c_str());
    }
    return 0;
}

// The lock file's first bytes: who took the lock last, as the holder wrote
// it (write_holder); nothing for a directory, or where no holder has had a
// waiter behind it.
std::string holder_record(int fd) {
    char text[64];
    const ssize_t n = pread(fd, text, sizeof text, 0);
    return n > 0 ? std::string(text, size_t(n)) : std::string();
}

// A process waiting for the state's lock says so with a read lock (fcntl's,
// which is apart from flock's) on the lock file's first byte, so that a
// holder writes its record only when someone is there to read it: a command
// that changes nothing, with nobody waiting, writes nothing at all.
void mark_waiting(int fd, bool waiting) {
    struct flock mark {};
    mark.l_type = waiting ? F_RDLCK : F_UNLCK;
    mark.l_whence = SEEK_SET;
    mark.l_start = 0;
    mark.l_len = 1;
    if (fcntl(fd, F_SETLK, &mark) != 0) {
        // Where fcntl locks are not kept, holders write no record and
        // waiters tell them apart by process alone (/proc/locks).
    }
}

bool someone_waits(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    return fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Written by the holder at once after it takes the lock when another
// process waits, always the same length so that the file never needs
// truncating: its process and the moment it took the lock, which differ at
// every taking, even by one process taking the lock again (`i2c dump` takes
// it once per register).
// Through a descriptor of its own, opened for writing only here, and only
// onto the file that `locked` holds the lock of. Where it cannot be written,
// waiters tell holders apart by process alone (/proc/locks).
void write_holder(int locked, const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held, opened;
    if (fstat(locked, &held) == 0 && fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        held.st_dev == opened.st_dev && held.st_ino == opened.st_ino) {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        char text[40];
        const int n = snprintf(text, sizeof text, "%10ld %20lld\n", long(getpid()),
                               (long long)t.tv_sec * 1000000000LL + t.tv_nsec);
        if (pwrite(fd, text, size_t(n), 0) != n) {
            // As when it cannot be opened.
        }
    }
    close(fd);
}

void nap(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&pause, nullptr);
}

// The lock on `fd` if it is free (or this open file holds it already).
// Throws BoardError on any answer but "held by another".
bool take_lock_now(int fd, const std::string &path) {
    if (retried([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0) return true;
    if (errno != EWOULDBLOCK) throw BoardError("cannot lock " + path + ": " + errno_text(errno));
    return false;
}

// ---- waiting in the kernel's queue ---------------------------------------------
//
// A waiter that polls loses every race to one that blocks in flock, which
// the kernel wakes as the lock is let go: behind holders that hand the lock
// on, a poller never gets it. Blocking in flock has no time limit, though,
// and only a signal ends it early, for which a library inside another
// process (ipmi_sim) may not install a handler. So a child process blocks
// in the waiter's place: a flock belongs to the open file, which the child
// shares, so the lock the child takes is the waiter's, and the waiter,
// which keeps the time, kills the child when it gives up.
//
// The child's memory is a copy of the waiter's at the clone, other
// threads' locks held included, so it makes system calls only, and never
// runs the host's code: it starts with every signal blocked, and keeps
// none of the host's files open (a socket or a lock that the host closes
// must close).

[[noreturn]] void wait_in_queue(int fd, pid_t waiter) {
    // Killed when the thread that waits for it ends, however it ends.
    syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L);
    if (syscall(SYS_getppid) != waiter) syscall(SYS_exit_group, 0L);
#ifdef SYS_close_range
    if (fd > 0) syscall(SYS_close_range, 0U, unsigned(fd - 1), 0U);
    syscall(SYS_close_range, unsigned(fd + 1), ~0U, 0U);
#endif
    long result;
    do result = syscall(SYS_flock, fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    // The exit code: 0 with the lock taken, else flock's errno.
    for (;;) syscall(SYS_exit_group, result == 0 ? 0L : long(errno));
}

class QueuedWaiter {
public:
    // Starts the child, if `start` and one can be made (not past a process
    // limit, say; else waiting() is false and the caller polls).
    QueuedWaiter(int fd, bool start) {
        if (!start) return;
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        const pid_t waiter = getpid();
        // Like fork, without its handlers, and with no exit signal: no
        // SIGCHLD reaches the host, and its waits for any child never see
        // this one. Every argument but the flags is 0, in any order.
        long pid = syscall(SYS_clone, 0L, 0L, 0L, 0L, 0L);
        // An emulator that takes only fork's own form (qemu's user mode).
        if (pid < 0 && errno == EINVAL) pid = syscall(SYS_clone, long(SIGCHLD), 0L, 0L, 0L, 0L);
        if (pid == 0) wait_in_queue(fd, waiter);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) return;
        pid_ = pid_t(pid);
#ifdef SYS_pidfd_open
        pidfd_ = int(syscall(SYS_pidfd_open, pid_, 0));
#endif
    }
    ~QueuedWaiter() { stop(); }
    QueuedWaiter(const QueuedWaiter &) = delete;
    QueuedWaiter &operator=(const QueuedWaiter &) = delete;

    bool waiting() const { return pid_ > 0; }

    // Waits up to `ms` for the child to end. True when it has: `error` is
    // then its flock's errno, or 0 when it took the lock (or something else
    // ended it: the caller tries the lock).
    bool ended(long ms, int &error) {
        int status = 0;
        pid_t reaped;
        if (pidfd_ >= 0) {
            pollfd ready{pidfd_, POLLIN, 0};
            const int n = poll(&ready, 1, int(ms));
            if (n == 0 || (n < 0 && errno == EINTR)) return false;
            if (n < 0 || (ready.revents & POLLIN) == 0) {
                // The pidfd cannot be watched, so the child may not have
                // ended, and a blocking waitpid would wait for its flock:
                // looked at from now on, within the caller's deadline.
                close(pidfd_);
                pidfd_ = -1;
                return false;
            }
            // Readable once the child has ended: this waitpid returns at once.
            reaped = retried([&] { return waitpid(pid_, &status, __WALL); });
        } else {
            // No pidfd (valgrind), or one that could not be watched: a
            // look every 2 ms.
            const long until = now_ms() + ms;
            while ((reaped = retried([&] { return waitpid(pid_, &status, __WALL | WNOHANG); })) == 0) {
                if (now_ms() >= until) return false;
                nap(2);
            }
        }
        // Not reaped here (ECHILD): a host that ignores SIGCHLD, whose
        // children are reaped as they end.
        error = reaped == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        forget();
        return true;
    }

    void stop() {
        if (pid_ <= 0) return;
        // Through the pidfd, which names this child even if the host
        // reaped it and its number went to another process.
        bool sent = false;
#ifdef SYS_pidfd_send_signal
        sent = pidfd_ >= 0 && (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0U) == 0 || errno != ENOSYS);
#endif
        if (!sent) kill(pid_, SIGKILL);
        int status;
        retried([&] { return waitpid(pid_, &status, __WALL); });
        forget();
    }

private:
    void forget() {
        pid_ = -1;
        if (pidfd_ >= 0) close(pidfd_);
        pidfd_ = -1;
    }

    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// Who holds the lock, to name in a message: the process in /proc/locks,
// unless that one has gone, as the child that took the lock for a waiter
// has, and the holder's record names a live one.
long named_holder(long listed, const std::string &record) {
    if (listed <= 0 || kill(pid_t(listed), 0) == 0 || errno != ESRCH) return listed;
    const long recorded = std::atol(record.c_str());
    if (recorded > 0 && (kill(pid_t(recorded), 0) == 0 || errno != ESRCH)) return recorded;
    return listed;
}

// "process 12", "processes 12 and 14", "processes 12, 14, 15 and 3 others".
std::string processes(const std::vector<long> &pids) {
    std::vector<std::string> named;
    for (long pid : pids)
        if (pid > 0) named.push_back(std::to_string(pid));
    if (named.empty()) return "other processes";
    if (named.size() == 1) return "process " + named[0];
    constexpr size_t kNamed = 6;
    std::string out = "processes ";
    const size_t shown = named.size() > kNamed ? kNamed : named.size() - 1;
    for (size_t k = 0; k < shown; ++k) out += (k ? ", " : "") + named[k];
    if (named.size() > kNamed) return out + " and " + std::to_string(named.size() - kNamed) + " others";
    return out + " and " + named.back();
}

std::string seconds(long ms) {
    char text[32];
    snprintf(text, sizeof text, "%g s", double(ms) / 1000);
    return text;
}

// A waiter gives up on one holder after the lock wait, and on the whole
// wait, however often the lock changes hands meanwhile, after this many.
constexpr long kWholeWaits = 2;

// Takes an exclusive flock on `fd`, waiting in the kernel's queue among
// every other waiter. The wait gives up on one holder that keeps the lock
// for the lock wait (another process in /proc/locks, or another record in
// the lock file, is another holder), and on the whole wait after
// kWholeWaits lock waits, naming the holders it saw. `mark`: say so to the
// holders while waiting (mark_waiting), for the state's lock file.
void wait_for_lock(int fd, const std::string &path, const std::string &what, bool mark = false) {
    if (take_lock_now(fd, path)) return;
    const long wait = lock_wait_ms();
    const long whole = kWholeWaits * wait;
    // Lifted once the lock is taken; on giving up, closing the descriptor lifts it.
    if (mark) mark_waiting(fd, true);
    const auto taken = [&] {
        if (mark) mark_waiting(fd, false);
    };
    QueuedWaiter queued(fd, whole > 0);
    // How often the holder is looked at: often enough to see a holder
    // change before the lock wait is over.
    const long look_ms = std::max(10L, std::min(100L, wait / 10));
    const long start = now_ms();
    std::string holder;  // as last seen
    long held_since = start, named = 0;
    std::vector<long> holders;  // each named once, in the order they came
    long pause_ms = 1;
    for (;;) {
        const long listed = lock_holder(fd);
        const std::string record = holder_record(fd);
        const std::string seen = std::to_string(listed) + " " + record;
        const long now = now_ms();
        if (seen != holder) {
            holder = seen;
            held_since = now;
            named = named_holder(listed, record);
            if (std::find(holders.begin(), holders.end(), named) == holders.end()) holders.push_back(named);
        }
        const long left = std::min(held_since + wait, start + whole) - now;
        if (left <= 0) {
            queued.stop();
            // It may have taken the lock as it was stopped.
            if (take_lock_now(fd, path)) return taken();
            if (now - held_since >= wait)
                throw BoardError(what + " is locked: " + path + " has been held by " +
                                 (named > 0 ? "process " + std::to_string(named) : std::string("another process")) +
                                 " for more than " + seconds(wait) + " (" + kLockWaitVariable + " sets the wait)");
            throw BoardError(what + " is locked: " + path + " was held in turn by " + processes(holders) +
                             " for more than " + seconds(whole) + " in all (" + kLockWaitVariable +
                             " sets the wait for one holder, and twice it the whole wait)");
        }
        const long step = std::min(left, look_ms);
        if (queued.waiting()) {
            int error = 0;
            if (!queued.ended(step, error)) continue;
            if (take_lock_now(fd, path)) return taken();
            if (error != 0) throw BoardError("cannot lock " + path + ": " + errno_text(error));
            // Ended by something else: wait on by looking.
        } else {
            nap(std::min(step, pause_ms));
            if (pause_ms < 16) pause_ms *= 2;
            if (take_lock_now(fd, path)) return taken();
        }
    }
}

// The exclusive lock on <state>.lock, held for one read-change-write.
class StateLock {
public:
    explicit StateLock(const std::string &state) : path_(state + ".lock") {
        // flock needs only reading, and a descriptor open for writing would
        // count as a write of the file when closed.
        const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        bool created = true;
        fd_ = open(path_.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd_ < 0 && errno == EEXIST) {
            created = false;
            fd_ = open(path_.c_str(), flags);
        }
        if (fd_ < 0) {
            if (errno == ELOOP) throw BoardError("lock file " + path_ + " is a symbolic link; refusing to follow it");
            throw BoardError("cannot open lock file " + path_ + ": " + errno_text(errno));
        }
        struct stat st;
        if (fstat(fd_, &st) != 0) {
            const int err = errno;
            close(fd_);
            throw BoardError("cannot use lock file " + path_ + ": " + errno_text(err));
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd_);
            throw BoardError("lock file " + path_ + " is " + kind(st.st_mode) + ", not a regular file; refusing to use it");
        }
        // A lock file root makes for another user's state belongs to that
        // user, who could not open it otherwise.
        if (created && geteuid() == 0) {
            const Owner owner = owner_of(state);
            if (fchown(fd_, owner.uid, owner.gid) != 0) {
                // The lock still works for root; the owner is told when it fails for them.
            }
        }
        try {
            wait_for_lock(fd_, path_, "state file " + state, true);
        } catch (...) {
            close(fd_);  // which also lifts the waiting mark
            throw;
        }
        if (someone_waits(fd_)) write_holder(fd_, path_);
    }
    ~StateLock() { close(fd_); }  // closing releases the lock
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

const char *const kRemedy = " (`vesmora board reset` replaces it with the board's power-on state)";

// The state file's bytes, if it has any. Throws BoardError.
Previous read_previous(const std::string &path) {
    Previous previous;
    bool missing = false;
    previous.text = read_file(path, "state file", kMaxStateFileBytes, false, missing);
    previous.existed = previous.known = !missing;
    return previous;
}

// The state that the file's `text` holds. Throws BoardError.
State state_of(const std::string &path, const std::string &text) {
    State state;
    try {
        state = state_from_json(parse_json(text));
    } catch (const BoardError &e) {
        throw BoardError("state file " + path + " is damaged: " + e.what() + kRemedy);
    }
    if (config.board && state.board != *config.board)
        throw BoardError("state file " + path + " holds board \"" + state.board.name + "\", not the one in " +
                         config.board_file + " (reset it with --board to start that board, or name another --state)");
    return state;
}

// Reads the state, or makes the power-on state when there is none yet.
// Sets `fresh` when the state was made here and still needs writing, and
// leaves what the file held in `previous`.
State load_state(const std::string &path, bool &fresh, Previous &previous) {
    previous = read_previous(path);
    fresh = !previous.existed;
    if (fresh) return power_on_state(config.board ? *config.board : default_board());
    return state_of(path, previous.text);
}

// Checks the state's path, then makes its directory.
void prepare_state_file() {
    check_state_path(config.state_file);
    const std::string dir = directory_of(config.state_file);
    check_links(dir);
    make_directories(dir);
}

// ---- throwaway states ---------------------------------------------------------

char scratch_dir[4096];
int scratch_fd = -1;  // the directory, flocked for the life of the process

// The record getdents64 fills.
struct LinuxDirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// Removes the entries of directory `fd` (not subdirectories) with system
// calls only: it runs in signal handlers.
void empty_directory(int fd) noexcept {
    alignas(8) char buffer[4096];
    for (int pass = 0; pass < 8; ++pass) {
        bool removed = false;
        lseek(fd, 0, SEEK_SET);
        long n;
        while ((n = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
            for (long at = 0; at < n;) {
                const LinuxDirent64 *entry = reinterpret_cast<const LinuxDirent64 *>(buffer + at);
                at += entry->d_reclen;
                const char *name = entry->d_name;
                if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
                if (unlinkat(fd, name, 0) == 0) removed = true;
            }
        }
        if (!removed) return;
    }
}

// A scratch directory whose flock can be taken has no living owner.
void remove_abandoned(int base_fd) {
    DIR *d = fdopendir(dup(base_fd));
    if (d == nullptr) return;
    static const char prefix[] = "scratch-";
    while (const dirent *entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name.size() != sizeof prefix - 1 + 6 || name.compare(0, sizeof prefix - 1, prefix) != 0) continue;
        struct stat st;
        if (fstatat(base_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const int fd = openat(base_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            empty_directory(fd);
            unlinkat(base_fd, name.c_str(), AT_REMOVEDIR);
        }
        close(fd);
    }
    closedir(d);
}

}  // namespace

std::string default_state_path() {
    const char *xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vesmora/state.json";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/vesmora/state.json";
    throw BoardError("no state directory: set XDG_STATE_HOME or HOME, or name a state file");
}

void configure(const std::string &board_file, const std::string &state_file, bool quiet_host) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    Config next;
    next.board_file = board_file;
    if (!board_file.empty()) next.board = load_board_file(board_file);
    next.state_file = state_file.empty() ? default_state_path() : state_file;
    next.configured = true;
    config = std::move(next);
    quiet = quiet_host;
}

void configure_from_environment() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    if (config.configured) return;
    const char *board = std::getenv("VESMORA_SIM_BOARD");
    const char *state = std::getenv("VESMORA_SIM_STATE");
    configure(board ? board : "", state ? state : "", false);
}

std::string state_path() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    return config.state_file;
}

void open_state(bool reset) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    configure_from_environment();
    prepare_state_file();
    StateLock lock(config.state_file);
    if (reset) {
        // A file too large or unreadable is replaced all the same, and
        // cannot be put back.
        Previous previous;
        try {
            previous = read_previous(config.state_file);
        } catch (const BoardError &) {
            previous.existed = true;
        }
        // Without a board file the state starts again on the board it holds;
        // a state too damaged to say which board goes back to the default.
        std::optional<Board> board = config.board;
        if (!board) {
            try {
                if (previous.known) board = state_of(config.state_file, previous.text).board;
            } catch (const BoardError &) {
            }
            if (!board) board = default_board();
        }
        save_state(power_on_state(*board), config.state_file, previous);
        return;
    }
    bool fresh = false;
    Previous previous;
    State state = load_state(config.state_file, fresh, previous);
    if (fresh) save_state(state, config.state_file, previous);
}

void with_state(const std::function<void(State &, bool &)> &change) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    configure_from_environment();
    prepare_state_file();
    StateLock lock(config.state_file);
    bool fresh = false;
    Previous previous;
    State state = load_state(config.state_file, fresh, previous);
    bool changed = false;
    change(state, changed);
    if (changed || fresh) save_state(state, config.state_file, previous);
}

void note_failure(const char *reason) noexcept {
    try {
        std::string &pending = pending_failure();
        if (pending.empty()) pending = reason;
        if (quiet) return;
        static std::mutex lock;
        static std::string last;
        std::lock_guard<std::mutex> hold(lock);
        if (reason == last) return;
        last = reason;
    } catch (...) {
        // Out of memory: say it anyway, unfiltered.
    }
    fprintf(stderr, "vesmora-sim: %s\n", reason);
}

std::string take_failure() {
    std::string reason;
    reason.swap(pending_failure());
    return reason;
}

std::string create_scratch_state() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    if (scratch_fd >= 0) return std::string(scratch_dir) + "/state.json";
    const std::string base = directory_of(default_state_path());
    check_links(base);
    make_directories(base);
    const int base_fd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base_fd < 0) throw BoardError("cannot open " + base + ": " + errno_text(errno));
    try {
        // Under the base directory's lock, a directory just made and not
        // yet locked by its maker cannot look abandoned.
        wait_for_lock(base_fd, base, "state directory " + base);
        remove_abandoned(base_fd);
        std::string dir = base + "/scratch-XXXXXX";
        if (dir.size() >= sizeof scratch_dir) throw BoardError("the state directory's path is too long: " + base);
        if (mkdtemp(dir.data()) == nullptr)
            throw BoardError("cannot create a directory in " + base + ": " + errno_text(errno));
        const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (fd >= 0) close(fd);
            rmdir(dir.c_str());
            throw BoardError("cannot lock " + dir + ": " + errno_text(error));
        }
        std::memcpy(scratch_dir, dir.c_str(), dir.size() + 1);
        scratch_fd = fd;
    } catch (...) {
        close(base_fd);
        throw;
    }
    close(base_fd);
    return std::string(scratch_dir) + "/state.json";
}

void remove_scratch_state() noexcept {
    const int fd = scratch_fd;
    if (fd < 0) return;
    scratch_fd = -1;
    empty_directory(fd);
    rmdir(scratch_dir);
    close(fd);
}

}  // namespace sim
