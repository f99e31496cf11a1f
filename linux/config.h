// The configuration file (/etc/vesmora/linux-drivers.conf, or
// VESMORA_LINUX_CONFIG): what it sets, and the process's configuration,
// read once. Every library links its own copy, so each one reads the
// environment and the configuration once for itself.
#ifndef VESMORA_LINUX_CONFIG_H
#define VESMORA_LINUX_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "diagnostics.h"
#include "environment.h"
#include "library.h"
#include "sysfs.h"

namespace vesmora_linux {

constexpr int kMaxPins = 256;        // the record's pin numbers
constexpr int kMaxFans = 256;        // fan numbers a configuration may name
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
    // Not 0: the errno of a system call that failed while the file was
    // read, which makes its fault one of this try only (config()).
    int unread;
    // The first fault that concerns each family, "FILE:LINE: what" (empty
    // when none). A family with a fault fails every call.
    char fault[kFamilies][kFaultSize];
};

// Parses the file at `path` into `out`. `required` is false for the default
// path, which may be absent (then every setting has its default).
void parse_config(const char *path, bool required, Config *out);

// The process's configuration, read at the first call of any driver
// function of the library. Reports the family's fault, if any, once on
// standard error; returns nullptr when the family's calls must fail.
const Config *config(Family family);

// Forgets the environment and the configuration; the next call reads them
// again. For tests, which run many configurations in one process.
void reset_config();

}  // namespace vesmora_linux

#endif
