// The GPIO driver library over the GPIO character device.
//
// Pins map to chip lines: by default the lines of /dev/gpiochip0, 1, … one
// after another in chip order; the configuration may map a pin by line name
// or by chip label and offset, and give its polarity at start. The chips are
// looked up once, at the first GPIO call.
//
// Getters answer 1/0: direction 1 output, 0 input; polarity 1 high, 0 low
// (active-low); level 1 or 0, the logical level. Direction and polarity come
// from the line's info without requesting it; a level read of a line this
// process does not hold requests the line as it is, reads it and releases it,
// changing nothing. A setter requests the line (consumer "vesmora") and keeps
// the request for the life of the process, changing it in place. The kernel
// forgets a line's polarity when the request is released, so polarity and
// held levels last only as long as the process. Every failure answers -1.
// vesmora_linux_gpio_line_info() tells a host (the tool's gpio info) what a
// pin's line is and who holds it, from the line's info alone: a line the
// kernel marks used is never requested, so its driver and the pin
// controller are never disturbed.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "diagnostics.h"
#include "environment.h"
#include "gpio_cdev.h"
#include "gpio_driver.h"
#include "gpio_library.h"
#include "library.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace gpio {

bool apply_change(LineState state, Change change, LineState *next) {
    switch (change) {
        case kDirOutput: state.output = true; break;
        case kDirInput: state.output = false; break;
        case kPolHigh: state.active_low = false; break;
        case kPolLow: state.active_low = true; break;
        case kDataHigh:
        case kDataLow:
            if (!state.output) return false;
            state.value = change == kDataHigh;
            break;
    }
    *next = state;
    return true;
}

void line_config(const LineState &state, struct gpio_v2_line_config *config) {
    memset(config, 0, sizeof *config);
    config->flags = (state.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT) |
                    (state.active_low ? GPIO_V2_LINE_FLAG_ACTIVE_LOW : 0);
    if (state.output) {
        // Without it the kernel would drive the output inactive.
        config->num_attrs = 1;
        config->attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        config->attrs[0].attr.values = state.value ? 1 : 0;
        config->attrs[0].mask = 1;  // the request's line 0
    }
}

namespace {

constexpr int kMaxChips = 64;  // /dev/gpiochip0 to /dev/gpiochip63

struct Chip {
    int fd;
    int number;          // N of /dev/gpiochipN
    uint32_t lines;
    uint32_t first_pin;  // of its lines in the default numbering
    bool numbered;       // its lines take part in the default numbering
    char label[GPIO_MAX_NAME_SIZE];
};

struct Held {
    int chip;
    uint32_t offset;
    int fd;  // the line request, kept
    LineState state;
};

struct Line {
    int chip;
    uint32_t offset;
    int8_t active_low;  // configured polarity at start, -1 none
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_scanned;
// The labels of the chips that the first scan numbered, in order: a later
// scan (after a chip was removed) must find them so, or pins would change
// meaning.
char g_numbered[kMaxChips][GPIO_MAX_NAME_SIZE];
int g_numbered_count = -1;  // -1: no scan has finished
Chip g_chips[kMaxChips];
int g_chip_count;
Held g_held[kMaxPins];
int g_held_count;
// Configured pins resolve once; -2 not yet, -1 unresolvable, else the chip.
int g_resolved_chip[kMaxPins];
uint32_t g_resolved_offset[kMaxPins];

// The chips this process opened, all forgotten: a chip's descriptor
// answers ENODEV once the kernel has removed the chip (its controller
// unbound). The kernel does not wait for the descriptors, but they keep the
// chip's number taken until they are closed; held lines are gone with the
// chip. The next call scans again. Also what a failed scan opened (no
// line is held before a scan has succeeded). Under the lock.
void forget_chips() {
    for (int k = 0; k < g_held_count; ++k) cdev::release(g_held[k].fd);
    for (int k = 0; k < g_chip_count; ++k) cdev::release(g_chips[k].fd);
    g_held_count = 0;
    g_chip_count = 0;
    g_scanned = false;
}

// Opens the chips in number order: 0, or -1 with the reason kept. A chip
// that is not a character device ends the default numbering: the pins after
// it would otherwise change meaning. Any other failure (the chip cannot be
// opened or queried now: EMFILE, ENOMEM, EIO, EACCES, …) fails the call and
// forgets what was opened, so that the next call scans again: one failure
// never renumbers the pins for the rest of the process.
int scan() {
    if (g_scanned) return 0;
    for (int k = 0; k < kMaxPins; ++k) g_resolved_chip[k] = -2;
    bool numbering = true;
    uint32_t next_pin = 0;
    for (int n = 0; n < kMaxChips; ++n) {
        char path[kPathMax];
        if (!rooted(path, sizeof path, "/dev/gpiochip%d", n)) continue;
        int fd = -1;
        int r = cdev::open_chip(path, &fd);
        if (r == -ENOENT) continue;
        if (r == cdev::kNotADevice) {
            diag(Family::gpio, ENODEV, "%s is not a character device", path);
            numbering = false;
            continue;
        }
        struct gpiochip_info info;
        const char *step = "open";
        if (r == 0) {
            step = "chip info";
            r = cdev::chip_info(fd, &info);
        }
        if (r < 0) {
            if (fd >= 0) cdev::release(fd);
            forget_chips();
            return driver_failure(Family::gpio, -r, "%s: %s", path, step);
        }
        Chip &chip = g_chips[g_chip_count++];
        chip.fd = fd;
        chip.number = n;
        chip.lines = info.lines;
        chip.numbered = numbering;
        chip.first_pin = next_pin;
        snprintf(chip.label, sizeof chip.label, "%.*s", int(sizeof info.label), info.label);
        if (numbering) next_pin += info.lines;
    }
    // The numbering must be the one the pins had.
    int numbered = 0;
    for (int k = 0; k < g_chip_count; ++k) {
        if (!g_chips[k].numbered) continue;
        if (g_numbered_count >= 0 &&
            (numbered >= g_numbered_count || strcmp(g_numbered[numbered], g_chips[k].label) != 0)) {
            forget_chips();
            return driver_failure(Family::gpio, ENODEV,
                                  "the GPIO chips are not those the pins were numbered on (gpiochip%d is %s now)",
                                  g_chips[k].number, g_chips[k].label);
        }
        if (g_numbered_count < 0) snprintf(g_numbered[numbered], sizeof g_numbered[0], "%s", g_chips[k].label);
        ++numbered;
    }
    if (g_numbered_count >= 0 && numbered != g_numbered_count) {
        forget_chips();
        return driver_failure(Family::gpio, ENODEV, "the GPIO chips are not those the pins were numbered on "
                                                    "(%d numbered chips now, %d before)", numbered, g_numbered_count);
    }
    g_numbered_count = numbered;
    g_scanned = true;
    return 0;
}

// The chip of a configured pin, resolved once: the chip's index, -1 when
// no line answers to the configuration, or -2 with *err when a line's info
// could not be read (nothing is remembered then: the next call tries again).
int resolve_configured(uint32_t pin, const PinConfig &pc, int *err) {
    if (g_resolved_chip[pin] != -2) return g_resolved_chip[pin];
    int found = -1;
    uint32_t found_offset = 0;
    for (int c = 0; c < g_chip_count && found < 0; ++c) {
        const Chip &chip = g_chips[c];
        if (pc.map == kByChipLabel) {
            if (strcmp(chip.label, pc.name) != 0) continue;
            if (pc.offset < chip.lines) {
                found = c;
                found_offset = pc.offset;
            }
            break;
        }
        for (uint32_t offset = 0; offset < chip.lines; ++offset) {
            struct gpio_v2_line_info info;
            const int r = cdev::line_info(chip.fd, offset, &info);
            if (r < 0) {
                *err = -r;
                return -2;
            }
            if (strncmp(info.name, pc.name, sizeof info.name) == 0) {
                found = c;
                found_offset = offset;
                break;
            }
        }
    }
    g_resolved_chip[pin] = found;
    g_resolved_offset[pin] = found_offset;
    return found;
}

// The chip line of a pin. Under the lock.
int32_t find_line(uint32_t pin, Line *line) {
    const Config *cfg = config(Family::gpio);
    if (cfg == nullptr) return -1;  // config() kept the reason
    if (scan() < 0) return -1;
    line->active_low = -1;
    const PinConfig *pc = pin < uint32_t(kMaxPins) && cfg->pins[pin].set ? &cfg->pins[pin] : nullptr;
    if (pc != nullptr) line->active_low = pc->active_low;
    if (pc != nullptr && pc->map != kByNumbering) {
        int err = 0;
        const int c = resolve_configured(pin, *pc, &err);
        if (c == -2) return driver_failure(Family::gpio, err, "pin %u: line info while looking for '%s'", pin, pc->name);
        if (c < 0)
            return driver_failure(Family::gpio, ENOENT, "pin %u: no %s '%s'%s", pin,
                                  pc->map == kByLineName ? "line" : "chip", pc->name,
                                  pc->map == kByChipLabel ? " with that offset" : "");
        line->chip = c;
        line->offset = g_resolved_offset[pin];
        return 0;
    }
    if (!cfg->gpio_numbering) return driver_failure(Family::gpio, ENOENT, "pin %u is not configured", pin);
    for (int c = 0; c < g_chip_count; ++c) {
        const Chip &chip = g_chips[c];
        if (chip.numbered && pin >= chip.first_pin && pin - chip.first_pin < chip.lines) {
            line->chip = c;
            line->offset = pin - chip.first_pin;
            return 0;
        }
    }
    return driver_failure(Family::gpio, ENOENT, "pin %u: no such line on the GPIO chips", pin);
}

Held *held_line(const Line &line) {
    for (int k = 0; k < g_held_count; ++k)
        if (g_held[k].chip == line.chip && g_held[k].offset == line.offset) return &g_held[k];
    return nullptr;
}

// For diagnostics: the chip's device file, with the root, and the line.
// Under the lock.
const char *chip_name(const Line &line) {
    static char name[kPathMax + 32];
    char path[kPathMax];
    if (!rooted(path, sizeof path, "/dev/gpiochip%d", g_chips[line.chip].number)) path[0] = '\0';
    snprintf(name, sizeof name, "%s line %u", path, line.offset);
    return name;
}

// A failed call on a line: -1 with the reason kept; a removed chip is
// forgotten. Under the lock.
int32_t cdev_failure(const Line &line, int r, const char *step) {
    const int32_t result = driver_failure(Family::gpio, -r, "%s: %s", chip_name(line), step);
    if (r == -ENODEV) forget_chips();
    return result;
}

// The line's info; -1 on failure.
int32_t info_of(const Line &line, struct gpio_v2_line_info *info) {
    const int r = cdev::line_info(g_chips[line.chip].fd, line.offset, info);
    return r < 0 ? cdev_failure(line, r, "line info") : 0;
}

// Polarity of a line this process does not hold: the configured one, else
// what the line's info says.
bool start_active_low(const Line &line, const struct gpio_v2_line_info &info) {
    return line.active_low >= 0 ? line.active_low == 1 : (info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
}

// What a getter reads, one getter each.
enum Property { kDirection, kPolarity, kLevel };

int32_t get(uint32_t pin, Property what) {
    Line line;
    if (find_line(pin, &line) < 0) return -1;
    if (Held *held = held_line(line)) {
        if (what == kDirection) return held->state.output ? 1 : 0;
        if (what == kPolarity) return held->state.active_low ? 0 : 1;
        bool value;
        const int r = cdev::get_value(held->fd, &value);
        return r < 0 ? cdev_failure(line, r, "get values") : value ? 1 : 0;
    }
    struct gpio_v2_line_info info;
    if (what == kPolarity && line.active_low >= 0) return line.active_low ? 0 : 1;
    if (info_of(line, &info) < 0) return -1;
    if (what == kDirection) return (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) ? 1 : 0;
    if (what == kPolarity) return (info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? 0 : 1;
    // A level needs a request: one as it is, released again at once.
    int fd;
    int r = cdev::request_as_is(g_chips[line.chip].fd, line.offset, start_active_low(line, info), &fd);
    if (r < 0) return cdev_failure(line, r, "request");
    bool value = false;
    r = cdev::get_value(fd, &value);
    cdev::release(fd);
    return r < 0 ? cdev_failure(line, r, "get values") : value ? 1 : 0;
}

int32_t set(uint32_t pin, Change change) {
    Line line;
    if (find_line(pin, &line) < 0) return -1;
    Held *held = held_line(line);
    if (held == nullptr) {
        struct gpio_v2_line_info info;
        if (info_of(line, &info) < 0) return -1;
        LineState state{(info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0, start_active_low(line, info), false};
        LineState unused;
        if (!apply_change(state, change, &unused))
            return driver_failure(Family::gpio, EPERM, "pin %u: %s is an input; its level belongs to the board", pin,
                                  chip_name(line));
        if (g_held_count == kMaxPins)
            return driver_failure(Family::gpio, EMFILE, "pin %u: more than %d lines held", pin, kMaxPins);
        int fd;
        int r = cdev::request_as_is(g_chips[line.chip].fd, line.offset, state.active_low, &fd);
        if (r < 0) return cdev_failure(line, r, "request");
        // An output goes on driving the level it drives now.
        if (state.output && (r = cdev::get_value(fd, &state.value)) < 0) {
            cdev::release(fd);
            return cdev_failure(line, r, "get values");
        }
        held = &g_held[g_held_count++];
        *held = Held{line.chip, line.offset, fd, state};
    }
    LineState next;
    if (!apply_change(held->state, change, &next))
        return driver_failure(Family::gpio, EPERM, "pin %u: %s is an input; its level belongs to the board", pin,
                              chip_name(line));
    struct gpio_v2_line_config setting;
    line_config(next, &setting);
    const int r = cdev::set_config(held->fd, &setting);
    if (r < 0) return cdev_failure(line, r, "set config");
    held->state = next;
    return 0;
}

int32_t locked_get(uint32_t pin, Property what) {
    pthread_mutex_lock(&g_lock);
    const int32_t r = get(pin, what);
    pthread_mutex_unlock(&g_lock);
    return r;
}

int32_t locked_set(uint32_t pin, Change change) {
    pthread_mutex_lock(&g_lock);
    const int32_t r = set(pin, change);
    pthread_mutex_unlock(&g_lock);
    return r;
}

// ---- for hosts: the pin of a chip line -----------------------------------
// Not a driver function: a host that lets its user name a line as libgpiod
// does, by chip and offset (the vesmora tool), asks which pin reaches it
// in this library's numbering and configuration. Under the lock.

int32_t pin_of(const char *chip_name, uint32_t offset) {
    const Config *cfg = config(Family::gpio);
    if (cfg == nullptr) return -1;  // config() set errno
    if (scan() < 0) return -1;
    // gpiochipN, /dev/gpiochipN or the chip's label, as libgpiod takes them.
    const char *name = chip_name;
    if (strncmp(name, "/dev/", 5) == 0) name += 5;
    int c = -1;
    for (int k = 0; k < g_chip_count && c < 0; ++k) {
        char own[24];
        snprintf(own, sizeof own, "gpiochip%d", g_chips[k].number);
        if (strcmp(name, own) == 0 || strcmp(chip_name, g_chips[k].label) == 0) c = k;
    }
    if (c < 0) {
        errno = ENODEV;
        return -1;
    }
    if (offset >= g_chips[c].lines) {
        errno = ENXIO;
        return -1;
    }
    // A pin the configuration maps to the line, else its place in the
    // numbering unless the configuration maps that pin elsewhere.
    for (uint32_t pin = 0; pin < uint32_t(kMaxPins); ++pin) {
        const PinConfig &pc = cfg->pins[pin];
        int err = 0;
        if (!pc.set || pc.map == kByNumbering) continue;
        const int found = resolve_configured(pin, pc, &err);
        if (found == -2) {
            errno = err;
            return -1;
        }
        if (found == c && g_resolved_offset[pin] == offset) return int32_t(pin);
    }
    const Chip &chip = g_chips[c];
    const uint32_t pin = chip.first_pin + offset;
    if (cfg->gpio_numbering && chip.numbered && pin < uint32_t(kMaxPins) &&
        !(cfg->pins[pin].set && cfg->pins[pin].map != kByNumbering))
        return int32_t(pin);
    errno = ENOENT;
    return -1;
}

// vesmora_linux_gpio_line_info(): 0, or -1 with the reason kept.
int32_t line_info(uint32_t pin, struct vesmora_linux_gpio_line *out) {
    if (out == nullptr) return driver_failure(Family::gpio, EFAULT, "pin %u: no place for the line information", pin);
    pthread_mutex_lock(&g_lock);
    Line line;
    int32_t r = find_line(pin, &line);
    struct gpio_v2_line_info info;
    if (r == 0) r = info_of(line, &info);
    if (r == 0) {
        const Chip &chip = g_chips[line.chip];
        memset(out, 0, sizeof *out);
        snprintf(out->chip, sizeof out->chip, "gpiochip%d", chip.number);
        snprintf(out->label, sizeof out->label, "%s", chip.label);
        out->offset = line.offset;
        snprintf(out->name, sizeof out->name, "%.*s", int(sizeof info.name), info.name);
        snprintf(out->consumer, sizeof out->consumer, "%.*s", int(sizeof info.consumer), info.consumer);
        out->flags = ((info.flags & GPIO_V2_LINE_FLAG_USED) ? VESMORA_LINUX_GPIO_USED : 0) |
                     ((info.flags & GPIO_V2_LINE_FLAG_OUTPUT) ? VESMORA_LINUX_GPIO_OUTPUT : 0) |
                     ((info.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) ? VESMORA_LINUX_GPIO_ACTIVE_LOW : 0) |
                     (held_line(line) != nullptr ? VESMORA_LINUX_GPIO_HELD : 0);
    }
    pthread_mutex_unlock(&g_lock);
    return r;
}

}  // namespace

void reset_lines() {
    pthread_mutex_lock(&g_lock);
    forget_chips();
    g_numbered_count = -1;
    pthread_mutex_unlock(&g_lock);
}

}  // namespace gpio
}  // namespace vesmora_linux

namespace gpio = vesmora_linux::gpio;

VESMORA_LINUX_EXPORT int32_t get_gpio_dir(uint32_t pin) { return gpio::locked_get(pin, gpio::kDirection); }
VESMORA_LINUX_EXPORT int32_t get_gpio_pol(uint32_t pin) { return gpio::locked_get(pin, gpio::kPolarity); }
VESMORA_LINUX_EXPORT int32_t get_gpio_data(uint32_t pin) { return gpio::locked_get(pin, gpio::kLevel); }
VESMORA_LINUX_EXPORT int32_t set_gpio_dir_output(uint32_t pin) { return gpio::locked_set(pin, gpio::kDirOutput); }
VESMORA_LINUX_EXPORT int32_t set_gpio_dir_input(uint32_t pin) { return gpio::locked_set(pin, gpio::kDirInput); }
VESMORA_LINUX_EXPORT int32_t set_gpio_pol_high(uint32_t pin) { return gpio::locked_set(pin, gpio::kPolHigh); }
VESMORA_LINUX_EXPORT int32_t set_gpio_pol_low(uint32_t pin) { return gpio::locked_set(pin, gpio::kPolLow); }
VESMORA_LINUX_EXPORT int32_t set_gpio_data_high(uint32_t pin) { return gpio::locked_set(pin, gpio::kDataHigh); }
VESMORA_LINUX_EXPORT int32_t set_gpio_data_low(uint32_t pin) { return gpio::locked_set(pin, gpio::kDataLow); }

// A pin's line and what the kernel says of it, without a request (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_gpio_line_info(uint32_t pin, struct vesmora_linux_gpio_line *line) {
    return gpio::line_info(pin, line);
}

// Why the calling thread's last call of this library failed (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_gpio_last_failure(char *text, size_t size, int *error) {
    return vesmora_linux::last_failure(text, size, error);
}

// The pin that reaches line OFFSET of CHIP (gpiochipN, /dev/gpiochipN or
// the chip's label), or -1 with errno: ENODEV no such chip, ENXIO no such
// line, ENOENT no pin reaches the line, EINVAL a broken configuration.
VESMORA_LINUX_EXPORT int32_t vesmora_linux_gpio_pin(const char *chip, uint32_t offset) {
    if (chip == nullptr) {
        errno = EINVAL;
        return -1;
    }
    pthread_mutex_lock(&gpio::g_lock);
    const int32_t r = gpio::pin_of(chip, offset);
    const int error = errno;
    pthread_mutex_unlock(&gpio::g_lock);
    errno = error;
    return r;
}
