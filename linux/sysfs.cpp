// sysfs text files and hwmon devices.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "environment.h"
#include "syscalls.h"
#include "sysfs.h"

namespace vesmora_linux {

bool parse_integer(const char *text, long long min, long long max, long long *value) {
    const char *p = text;
    const bool negative = *p == '-';
    if (negative) ++p;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    const unsigned long long limit = 1ULL << 63;  // |LLONG_MIN|
    unsigned long long magnitude = 0;
    int digits = 0;
    for (;; ++p, ++digits) {
        unsigned d;
        if (*p >= '0' && *p <= '9') d = unsigned(*p - '0');
        else if (base == 16 && *p >= 'a' && *p <= 'f') d = unsigned(*p - 'a' + 10);
        else if (base == 16 && *p >= 'A' && *p <= 'F') d = unsigned(*p - 'A' + 10);
        else break;
        if (magnitude > (limit - d) / base) return false;
        magnitude = magnitude * base + d;
    }
    if (digits == 0) return false;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p != '\0') return false;
    if (!negative && magnitude > (unsigned long long)LLONG_MAX) return false;
    const long long v = negative ? (magnitude == limit ? LLONG_MIN : -(long long)magnitude)
                                 : (long long)magnitude;
    if (v < min || v > max) return false;
    *value = v;
    return true;
}

const char *file_kind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

int open_attribute(int dir_fd, const char *path, int flags, int *fd, const char **kind) {
    *fd = sys::again([&] { return sys::openat(dir_fd, path, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    struct stat st;
    if (*fd < 0) {
        const int err = errno;
        // What O_NOFOLLOW refuses (ELOOP), a FIFO without a reader or a
        // device without a driver (ENXIO), a directory opened for writing
        // (EISDIR): say what the file is, not what the open answered.
        if ((err == ELOOP || err == ENXIO || err == EISDIR || err == ENODEV) &&
            sys::again([&] { return sys::fstatat(dir_fd, path, &st, AT_SYMLINK_NOFOLLOW); }) == 0 &&
            !S_ISREG(st.st_mode)) {
            if (kind != nullptr) *kind = file_kind(st.st_mode);
            return kRefused;
        }
        return -err;
    }
    if (sys::again([&] { return sys::fstat(*fd, &st); }) < 0) {
        const int err = errno;
        sys::close(*fd);
        *fd = -1;
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        sys::close(*fd);
        *fd = -1;
        if (kind != nullptr) *kind = file_kind(st.st_mode);
        return kRefused;
    }
    return 0;
}

namespace {

// A small sysfs text file on its descriptor, from offset 0. sysfs answers
// an attribute whole in one read, and a regular file's short read is its
// end: only a full buffer needs a second read, to tell garbage that does
// not fit. 0 or a negative errno.
int read_text_fd(int fd, char *buf, size_t size) {
    const ssize_t n = sys::again([&] { return sys::pread(fd, buf, size - 1, 0); });
    if (n < 0) {
        buf[0] = '\0';
        return -errno;
    }
    buf[n] = '\0';
    if (size_t(n) == size - 1) {
        char extra;
        const ssize_t more = sys::again([&] { return sys::pread(fd, &extra, 1, n); });
        if (more < 0) return -errno;
        if (more > 0) return -EOVERFLOW;  // a sysfs attribute is one short value
    }
    return 0;
}

int read_text_at(int dir_fd, const char *path, char *buf, size_t size, const char **kind) {
    int fd;
    int r = open_attribute(dir_fd, path, O_RDONLY, &fd, kind);
    if (r < 0) return r;
    r = read_text_fd(fd, buf, size);
    sys::close(fd);
    return r;
}

int parse_value(const char *text, long long min, long long max, long long *value) {
    long long v;
    if (!parse_integer(text, LLONG_MIN, LLONG_MAX, &v)) return -EINVAL;
    if (v < min || v > max) return -ERANGE;
    *value = v;
    return 0;
}

// No O_CREAT: an attribute the device does not have is a failure. Not
// retried after EINTR: a store that was interrupted may have reached the
// device.
int write_integer_at(int dir_fd, const char *path, long long value, const char **kind) {
    char text[32];
    const int n = snprintf(text, sizeof text, "%lld\n", value);
    int fd;
    const int r = open_attribute(dir_fd, path, O_WRONLY, &fd, kind);
    if (r < 0) return r;
    const ssize_t written = sys::write(fd, text, size_t(n));
    const int result = written < 0 ? -errno : written != n ? -EIO : 0;
    // sysfs stores the value at write(); what close answers cannot undo
    // that, and Linux releases the descriptor either way.
    sys::close(fd);
    return result;
}

// The name a `name` attribute holds, without its newline.
bool name_is(const char *text, const char *name) {
    const size_t n = strcspn(text, "\n");
    return strlen(name) == n && strncmp(text, name, n) == 0;
}

// Whether a kept descriptor's file is still in its directory: 1, 0 when
// removed, or a negative errno. sysfs never unlinks (a removed attribute
// answers ENODEV instead); a fake tree's removed file keeps its descriptor
// with a link count of 0.
int linked(int fd) {
    struct stat st;
    if (sys::again([&] { return sys::fstat(fd, &st); }) < 0) return -errno;
    return st.st_nlink > 0 ? 1 : 0;
}

// Whether the bound device still is the one configured: its name (read
// again on the kept descriptor: ENODEV once sysfs removed it) and, where
// configured, its device link. 0 it is, 1 it is not (or has gone), or a
// negative errno when that cannot be told now.
int hwmon_still(const HwmonDevice &d) {
    char text[kNameSize + 2];
    int r = read_text_fd(d.name_fd, text, sizeof text);
    if (r == -ENODEV) return 1;
    if (r < 0) return r;
    if (!name_is(text, d.name)) return 1;
    r = linked(d.name_fd);
    if (r <= 0) return r < 0 ? r : 1;
    if (d.device[0] == '\0') return 0;
    char link[kPathMax];
    const ssize_t n = sys::readlinkat(d.dir_fd, "device", link, sizeof link - 1);
    if (n < 0) return errno == ENOENT ? 1 : -errno;
    link[n] = '\0';
    return strcmp(link, d.link) == 0 ? 0 : 1;
}

// The path below the bound directory (or the class directory when none is
// bound) for a message: `problem`.
void set_problem(HwmonDevice *d, const char *file, const char *kind) {
    if (kind != nullptr) snprintf(d->problem, sizeof d->problem, "%s/%s is %s, not a regular file", d->dir, file, kind);
    else snprintf(d->problem, sizeof d->problem, "%s/%s", d->dir, file);
}

int hwmon_bind(HwmonDevice *d) {
    int r = find_hwmon(d->name, d->device, d->dir, sizeof d->dir, d->problem);
    if (r < 0) {
        d->dir[0] = '\0';
        return r;
    }
    d->dir_fd = sys::again([&] { return sys::open(d->dir, O_PATH | O_DIRECTORY | O_CLOEXEC); });
    if (d->dir_fd < 0) {
        r = -errno;
        snprintf(d->problem, sizeof d->problem, "%s", d->dir);
        hwmon_release(d);
        return r;
    }
    const char *kind = nullptr;
    r = open_attribute(d->dir_fd, "name", O_RDONLY, &d->name_fd, &kind);
    if (r < 0) {
        set_problem(d, "name", r == kRefused ? kind : nullptr);
        hwmon_release(d);
        return r;
    }
    ssize_t n = 0;
    if (d->device[0] != '\0') n = sys::readlinkat(d->dir_fd, "device", d->link, sizeof d->link - 1);
    if (n < 0) {
        r = -errno;
        set_problem(d, "device", nullptr);
        hwmon_release(d);
        return r;
    }
    d->link[n] = '\0';
    // The directory may have changed between the lookup and the open.
    r = hwmon_still(*d);
    if (r != 0) {
        set_problem(d, "name", nullptr);
        hwmon_release(d);
        return r < 0 ? r : -ENOENT;
    }
    return 0;
}

// A missing attribute: is it the directory that has gone? Its name has
// then gone too (ENODEV in sysfs, unlinked in a fake tree).
bool hwmon_gone(const HwmonDevice &d) { return hwmon_still(d) == 1; }

// An attribute's text, on its kept descriptor (opened at the first read).
int read_attribute(HwmonDevice *d, const char *attribute, char *buf, size_t size) {
    int slot = -1;
    for (int k = 0; k < d->read_count && slot < 0; ++k)
        if (strcmp(d->reads[k].attribute, attribute) == 0) slot = k;
    int fd = slot >= 0 ? d->reads[slot].fd : -1;
    if (fd < 0) {
        const int r = open_attribute(d->dir_fd, attribute, O_RDONLY, &fd, &d->refused);
        if (r < 0) return r;
    }
    if (slot < 0 && d->read_count < kHwmonReads && strlen(attribute) < sizeof d->reads[0].attribute) {
        slot = d->read_count++;
        snprintf(d->reads[slot].attribute, sizeof d->reads[slot].attribute, "%s", attribute);
        d->reads[slot].fd = fd;
    }
    int r = read_text_fd(fd, buf, size);
    if (r == 0) {
        r = linked(fd);
        r = r < 0 ? r : r == 0 ? -ENOENT : 0;  // 0: removed since it was opened
    }
    if (r < 0 || slot < 0) {
        sys::close(fd);
        if (slot >= 0) d->reads[slot] = d->reads[--d->read_count];
    }
    return r;
}

// One attribute access on the device the call confirmed: `access` runs on
// the bound directory, and once more after a new lookup when the directory
// has gone under it. A device not bound (the call did not confirm it) is
// looked up first, never used unconfirmed.
template <typename Access>
int hwmon_access(HwmonDevice *d, Access access) {
    if (d->dir_fd < 0) {
        const int found = hwmon_bind(d);
        if (found < 0) return found;
    }
    int r = access(d->dir_fd);
    if ((r == -ENOENT || r == -ENODEV) && hwmon_gone(*d)) {
        hwmon_release(d);
        const int found = hwmon_bind(d);
        if (found < 0) return found;
        r = access(d->dir_fd);
    }
    return r;
}

// Where the configured `device` (rooted) leads, into `wanted` (PATH_MAX):
// 0, or a negative errno with `problem` set.
int wanted_device(const char *device, char *wanted, char *problem) {
    char path[kPathMax];
    if (!rooted(path, sizeof path, "%s", device)) {
        rooted_text(problem, kProblemSize, "%s", device);
        return -ENAMETOOLONG;
    }
    if (sys::realpath(path, wanted) == nullptr) {
        snprintf(problem, kProblemSize, "%s", path);
        return -errno;
    }
    return 0;
}

}  // namespace

int find_hwmon(const char *name, const char *device, char *out, size_t size, char *problem) {
    char dir[kPathMax];
    if (!rooted(dir, sizeof dir, "/sys/class/hwmon")) {
        rooted_text(problem, kProblemSize, "/sys/class/hwmon");
        return -ENAMETOOLONG;
    }
    snprintf(problem, kProblemSize, "%s", dir);
    char wanted[PATH_MAX];
    if (device != nullptr && device[0] != '\0') {
        const int r = wanted_device(device, wanted, problem);
        if (r < 0) return r;
    } else {
        device = nullptr;
    }
    DIR *hwmon = sys::opendir(dir);
    if (hwmon == nullptr) return -errno;
    int found = 0;
    // The first `name` that could not be read: the reason when no device
    // answers (a device whose name cannot be read might be the one).
    int unreadable = 0;
    for (;;) {
        const struct dirent *entry = sys::readdir(hwmon);
        if (entry == nullptr) {
            if (errno != 0) {
                const int err = errno;
                sys::closedir(hwmon);
                snprintf(problem, kProblemSize, "%s", dir);
                return -err;
            }
            break;
        }
        long long index;
        if (strncmp(entry->d_name, "hwmon", 5) != 0 ||
            !parse_integer(entry->d_name + 5, 0, INT_MAX, &index))
            continue;
        char path[kPathMax + 32];
        char text[kNameSize + 2];
        snprintf(path, sizeof path, "%s/%s/name", dir, entry->d_name);
        const char *kind = nullptr;
        const int r = read_text_at(AT_FDCWD, path, text, sizeof text, &kind);
        if (r < 0) {
            if (r != -ENOENT && unreadable == 0) {
                unreadable = r;
                if (r == kRefused) snprintf(problem, kProblemSize, "%s is %s, not a regular file", path, kind);
                else snprintf(problem, kProblemSize, "%s", path);
            }
            continue;
        }
        if (!name_is(text, name)) continue;
        if (device != nullptr) {
            char resolved[PATH_MAX];
            snprintf(path, sizeof path, "%s/%s/device", dir, entry->d_name);
            if (sys::realpath(path, resolved) == nullptr || strcmp(resolved, wanted) != 0) continue;
        }
        if (++found == 1 && snprintf(out, size, "%s/%s", dir, entry->d_name) >= int(size)) {
            sys::closedir(hwmon);
            snprintf(problem, kProblemSize, "%s/%s", dir, entry->d_name);
            return -ENAMETOOLONG;
        }
    }
    sys::closedir(hwmon);
    if (found == 1) return 0;
    if (found > 1) return -ENOTUNIQ;
    return unreadable != 0 ? unreadable : -ENOENT;
}

void hwmon_init(HwmonDevice *d, const char *name, const char *device) {
    memset(d, 0, sizeof *d);
    snprintf(d->name, sizeof d->name, "%s", name);
    snprintf(d->device, sizeof d->device, "%s", device != nullptr ? device : "");
    d->dir_fd = d->name_fd = -1;
}

void hwmon_release(HwmonDevice *d) {
    for (int k = 0; k < d->read_count; ++k) sys::close(d->reads[k].fd);
    d->read_count = 0;
    if (d->name_fd >= 0) sys::close(d->name_fd);
    if (d->dir_fd >= 0) sys::close(d->dir_fd);
    d->name_fd = d->dir_fd = -1;
}

int hwmon_confirm(HwmonDevice *d) {
    if (d->dir_fd >= 0) {
        const int r = hwmon_still(*d);
        if (r == 0) return 0;
        if (r < 0) {
            // Not known now: the call fails, the device stays bound.
            set_problem(d, "name", nullptr);
            return r;
        }
        hwmon_release(d);
    }
    return hwmon_bind(d);
}

void hwmon_path(const HwmonDevice &d, const char *attribute, char *out, size_t size) {
    snprintf(out, size, "%s/%s", d.dir[0] != '\0' ? d.dir : "(no device)", attribute);
}

int hwmon_read(HwmonDevice *d, const char *attribute, long long min, long long max, long long *value) {
    return hwmon_access(d, [&](int) {
        char text[64];
        const int r = read_attribute(d, attribute, text, sizeof text);
        return r < 0 ? r : parse_value(text, min, max, value);
    });
}

int hwmon_write(HwmonDevice *d, const char *attribute, long long value) {
    return hwmon_access(d, [&](int dir_fd) { return write_integer_at(dir_fd, attribute, value, &d->refused); });
}

// The attribute is there and is a regular file (a link or a FIFO is
// refused now, not at its first use).
int hwmon_exists(HwmonDevice *d, const char *attribute) {
    return hwmon_access(d, [&](int dir_fd) {
        struct stat st;
        if (sys::again([&] { return sys::fstatat(dir_fd, attribute, &st, AT_SYMLINK_NOFOLLOW); }) < 0) return -errno;
        if (!S_ISREG(st.st_mode)) {
            d->refused = file_kind(st.st_mode);
            return kRefused;
        }
        return 0;
    });
}

}  // namespace vesmora_linux
