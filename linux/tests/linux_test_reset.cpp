// Fresh library state for each in-process test.
#include <stdlib.h>

#include "config.h"
#include "environment.h"
#include "fake_kernel.h"
#include "fan_library.h"
#include "gpio_library.h"
#include "i2c_library.h"
#include "linux_test_env.h"
#include "peci_library.h"

namespace linux_test {

// Writes the three environment variables first, then drops the I2C, GPIO, fan and PECI state, the
// parsed configuration and the fake kernel's state. The libraries read the environment only once,
// so without reset_config() a second test would still use the first one's root.
void use_environment(const std::string &root, const std::string &config, bool debug) {
    auto set = [](const char *name, const std::string &value) {
        if (value.empty()) unsetenv(name);
        else setenv(name, value.c_str(), 1);
    };
    set(vesmora_linux::kRootVariable, root);
    set(vesmora_linux::kConfigVariable, config);
    set(vesmora_linux::kDebugVariable, debug ? "1" : "");
    vesmora_linux::i2c::reset_buses();
    vesmora_linux::gpio::reset_lines();
    vesmora_linux::fan::reset_bindings();
    vesmora_linux::peci::reset_devices();
    vesmora_linux::reset_config();
    fake::reset();
}

}  // namespace linux_test
