// sysfs text files and hwmon devices: the numbers sysfs writes, and the
// hwmon devices that the fan and PECI libraries read and write.
#ifndef VESMORA_LINUX_SYSFS_H
#define VESMORA_LINUX_SYSFS_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>

#include "environment.h"

namespace vesmora_linux {

constexpr size_t kNameSize = 64;  // hwmon names, GPIO labels and line names

// A decimal integer with optional sign, or 0x-hex, nothing else but
// trailing white space (sysfs's newline); within [min, max]. The
// configuration's numbers are read the same way.
bool parse_integer(const char *text, long long min, long long max, long long *value);

// The text a refused file gets in messages: "a symbolic link", "a FIFO",
// "a character device", "a directory", …
const char *file_kind(mode_t mode);

// A sysfs attribute is a regular file, never followed through a link: it
// is opened with O_NOFOLLOW and O_NONBLOCK (a FIFO never waits for a
// writer, a link never leads out of the device), and the descriptor's
// fstat must show a regular file before a byte is read or written.
// Anything else is refused with kRefused, and `kind` (when given) says what
// it was. Links that sysfs itself uses (/sys/class/hwmon/hwmonN, `device`)
// are directories on the way, which O_NOFOLLOW does not concern.
constexpr int kRefused = -EPERM;
int open_attribute(int dir_fd, const char *path, int flags, int *fd, const char **kind);

// The hwmon class directory (…/sys/class/hwmon/hwmonN) whose `name` is
// `name` and, when `device` is given, whose `device` link resolves to the
// same place as `device` (rooted). 0 and the directory in `out`; else
// -ENOENT for none (`problem`: the class directory searched), -ENOTUNIQ for
// several, or the error of a `name` file that could not be read while no
// device answered (`problem`: that file, and what it is when refused).
constexpr size_t kProblemSize = kPathMax + 64;
int find_hwmon(const char *name, const char *device, char *out, size_t size, char *problem);

// A hwmon device that a library uses, identified by what it says it is.
// hwmon numbers are reused when a driver goes and another comes, so the
// number found once proves nothing later: each driver call confirms the
// device once, before its first use (its `name`, and its `device` link
// where one is configured), and looks it up again when it is not the one
// configured any more. Within the call its attributes are opened below a
// descriptor of the directory bound, which in sysfs can never lead to
// another device's files: a removed device's directory stays empty, and
// its open files answer ENODEV, so one confirmation holds for every
// attribute the call touches. Attributes that
// are read stay open and are read again at offset 0 (sysfs then shows the
// value anew), so a read costs one pread, not open, read and close. The
// descriptors (O_CLOEXEC): the directory, `name`, and up to kHwmonReads
// attributes read.
constexpr int kHwmonReads = 5;

struct HwmonDevice {
    char name[kNameSize];     // the `name` it must have
    char device[kPathMax];    // where its `device` link must lead (as configured); "" any
    char dir[kPathMax];       // the directory bound, with the root; "" none
    char problem[kProblemSize];  // after a failed lookup: what it names (find_hwmon)
    const char *refused;      // after kRefused: what the file was
    int dir_fd;               // that directory (O_PATH), -1 none
    int name_fd;              // its `name`, read again at offset 0 each time
    char link[kPathMax];      // its `device` link as read when bound (with `device` only)
    struct {
        char attribute[24];
        int fd;
    } reads[kHwmonReads];     // attributes kept open for reading
    int read_count;
};

void hwmon_init(HwmonDevice *d, const char *name, const char *device);
void hwmon_release(HwmonDevice *d);  // closes the descriptors; the next confirm looks it up
// Once per driver call, before the first attribute: 0 once `d` is bound
// to the device it names (confirmed, or looked up again), or a negative
// errno from the lookup (-ENOENT: none now), with `problem` set.
int hwmon_confirm(HwmonDevice *d);
// An attribute of the bound device: its path for messages, with the root.
void hwmon_path(const HwmonDevice &d, const char *attribute, char *out, size_t size);
// Reads, writes or tests an attribute of the device this call confirmed;
// they confirm nothing themselves. An attribute missing because the
// directory itself has gone (the device removed since, or a fake tree's
// removed directory) looks the device up once more and tries again. 0 or a
// negative errno; a value outside [min, max] is -ERANGE, not a number
// -EINVAL, not a regular file kRefused (`refused` says what it is).
int hwmon_read(HwmonDevice *d, const char *attribute, long long min, long long max, long long *value);
int hwmon_write(HwmonDevice *d, const char *attribute, long long value);
int hwmon_exists(HwmonDevice *d, const char *attribute);

}  // namespace vesmora_linux

#endif
