// What the tool reads of the kernel itself, beside what the driver libraries
// do: the I2C adapters (as i2cdetect -l and -F list them) and the GPIO chips
// and their line names (as gpiodetect and gpiofind find them). Only for the
// open Linux driver libraries, whose bus and pin numbers these are, and
// under VESMORA_LINUX_ROOT as those libraries read /dev and /sys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tool::kernel {

struct I2cAdapter {
    unsigned number = 0;         // N of i2c-N: libvesmora's bus N (/dev/i2cN)
    std::string name;            // what the adapter calls itself
    std::string type = "unknown";  // i2c, smbus, dummy or unknown, as i2cdetect -l says
    std::string algorithm = "N/A";  // I2C adapter, SMBus adapter, Dummy bus or N/A
};

// The adapters that i2c-dev serves, by number: /sys/class/i2c-dev/i2c-N and
// their name files, each typed by the functionality of its device file.
std::vector<I2cAdapter> i2c_adapters();

// The device file of bus N as the Linux I2C library opens it (/dev/i2cN
// when that is a character device, else /dev/i2c-N), and its
// functionality (I2C_FUNCS). 0, or a negative errno (path set either way).
int i2c_functionality(unsigned bus, unsigned long &functions, std::string &path);

// One line of i2cdetect -F per bit it names, in its order.
struct I2cFunction {
    unsigned long bit;
    const char *name;
};
const std::vector<I2cFunction> &i2c_function_names();

struct GpioChip {
    std::string name;   // gpiochipN
    std::string label;  // what its driver calls it (e.g. 1e780000.gpio)
    uint32_t lines = 0;
    std::vector<std::string> line_names;  // filled by gpio_line_names()
};

// The GPIO chips, /dev/gpiochipN in number order, with their labels and
// line counts (GPIO_GET_CHIPINFO_IOCTL). A chip that cannot be asked is
// left out, its reason in `errors`.
std::vector<GpioChip> gpio_chips(std::vector<std::string> &errors);

// Fills `chip.line_names` (GPIO_V2_GET_LINEINFO_IOCTL; "" for an unnamed
// line). 0, or a negative errno.
int gpio_line_names(GpioChip &chip);

}  // namespace tool::kernel
