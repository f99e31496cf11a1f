// Internals of the GPIO library that tests reach directly.
#ifndef VESMORA_LINUX_GPIO_CORE_H
#define VESMORA_LINUX_GPIO_CORE_H

#include <linux/gpio.h>
#include <stdint.h>

#include "vesmora_linux.h"

namespace vesmora_linux {
namespace gpio {

constexpr int kMaxChips = 64;  // /dev/gpiochip0 to /dev/gpiochip63

// What a held line is set to. `value` is the logical level (active-low
// inverts it on the pin); an input keeps the level it will drive once it
// becomes an output.
struct LineState {
    bool output;
    bool active_low;
    bool value;
};

enum Change { kDirOutput, kDirInput, kPolHigh, kPolLow, kDataHigh, kDataLow };

// The state after a change; false when the change is refused (a level for
// an input: an input's level belongs to the board).
bool apply_change(LineState state, Change change, LineState *next);

// The line configuration that sets a held line to `state`, as
// GPIO_V2_LINE_SET_CONFIG_IOCTL needs it: the direction restated every
// time, and an output's value with it.
void line_config(const LineState &state, struct gpio_v2_line_config *config);

// The character device: every system call the library makes, in gpio_cdev.cpp.
// Each answers 0 or a negative errno.
namespace cdev {
// Opens a chip's device file: -ENOENT when there is none, -ENODEV when it
// is not a character device.
int open_chip(const char *path, int *fd);
void release(int fd);  // a chip or a line request; releasing a request frees the line
int chip_info(int chip_fd, struct gpiochip_info *info);
int line_info(int chip_fd, uint32_t offset, struct gpio_v2_line_info *info);
// Requests one line as it is (no direction given, so none is changed),
// consumer "vesmora", active-low as asked. The request's descriptor in *fd.
int request_as_is(int chip_fd, uint32_t offset, bool active_low, int *fd);
int set_config(int request_fd, const LineState &state);
int get_value(int request_fd, bool *value);
}  // namespace cdev

// vesmora_linux_gpio_line_info(): 0, or -1 with the reason kept.
int32_t line_info(uint32_t pin, struct vesmora_linux_gpio_line *out);

// Releases every held line, closes the chips and forgets them (tests).
void reset_lines();

}  // namespace gpio
}  // namespace vesmora_linux

#endif
