// What the tool does with the open Linux driver libraries beyond their
// driver functions (linux/vesmora_linux.h): their failure reasons in every
// failure message, -f/--force, gpio info from the lines' information, fan
// info. Each function finds the library's own function through the handle
// of the library that serves the family, so it does nothing on other
// drivers (the simulated board, closed libraries).
#pragma once

#include <cstdint>
#include <vector>

#include "host.h"

namespace tool {

struct Context;

// After an export's call: each family's last failed call gets its driver
// library's reason, and a configuration the library cannot use becomes the
// outcome's setup failure (exit 3).
void add_driver_reasons(const Host &host, Outcome &outcome);

// Before the command runs: --pin-names read and checked (exit 3 for a bad
// file, whatever the command), and -f passed to the I2C library (exit 2
// when the I2C drivers cannot be forced).
void prepare(Context &ctx);

// gpio info on the Linux GPIO library: every line's information without
// requesting a line the kernel marks used. -1 when the GPIO drivers are not
// the Linux library; else the exit code.
int linux_gpio_info(Context &ctx, const std::vector<uint8_t> &pins);

// fan info on the Linux fan library: each configured fan, its hwmon device,
// channels, mode and readings. -1 when the fan drivers are not the Linux
// library; else the exit code.
int linux_fan_info(Context &ctx);

}  // namespace tool
