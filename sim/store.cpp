// State file handling. The file is replaced atomically (a temporary file in
// the same directory, then rename), and every read-change-write happens
// under an exclusive flock on a lock file beside it, so that processes
// working on one board at once lose no change. A file that cannot be read
// or parsed is reported and left exactly as it is.
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace sim {

namespace {

struct Config {
    bool configured = false;
    std::string board_file;           // empty: none named
    std::optional<Board> board;       // the named board, read once
    json board_json;                  // its canonical form
    std::string state_file;
};

Config config;
// Serialises the threads of one process; flock serialises the processes.
std::recursive_mutex config_lock;

std::string errno_text(int error) { return std::strerror(error); }

std::string directory_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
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

std::string read_file(const std::string &path, const char *what, bool &missing) {
    missing = false;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            missing = true;
            return {};
        }
        throw BoardError(std::string("cannot read ") + what + " " + path + ": " + errno_text(errno));
    }
    std::string text;
    char buffer[8192];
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
    }
    close(fd);
    return text;
}

Board load_board_file(const std::string &path, json &canonical) {
    bool missing = false;
    const std::string text = read_file(path, "board file", missing);
    if (missing) throw BoardError("board file " + path + " does not exist");
    try {
        Board board = board_from_json(json::parse(text));
        canonical = board_to_json(board);
        return board;
    } catch (const json::exception &e) {
        throw BoardError("board file " + path + " is not valid JSON: " + e.what());
    } catch (const BoardError &e) {
        throw BoardError("board file " + path + ": " + e.what());
    }
}

Board default_board(json &canonical) {
    Board board = board_from_json(json::parse(default_board_text()));
    canonical = board_to_json(board);
    return board;
}

void write_all(int fd, const std::string &text, const std::string &path) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw BoardError("cannot write " + path + ": " + errno_text(errno));
        done += size_t(n);
    }
}

void save_state(const State &state, const std::string &path) {
    const std::string text = state_to_json(state).dump(1) + "\n";
    const size_t slash = path.rfind('/');
    const std::string dir = directory_of(path);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = dir + "/." + base + ".XXXXXX";
    // mkstemp creates the file with mode 0600.
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) throw BoardError("cannot create a file in " + dir + ": " + errno_text(errno));
    try {
        write_all(fd, text, temporary);
        if (fsync(fd) != 0) throw BoardError("cannot write " + temporary + ": " + errno_text(errno));
    } catch (...) {
        close(fd);
        unlink(temporary.c_str());
        throw;
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        throw BoardError("cannot replace state file " + path + ": " + errno_text(error));
    }
}

// The exclusive lock on <state>.lock, held for one read-change-write.
class StateLock {
public:
    explicit StateLock(const std::string &state) : path_(state + ".lock") {
        fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) throw BoardError("cannot open lock file " + path_ + ": " + errno_text(errno));
        while (flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            close(fd_);
            throw BoardError("cannot lock " + path_ + ": " + errno_text(error));
        }
    }
    ~StateLock() { close(fd_); }  // closing releases the lock
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    std::string path_;
    int fd_ = -1;
};

const char *const kRemedy = " (`vesmora board reset` replaces it with the board's power-on state)";

// Reads the state, or makes the power-on state when there is none yet.
// Sets `fresh` when the state was made here and still needs writing.
State load_state(const std::string &path, bool &fresh) {
    bool missing = false;
    const std::string text = read_file(path, "state file", missing);
    fresh = missing;
    if (missing) {
        if (config.board) return power_on_state(*config.board);
        json canonical;
        return power_on_state(default_board(canonical));
    }
    State state;
    try {
        state = state_from_json(json::parse(text));
    } catch (const json::exception &e) {
        throw BoardError("state file " + path + " is damaged: " + e.what() + kRemedy);
    } catch (const BoardError &e) {
        throw BoardError("state file " + path + " is damaged: " + e.what() + kRemedy);
    }
    if (config.board && state.board_json != config.board_json)
        throw BoardError("state file " + path + " holds board \"" + state.board.name +
                         "\", not the one in " + config.board_file +
                         " (reset it with --board to start that board, or name another --state)");
    return state;
}

}  // namespace

std::string default_state_path() {
    const char *xdg = std::getenv("XDG_STATE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/vesmora/state.json";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/vesmora/state.json";
    throw BoardError("no state directory: set XDG_STATE_HOME or HOME, or name a state file");
}

void configure(const std::string &board_file, const std::string &state_file) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    Config next;
    next.board_file = board_file;
    if (!board_file.empty()) next.board = load_board_file(board_file, next.board_json);
    next.state_file = state_file.empty() ? default_state_path() : state_file;
    next.configured = true;
    config = std::move(next);
}

void configure_from_environment() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    if (config.configured) return;
    const char *board = std::getenv("VESMORA_SIM_BOARD");
    const char *state = std::getenv("VESMORA_SIM_STATE");
    configure(board ? board : "", state ? state : "");
}

std::string state_path() {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    return config.state_file;
}

void open_state(bool reset) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    configure_from_environment();
    make_directories(directory_of(config.state_file));
    StateLock lock(config.state_file);
    if (reset) {
        // Without a board file the state starts again on the board it holds;
        // a state too damaged to say which board goes back to the default.
        std::optional<Board> board = config.board;
        if (!board) {
            try {
                bool fresh = false;
                board = load_state(config.state_file, fresh).board;
            } catch (const BoardError &) {
                json canonical;
                board = default_board(canonical);
            }
        }
        save_state(power_on_state(*board), config.state_file);
        return;
    }
    bool fresh = false;
    State state = load_state(config.state_file, fresh);
    if (fresh) save_state(state, config.state_file);
}

void with_state(const std::function<void(State &, bool &)> &change) {
    std::lock_guard<std::recursive_mutex> hold(config_lock);
    configure_from_environment();
    make_directories(directory_of(config.state_file));
    StateLock lock(config.state_file);
    bool fresh = false;
    State state = load_state(config.state_file, fresh);
    bool changed = false;
    change(state, changed);
    if (changed || fresh) save_state(state, config.state_file);
}

}  // namespace sim
