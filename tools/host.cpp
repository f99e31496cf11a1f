// Loading order, as on a board: the trace library, then the driver
// libraries, each RTLD_NOW | RTLD_GLOBAL so that their functions are in the
// process's global scope, then libvesmora, whose unresolved driver
// functions bind to the first definitions there: the trace library's, which
// log each call and forward it to the driver library that defines it.
#include "host.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "driver_list.h"
#include "trace.h"
#include "vesmora_linux.h"

namespace tool {

namespace {

constexpr const char *kSimLibrary = "libvesmora_sim.so";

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
    for (int k = 0; k < kFamilyCount; ++k)
        if (strcmp(library, family_name(Family(k))) == 0) return Family(k);
    return Family::i2c;
}

// The lines of `text`.
std::vector<std::string> split_lines(const char *text, size_t length) {
    std::vector<std::string> lines;
    std::istringstream in(std::string(text != nullptr ? text : "", text != nullptr ? length : 0));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The board's writer callback for text collected into a std::string.
void append_to_string(void *text, const char *piece, size_t length) {
    static_cast<std::string *>(text)->append(piece, length);
}

}  // namespace

// Where a library named without a directory is looked for before the
// loader's own search: the install layout beside the executable (bin/, the
// library directory with libvesmora, the plugin folder with the simulated
// board, the trace and the Linux driver libraries), then this build's own
// library directories. The executable has no run path, in the build tree
// either: its one needed library, the C library, is then found at once
// through the loader's cache, and dlopen would apply the run path of its
// caller anyway, which under a sanitizer that intercepts dlopen is the
// sanitizer; a distribution refuses one in a packaged program.
static const std::vector<std::string> &library_dirs() {
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> found;
        char exe[4096];
        const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0) return found;
        const std::string path(exe, size_t(n));
        const std::string exe_dir = path.substr(0, path.rfind('/'));
        found.push_back(exe_dir + "/" VESMORA_TOOL_LIB_FROM_BIN);
        found.push_back(exe_dir + "/" VESMORA_TOOL_PLUGINS_FROM_BIN);
        // The build tree's own directories only for the tool in the build tree.
        if (exe_dir == VESMORA_TOOL_BUILD_DIR) {
            std::istringstream build_dirs(VESMORA_TOOL_BUILD_LIB_DIRS);
            for (std::string dir; std::getline(build_dirs, dir, ':');)
                if (!dir.empty() && std::find(found.begin(), found.end(), dir) == found.end()) found.push_back(dir);
        }
        return found;
    }();
    return dirs;
}

static std::string locate(const std::string &name) {
    if (name.find('/') != std::string::npos) return name;
    for (const std::string &dir : library_dirs()) {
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

// The trace library's forwarders stand in front of the driver libraries,
// always (the tool carries them, trace/trace.cpp): they keep each driver
// call's result, so that a failure can say which call failed and how. Their
// lines go to standard error only with --trace.
void Host::open_trace(bool show) { vesmora_trace_output(show ? STDERR_FILENO : -1); }

void Host::load(const HostOptions &options) {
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
    check_driver_functions(handles, drivers, sim_handle, options.families);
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
                                  void *sim_handle, const std::vector<Family> &families) {
    std::string missing;
    bool all_sim[kFamilyCount];
    std::fill(std::begin(all_sim), std::end(all_sim), true);
    for (const DriverFunction &function : kDriverFunctions) {
        if (!families.empty() && std::find(families.begin(), families.end(), function.family) == families.end()) {
            all_sim[int(function.family)] = false;
            continue;
        }
        void *server = nullptr;
        for (size_t k = 0; k < handles.size(); ++k)
            if (void *address = dlsym(handles[k], function.name)) {
                server = handles[k];
                if (family_handle_[int(function.family)] == nullptr) {
                    family_handle_[int(function.family)] = server;
                    family_library_[int(function.family)] = names[k];
                }
                // The trace library forwards to it without a search of its own.
                vesmora_trace_bind(function.name, address);
                break;
            }
        if (server == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(function.name);
        if (server == nullptr || server != sim_handle) all_sim[int(function.family)] = false;
    }
    if (!missing.empty()) {
        std::string loaded;
        for (const std::string &name : names) loaded += (loaded.empty() ? "" : ", ") + name;
        throw HostError("the driver libraries (" + loaded + ") do not define " + missing +
                        ", which libvesmora calls");
    }
    for (int k = 0; k < kFamilyCount; ++k) simulated_family_[k] = all_sim[k];
}

bool Host::linux_driver(Family family) const {
    const std::string own = std::string("vesmora_linux_") + family_name(family) + "_last_failure";
    return family_symbol(family, own.c_str()) != nullptr;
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
    const size_t made = vesmora_trace_take(calls, VESMORA_TRACE_LOG_MAX);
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
    // The library writes its lines with puts, through the C library's
    // standard output stream: for the length of the call the stream is a
    // buffer in memory (the C library's stdout is a variable that may be
    // set), so that the tool decides where the lines go, at no system call.
    char *text = nullptr;
    size_t length = 0;
    FILE *capture = open_memstream(&text, &length);
    if (capture == nullptr) throw HostError(std::string("cannot collect the library's lines: ") + strerror(errno));
    FILE *const terminal = stdout;
    stdout = capture;
    outcome.result = function(&req);
    stdout = terminal;
    fclose(capture);
    outcome.messages = split_lines(text, length);
    free(text);
    outcome.calls = take_calls();
    // The simulated board says why a driver call could not use its state;
    // the tool reports it (exit 3), with the command.
    char message[4096] = "";
    if (setup_ != nullptr && sim_.failure(message, sizeof message) != 0) outcome.board_failure = message;
    // The Linux driver libraries say why a call failed.
    add_linux_reasons(outcome);
    return outcome;
}

int Host::linux_failure(Family family, std::string &reason) const {
    using LastFailure = int (*)(char *, size_t, int *);
    const std::string name = std::string("vesmora_linux_") + family_name(family) + "_last_failure";
    const auto last = reinterpret_cast<LastFailure>(family_symbol(family, name.c_str()));
    char text[1024] = "";
    const int kind = last != nullptr ? last(text, sizeof text, nullptr) : VESMORA_LINUX_NO_FAILURE;
    reason = text;
    return kind;
}

void Host::add_linux_reasons(Outcome &outcome) const {
    bool asked[kFamilyCount] = {};
    for (auto call = outcome.calls.rbegin(); call != outcome.calls.rend(); ++call) {
        // Only a family's last failed call: the library keeps its last reason.
        if (!call->failed() || !call->defined || asked[int(call->family)]) continue;
        asked[int(call->family)] = true;
        std::string text;
        const int kind = linux_failure(call->family, text);
        if (kind == VESMORA_LINUX_NO_FAILURE) continue;
        if (kind == VESMORA_LINUX_UNCONFIGURED && outcome.board_failure.empty())
            outcome.board_failure = linux_unusable(call->family, text);
        call->detail = text;
        if (call->family == Family::i2c && call->result < 0 && call->result > -4096) {
            const char *name = strerrorname_np(-call->result);
            if (name != nullptr) call->detail = std::string("-") + name + ": " + call->detail;
            if (call->result == -EBUSY) call->detail += "; -f forces the transfer past the driver";
        }
    }
}

std::string linux_unusable(Family family, const std::string &reason) {
    return std::string("the Linux ") + family_name(family) + " driver library cannot be used: " + reason;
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
