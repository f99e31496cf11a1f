// Shared internals of the four Linux driver libraries: the environment, the
// configuration file, diagnostics, rooted paths, sysfs text files and the
// system-call layer that the I2C and GPIO code go through.
//
// Every library links its own copy of these objects, so each one reads the
// environment and the configuration once for itself, and keeps its own
// failure reasons. Nothing here is exported (hidden visibility); only the
// driver functions and those of vesmora_linux.h leave the libraries. No C++
// runtime: libc is the only dependency. The heap holds one failure reason
// per thread that has had a failure, freed when the thread ends.
#ifndef VESMORA_LINUX_VL_COMMON_H
#define VESMORA_LINUX_VL_COMMON_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include "vesmora_linux.h"

// A driver function that leaves the library.
#define VESMORA_LINUX_EXPORT extern "C" __attribute__((visibility("default")))

namespace vesmora_linux {

enum Family { kI2c, kGpio, kFan, kPeci, kFamilies };

// ---- environment --------------------------------------------------------------

#define VL_ENV_ROOT "VESMORA_LINUX_ROOT"
#define VL_ENV_CONFIG "VESMORA_LINUX_CONFIG"
#define VL_ENV_DEBUG "VESMORA_LINUX_DEBUG"
#define VL_DEFAULT_CONFIG "/etc/vesmora/linux-drivers.conf"

constexpr size_t kPathMax = 256;  // VESMORA_LINUX_ROOT and VESMORA_LINUX_CONFIG: at most 255 characters

// ---- configuration ------------------------------------------------------------

constexpr int kMaxPins = 256;        // the record's pin numbers
constexpr int kMaxFans = 256;        // fan numbers a configuration may name
constexpr size_t kNameSize = 64;     // hwmon names, GPIO labels and line names
constexpr size_t kFaultSize = 384;
constexpr size_t kMaxConfigBytes = 256 * 1024;  // the configuration file's size limit
constexpr size_t kMaxLineLength = 1024;          // characters a line may hold, its newline not counted
constexpr int kMaxForced = 128;                  // `i2c force BUS ADDR` pairs

enum PinMap : uint8_t { kByNumbering, kByLineName, kByChipLabel };

struct PinConfig {
    bool set;
    PinMap map;
    char name[kNameSize];  // line name or chip label
    uint32_t offset;       // line offset on the labelled chip
    int8_t active_low;     // polarity at start: -1 not given, 0 active-high, 1 active-low
    int line;              // where the file configures it
};

struct FanConfig {
    bool set;
    bool rpm;              // rpm mode: closed loop on fan{b}_target; else pwm mode
    int closed_loop;       // pwm{a}_enable value in rpm mode
    char hwmon[kNameSize]; // the hwmon device's `name`
    char device[kPathMax]; // optional: the hwmon device's `device` link must lead here
    int pwm, tach;         // optional channels (0: none) in use until set_fan_connect binds others
    int line;              // where the file configures it
};

// An address that the configuration forces past its kernel driver.
struct ForcedAddress {
    uint32_t bus;          // N of /dev/i2cN, /dev/i2c-N
    uint8_t addr;
    int line;
};

struct Config {
    bool i2c_force;        // every address forced: no kernel-driver check, I2C_SLAVE_FORCE
    ForcedAddress forced[kMaxForced];
    int forced_count;
    bool gpio_numbering;   // pins not mapped follow the chips' lines in order
    // Lines of the directives that may be given once (0: not given).
    int i2c_force_line, numbering_line;
    PinConfig pins[kMaxPins];
    FanConfig fans[kMaxFans];
    // The first fault that concerns each family, "FILE:LINE: what" (empty
    // when none). A family with a fault fails every call.
    char fault[kFamilies][kFaultSize];
};

// Parses the file at `path` into `out`. `required` is false for the default
// path, which may be absent (then every setting has its default).
void parse_config(const char *path, bool required, Config *out);
// The same into a Config that is all zero already: a process's first load
// writes only the entries the file sets, so the untouched tables stay
// untouched zero pages (about 100 KiB of each library's bss).
void parse_config_zeroed(const char *path, bool required, Config *out);

// The process's configuration, read at the first call of any driver
// function of the library. Reports the family's fault, if any, once on
// standard error; returns nullptr when the family's calls must fail.
const Config *config(Family family);

// Environment values, read once (without any system call).
const char *root();      // "" or the directory that /dev and /sys paths are rooted at
bool debug();

// Forgets the environment and the configuration; the next call reads them
// again. For tests, which run many configurations in one process.
void reset_config();

// ---- diagnostics and failure reasons -------------------------------------------

// Keeps "<message>: <strerror(err)>" as the calling thread's failure reason
// (VESMORA_LINUX_FAILED), and prints it on standard error as
// "vesmora-linux-<family>: …" when VESMORA_LINUX_DEBUG asks for it. errno
// is left as `err`.
void diag(Family family, int err, const char *format, ...) __attribute__((format(printf, 3, 4)));

// diag(), then the result that the GPIO, fan and PECI libraries fail with:
// exactly -1, whatever went wrong.
int32_t driver_failure(Family family, int err, const char *format, ...) __attribute__((format(printf, 3, 4)));

// One line on standard error whatever the environment says.
void report(Family family, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The calling thread's last failure reason, as vesmora_linux_<family>_last_failure
// answers it (vesmora_linux.h).
int last_failure(char *text, size_t size, int *error);

// ---- paths and sysfs ----------------------------------------------------------

// Formats a path below the root into `out`; false when it does not fit.
bool rooted(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// A decimal integer with optional sign, or 0x-hex, nothing else but
// trailing white space (sysfs's newline); within [min, max].
bool parse_integer(const char *text, long long min, long long max, long long *value);

// The hwmon class directory (…/sys/class/hwmon/hwmonN) whose `name` is
// `name` and, when `device` is given, whose `device` link resolves to the
// same place as `device` (rooted). 0 and the directory in `out`, -ENOENT
// for none, -ENOTUNIQ for several.
int find_hwmon(const char *name, const char *device, char *out, size_t size);

// A hwmon device that a library uses, identified by what it says it is.
// hwmon numbers are reused when a driver goes and another comes, so the
// number found once proves nothing later: before each use the device is
// confirmed (its `name`, and its `device` link where one is configured),
// and looked up again when it is not the one configured any more. Its
// attributes are opened below a descriptor of the directory bound, which
// in sysfs can never lead to another device's files: a removed device's
// directory stays empty, and its open files answer ENODEV. Attributes that
// are read stay open and are read again at offset 0 (sysfs then shows the
// value anew), so a read costs one pread, not open, read and close. The
// descriptors (O_CLOEXEC): the directory, `name`, and up to kHwmonReads
// attributes read.
constexpr int kHwmonReads = 5;

struct HwmonDevice {
    char name[kNameSize];     // the `name` it must have
    char device[kPathMax];    // where its `device` link must lead (as configured); "" any
    char dir[kPathMax];       // the directory bound, with the root; "" none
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
// 0 once `d` is bound to the device it names (confirmed, or looked up
// again), or a negative errno from the lookup (-ENOENT: none now).
int hwmon_confirm(HwmonDevice *d);
// An attribute of the bound device: its path for messages, with the root.
void hwmon_path(const HwmonDevice &d, const char *attribute, char *out, size_t size);
// Reads, writes or tests an attribute of the confirmed device. An attribute
// missing because the directory itself has gone (a fake tree's removed
// directory) looks the device up once more and tries again. 0 or a
// negative errno; a value outside [min, max] is -ERANGE, not a number
// -EINVAL.
int hwmon_read(HwmonDevice *d, const char *attribute, long long min, long long max, long long *value);
int hwmon_write(HwmonDevice *d, const char *attribute, long long value);
int hwmon_exists(HwmonDevice *d, const char *attribute);

// ---- system calls -------------------------------------------------------------
// The I2C and GPIO code reach the kernel only through these, so that a test
// can link an emulated kernel in their place. Each answers like libc: the
// result, or -1 with errno set.
namespace sys {
int open(const char *path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void *arg);
int stat(const char *path, struct stat *st);
}  // namespace sys

}  // namespace vesmora_linux

#endif
