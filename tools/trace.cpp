// libvesmora_trace.so: logs every driver call that libvesmora makes and
// passes it on to the driver library that would otherwise have served it.
//
// Loaded with RTLD_GLOBAL ahead of the driver libraries, its definitions of
// the 17 driver functions are the ones libvesmora binds to. Each call is
// forwarded to the next definition of the same name: dlsym(RTLD_NEXT)
// finds it when the driver libraries were preloaded or linked; for driver
// libraries that the host loaded with dlopen, which RTLD_NEXT does not
// search, the loaded objects after this one are searched in load order.
//
// Each call is one line, written with a single write(2) to standard error
// or to the descriptor named with vesmora_trace_output():
//   trace: i2c_writeread path=/dev/i2c0 addr=0x50 write=[0x10] read_len=1 -> 0 read=[0x5a]
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

#define TRACE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

int trace_fd = 2;
constexpr int kMaxBytesShown = 32;

// A line under construction; long byte lists are cut with "...".
struct Line {
    char text[1024];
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

    void emit() {
        if (used >= sizeof text - 1) used = sizeof text - 2;
        text[used++] = '\n';
        ssize_t ignored = write(trace_fd, text, used);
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

// The next definition of `name`, looked up once. A missing one makes the
// call fail as a driver would: -1, or -ENOSYS (-38) for I2C.
template <typename Function>
Function next(const char *name, Function &cache) {
    Function found = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
    if (found == nullptr) {
        found = reinterpret_cast<Function>(next_definition(name));
        __atomic_store_n(&cache, found, __ATOMIC_RELEASE);
    }
    return found;
}

int32_t missing(Line &line, int32_t result) {
    line.add(" -> %d (no driver library defines it)", result);
    line.emit();
    return result;
}

// The GPIO calls and two of the fan calls take one argument: the pin or the
// fan number, shown under `label`.
template <typename Function, typename Argument>
int32_t one_argument_call(const char *name, Function &cache, const char *label, Argument value) {
    Line line;
    line.add("trace: %s %s=%lld", name, label, static_cast<long long>(value));
    Function forward = next(name, cache);
    if (forward == nullptr) return missing(line, -1);
    const int32_t result = forward(value);
    line.add(" -> %d", result);
    line.emit();
    return result;
}

using PinFunction = int32_t (*)(uint32_t);
using FanFunction = int32_t (*)(int32_t);

}  // namespace

// Sends the trace lines to `fd` (standard error until called).
TRACE_EXPORT void vesmora_trace_output(int fd) { trace_fd = fd; }

// ---- I2C --------------------------------------------------------------------

TRACE_EXPORT int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                                   uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    static decltype(&i2c_writeread) cache;
    Line line;
    line.add("trace: i2c_writeread path=%s addr=0x%02x", path ? path : "(null)", addr);
    line.bytes("write", write_buf, write_len);
    line.add(" write_len=%d read_len=%d", write_len, read_len);
    auto forward = next("i2c_writeread", cache);
    if (forward == nullptr) return missing(line, -38);
    const int32_t result = forward(path, addr, write_buf, read_buf, write_len, read_len);
    line.add(" -> %d", result);
    if (result >= 0) line.bytes("read", read_buf, read_len);
    line.emit();
    return result;
}

TRACE_EXPORT int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                                      int32_t write_len) {
    static decltype(&i2c_master_write) cache;
    Line line;
    line.add("trace: i2c_master_write path=%s addr=0x%02x", path ? path : "(null)", addr);
    line.bytes("write", write_buf, write_len);
    line.add(" write_len=%d", write_len);
    auto forward = next("i2c_master_write", cache);
    if (forward == nullptr) return missing(line, -38);
    const int32_t result = forward(path, addr, write_buf, write_len);
    line.add(" -> %d", result);
    line.emit();
    return result;
}

// ---- GPIO -------------------------------------------------------------------

#define TRACE_PIN(function)                                     \
    TRACE_EXPORT int32_t function(uint32_t pin) {               \
        static PinFunction cache;                               \
        return one_argument_call(#function, cache, "pin", pin); \
    }
TRACE_PIN(get_gpio_dir)
TRACE_PIN(get_gpio_pol)
TRACE_PIN(get_gpio_data)
TRACE_PIN(set_gpio_dir_output)
TRACE_PIN(set_gpio_dir_input)
TRACE_PIN(set_gpio_pol_high)
TRACE_PIN(set_gpio_pol_low)
TRACE_PIN(set_gpio_data_high)
TRACE_PIN(set_gpio_data_low)

// ---- fans -------------------------------------------------------------------

TRACE_EXPORT int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    static decltype(&set_fan_connect) cache;
    Line line;
    line.add("trace: set_fan_connect fan=%d a=%d b=%d", fan, connect_a, connect_b);
    auto forward = next("set_fan_connect", cache);
    if (forward == nullptr) return missing(line, -1);
    const int32_t result = forward(fan, connect_a, connect_b);
    line.add(" -> %d", result);
    line.emit();
    return result;
}

TRACE_EXPORT int32_t enable_fan_control(int32_t fan) {
    static FanFunction cache;
    return one_argument_call("enable_fan_control", cache, "fan", fan);
}

TRACE_EXPORT int32_t enable_fan_status_read(int32_t fan) {
    static FanFunction cache;
    return one_argument_call("enable_fan_status_read", cache, "fan", fan);
}

TRACE_EXPORT int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    static decltype(&get_fan_speed) cache;
    Line line;
    line.add("trace: get_fan_speed fan=%d", fan);
    auto forward = next("get_fan_speed", cache);
    if (forward == nullptr) return missing(line, -1);
    const int32_t result = forward(fan, speed);
    line.add(" -> %d", result);
    if (speed != nullptr) line.add(" speed=%d", *speed);
    line.emit();
    return result;
}

TRACE_EXPORT int32_t set_fan_speed(int32_t fan, int32_t speed) {
    static decltype(&set_fan_speed) cache;
    Line line;
    line.add("trace: set_fan_speed fan=%d speed=%d", fan, speed);
    auto forward = next("set_fan_speed", cache);
    if (forward == nullptr) return missing(line, -1);
    const int32_t result = forward(fan, speed);
    line.add(" -> %d", result);
    line.emit();
    return result;
}

// ---- PECI -------------------------------------------------------------------

TRACE_EXPORT int32_t issue_peci_cmd(uint8_t *block) {
    static decltype(&issue_peci_cmd) cache;
    Line line;
    line.add("trace: issue_peci_cmd");
    if (block == nullptr) {
        line.add(" block=null");
    } else {
        line.bytes("request", block + PECI_BLOCK_REQ0, 3);
        line.add(" reply_len=%u", block[PECI_BLOCK_REPLY_COUNT]);
    }
    auto forward = next("issue_peci_cmd", cache);
    if (forward == nullptr) return missing(line, -1);
    const int32_t result = forward(block);
    line.add(" -> %d", result);
    if (result != -1 && block != nullptr) {
        // The reply: byte 24 and the data bytes that the count covers.
        int count = block[PECI_BLOCK_REPLY_COUNT];
        line.add(" count=%d", count);
        if (count > PECI_CMD_BLOCK_SIZE - (PECI_BLOCK_REPLY_AREA - 1))
            count = PECI_CMD_BLOCK_SIZE - (PECI_BLOCK_REPLY_AREA - 1);
        line.bytes("reply", block + PECI_BLOCK_REPLY_AREA - 1, count);
    }
    line.emit();
    return result;
}
