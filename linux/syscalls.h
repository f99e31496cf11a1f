// Every system call of the four libraries, and the two things beside them
// that can fail like one (a thread, the heap of the failure reasons). The
// libraries reach the kernel only through these, so that a test can link an
// emulated kernel in place of syscalls.cpp, and fail any call it chooses.
// Each answers like libc: the result, or -1 (nullptr) with errno set. None
// retries: EINTR comes back to the caller, which knows whether the call may
// be made again.
#ifndef VESMORA_LINUX_SYSCALLS_H
#define VESMORA_LINUX_SYSCALLS_H

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace vesmora_linux {
namespace sys {

int open(const char *path, int flags);
int openat(int dir_fd, const char *path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void *arg);
int stat(const char *path, struct stat *st);
int fstat(int fd, struct stat *st);
int fstatat(int dir_fd, const char *path, struct stat *st, int flags);
ssize_t read(int fd, void *buf, size_t size);
ssize_t pread(int fd, void *buf, size_t size, off_t offset);
ssize_t write(int fd, const void *buf, size_t size);
ssize_t readlinkat(int dir_fd, const char *path, char *buf, size_t size);
char *realpath(const char *path, char *resolved);  // resolved: PATH_MAX bytes
DIR *opendir(const char *path);
// The next entry, or nullptr at the end (errno left 0) or on a failure
// (errno set).
struct dirent *readdir(DIR *dir);
int closedir(DIR *dir);
int inotify_init1(int flags);
int inotify_add_watch(int fd, const char *path, uint32_t mask);
int inotify_rm_watch(int fd, int wd);
// A detached thread running body(arg): 0, or an errno (EAGAIN).
int start_thread(void *(*body)(void *), void *arg);
// Zeroed memory of `size` bytes, or nullptr with errno ENOMEM; free() frees it.
void *allocate(size_t size);

// `call` made again while it fails with EINTR: for the calls that change
// nothing when interrupted (open, stat, reads of sysfs, ioctls that make no
// bus traffic), never for a transfer.
template <typename Call>
auto again(Call call) -> decltype(call()) {
    decltype(call()) r;
    do r = call();
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace sys
}  // namespace vesmora_linux

#endif
