// The system calls with which the simulated board writes its state file.
// The writer reaches the kernel only through these, so that a test can link
// failing ones in place of state_syscalls.cpp. Each answers like libc: the
// result, or -1 with errno set. EINTR is the caller's to retry.
#pragma once

#include <sys/types.h>

namespace sim {
namespace state_syscalls {

// mkostemp(name, O_CLOEXEC): the temporary the new state is written to.
int create_temporary(char *name);
int fchown(int fd, uid_t uid, gid_t gid);
int fchmod(int fd, mode_t mode);
ssize_t write(int fd, const void *bytes, size_t size);
int fsync(int fd);
int rename(const char *from, const char *to);
// open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC): the directory to flush.
int open_directory(const char *path);

}  // namespace state_syscalls
}  // namespace sim
