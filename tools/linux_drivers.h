// What the tool does with the open Linux driver libraries beyond their
// driver functions (linux/vesmora_linux.h): their failure reasons in every
// failure message, and -f/--force. Each function finds the library's own function through the handle
// of the library that serves the family, so it does nothing on other
// drivers (the simulated board, closed libraries).
#pragma once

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

}  // namespace tool
