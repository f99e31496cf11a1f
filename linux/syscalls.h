// The system calls of the I2C and GPIO code. They reach the kernel only
// through these, so that a test can link an emulated kernel in place of
// syscalls.cpp. Each answers like libc: the result, or -1 with errno set.
#ifndef VESMORA_LINUX_SYSCALLS_H
#define VESMORA_LINUX_SYSCALLS_H

#include <sys/stat.h>

namespace vesmora_linux {
namespace sys {

int open(const char *path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void *arg);
int stat(const char *path, struct stat *st);

}  // namespace sys
}  // namespace vesmora_linux

#endif
