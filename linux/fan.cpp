// The fan driver library over hwmon sysfs.
//
// The configuration names, for each fan number, the hwmon device (its `name`
// attribute, and optionally where its `device` link leads) and the mode.
// set_fan_connect(fan, a, b) binds the fan to PWM channel a and tachometer
// channel b of that device in hwmon's numbering, from 1: pwm{a} and
// fan{b}_input. The binding lasts for the process; a new connect replaces it.
// A fan whose configuration names channels is bound to them until then, so
// that a process that never connects (a one-shot tool call) reaches it too.
// Every failure answers -1.
//
//   enable_fan_control      pwm{a}_enable = 1 (manual) in pwm mode, the
//                           configured closed-loop value (2) in rpm mode,
//                           after a read of the setting it keeps (pwm{a},
//                           fan{b}_target); in pwm mode a device without
//                           pwm{a}_enable is always under manual control,
//                           which is success
//   enable_fan_status_read  fan{b}_input reads a speed and fan{b}_fault,
//                           where the device has one, reads 0
//   get_fan_speed           fan{b}_input, RPM
//   set_fan_speed           pwm{a} = 0..255 in pwm mode (other values fail),
//                           fan{b}_target = RPM (not negative) in rpm mode
//
// Each call confirms the fan's hwmon device to be the one configured
// before its first read or write (HwmonDevice, sysfs.h), and looks it up
// again when its number now belongs to another: a write never reaches a
// device the configuration does not name. Calls for one fan are
// serialised; calls for different fans never wait for each other.
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "diagnostics.h"
#include "fan_driver.h"
#include "fan_library.h"
#include "library.h"
#include "sysfs.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace fan {
namespace {

constexpr int kMaxChannel = 255;

struct Fan {
    pthread_mutex_t lock;
    bool device_known;  // `device` set up from the configuration
    bool connected;     // by set_fan_connect
    bool bound;         // pwm and tach hold channels (connected, or the configured ones)
    int pwm;            // a
    int tach;           // b
    HwmonDevice device;
};

Fan g_fans[kMaxFans];
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void init_locks() {
    for (Fan &fan : g_fans) pthread_mutex_init(&fan.lock, nullptr);
}

// "fan 0 (max31785)" or "fan 0 (max31785 at /sys/bus/i2c/devices/4-0052)",
// for messages.
struct Who {
    char text[kNameSize + kPathMax + 32];
    Who(int32_t fan, const FanConfig &fc) {
        snprintf(text, sizeof text, "fan %d (%s%s%s)", fan, fc.hwmon, fc.device[0] ? " at " : "", fc.device);
    }
};

// An attribute name, "pwm1", "fan2_input".
struct Attribute {
    char text[48];
    Attribute(const char *format, int channel) { snprintf(text, sizeof text, format, channel); }
};

// The fan's entry, locked, or nullptr (errno set, the reason kept) for a
// fan the configuration does not name.
Fan *lock_fan(int32_t fan, const FanConfig **fc) {
    const Config *cfg = config(Family::fan);
    if (cfg == nullptr) return nullptr;  // config() kept the reason
    if (fan < 0 || fan >= kMaxFans || !cfg->fans[fan].set) {
        driver_failure(Family::fan, ENOENT, "fan %d is not configured", fan);
        return nullptr;
    }
    pthread_once(&g_once, init_locks);
    Fan *f = &g_fans[fan];
    pthread_mutex_lock(&f->lock);
    *fc = &cfg->fans[fan];
    if (!f->device_known) {
        hwmon_init(&f->device, (*fc)->hwmon, (*fc)->device);
        f->device_known = true;
    }
    return f;
}

// The failure of an attribute's read or write: -1, the reason kept.
int32_t attribute_failure(const Fan &f, int32_t fan, const FanConfig &fc, const char *name, int r) {
    char path[kPathMax + 48];
    hwmon_path(f.device, name, path, sizeof path);
    if (r == -ENOTUNIQ) return driver_failure(Family::fan, ENOTUNIQ, "%s: several hwmon devices answer to this", Who(fan, fc).text);
    // The device could not be confirmed or found again: what the lookup names.
    if (f.device.dir[0] == '\0') return driver_failure(Family::fan, -r, "%s: %s", Who(fan, fc).text, f.device.problem);
    if (r == kRefused)
        return driver_failure(Family::fan, -r, "%s: %s is %s, not a regular file", Who(fan, fc).text, path,
                              f.device.refused);
    return driver_failure(Family::fan, -r, "%s: %s", Who(fan, fc).text, path);
}

// Confirms the fan's device, once in each call and before its first
// attribute (sysfs.h). Under the fan's lock. 0, or -1 with the reason kept.
int32_t confirm(Fan *f, int32_t fan, const FanConfig &fc) {
    const int r = hwmon_confirm(&f->device);
    if (r < 0)
        return driver_failure(Family::fan, -r, "%s: %s", Who(fan, fc).text,
                              r == -ENOTUNIQ ? "several hwmon devices answer to this (configure its device)"
                                             : f->device.problem);
    return 0;
}

// Confirms the device and binds channels a and b: both files must exist.
// Under the fan's lock. 0, or -1 with the reason kept.
int32_t bind(Fan *f, int32_t fan, const FanConfig &fc, int a, int b) {
    if (confirm(f, fan, fc) < 0) return -1;
    const Attribute names[] = {Attribute("pwm%d", a), Attribute("fan%d_input", b)};
    for (const Attribute &name : names) {
        const int e = hwmon_exists(&f->device, name.text);
        if (e < 0) return attribute_failure(*f, fan, fc, name.text, e);
    }
    f->pwm = a;
    f->tach = b;
    return 0;
}

// The fan, locked, bound (connected, or to its configured channels) and
// its device confirmed for this call, or nullptr with the reason kept.
Fan *use(int32_t fan, const FanConfig **fc) {
    Fan *f = lock_fan(fan, fc);
    if (f == nullptr) return nullptr;
    if (f->bound) {
        if (confirm(f, fan, **fc) == 0) return f;
    } else if ((*fc)->pwm == 0) {
        driver_failure(Family::fan, ENOTCONN, "%s is not connected (set_fan_connect, or `channels` in the "
                                              "configuration)", Who(fan, **fc).text);
    } else if (bind(f, fan, **fc, (*fc)->pwm, (*fc)->tach) == 0) {
        f->bound = true;  // the configured channels, until a connect
        return f;
    }
    pthread_mutex_unlock(&f->lock);
    return nullptr;
}

int32_t connect(int32_t fan, int32_t a, int32_t b) {
    const FanConfig *fc;
    Fan *f = lock_fan(fan, &fc);
    if (f == nullptr) return -1;
    int32_t r;
    if (a < 1 || a > kMaxChannel || b < 1 || b > kMaxChannel) {
        r = driver_failure(Family::fan, EINVAL, "%s: channels %d and %d are not 1 to %d (pwm1, fan1_input, …)",
                           Who(fan, *fc).text, a, b, kMaxChannel);
    } else {
        // A failed connect keeps the earlier binding: bind() changes the
        // channels only once both files are found.
        r = bind(f, fan, *fc, a, b);
        if (r == 0) f->connected = f->bound = true;
    }
    pthread_mutex_unlock(&f->lock);
    return r;
}

int32_t enable_control(int32_t fan) {
    const FanConfig *fc;
    Fan *f = use(fan, &fc);
    if (f == nullptr) return -1;
    // Read the channel's setting first (pwm{a}, or fan{b}_target in rpm
    // mode; the result does not matter). A mode change restates it, and the
    // max31785's driver takes it from the PMBus core's last reading of that
    // attribute: until the attribute has been read once since boot, the
    // driver fails the pwm{a}_enable write with ENXIO.
    long long ignored;
    hwmon_read(&f->device, (fc->rpm ? Attribute("fan%d_target", f->tach) : Attribute("pwm%d", f->pwm)).text,
               LLONG_MIN, LLONG_MAX, &ignored);
    const Attribute enable("pwm%d_enable", f->pwm);
    int32_t r = hwmon_write(&f->device, enable.text, fc->rpm ? fc->closed_loop : 1);
    if (r == -ENOENT && !fc->rpm) r = 0;  // no enable: the channel is always manual
    else if (r < 0) r = attribute_failure(*f, fan, *fc, enable.text, r);
    pthread_mutex_unlock(&f->lock);
    return r;
}

int32_t enable_status_read(int32_t fan) {
    const FanConfig *fc;
    Fan *f = use(fan, &fc);
    if (f == nullptr) return -1;
    long long value;
    const Attribute input("fan%d_input", f->tach), fault("fan%d_fault", f->tach);
    int32_t r = hwmon_read(&f->device, input.text, 0, INT32_MAX, &value);
    if (r < 0) {
        r = attribute_failure(*f, fan, *fc, input.text, r);
    } else {
        r = hwmon_read(&f->device, fault.text, LLONG_MIN, LLONG_MAX, &value);
        if (r == -ENOENT) {
            r = 0;  // no fault attribute: nothing to report
        } else if (r < 0) {
            r = attribute_failure(*f, fan, *fc, fault.text, r);
        } else if (value != 0) {
            char path[kPathMax + 48];
            hwmon_path(f->device, fault.text, path, sizeof path);
            r = driver_failure(Family::fan, EIO, "%s: %s reads %lld", Who(fan, *fc).text, path, value);
        }
    }
    pthread_mutex_unlock(&f->lock);
    return r;
}

int32_t get_speed(int32_t fan, int32_t *speed) {
    if (speed == nullptr) return driver_failure(Family::fan, EFAULT, "fan %d: no place for the speed", fan);
    const FanConfig *fc;
    Fan *f = use(fan, &fc);
    if (f == nullptr) return -1;
    long long value;
    const Attribute input("fan%d_input", f->tach);
    int32_t r = hwmon_read(&f->device, input.text, 0, INT32_MAX, &value);
    if (r < 0) r = attribute_failure(*f, fan, *fc, input.text, r);
    else *speed = int32_t(value);
    pthread_mutex_unlock(&f->lock);
    return r;
}

int32_t set_speed(int32_t fan, int32_t speed) {
    const FanConfig *fc;
    Fan *f = use(fan, &fc);
    if (f == nullptr) return -1;
    const Attribute setting = fc->rpm ? Attribute("fan%d_target", f->tach) : Attribute("pwm%d", f->pwm);
    int32_t r;
    if (speed < 0 || (!fc->rpm && speed > 255)) {
        r = driver_failure(Family::fan, ERANGE, "%s: %d is not %s", Who(fan, *fc).text, speed,
                           fc->rpm ? "an RPM value" : "a PWM value 0 to 255");
    } else {
        r = hwmon_write(&f->device, setting.text, speed);
        if (r < 0) r = attribute_failure(*f, fan, *fc, setting.text, r);
    }
    pthread_mutex_unlock(&f->lock);
    return r;
}

// vesmora_linux_fan_info(): 0, or -1 with the reason kept.
int32_t info(int32_t fan, struct vesmora_linux_fan *out) {
    if (out == nullptr) return driver_failure(Family::fan, EFAULT, "fan %d: no place for the information", fan);
    const FanConfig *fc;
    Fan *f = lock_fan(fan, &fc);
    if (f == nullptr) return -1;
    memset(out, 0, sizeof *out);
    out->flags = (fc->rpm ? VESMORA_LINUX_FAN_RPM : 0) | (f->connected ? VESMORA_LINUX_FAN_CONNECTED : 0);
    out->closed_loop = fc->closed_loop;
    out->pwm_channel = f->bound ? f->pwm : fc->pwm;
    out->tach_channel = f->bound ? f->tach : fc->tach;
    snprintf(out->hwmon_name, sizeof out->hwmon_name, "%s", fc->hwmon);
    snprintf(out->device, sizeof out->device, "%s", fc->device);
    const int r = hwmon_confirm(&f->device);
    if (r < 0) {
        out->lookup_error = -r;
    } else {
        out->flags |= VESMORA_LINUX_FAN_FOUND;
        snprintf(out->directory, sizeof out->directory, "%s", f->device.dir);
        struct Reading {
            const char *format;
            int channel;
            uint32_t bit;
            int64_t *value;
        } readings[] = {
            {"pwm%d", out->pwm_channel, VESMORA_LINUX_FAN_HAS_PWM, &out->pwm},
            {"pwm%d_enable", out->pwm_channel, VESMORA_LINUX_FAN_HAS_PWM_ENABLE, &out->pwm_enable},
            {"fan%d_input", out->tach_channel, VESMORA_LINUX_FAN_HAS_INPUT, &out->input},
            {"fan%d_target", out->tach_channel, VESMORA_LINUX_FAN_HAS_TARGET, &out->target},
            {"fan%d_fault", out->tach_channel, VESMORA_LINUX_FAN_HAS_FAULT, &out->fault},
        };
        for (const Reading &reading : readings) {
            long long value;
            if (reading.channel > 0 &&
                hwmon_read(&f->device, Attribute(reading.format, reading.channel).text, LLONG_MIN, LLONG_MAX,
                           &value) == 0) {
                *reading.value = value;
                out->readings |= reading.bit;
            }
        }
    }
    pthread_mutex_unlock(&f->lock);
    return 0;
}

}  // namespace

void reset_bindings() {
    pthread_once(&g_once, init_locks);
    for (Fan &f : g_fans) {
        pthread_mutex_lock(&f.lock);
        if (f.device_known) hwmon_release(&f.device);
        f.device_known = f.connected = f.bound = false;
        f.pwm = f.tach = 0;
        pthread_mutex_unlock(&f.lock);
    }
}

}  // namespace fan
}  // namespace vesmora_linux

VESMORA_LINUX_EXPORT int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    return vesmora_linux::fan::connect(fan, connect_a, connect_b);
}
VESMORA_LINUX_EXPORT int32_t enable_fan_control(int32_t fan) {
    return vesmora_linux::fan::enable_control(fan);
}
VESMORA_LINUX_EXPORT int32_t enable_fan_status_read(int32_t fan) {
    return vesmora_linux::fan::enable_status_read(fan);
}
VESMORA_LINUX_EXPORT int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    return vesmora_linux::fan::get_speed(fan, speed);
}
VESMORA_LINUX_EXPORT int32_t set_fan_speed(int32_t fan, int32_t speed) {
    return vesmora_linux::fan::set_speed(fan, speed);
}

// What the library knows of a configured fan, and what its files read (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_fan_info(int32_t fan, struct vesmora_linux_fan *info) {
    return vesmora_linux::fan::info(fan, info);
}

// Why the calling thread's last call of this library failed (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_fan_last_failure(char *text, size_t size, int *error) {
    return vesmora_linux::last_failure(text, size, error);
}
