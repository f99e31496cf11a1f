// libvesmora_trace.so: logs every driver call that libvesmora makes and
// passes it on to the driver library that would otherwise have served it.
//
// Loaded with RTLD_GLOBAL ahead of the driver libraries, its definitions of
// the driver functions (one per entry of drivers/driver_list.h) are the ones
// libvesmora binds to. Each call is forwarded to the definition the host
// named with vesmora_trace_bind(), else to the next definition of the same
// name, searched for at the first call: dlsym(RTLD_NEXT) finds it when the
// driver libraries were preloaded or linked; for driver libraries that the
// host loaded with dlopen, which RTLD_NEXT does not search, the loaded
// objects after this one are searched in load order.
//
// Each call is one line, written with a single write(2) to standard error
// or to the descriptor named with vesmora_trace_output() (or nowhere), and
// kept in the call log for vesmora_trace_take() (trace.h):
//   trace: i2c_writeread path=/dev/i2c0 addr=0x50 write=[0x10] read_len=1 -> 0 read=[0x5a]
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "driver_list.h"
#include "peci_driver.h"  // the command block's layout, for its line
#include "trace.h"

// Every function of the driver list, as the driver headers declare it.
extern "C" {
VESMORA_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)
}

#define TRACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int trace_fd = 2;  // negative: lines are only logged
constexpr int kMaxBytesShown = 32;

// The latest calls of every thread, each marked with its thread: a ring of
// VESMORA_TRACE_LOG_MAX under a short lock. Plain static storage, no
// thread-local variable: a host's leak checker then has no dynamic TLS of
// this library to walk.
struct LoggedCall {
    // False: free, or already handed out. Zero-initialised, so that the
    // 64 KiB log stays untouched .bss until calls fill it: a one-shot host
    // pays a page fault only for each page it uses.
    bool held;
    pthread_t thread;
    vesmora_trace_call call;
};

LoggedCall call_log[VESMORA_TRACE_LOG_MAX];
size_t calls_logged = 0;  // ever; the latest are call_log[(calls_logged - k) % MAX]
pthread_mutex_t call_log_lock = PTHREAD_MUTEX_INITIALIZER;

void copy_text(char *to, size_t size, const char *from) {
    size_t n = 0;
    for (; n + 1 < size && from[n] != '\0'; ++n) to[n] = from[n];
    to[n] = '\0';
}

// A line under construction; long byte lists are cut with "...".
struct Line {
    char text[VESMORA_TRACE_LINE_MAX];
    size_t used = 0;

    void add(const char *format, ...) __attribute__((format(printf, 2, 3))) {
        if (used >= sizeof text) return;
        va_list args;
        va_start(args, format);
        const int n = vsnprintf(text + used, sizeof text - used, format, args);
        va_end(args);
        if (n > 0) used = used + size_t(n) < sizeof text ? used + size_t(n) : sizeof text - 1;
    }

    void bytes(const char *label, const uint8_t *data, int32_t count) {
        if (data == nullptr) {
            add(" %s=null", label);
            return;
        }
        add(" %s=[", label);
        const int32_t shown = count < kMaxBytesShown ? count : kMaxBytesShown;
        for (int32_t k = 0; k < shown; ++k) add(k ? " 0x%02x" : "0x%02x", data[k]);
        add(count > shown ? " ...]" : "]");
    }

    // Logs the finished line for the calling thread and writes it out.
    void emit(const char *function, const char *library, int32_t result, bool defined) {
        if (used >= sizeof text - 1) used = sizeof text - 2;
        text[used] = '\0';
        pthread_mutex_lock(&call_log_lock);
        LoggedCall &logged = call_log[calls_logged % VESMORA_TRACE_LOG_MAX];
        ++calls_logged;
        logged.held = true;
        logged.thread = pthread_self();
        copy_text(logged.call.function, sizeof logged.call.function, function);
        copy_text(logged.call.library, sizeof logged.call.library, library);
        logged.call.result = result;
        logged.call.defined = defined ? 1 : 0;
        memcpy(logged.call.line, text, used + 1);
        pthread_mutex_unlock(&call_log_lock);
        const int fd = __atomic_load_n(&trace_fd, __ATOMIC_RELAXED);
        if (fd < 0) return;
        text[used++] = '\n';
        ssize_t ignored = write(fd, text, used);
        (void)ignored;
    }
};

void anchor() {}

struct Search {
    const char *name;
    void *own_base;
    bool past_own = false;
    void *found = nullptr;
};

int search_object(struct dl_phdr_info *info, size_t, void *data) {
    Search &search = *static_cast<Search *>(data);
    void *base = reinterpret_cast<void *>(info->dlpi_addr);
    if (!search.past_own) {
        search.past_own = base == search.own_base;
        return 0;
    }
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    void *handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) return 0;
    void *symbol = dlsym(handle, search.name);
    dlclose(handle);
    Dl_info where;
    // Only a definition in this very object counts; dlsym on a handle also
    // finds what the object's own dependencies define.
    if (symbol != nullptr && dladdr(symbol, &where) != 0 && where.dli_fbase == base) {
        search.found = symbol;
        return 1;
    }
    return 0;
}

void *next_definition(const char *name) {
    if (void *symbol = dlsym(RTLD_NEXT, name)) return symbol;
    Dl_info own;
    if (dladdr(reinterpret_cast<void *>(&anchor), &own) == 0) return nullptr;
    Search search{name, own.dli_fbase};
    dl_iterate_phdr(search_object, &search);
    return search.found;
}

// Where each forwarder sends its calls: one slot per function of the driver
// list, which the host may fill beforehand (vesmora_trace_bind) and which is
// otherwise filled by a search at the first call.
struct Slot {
    const char *name;
    void *function;
};
#define TRACE_SLOT(library, return_type, name, parameters, arguments, shape) {#name, nullptr},
Slot slots[] = {VESMORA_DRIVER_FUNCTIONS(TRACE_SLOT)};
#undef TRACE_SLOT

// The definition a call of `name` goes to, looked up once. A missing one
// makes the call fail as a driver would: -1, or -ENOSYS (-38) for I2C.
template <typename Function>
Function next(size_t index) {
    Slot &slot = slots[index];
    void *found = __atomic_load_n(&slot.function, __ATOMIC_ACQUIRE);
    if (found == nullptr) {
        found = next_definition(slot.name);
        __atomic_store_n(&slot.function, found, __ATOMIC_RELEASE);
    }
    return reinterpret_cast<Function>(found);
}

// The index of each function's slot.
enum SlotIndex : size_t {
#define TRACE_SLOT_INDEX(library, return_type, name, parameters, arguments, shape) slot_of_##name,
    VESMORA_DRIVER_FUNCTIONS(TRACE_SLOT_INDEX)
#undef TRACE_SLOT_INDEX
};

int32_t missing(Line &line, const char *function, const char *library, int32_t result) {
    line.add(" -> %d (no driver library defines it)", result);
    line.emit(function, library, result, false);
    return result;
}

// A call whose arguments are all numbers shows each as name=value, the
// names taken from the parameter list in the one driver list, e.g.
// "(int32_t fan, int32_t speed)" gives " fan=3 speed=1200".
template <typename... Numbers>
void show_numbers(Line &line, const char *parameters, Numbers... values) {
    const long long numbers[] = {static_cast<long long>(values)...};
    const char *p = parameters;
    for (long long value : numbers) {
        // The name is the last word before the next ',' or ')'.
        const char *end = p;
        while (*end != ',' && *end != ')' && *end != '\0') ++end;
        const char *begin = end;
        while (begin > p && (isalnum(static_cast<unsigned char>(begin[-1])) || begin[-1] == '_')) --begin;
        line.add(" %.*s=%lld", static_cast<int>(end - begin), begin, value);
        p = *end != '\0' ? end + 1 : end;
    }
}

// What a driver of `library` (a family of the driver list) answers when no
// library after this one defines the function: I2C drivers fail with a
// negative errno (-ENOSYS), those of every other family with -1.
constexpr bool same_text(const char *a, const char *b) {
    return *a == *b && (*a == '\0' || same_text(a + 1, b + 1));
}
constexpr int32_t missing_result(const char *library) { return same_text(library, "i2c") ? -38 : -1; }

// ---- what the calls that take buffers show -----------------------------------
// For each driver function of shape `buffers` in the driver list, what its
// line shows before the call (`before`) and after it (`after`, given the
// result). Written by hand: only the function knows which bytes are meant.
namespace shown {

struct i2c_writeread {
    static void before(Line &line, const char *path, int32_t addr, const uint8_t *write_buf,
                       uint8_t *, int32_t write_len, int32_t read_len) {
        line.add(" path=%s addr=0x%02x", path ? path : "(null)", addr);
        line.bytes("write", write_buf, write_len);
        line.add(" write_len=%d read_len=%d", write_len, read_len);
    }
    static void after(Line &line, int32_t result, const char *, int32_t, const uint8_t *,
                      uint8_t *read_buf, int32_t, int32_t read_len) {
        if (result >= 0) line.bytes("read", read_buf, read_len);
    }
};

struct i2c_master_write {
    static void before(Line &line, const char *path, int32_t addr, const uint8_t *write_buf,
                       int32_t write_len) {
        line.add(" path=%s addr=0x%02x", path ? path : "(null)", addr);
        line.bytes("write", write_buf, write_len);
        line.add(" write_len=%d", write_len);
    }
    static void after(Line &, int32_t, const char *, int32_t, const uint8_t *, int32_t) {}
};

struct get_fan_speed {
    static void before(Line &line, int32_t fan, int32_t *) { line.add(" fan=%d", fan); }
    static void after(Line &line, int32_t, int32_t, int32_t *speed) {
        if (speed != nullptr) line.add(" speed=%d", *speed);
    }
};

struct issue_peci_cmd {
    static void before(Line &line, uint8_t *block) {
        if (block == nullptr) {
            line.add(" block=null");
            return;
        }
        line.bytes("request", block + PECI_BLOCK_REQ0, 3);
        line.add(" reply_len=%u", block[PECI_BLOCK_REPLY_COUNT]);
    }
    static void after(Line &line, int32_t result, uint8_t *block) {
        if (result == -1 || block == nullptr) return;
        // The reply: byte 24 and the data bytes that the count covers.
        int count = block[PECI_BLOCK_REPLY_COUNT];
        line.add(" count=%d", count);
        if (count > PECI_CMD_BLOCK_SIZE - (PECI_BLOCK_REPLY_AREA - 1))
            count = PECI_CMD_BLOCK_SIZE - (PECI_BLOCK_REPLY_AREA - 1);
        line.bytes("reply", block + PECI_BLOCK_REPLY_AREA - 1, count);
    }
};

}  // namespace shown

}  // namespace

// Sends the trace lines to `fd` (standard error until called; negative:
// nowhere).
TRACE_EXPORT void vesmora_trace_output(int fd) { __atomic_store_n(&trace_fd, fd, __ATOMIC_RELAXED); }

// Sends the calls of driver function `name` to `function` from now on, in
// place of the definition the first call would search for.
TRACE_EXPORT int vesmora_trace_bind(const char *name, void *function) {
    for (Slot &slot : slots)
        if (name != nullptr && strcmp(slot.name, name) == 0) {
            __atomic_store_n(&slot.function, function, __ATOMIC_RELEASE);
            return 0;
        }
    return -1;
}

// The calling thread's calls since its last take that the log still
// holds, the oldest first.
TRACE_EXPORT size_t vesmora_trace_take(vesmora_trace_call *calls, size_t max) {
    const pthread_t self = pthread_self();
    pthread_mutex_lock(&call_log_lock);
    const size_t held = calls_logged < VESMORA_TRACE_LOG_MAX ? calls_logged : VESMORA_TRACE_LOG_MAX;
    size_t mine = 0;
    for (size_t k = held; k > 0; --k) {
        const LoggedCall &logged = call_log[(calls_logged - k) % VESMORA_TRACE_LOG_MAX];
        if (logged.held && pthread_equal(logged.thread, self)) ++mine;
    }
    // The latest `max` of them, in order.
    size_t skip = mine > max ? mine - max : 0, copied = 0;
    for (size_t k = held; k > 0; --k) {
        LoggedCall &logged = call_log[(calls_logged - k) % VESMORA_TRACE_LOG_MAX];
        if (!logged.held || !pthread_equal(logged.thread, self)) continue;
        logged.held = false;
        if (skip > 0) {
            --skip;
            continue;
        }
        if (calls != nullptr) calls[copied] = logged.call;
        ++copied;
    }
    pthread_mutex_unlock(&call_log_lock);
    return mine;
}

// ---- the forwarders ------------------------------------------------------------
// One per driver function of the driver list: the line names the function
// and its arguments, then the result and what the call handed back.

#define TRACE_SHOW_BEFORE_numbers(name, parameters, arguments) \
    show_numbers(line, #parameters, VESMORA_DRIVER_ARGS arguments)
#define TRACE_SHOW_AFTER_numbers(name, arguments)
#define TRACE_SHOW_BEFORE_buffers(name, parameters, arguments) \
    shown::name::before(line, VESMORA_DRIVER_ARGS arguments)
#define TRACE_SHOW_AFTER_buffers(name, arguments) \
    shown::name::after(line, result, VESMORA_DRIVER_ARGS arguments)

#define TRACE_FORWARDER(library, return_type, name, parameters, arguments, shape) \
    TRACE_EXPORT return_type name parameters {                                    \
        Line line;                                                                \
        line.add("trace: %s", #name);                                             \
        TRACE_SHOW_BEFORE_##shape(name, parameters, arguments);                   \
        auto forward = next<decltype(&name)>(slot_of_##name);                     \
        if (forward == nullptr) return missing(line, #name, #library, missing_result(#library)); \
        const return_type result = forward arguments;                             \
        line.add(" -> %d", result);                                               \
        TRACE_SHOW_AFTER_##shape(name, arguments);                                \
        line.emit(#name, #library, result, true);                                 \
        return result;                                                            \
    }

VESMORA_DRIVER_FUNCTIONS(TRACE_FORWARDER)
