// The fan driver library over hwmon sysfs.
//
// The configuration names, for each fan number, the hwmon device (its `name`
// attribute, and optionally where its `device` link leads) and the mode.
// set_fan_connect(fan, a, b) binds the fan to PWM channel a and tachometer
// channel b of that device in hwmon's numbering, from 1: pwm{a} and
// fan{b}_input. The binding lasts for the process; a new connect replaces it
// and looks the device up again. A fan whose configuration names channels
// is bound to them until then, so that a process that never connects (a
// one-shot tool call) reaches it too. Every failure answers -1.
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
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fan_core.h"
#include "fan_driver.h"
#include "vl_common.h"

namespace vl {
namespace fan {
namespace {

constexpr int kMaxChannel = 255;

struct Binding {
    bool connected;
    bool rpm;
    int closed_loop;
    int pwm;   // a
    int tach;  // b
    char dir[kPathMax];  // …/sys/class/hwmon/hwmonN
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
Binding g_bindings[kMaxFans];

// A copy of the fan's binding; false (errno set) when there is none.
bool binding_of(int32_t fan, Binding *out) {
    if (config(kFan) == nullptr) return false;  // config() kept the reason
    if (fan < 0 || fan >= kMaxFans) {
        driver_failure(kFan, ENOENT, "fan %d is not configured", fan);
        return false;
    }
    pthread_mutex_lock(&g_lock);
    *out = g_bindings[fan];
    pthread_mutex_unlock(&g_lock);
    if (out->connected) return true;
    const FanConfig &fc = config(kFan)->fans[fan];
    if (fc.set && fc.pwm > 0) {
        // The configured channels, bound at the first call that needs them.
        if (connect(fan, fc.pwm, fc.tach) < 0) return false;
        return binding_of(fan, out);
    }
    driver_failure(kFan, ENOTCONN, "fan %d is not connected", fan);
    return false;
}

bool attribute(char *out, const Binding &b, const char *format, int channel) {
    char name[48];
    snprintf(name, sizeof name, format, channel);
    if (snprintf(out, kPathMax, "%s/%s", b.dir, name) < int(kPathMax)) return true;
    errno = ENAMETOOLONG;
    return false;
}

}  // namespace

void reset_bindings() {
    pthread_mutex_lock(&g_lock);
    memset(g_bindings, 0, sizeof g_bindings);
    pthread_mutex_unlock(&g_lock);
}

int32_t connect(int32_t fan, int32_t a, int32_t b) {
    const Config *cfg = config(kFan);
    if (cfg == nullptr) return -1;  // config() kept the reason
    if (fan < 0 || fan >= kMaxFans || !cfg->fans[fan].set)
        return driver_failure(kFan, ENOENT, "fan %d is not configured", fan);
    if (a < 1 || a > kMaxChannel || b < 1 || b > kMaxChannel)
        return driver_failure(kFan, EINVAL,
                              "fan %d: channels %d and %d are not 1 to %d (pwm1, fan1_input, …)", fan, a, b,
                              kMaxChannel);
    const FanConfig &fc = cfg->fans[fan];
    Binding binding{true, fc.rpm, fc.closed_loop, a, b, {}};
    int r = find_hwmon(fc.hwmon, fc.device, binding.dir, sizeof binding.dir);
    if (r < 0)
        return driver_failure(kFan, -r, "fan %d: hwmon device '%s'%s%s", fan, fc.hwmon,
                              fc.device[0] ? " at " : "", fc.device);
    char path[kPathMax];
    if (!attribute(path, binding, "pwm%d", a) || access(path, F_OK) < 0)
        return driver_failure(kFan, errno, "fan %d: %s", fan, path);
    if (!attribute(path, binding, "fan%d_input", b) || access(path, F_OK) < 0)
        return driver_failure(kFan, errno, "fan %d: %s", fan, path);
    pthread_mutex_lock(&g_lock);
    g_bindings[fan] = binding;
    pthread_mutex_unlock(&g_lock);
    return 0;
}

int32_t enable_control(int32_t fan) {
    Binding b;
    if (!binding_of(fan, &b)) return -1;
    char path[kPathMax];
    if (!attribute(path, b, "pwm%d_enable", b.pwm)) return driver_failure(kFan, ENAMETOOLONG, "fan %d", fan);
    // Read the channel's setting first (pwm{a}, or fan{b}_target in rpm
    // mode; the result does not matter). A mode change restates it, and the
    // max31785's driver takes it from the PMBus core's last reading of that
    // attribute: until the attribute has been read once since boot, the
    // driver fails the pwm{a}_enable write with ENXIO.
    char setting[kPathMax];
    long long ignored;
    if (b.rpm ? attribute(setting, b, "fan%d_target", b.tach) : attribute(setting, b, "pwm%d", b.pwm))
        read_integer(setting, LLONG_MIN, LLONG_MAX, &ignored);
    const int r = write_integer(path, b.rpm ? b.closed_loop : 1);
    if (r == -ENOENT && !b.rpm) return 0;  // no enable: the channel is always manual
    return r < 0 ? driver_failure(kFan, -r, "fan %d: %s", fan, path) : 0;
}

int32_t enable_status_read(int32_t fan) {
    Binding b;
    if (!binding_of(fan, &b)) return -1;
    char path[kPathMax];
    long long value;
    if (!attribute(path, b, "fan%d_input", b.tach)) return driver_failure(kFan, ENAMETOOLONG, "fan %d", fan);
    int r = read_integer(path, 0, INT32_MAX, &value);
    if (r < 0) return driver_failure(kFan, -r, "fan %d: %s", fan, path);
    if (!attribute(path, b, "fan%d_fault", b.tach)) return driver_failure(kFan, ENAMETOOLONG, "fan %d", fan);
    r = read_integer(path, LLONG_MIN, LLONG_MAX, &value);
    if (r == -ENOENT) return 0;
    if (r < 0) return driver_failure(kFan, -r, "fan %d: %s", fan, path);
    return value == 0 ? 0 : driver_failure(kFan, EIO, "fan %d: %s reads %lld", fan, path, value);
}

int32_t get_speed(int32_t fan, int32_t *speed) {
    if (speed == nullptr) return driver_failure(kFan, EFAULT, "fan %d: no place for the speed", fan);
    Binding b;
    if (!binding_of(fan, &b)) return -1;
    char path[kPathMax];
    long long value;
    if (!attribute(path, b, "fan%d_input", b.tach)) return driver_failure(kFan, ENAMETOOLONG, "fan %d", fan);
    const int r = read_integer(path, 0, INT32_MAX, &value);
    if (r < 0) return driver_failure(kFan, -r, "fan %d: %s", fan, path);
    *speed = int32_t(value);
    return 0;
}

int32_t set_speed(int32_t fan, int32_t speed) {
    Binding b;
    if (!binding_of(fan, &b)) return -1;
    char path[kPathMax];
    if (b.rpm ? !attribute(path, b, "fan%d_target", b.tach) : !attribute(path, b, "pwm%d", b.pwm))
        return driver_failure(kFan, ENAMETOOLONG, "fan %d", fan);
    if (speed < 0 || (!b.rpm && speed > 255))
        return driver_failure(kFan, ERANGE, "fan %d: %d is not %s", fan, speed,
                              b.rpm ? "an RPM value" : "a PWM value 0 to 255");
    const int r = write_integer(path, speed);
    return r < 0 ? driver_failure(kFan, -r, "fan %d: %s", fan, path) : 0;
}

}  // namespace fan
}  // namespace vl

VL_EXPORT int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    return vl::fan::connect(fan, connect_a, connect_b);
}
VL_EXPORT int32_t enable_fan_control(int32_t fan) { return vl::fan::enable_control(fan); }
VL_EXPORT int32_t enable_fan_status_read(int32_t fan) { return vl::fan::enable_status_read(fan); }
VL_EXPORT int32_t get_fan_speed(int32_t fan, int32_t *speed) { return vl::fan::get_speed(fan, speed); }
VL_EXPORT int32_t set_fan_speed(int32_t fan, int32_t speed) { return vl::fan::set_speed(fan, speed); }

// Why the calling thread's last call of this library failed (vesmora_linux.h).
VL_EXPORT int vesmora_linux_fan_last_failure(char *text, size_t size, int *error) {
    return vl::last_failure(text, size, error);
}
