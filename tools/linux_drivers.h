// What the tool does with the open Linux driver libraries' own functions
// (linux/vesmora_linux.h), beyond their driver functions: -f/--force, the
// GPIO lines' information that gpio info shows, fan info. (Their failure
// reasons in every failure message are the host's: Host::linux_failure.)
// Each function finds the library's own function through the handle of
// the library that serves the family, so it does nothing on other drivers
// (the simulated board, closed libraries).
#pragma once

#include <string>

#include "host.h"
#include "vesmora_linux.h"

namespace tool {

struct Context;

// With -f, --force: asks the Linux I2C library to go past kernel drivers
// that hold an address, before the command runs; exit 2 when the I2C
// drivers offer no way past them. Nothing on the simulated board, whose
// addresses no kernel driver holds.
void apply_i2c_force(Context &ctx);

// The Linux GPIO library's line information of a pin
// (vesmora_linux_gpio_line_info), or null when the GPIO drivers are not
// the Linux library.
using GpioLineInfo = decltype(&vesmora_linux_gpio_line_info);
GpioLineInfo linux_gpio_line_info(const Host &host);

// The reason of the family's last failure, as its Linux driver library
// gives it; throws HostError (exit 3) when it is the configuration's.
std::string linux_failure_reason(const Host &host, Family family);

// fan info on the Linux fan library: each configured fan, its hwmon device,
// channels, mode and readings. -1 when the fan drivers are not the Linux
// library; else the exit code.
int linux_fan_info(Context &ctx);

}  // namespace tool
