// The kernel, as the libraries reach it: libc's calls, unchanged. Tests
// link an emulated kernel in place of this file.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "syscalls.h"

namespace vesmora_linux {
namespace sys {

int open(const char *path, int flags) { return ::open(path, flags); }
int openat(int dir_fd, const char *path, int flags) { return ::openat(dir_fd, path, flags); }
int close(int fd) { return ::close(fd); }
int ioctl(int fd, unsigned long request, void *arg) { return ::ioctl(fd, request, arg); }
int stat(const char *path, struct stat *st) { return ::stat(path, st); }
int fstat(int fd, struct stat *st) { return ::fstat(fd, st); }
int fstatat(int dir_fd, const char *path, struct stat *st, int flags) { return ::fstatat(dir_fd, path, st, flags); }
ssize_t read(int fd, void *buf, size_t size) { return ::read(fd, buf, size); }
ssize_t pread(int fd, void *buf, size_t size, off_t offset) { return ::pread(fd, buf, size, offset); }
ssize_t write(int fd, const void *buf, size_t size) { return ::write(fd, buf, size); }
ssize_t readlinkat(int dir_fd, const char *path, char *buf, size_t size) {
    return ::readlinkat(dir_fd, path, buf, size);
}
char *realpath(const char *path, char *resolved) { return ::realpath(path, resolved); }
DIR *opendir(const char *path) { return ::opendir(path); }
struct dirent *readdir(DIR *dir) {
    errno = 0;
    return ::readdir(dir);
}
int closedir(DIR *dir) { return ::closedir(dir); }
int inotify_init1(int flags) { return ::inotify_init1(flags); }
int inotify_add_watch(int fd, const char *path, uint32_t mask) { return ::inotify_add_watch(fd, path, mask); }
int inotify_rm_watch(int fd, int wd) { return ::inotify_rm_watch(fd, wd); }

int start_thread(void *(*body)(void *), void *arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return EAGAIN;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // The threads started here need little: a small stack, not the default
    // 8 MiB of address space (sanitizers need more than the minimum).
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    const int r = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return r;
}

void *allocate(size_t size) { return calloc(1, size); }

}  // namespace sys
}  // namespace vesmora_linux
