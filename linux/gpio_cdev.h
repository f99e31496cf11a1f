// The GPIO character device (uAPI v2): every system call the GPIO library
// makes, in gpio_cdev.cpp. Each answers 0 or a negative errno.
#ifndef VESMORA_LINUX_GPIO_CDEV_H
#define VESMORA_LINUX_GPIO_CDEV_H

#include <linux/gpio.h>
#include <stdint.h>

namespace vesmora_linux {
namespace gpio {
namespace cdev {

// Opens a chip's device file: 0, kNotADevice when it is not a character
// device, or a negative errno (-ENOENT: there is none).
constexpr int kNotADevice = 1;
int open_chip(const char *path, int *fd);
void release(int fd);  // a chip or a line request; releasing a request frees the line
int chip_info(int chip_fd, struct gpiochip_info *info);
int line_info(int chip_fd, uint32_t offset, struct gpio_v2_line_info *info);
// Requests one line as it is (no direction given, so none is changed),
// consumer "vesmora", active-low as asked. The request's descriptor in *fd.
int request_as_is(int chip_fd, uint32_t offset, bool active_low, int *fd);
// Changes a held line's configuration in place.
int set_config(int request_fd, struct gpio_v2_line_config *config);
int get_value(int request_fd, bool *value);

}  // namespace cdev
}  // namespace gpio
}  // namespace vesmora_linux

#endif
