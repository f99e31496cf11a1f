// The kernel, as the I2C and GPIO code reach it. Tests link an emulated
// kernel in place of this file.
#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "syscalls.h"

namespace vesmora_linux {
namespace sys {

int open(const char *path, int flags) {
    int fd;
    do fd = ::open(path, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

int close(int fd) { return ::close(fd); }

int ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }

int stat(const char *path, struct stat *st) { return ::stat(path, st); }

}  // namespace sys
}  // namespace vesmora_linux
