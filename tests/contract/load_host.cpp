// Loads libvesmora the way host firmware does, libvesmora.so.1 by its soname
// and the driver libraries by the paths given, every export of the export
// list (drivers/export_list.h) resolved with dlsym, one operation run per
// family. The program is linked against
// neither libvesmora nor the driver stand-ins; it reaches the stand-ins'
// shared recorder (linked here) to program answers and read the call log.
//
//   load_host drivers-first DRIVER...  the driver libraries with
//       RTLD_NOW | RTLD_GLOBAL, then libvesmora with RTLD_NOW
//   load_host library-first DRIVER...  libvesmora with RTLD_LAZY before any
//       driver library is loaded, then the drivers with RTLD_LAZY |
//       RTLD_GLOBAL, then the calls: lazy binding finds the driver functions
//       at the first call. A library linked with -z now (DF_BIND_NOW) refuses
//       to load at the first step.
//   load_host without-drivers  libvesmora must refuse to load with RTLD_NOW:
//       dlerror() names a driver function that nothing defines
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <vector>

#include "driver_list.h"
#include "export_list.h"
#include "recorder.h"
#include "vesmora.h"

namespace {

int failures = 0;

#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            ++failures;                                               \
            std::printf("load_host.cpp:%d: failed: %s\n", __LINE__, #cond); \
        }                                                             \
    } while (0)

#define LOAD_HOST_DRIVER_NAME(library, return_type, name, parameters, arguments, shape) #name,
constexpr const char *kDriverFunctions[] = {VESMORA_DRIVER_FUNCTIONS(LOAD_HOST_DRIVER_NAME)};
#undef LOAD_HOST_DRIVER_NAME

// The library's exports as the host resolves them: one pointer of the
// header's type per entry of the list, named as the export.
#define LOAD_HOST_EXPORT(kind, name) decltype(&::name) name;
struct Exports {
    VESMORA_EXPORTS(LOAD_HOST_EXPORT)
};
#undef LOAD_HOST_EXPORT

template <typename T>
void resolve(void *library, const char *name, T &out) {
    void *address = dlsym(library, name);
    if (address == nullptr) {
        ++failures;
        std::printf("dlsym(%s) failed: %s\n", name, dlerror());
    }
    out = reinterpret_cast<T>(address);
}

int without_drivers() {
    void *library = dlopen("libvesmora.so.1", RTLD_NOW);
    if (library != nullptr) {
        std::printf("libvesmora.so.1 loaded although no driver library is loaded\n");
        return 1;
    }
    const std::string error = dlerror();
    std::printf("dlopen refused as expected: %s\n", error.c_str());
    for (const char *function : kDriverFunctions)
        if (error.find(std::string("undefined symbol: ") + function) != std::string::npos)
            return 0;
    std::printf("the error names no driver function\n");
    return 1;
}

bool load_drivers(const std::vector<const char *> &paths, int mode) {
    for (const char *path : paths) {
        if (dlopen(path, mode | RTLD_GLOBAL) == nullptr) {
            std::printf("cannot load driver library %s: %s\n", path, dlerror());
            return false;
        }
    }
    // Between them the driver libraries define every function of the list.
    for (const char *function : kDriverFunctions) {
        if (dlsym(RTLD_DEFAULT, function) == nullptr) {
            std::printf("no loaded driver library defines %s\n", function);
            return false;
        }
    }
    return true;
}

void *load_library(int mode) {
    void *library = dlopen("libvesmora.so.1", mode);
    if (library == nullptr) std::printf("cannot load libvesmora.so.1: %s\n", dlerror());
    return library;
}

int run_operations(void *library) {
    Exports x{};
#define LOAD_HOST_RESOLVE(kind, name) resolve(library, #name, x.name);
    VESMORA_EXPORTS(LOAD_HOST_RESOLVE)
#undef LOAD_HOST_RESOLVE
    if (failures != 0) return 1;

    uint8_t read_buf[32];
    uint8_t write_buf[32] = {0x5A, 0x00};
    hw_request req;
    const auto fresh_request = [&] {
        std::memset(&req, 0, sizeof req);
        std::memset(read_buf, 0xEE, sizeof read_buf);
        req.read_buf = read_buf;
        req.write_buf = write_buf;
        standin::reset();
    };

    // I2C: refused until the host writes the flag through its dlsym address.
    fresh_request();
    req.i2c_bus = 4;
    req.i2c_addr = 0xA0;
    req.i2c_reg = 0x10;
    CHECK(*x.EnDisI2CBusFlag == 0);
    CHECK(x.i2c_read_reg(&req) == -1);
    CHECK(req.status == HW_STATUS_I2C_DISABLED);
    CHECK(standin::calls().empty());
    *x.EnDisI2CBusFlag = 1;
    standin::queue("i2c_writeread", {0, {0x42}});
    CHECK(x.i2c_read_reg(&req) == 0);
    CHECK(read_buf[0] == 0x42);
    const auto i2c_calls = standin::calls();
    CHECK(i2c_calls.size() == 1 && i2c_calls[0].path == "/dev/i2c4" && i2c_calls[0].args[0] == 0x50);
    CHECK(std::strcmp(x.get_i2c_bus_name(9), "/dev/i2c9") == 0);

    // GPIO: a direction read.
    fresh_request();
    req.function = GPIO_FUNC_GET_DIR;
    req.gpio_pin = 17;
    standin::queue("get_gpio_dir", {1});
    CHECK(x.gpio_read(&req) == 0);
    CHECK(read_buf[0] == 1 && req.gpio_dir == 1 && req.read_len == 1);
    CHECK(standin::call_names() == std::vector<std::string>{"get_gpio_dir"});

    // Fan: the speed read.
    fresh_request();
    req.fan_num = 2;
    standin::queue("get_fan_speed", {0, {}, 0, 300});
    CHECK(x.fan_speed_read(&req) == 0);
    CHECK(read_buf[0] == 0x2C && read_buf[1] == 0x01);

    // PECI: a failing command leaves status 1.
    fresh_request();
    standin::queue("issue_peci_cmd", {-1});
    CHECK(x.peci_read_temp(&req) == -1);
    CHECK(req.status == HW_STATUS_FAILED);
    CHECK(standin::call_names() == std::vector<std::string>{"issue_peci_cmd"});

    // Memory map and ADC.
    fresh_request();
    req.read_len = 7;
    CHECK(x.adc_read(&req) == 0);
    CHECK(read_buf[0] == 0 && req.read_len == 1);
    CHECK(standin::calls().empty());

    std::printf("%s\n", failures == 0 ? "load_host: all checks passed" : "load_host: failed");
    return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const std::vector<const char *> drivers(argv + (argc > 1 ? 2 : argc), argv + argc);
    if (mode == "drivers-first" && !drivers.empty()) {
        if (!load_drivers(drivers, RTLD_NOW)) return 1;
        void *library = load_library(RTLD_NOW);
        return library != nullptr ? run_operations(library) : 1;
    }
    if (mode == "library-first" && !drivers.empty()) {
        void *library = load_library(RTLD_LAZY);
        if (library == nullptr) {
            std::printf("(a library linked with -z now binds its driver functions on loading, "
                        "so a host cannot load its drivers after it)\n");
            return 1;
        }
        if (!load_drivers(drivers, RTLD_LAZY)) return 1;
        return run_operations(library);
    }
    if (mode == "without-drivers") return without_drivers();
    std::printf("usage: load_host drivers-first|library-first DRIVER... | without-drivers\n");
    return 2;
}
