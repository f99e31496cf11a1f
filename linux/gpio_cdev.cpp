// The GPIO character device (uAPI v2): the only place the GPIO library
// talks to the kernel (through the system-call layer, linux/syscalls.cpp). Kept
// small, for only a real kernel can check it.
#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "gpio_cdev.h"
#include "syscalls.h"

namespace vesmora_linux {
namespace gpio {
namespace cdev {
namespace {

// Every ioctl of the GPIO character device may be made again after EINTR:
// none is half done (a line configuration is restated whole).
int ioctl_again(int fd, unsigned long request, void *arg) {
    return sys::again([&] { return sys::ioctl(fd, request, arg); });
}

}  // namespace

int open_chip(const char *path, int *fd) {
    struct stat st;
    if (sys::again([&] { return sys::stat(path, &st); }) < 0) return -errno;
    if (!S_ISCHR(st.st_mode)) return kNotADevice;
    *fd = sys::again([&] { return sys::open(path, O_RDWR | O_CLOEXEC); });
    return *fd < 0 ? -errno : 0;
}

void release(int fd) { sys::close(fd); }

int chip_info(int chip_fd, struct gpiochip_info *info) {
    memset(info, 0, sizeof *info);
    return ioctl_again(chip_fd, GPIO_GET_CHIPINFO_IOCTL, info) < 0 ? -errno : 0;
}

int line_info(int chip_fd, uint32_t offset, struct gpio_v2_line_info *info) {
    memset(info, 0, sizeof *info);
    info->offset = offset;
    return ioctl_again(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, info) < 0 ? -errno : 0;
}

int request_as_is(int chip_fd, uint32_t offset, bool active_low, int *fd) {
    struct gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    request.offsets[0] = offset;
    request.num_lines = 1;
    strcpy(request.consumer, "vesmora");
    request.config.flags = active_low ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0;
    if (ioctl_again(chip_fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0) return -errno;
    *fd = request.fd;
    return 0;
}

int set_config(int request_fd, struct gpio_v2_line_config *config) {
    return ioctl_again(request_fd, GPIO_V2_LINE_SET_CONFIG_IOCTL, config) < 0 ? -errno : 0;
}

int get_value(int request_fd, bool *value) {
    struct gpio_v2_line_values values;
    memset(&values, 0, sizeof values);
    values.mask = 1;
    if (ioctl_again(request_fd, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) < 0) return -errno;
    *value = (values.bits & 1) != 0;
    return 0;
}

}  // namespace cdev
}  // namespace gpio
}  // namespace vesmora_linux
