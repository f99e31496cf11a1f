// The kernel, as the state's writer reaches it. The store's fault test links
// failing calls in place of this file.
#include "state_syscalls.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace sim {
namespace state_syscalls {

int create_temporary(char *name) { return ::mkostemp(name, O_CLOEXEC); }

int fchown(int fd, uid_t uid, gid_t gid) { return ::fchown(fd, uid, gid); }

int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }

ssize_t write(int fd, const void *bytes, size_t size) { return ::write(fd, bytes, size); }

int fsync(int fd) { return ::fsync(fd); }

int rename(const char *from, const char *to) { return std::rename(from, to); }

int open_directory(const char *path) { return ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

}  // namespace state_syscalls
}  // namespace sim
