// Loading order, as on a board: the trace library (when asked for), then
// the driver libraries, each RTLD_NOW | RTLD_GLOBAL so that their functions
// are in the process's global scope, then libvesmora, whose unresolved
// driver functions bind to the first definitions there.
#include "host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>


namespace tool {

namespace {

constexpr const char *kSimLibrary = "libvesmora_sim.so";
constexpr const char *kTraceLibrary = "libvesmora_trace.so";

// Splits what was written to `fd` since the last call into lines, and
// empties it for the next call.
std::vector<std::string> take_lines(int fd) {
    std::vector<std::string> lines;
    if (fd < 0) return lines;
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
    if (ftruncate(fd, 0) != 0) {
        // Nothing better to do: the next call's lines would follow these.
    }
    lseek(fd, 0, SEEK_SET);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// An unnamed file, gone when the process ends.
int private_file() {
    FILE *file = tmpfile();
    if (file == nullptr) throw HostError(std::string("cannot create a capture file: ") + strerror(errno));
    const int fd = dup(fileno(file));
    fclose(file);
    if (fd < 0) throw HostError(std::string("cannot create a capture file: ") + strerror(errno));
    return fd;
}

}  // namespace

// Where a library named without a directory is looked for before the
// loader's own search: the install layout beside the executable (bin/ and
// lib/), then this build's own library directories. The executable's run
// path says the same, but dlopen applies the run path of its caller, and
// under a sanitizer that intercepts dlopen the caller is the sanitizer.
static std::string locate(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<std::string> dirs;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        const std::string path(exe, size_t(n));
        const std::string exe_dir = path.substr(0, path.rfind('/'));
        dirs.push_back(exe_dir + "/" VESMORA_TOOL_LIB_FROM_BIN);
        // The build tree's own directories only for the tool in the build tree.
        if (exe_dir == VESMORA_TOOL_BUILD_DIR) {
            std::istringstream build_dirs(VESMORA_TOOL_BUILD_LIB_DIRS);
            for (std::string dir; std::getline(build_dirs, dir, ':');)
                if (!dir.empty()) dirs.push_back(dir);
        }
    }
    for (const std::string &dir : dirs) {
        const std::string path = dir + "/" + name;
        if (access(path.c_str(), R_OK) == 0) return path;
    }
    return name;
}

void *Host::open(const std::string &name) {
    void *handle = dlopen(locate(name).c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (handle == nullptr) throw HostError(std::string("cannot load ") + name + ": " + dlerror());
    return handle;
}

void Host::load(const HostOptions &options) {
    capture_ = options.capture;
    if (capture_) stdout_fd_ = private_file();
    if (options.trace) {
        void *trace = open(kTraceLibrary);
        if (capture_) {
            auto output = reinterpret_cast<void (*)(int)>(dlsym(trace, "vesmora_trace_output"));
            if (output == nullptr) throw HostError(std::string(kTraceLibrary) + " has no vesmora_trace_output");
            trace_fd_ = private_file();
            output(trace_fd_);
        }
    }
    const std::vector<std::string> drivers =
        options.drivers.empty() ? std::vector<std::string>{kSimLibrary} : options.drivers;
    for (const std::string &driver : drivers) {
        void *handle = open(driver);
        if (setup_ == nullptr) find_sim_functions(handle, driver);
    }
    library_ = open(options.library);
    flag_ = static_cast<int32_t *>(dlsym(library_, "EnDisI2CBusFlag"));
    if (flag_ == nullptr) throw HostError(options.library + " does not export EnDisI2CBusFlag");
}

// The simulated board is the driver library that defines the setup
// function; it must define every host function the tool uses, so that a
// board and a tool that do not belong together fail here, by name.
void Host::find_sim_functions(void *handle, const std::string &name) {
    auto find = [&](const char *symbol, bool required) {
        void *address = dlsym(handle, symbol);
        if (address == nullptr && required)
            throw HostError(name + " defines " VESMORA_SIM_SETUP_SYMBOL " but not " + symbol +
                            " (a simulated board that does not match this tool)");
        return address;
    };
    void *setup = find(VESMORA_SIM_SETUP_SYMBOL, false);
    if (setup == nullptr) return;
    sim_.setup = reinterpret_cast<vesmora_sim_setup_fn>(setup);
    sim_.show = reinterpret_cast<vesmora_sim_show_fn>(find("vesmora_sim_show", true));
    sim_.failure = reinterpret_cast<vesmora_sim_failure_fn>(find("vesmora_sim_failure", true));
    sim_.scratch = reinterpret_cast<vesmora_sim_scratch_fn>(find("vesmora_sim_scratch", true));
    sim_.scratch_remove = reinterpret_cast<vesmora_sim_scratch_remove_fn>(find("vesmora_sim_scratch_remove", true));
    setup_ = setup;
}

std::string Host::setup_board(const std::string &board_file, const std::string &state_file,
                              unsigned flags) {
    if (setup_ == nullptr) throw HostError("no simulated board is loaded");
    char message[4096] = "";
    if (sim_.setup(board_file.empty() ? nullptr : board_file.c_str(),
                   state_file.empty() ? nullptr : state_file.c_str(), flags | VESMORA_SIM_QUIET, message,
                   sizeof message) != 0)
        throw HostError(message);
    return message;
}

std::string Host::show_board(bool as_json) {
    if (setup_ == nullptr) throw HostError("no simulated board is loaded");
    std::string text;
    char message[4096] = "";
    auto append = [](void *context, const char *piece, size_t length) {
        static_cast<std::string *>(context)->append(piece, length);
    };
    if (sim_.show(as_json ? VESMORA_SIM_SHOW_JSON : 0, append, &text, message, sizeof message) != 0)
        throw HostError(message);
    return text;
}

std::string Host::scratch_state() {
    if (setup_ == nullptr) throw HostError("no simulated board is loaded");
    char path[4096] = "";
    if (sim_.scratch(path, sizeof path) != 0) throw HostError(path);
    return path;
}

void Host::set_i2c_enabled(bool on) { *flag_ = on ? 1 : 0; }

Outcome Host::call(const char *name, hw_request &req) {
    auto function = reinterpret_cast<Export>(dlsym(library_, name));
    if (function == nullptr) throw HostError(std::string("the library does not export ") + name);
    Outcome outcome;
    // The simulated board says why a driver call could not use its state;
    // the tool reports it (exit 3), with the command.
    auto board_failure = [&] {
        char message[4096] = "";
        if (setup_ != nullptr && sim_.failure(message, sizeof message) != 0) outcome.board_failure = message;
    };
    if (!capture_) {
        outcome.result = function(&req);
        board_failure();
        return outcome;
    }
    // The library writes its lines with puts: standard output goes to a
    // private file for the length of the call, flushed on both sides.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(stdout_fd_, STDOUT_FILENO);
    outcome.result = function(&req);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    outcome.messages = take_lines(stdout_fd_);
    outcome.trace = take_lines(trace_fd_);
    board_failure();
    return outcome;
}

std::string status_name(int32_t status) {
    switch (status) {
        case HW_STATUS_FAILED: return "operation failed";
        case HW_STATUS_WRITE_FAILED: return "write failed";
        case HW_STATUS_I2C_DISABLED: return "I2C access disabled";
        default: return "unknown status";
    }
}

}  // namespace tool
