// What of the GPIO library its tests reach: the state of a held line, how
// a setter changes it, and the line configuration that carries it to the
// kernel.
#ifndef VESMORA_LINUX_GPIO_LIBRARY_H
#define VESMORA_LINUX_GPIO_LIBRARY_H

#include <linux/gpio.h>

namespace vesmora_linux {
namespace gpio {

// What a held line is set to. `value` is the logical level (active-low
// inverts it on the pin); an input keeps the level it will drive once it
// becomes an output.
struct LineState {
    bool output;
    bool active_low;
    bool value;
};

// What a setter changes, one setter each.
enum Change { kDirOutput, kDirInput, kPolHigh, kPolLow, kDataHigh, kDataLow };

// The state after a change; false when the change is refused (a level for
// an input: an input's level belongs to the board).
bool apply_change(LineState state, Change change, LineState *next);

// The line configuration that sets a held line to `state`, as
// GPIO_V2_LINE_SET_CONFIG_IOCTL needs it: the direction restated every
// time, and an output's value with it.
void line_config(const LineState &state, struct gpio_v2_line_config *config);

// Releases every held line, closes the chips and forgets them (tests).
void reset_lines();

}  // namespace gpio
}  // namespace vesmora_linux

#endif
