// Loading order, as on a board: the trace library, then the driver
// libraries, each RTLD_NOW | RTLD_GLOBAL so that their functions are in the
// process's global scope, then libvesmora, whose unresolved driver
// functions bind to the first definitions there: the trace library's, which
// log each call and forward it to the driver library that defines it.
#include "host.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "driver_list.h"
#include "linux_drivers.h"
#include "trace.h"

namespace tool {

namespace {

constexpr const char *kSimLibrary = "libvesmora_sim.so";
constexpr const char *kTraceLibrary = "libvesmora_trace.so";

// Every function of the driver list, with its library.
struct DriverFunction {
    const char *name;
    Family family;
};

#define TOOL_DRIVER_FUNCTION(library, return_type, name, parameters, arguments, shape) \
    {#name, Family::library},
constexpr DriverFunction kDriverFunctions[] = {VESMORA_DRIVER_FUNCTIONS(TOOL_DRIVER_FUNCTION)};
#undef TOOL_DRIVER_FUNCTION

Family family_named(const char *library) {
    const std::string name = library;
    if (name == "gpio") return Family::gpio;
    if (name == "fan") return Family::fan;
    if (name == "peci") return Family::peci;
    return Family::i2c;
}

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

// The board's writer callback for text collected into a std::string.
void append_to_string(void *text, const char *piece, size_t length) {
    static_cast<std::string *>(text)->append(piece, length);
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
// loader's own search: the install layout beside the executable (bin/, the
// library directory with libvesmora, the plugin folder with the simulated
// board, the trace and the Linux driver libraries), then this build's own
// library directories. In the build tree the executable's run path says
// the same, but dlopen applies the run path of its caller, and under a
// sanitizer that intercepts dlopen the caller is the sanitizer; installed,
// the tool has none.
static std::string locate(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    std::vector<std::string> dirs;
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        const std::string path(exe, size_t(n));
        const std::string exe_dir = path.substr(0, path.rfind('/'));
        dirs.push_back(exe_dir + "/" VESMORA_TOOL_LIB_FROM_BIN);
        dirs.push_back(exe_dir + "/" VESMORA_TOOL_PLUGINS_FROM_BIN);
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

// The trace library stands in front of the driver libraries, always: it
// keeps each driver call's result, so that a failure can say which call
// failed and how. Its lines go to standard error only with --trace.
void Host::open_trace(bool show) {
    void *trace = open(kTraceLibrary);
    auto output = reinterpret_cast<vesmora_trace_output_fn>(dlsym(trace, "vesmora_trace_output"));
    trace_take_ = dlsym(trace, "vesmora_trace_take");
    if (output == nullptr || trace_take_ == nullptr)
        throw HostError(std::string(kTraceLibrary) + " lacks vesmora_trace_output or vesmora_trace_take "
                                                     "(a trace library that does not match this tool)");
    output(show ? STDERR_FILENO : -1);
}

void Host::load(const HostOptions &options) {
    stdout_fd_ = private_file();
    open_trace(options.trace);
    const std::vector<std::string> drivers =
        options.drivers.empty() ? std::vector<std::string>{kSimLibrary} : options.drivers;
    std::vector<void *> handles;
    void *sim_handle = nullptr;
    for (const std::string &driver : drivers) {
        void *handle = open(driver);
        handles.push_back(handle);
        if (setup_ == nullptr) {
            find_sim_functions(handle, driver);
            if (setup_ != nullptr) sim_handle = handle;
        }
    }
    check_driver_functions(handles, drivers, sim_handle);
    library_ = open(options.library);
    flag_ = static_cast<int32_t *>(dlsym(library_, "EnDisI2CBusFlag"));
    if (flag_ == nullptr) throw HostError(options.library + " does not export EnDisI2CBusFlag");
}

// The trace library defines every driver function, so libvesmora would
// load whatever the driver libraries lack: each function must be defined
// by one of the driver libraries themselves (looked up in their own
// handles, which the trace library is not part of). The first library that
// defines a function serves it; a family served wholly by the simulated
// board touches no hardware.
void Host::check_driver_functions(const std::vector<void *> &handles, const std::vector<std::string> &names,
                                  void *sim_handle) {
    std::string missing;
    bool all_sim[4] = {true, true, true, true};
    for (const DriverFunction &function : kDriverFunctions) {
        void *server = nullptr;
        for (void *handle : handles)
            if (dlsym(handle, function.name) != nullptr) {
                server = handle;
                break;
            }
        if (server == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(function.name);
        if (server == nullptr || server != sim_handle) all_sim[int(function.family)] = false;
        if (family_handle_[int(function.family)] == nullptr) family_handle_[int(function.family)] = server;
    }
    if (!missing.empty()) {
        std::string loaded;
        for (const std::string &name : names) loaded += (loaded.empty() ? "" : ", ") + name;
        throw HostError("the driver libraries (" + loaded + ") do not define " + missing +
                        ", which libvesmora calls");
    }
    for (int k = 0; k < 4; ++k) simulated_family_[k] = all_sim[k];
}

void *Host::family_symbol(Family family, const char *name) const {
    void *handle = family_handle_[int(family)];
    return handle == nullptr ? nullptr : dlsym(handle, name);
}

std::string Host::library_path() const {
    link_map *map = nullptr;
    if (library_ == nullptr || dlinfo(library_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
    return map->l_name;
}

// DT_SONAME from the loaded library's dynamic section. The loader may or
// may not have relocated the string table's address in place: a value
// below the load address is still relative to it.
std::string Host::library_soname() const {
    link_map *map = nullptr;
    if (library_ == nullptr || dlinfo(library_, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return "";
    ElfW(Addr) strtab = 0;
    long soname = -1;
    for (const ElfW(Dyn) *d = map->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
        if (d->d_tag == DT_STRTAB) strtab = d->d_un.d_ptr;
        if (d->d_tag == DT_SONAME) soname = long(d->d_un.d_val);
    }
    if (strtab == 0 || soname < 0) return "";
    if (strtab < map->l_addr) strtab += map->l_addr;
    return reinterpret_cast<const char *>(strtab) + soname;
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
    sim_.inventory = reinterpret_cast<vesmora_sim_inventory_fn>(find("vesmora_sim_inventory", true));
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
    if (sim_.show(as_json ? VESMORA_SIM_SHOW_JSON : 0, append_to_string, &text, message, sizeof message) != 0)
        throw HostError(message);
    return text;
}

std::string Host::board_inventory() {
    if (setup_ == nullptr) throw HostError("no simulated board is loaded");
    std::string text;
    char message[4096] = "";
    if (sim_.inventory(append_to_string, &text, message, sizeof message) != 0) throw HostError(message);
    return text;
}

std::string Host::scratch_state() {
    if (setup_ == nullptr) throw HostError("no simulated board is loaded");
    char path[4096] = "";
    if (sim_.scratch(path, sizeof path) != 0) throw HostError(path);
    return path;
}

void Host::set_i2c_enabled(bool on) { *flag_ = on ? 1 : 0; }

std::vector<DriverCall> Host::take_calls() {
    static vesmora_trace_call calls[VESMORA_TRACE_LOG_MAX];  // 64 KiB: not on the stack
    const size_t made = reinterpret_cast<vesmora_trace_take_fn>(trace_take_)(calls, VESMORA_TRACE_LOG_MAX);
    std::vector<DriverCall> out;
    for (size_t k = 0; k < made && k < VESMORA_TRACE_LOG_MAX; ++k)
        out.push_back({calls[k].function, family_named(calls[k].library), calls[k].result, calls[k].defined != 0,
                       calls[k].line, ""});
    return out;
}

Outcome Host::call(const char *name, hw_request &req) {
    auto function = reinterpret_cast<Export>(dlsym(library_, name));
    if (function == nullptr) throw HostError(std::string("the library does not export ") + name);
    Outcome outcome;
    take_calls();  // anything logged before this call is not its own
    // The library writes its lines with puts: standard output goes to a
    // private file for the length of the call, flushed on both sides, so
    // that the tool decides where they go.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(stdout_fd_, STDOUT_FILENO);
    outcome.result = function(&req);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    outcome.messages = take_lines(stdout_fd_);
    outcome.calls = take_calls();
    // The simulated board says why a driver call could not use its state;
    // the tool reports it (exit 3), with the command.
    char message[4096] = "";
    if (setup_ != nullptr && sim_.failure(message, sizeof message) != 0) outcome.board_failure = message;
    // The Linux driver libraries say why a call failed.
    add_driver_reasons(*this, outcome);
    return outcome;
}

std::string DriverCall::reason() const {
    std::string text = function + " returned " + std::to_string(result);
    if (!defined) return text + " (no driver library defines it)";
    if (!detail.empty()) return text + " (" + detail + ")";
    if (family == Family::i2c && result < 0 && result > -4096) text += std::string(" (") + strerror(-result) + ")";
    return text;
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
