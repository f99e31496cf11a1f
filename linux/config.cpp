// The configuration file: one directive a line, words separated by blanks,
// a word in double quotes may hold blanks, '#' starts a comment. The
// directives' forms are those of config_syntax.h.
//
// A fault in an i2c, gpio or fan line concerns that family; an unknown
// directive, a line that cannot be split, or a file that cannot be read
// concerns all four. Parsing goes on after a fault, so each family learns
// of the first fault of its own. A directive that may be given once and is
// given again is a fault that names both lines: the last one silently
// winning would hide a mistake.
//
// The file is checked before it is read: opened without blocking (a FIFO
// never waits for a writer), then fstat on the descriptor must show a
// regular file (a symbolic link to one is fine) of at most kMaxConfigBytes.
// /dev/zero, a FIFO or a huge sparse file cost a message, never a hang. A
// NUL byte is a fault of its line: it would hide the rest of it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "config_syntax.h"
#include "syscalls.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace {

constexpr int kMaxWords = 16;

// A set of families, one bit each, for the faults a line concerns.
constexpr int bit(Family family) { return 1 << int(family); }
constexpr int kAll = (1 << kFamilies) - 1;

struct Parser {
    const char *path;
    int line;
    Config *out;

    __attribute__((format(printf, 3, 4))) void fault(int families, const char *format, ...) {
        char what[kFaultSize];
        va_list args;
        va_start(args, format);
        vsnprintf(what, sizeof what, format, args);
        va_end(args);
        for (int f = 0; f < kFamilies; ++f) {
            if (!(families & (1 << f)) || out->fault[f][0] != '\0') continue;
            if (line > 0) snprintf(out->fault[f], kFaultSize, "%s:%d: %s", path, line, what);
            else snprintf(out->fault[f], kFaultSize, "%s: %s", path, what);
        }
    }
};

// "A", "A or B", "A, B or C" of the `count` words, each between `quote`s,
// cut to `size`.
void join(char *out, size_t size, const char *const *words, int count, const char *quote) {
    size_t used = 0;
    out[0] = '\0';
    for (int k = 0; k < count && used < size; ++k) {
        const char *separator = k == 0 ? "" : k + 1 == count ? " or " : ", ";
        const int n = snprintf(out + used, size - used, "%s%s%s%s", separator, quote, words[k], quote);
        if (n < 0) break;
        used += size_t(n);
    }
}

constexpr int kFormCount = int(sizeof kConfigForms / sizeof kConfigForms[0]);

// What a fault says a line of the family should have been: its forms'
// briefs, each between backquotes, "`A`, `B` or `C`".
void expected_forms(Family family, char *out, size_t size) {
    const char *briefs[kFormCount];
    int count = 0;
    for (const ConfigForm &form : kConfigForms) {
        if (form.family != family) continue;
        const char *brief = form.brief != nullptr ? form.brief : form.form;
        if (count == 0 || strcmp(briefs[count - 1], brief) != 0) briefs[count++] = brief;
    }
    join(out, size, briefs, count, "`");
}

// The words of a fan line's options, "device, closed-loop or channels".
void fan_option_words(char *out, size_t size) {
    const char *words[kFanOptionCount];
    for (int k = 0; k < kFanOptionCount; ++k) words[k] = kFanOptions[k].word;
    join(out, size, words, kFanOptionCount, "");
}

// A line of the family's directive that fits none of its forms.
void expected(Parser &p, Family family) {
    char forms[kFaultSize];
    expected_forms(family, forms, sizeof forms);
    p.fault(bit(family), "%s: expected %s", family_name(family), forms);
}

// A decimal number written with a leading zero (010, 050): i2c-tools read
// it as octal, this file would read it as decimal, and the vesmora tool
// refuses it on its command line. The line is a fault, never a guess: a
// forced address read the wrong way goes past a kernel driver.
bool ambiguous(Parser &p, int families, const char *place, const char *word) {
    const char *digits = word[0] == '-' ? word + 1 : word;
    if (digits[0] != '0' || digits[1] < '0' || digits[1] > '9') return false;
    p.fault(families, "%s '%s' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
                      "zero, or in 0x-hex", place, word);
    return true;
}

// Splits `text` in place: the number of words, or -1 for more than
// kMaxWords, -2 for a quote not closed, -3 for a closing quote that does
// not end its word.
int split(char *text, char **words) {
    int count = 0;
    char *p = text;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
        if (*p == '\0' || *p == '#') return count;
        if (count == kMaxWords) return -1;
        if (*p == '"') {
            char *end = strchr(p + 1, '"');
            if (end == nullptr) return -2;
            words[count++] = p + 1;
            *end = '\0';
            p = end + 1;
            if (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') return -3;
            continue;
        }
        words[count++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\r' && *p != '\n') ++p;
        if (*p != '\0') *p++ = '\0';
    }
}

bool polarity(const char *word, int8_t *active_low) {
    if (strcmp(word, "active-low") == 0) *active_low = 1;
    else if (strcmp(word, "active-high") == 0) *active_low = 0;
    else return false;
    return true;
}

// GPIO names and labels are at most 31 characters in the kernel's records.
bool gpio_name(Parser &p, const char *what, const char *word, char *out) {
    const size_t n = strlen(word);
    if (n == 0 || n > 31) {
        p.fault(bit(Family::gpio), "%s '%s' must have 1 to 31 characters", what, word);
        return false;
    }
    memcpy(out, word, n + 1);
    return true;
}

// gpio numbering chips|none
void gpio_numbering(Parser &p, char **w, int n) {
    const int family = bit(Family::gpio);
    if (n != 3 || (strcmp(w[2], "chips") != 0 && strcmp(w[2], "none") != 0)) {
        p.fault(family, "gpio numbering: expected chips or none");
        return;
    }
    if (p.out->numbering_line != 0) {
        p.fault(family, "gpio numbering is given again (first at line %d)", p.out->numbering_line);
        return;
    }
    p.out->gpio_numbering = strcmp(w[2], "chips") == 0;
    p.out->numbering_line = p.line;
}

// What a pin line maps the pin to (by line name, by chip label and offset,
// or by the numbering) into `entry`: the words it used, or -1 after a fault.
int pin_mapping(Parser &p, long long pin, char **w, int n, PinConfig *entry) {
    const int family = bit(Family::gpio);
    if (strcmp(w[2], "line") == 0) {
        if (n < 4) {
            p.fault(family, "gpio %lld line: the line name is missing", pin);
            return -1;
        }
        if (!gpio_name(p, "line name", w[3], entry->name)) return -1;
        entry->map = kByLineName;
        return 4;
    }
    if (strcmp(w[2], "chip") == 0) {
        long long offset;
        if (n < 5) {
            p.fault(family, "gpio %lld chip: expected a chip label and a line offset", pin);
            return -1;
        }
        if (!gpio_name(p, "chip label", w[3], entry->name)) return -1;
        if (ambiguous(p, family, "gpio: offset", w[4])) return -1;
        if (!parse_integer(w[4], 0, 65535, &offset)) {
            p.fault(family, "gpio %lld chip %s: offset '%s' is not a number from 0 to 65535", pin,
                    w[3], w[4]);
            return -1;
        }
        entry->map = kByChipLabel;
        entry->offset = uint32_t(offset);
        return 5;
    }
    entry->map = kByNumbering;
    return 2;
}

void gpio_line(Parser &p, char **w, int n) {
    const int family = bit(Family::gpio);
    if (n < 3) {
        expected(p, Family::gpio);
        return;
    }
    if (strcmp(w[1], "numbering") == 0) {
        gpio_numbering(p, w, n);
        return;
    }
    long long pin;
    if (ambiguous(p, family, "gpio: pin", w[1])) return;
    if (!parse_integer(w[1], 0, kMaxPins - 1, &pin)) {
        p.fault(family, "gpio: pin '%s' is not a number from 0 to %d", w[1], kMaxPins - 1);
        return;
    }
    PinConfig entry{};
    entry.set = true;
    entry.active_low = -1;
    entry.line = p.line;
    const int used = pin_mapping(p, pin, w, n, &entry);
    if (used < 0) return;
    if (n > used && !polarity(w[used], &entry.active_low)) {
        p.fault(family, "gpio %lld: '%s' is not active-low or active-high", pin, w[used]);
        return;
    }
    if (n > used + 1) {
        p.fault(family, "gpio %lld: unexpected '%s'", pin, w[used + 1]);
        return;
    }
    if (p.out->pins[pin].set) {
        p.fault(family, "gpio %lld is configured again (first at line %d)", pin, p.out->pins[pin].line);
        return;
    }
    p.out->pins[pin] = entry;
}

// A fan option's index in kFanOptions: kFanOption_device, …
#define VESMORA_LINUX_FAN_OPTION_INDEX(name, word, values) kFanOption_##name,
enum FanOptionIndex { VESMORA_LINUX_FAN_OPTIONS(VESMORA_LINUX_FAN_OPTION_INDEX) };
#undef VESMORA_LINUX_FAN_OPTION_INDEX

// The readers of a fan line's options, fan_<name> for each option of
// VESMORA_LINUX_FAN_OPTIONS: `values` are the words after the option's
// word, `count` of them (at least one; more when other options follow).
// Each sets its part of `entry`, or reports a fault and answers false.
bool fan_device(Parser &p, long long fan, char **values, int, FanConfig *entry) {
    const size_t length = strlen(values[0]);
    if (values[0][0] != '/' || length >= sizeof entry->device) {
        p.fault(bit(Family::fan), "fan %lld: device '%s' must be an absolute path below %zu characters", fan,
                values[0], sizeof entry->device);
        return false;
    }
    memcpy(entry->device, values[0], length + 1);
    return true;
}

bool fan_closed_loop(Parser &p, long long fan, char **values, int, FanConfig *entry) {
    const int family = bit(Family::fan);
    long long value;
    if (ambiguous(p, family, "fan: closed-loop", values[0])) return false;
    if (!parse_integer(values[0], 0, 255, &value)) {
        p.fault(family, "fan %lld: closed-loop '%s' is not a number from 0 to 255", fan, values[0]);
        return false;
    }
    entry->closed_loop = int(value);
    return true;
}

bool fan_channels(Parser &p, long long fan, char **values, int count, FanConfig *entry) {
    const int family = bit(Family::fan);
    long long a, b;
    if (ambiguous(p, family, "fan: channel", values[0]) ||
        (count > 1 && ambiguous(p, family, "fan: channel", values[1])))
        return false;
    if (count < 2 || !parse_integer(values[0], 1, 255, &a) || !parse_integer(values[1], 1, 255, &b)) {
        p.fault(family, "fan %lld: channels needs two numbers from 1 to 255 (pwm{a}, fan{b}_input)", fan);
        return false;
    }
    entry->pwm = int(a);
    entry->tach = int(b);
    return true;
}

using FanOptionReader = bool (*)(Parser &, long long fan, char **values, int count, FanConfig *entry);
#define VESMORA_LINUX_FAN_OPTION_READER(name, word, values) fan_##name,
constexpr FanOptionReader kFanOptionReaders[] = {VESMORA_LINUX_FAN_OPTIONS(VESMORA_LINUX_FAN_OPTION_READER)};
#undef VESMORA_LINUX_FAN_OPTION_READER

// The option a word names, or -1.
int fan_option(const char *word) {
    for (int k = 0; k < kFanOptionCount; ++k)
        if (strcmp(word, kFanOptions[k].word) == 0) return k;
    return -1;
}

void fan_line(Parser &p, char **w, int n) {
    const int family = bit(Family::fan);
    if (n < 4) {
        expected(p, Family::fan);
        return;
    }
    long long fan;
    if (ambiguous(p, family, "fan: fan", w[1])) return;
    if (!parse_integer(w[1], 0, kMaxFans - 1, &fan)) {
        p.fault(family, "fan: fan '%s' is not a number from 0 to %d", w[1], kMaxFans - 1);
        return;
    }
    FanConfig entry{};
    entry.set = true;
    entry.closed_loop = 2;
    entry.line = p.line;
    const size_t name_length = strlen(w[2]);
    if (name_length == 0 || name_length >= kNameSize || strchr(w[2], '/') != nullptr) {
        p.fault(family, "fan %lld: hwmon name '%s' must have 1 to %zu characters and no '/'", fan,
                w[2], kNameSize - 1);
        return;
    }
    memcpy(entry.hwmon, w[2], name_length + 1);
    if (strcmp(w[3], "rpm") == 0) entry.rpm = true;
    else if (strcmp(w[3], "pwm") != 0) {
        p.fault(family, "fan %lld: mode '%s' is not pwm or rpm", fan, w[3]);
        return;
    }
    unsigned given = 0;  // a bit per option
    for (int k = 4; k < n;) {
        const int option = fan_option(w[k]);
        if (option < 0) {
            char words[128];
            fan_option_words(words, sizeof words);
            p.fault(family, "fan %lld: unexpected '%s' (expected %s)", fan, w[k], words);
            return;
        }
        if (given & (1u << option)) {
            p.fault(family, "fan %lld: '%s' is given twice", fan, w[k]);
            return;
        }
        if (k + 1 >= n) {
            p.fault(family, "fan %lld: '%s' needs a value", fan, w[k]);
            return;
        }
        if (!kFanOptionReaders[option](p, fan, w + k + 1, n - k - 1, &entry)) return;
        given |= 1u << option;
        k += 1 + kFanOptions[option].count;
    }
    if ((given & (1u << kFanOption_closed_loop)) && !entry.rpm) {
        p.fault(family, "fan %lld: %s applies to rpm mode only", fan, kFanOptions[kFanOption_closed_loop].word);
        return;
    }
    if (p.out->fans[fan].set) {
        p.fault(family, "fan %lld is configured again (first at line %d)", fan, p.out->fans[fan].line);
        return;
    }
    p.out->fans[fan] = entry;
}

// i2c force: every address; i2c force BUS ADDR…: those addresses of that bus.
void i2c_line(Parser &p, char **w, int n) {
    const int family = bit(Family::i2c);
    if (n < 2 || strcmp(w[1], "force") != 0 || n == 3) {
        expected(p, Family::i2c);
        return;
    }
    if (n == 2) {
        if (p.out->i2c_force_line != 0) {
            p.fault(family, "i2c force is given again (first at line %d)", p.out->i2c_force_line);
            return;
        }
        p.out->i2c_force = true;
        p.out->i2c_force_line = p.line;
        return;
    }
    long long bus;
    if (ambiguous(p, family, "i2c force: bus", w[2])) return;
    if (!parse_integer(w[2], 0, 65535, &bus)) {
        p.fault(family, "i2c force: bus '%s' is not a number from 0 to 65535", w[2]);
        return;
    }
    for (int k = 3; k < n; ++k) {
        long long addr;
        if (ambiguous(p, family, "i2c force: address", w[k])) return;
        if (!parse_integer(w[k], 0, 0x7f, &addr)) {
            p.fault(family, "i2c force %lld: address '%s' is not a 7-bit address (0 to 0x7f)", bus, w[k]);
            return;
        }
        for (int f = 0; f < p.out->forced_count; ++f) {
            const ForcedAddress &forced = p.out->forced[f];
            if (forced.bus == uint32_t(bus) && forced.addr == addr) {
                p.fault(family, "i2c force %lld 0x%02llx is given again (first at line %d)", bus, addr, forced.line);
                return;
            }
        }
        if (p.out->forced_count == kMaxForced) {
            p.fault(family, "i2c force: more than %d forced addresses", kMaxForced);
            return;
        }
        p.out->forced[p.out->forced_count++] = ForcedAddress{uint32_t(bus), uint8_t(addr), p.line};
    }
}

// A line's directive is the name of a family that has forms.
void directive(Parser &p, char **w, int n) {
    const char *names[kFormCount];
    int count = 0;
    for (const ConfigForm &form : kConfigForms) {
        const char *name = family_name(form.family);
        if (strcmp(w[0], name) == 0) {
            switch (form.family) {
                case Family::i2c: return i2c_line(p, w, n);
                case Family::gpio: return gpio_line(p, w, n);
                case Family::fan: return fan_line(p, w, n);
                default: break;  // a family of forms without a reader: its lines are unknown
            }
        }
        if (count == 0 || strcmp(names[count - 1], name) != 0) names[count++] = name;
    }
    char expected[64];
    join(expected, sizeof expected, names, count, "");
    p.fault(kAll, "unknown directive '%s' (expected %s)", w[0], expected);
}

// One line of the file, its newline taken off; `nul` when it held a NUL
// byte, `overlong` when it went on past kMaxLineLength.
void parse_line(Parser &p, char *text, bool nul, bool overlong) {
    ++p.line;
    if (nul) {
        p.fault(kAll, "the line holds a NUL byte");
        return;
    }
    if (overlong) {
        p.fault(kAll, "line longer than %zu characters", kMaxLineLength);
        return;
    }
    char *words[kMaxWords];
    const int n = split(text, words);
    if (n == -1) p.fault(kAll, "more than %d words", kMaxWords);
    else if (n == -2) p.fault(kAll, "a quote is not closed");
    else if (n == -3) p.fault(kAll, "a closing quote must end the word");
    else if (n > 0) directive(p, words, n);
}

// Reads the open file's lines and parses each, up to kMaxConfigBytes (it
// may grow while it is read).
void read_lines(Parser &p, int fd) {
    char chunk[1024];
    char text[kMaxLineLength + 1];
    size_t length = 0, total = 0;
    bool nul = false, overlong = false;
    for (;;) {
        const ssize_t got = sys::again([&] { return sys::read(fd, chunk, sizeof chunk); });
        if (got < 0) {
            p.out->unread = errno;
            p.fault(kAll, "cannot be read: %s", strerror(p.out->unread));
            return;
        }
        if (got == 0) {
            if (length > 0 || nul || overlong) {
                text[length] = '\0';
                parse_line(p, text, nul, overlong);
            }
            return;
        }
        total += size_t(got);
        if (total > kMaxConfigBytes) {
            p.fault(kAll, "is more than the %zu bytes a configuration may have", kMaxConfigBytes);
            return;
        }
        for (ssize_t k = 0; k < got; ++k) {
            const char c = chunk[k];
            if (c == '\n') {
                text[length] = '\0';
                parse_line(p, text, nul, overlong);
                length = 0;
                nul = overlong = false;
            } else if (length == kMaxLineLength) {
                overlong = true;
            } else {
                nul = nul || c == '\0';
                text[length++] = c;
            }
        }
    }
}

// parse_config() into a Config that is all zero already: a process's first
// load writes only the entries the file sets, so the untouched tables stay
// untouched zero pages (about 100 KiB of each library's bss).
void parse_config_zeroed(const char *path, bool required, Config *out) {
    out->gpio_numbering = true;
    Parser p{path, 0, out};
    // O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY: a
    // terminal must not become the host's controlling terminal.
    const int fd = sys::again([&] { return sys::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT || required) {
            p.fault(kAll, "cannot be opened: %s", strerror(err));
            out->unread = err;
        }
        return;
    }
    struct stat st;
    if (sys::again([&] { return sys::fstat(fd, &st); }) != 0) {
        out->unread = errno;
        p.fault(kAll, "cannot be read: %s", strerror(out->unread));
    } else if (!S_ISREG(st.st_mode)) {
        p.fault(kAll, "is %s, not a regular file", file_kind(st.st_mode));
    } else if (st.st_size > off_t(kMaxConfigBytes)) {
        p.fault(kAll, "is %lld bytes long, more than the %zu bytes a configuration may have",
                (long long)st.st_size, kMaxConfigBytes);
    } else {
        read_lines(p, fd);
    }
    sys::close(fd);
}

// ---- the process's configuration -----------------------------------------------

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Set under g_lock, read with acquire. A file that could not be read (a
// system call failed: EMFILE, ENOMEM, EIO, …) leaves it 0, and the next
// call reads it again: only what the file says, or what it is, is a fault
// for the life of the process.
int g_loaded;
int g_reported[kFamilies];  // reset when a file is read, not at each new try
Config g_config;
bool g_config_used;

// Under g_lock.
void load_locked() {
    bool required;
    const char *path = config_path(&required);
    const char *environment = environment_fault();
    const bool retry = g_config_used && g_config.unread != 0;
    if (environment[0] != '\0') {
        // Nothing is read: every family fails with the environment's fault.
        if (g_config_used) memset(&g_config, 0, sizeof g_config);
        for (int f = 0; f < kFamilies; ++f) snprintf(g_config.fault[f], kFaultSize, "%s", environment);
    } else if (g_config_used) {
        parse_config(path, required, &g_config);  // a reload clears it first
    } else {
        parse_config_zeroed(path, required, &g_config);  // zero until the first load
    }
    g_config_used = true;
    if (!retry)
        for (int f = 0; f < kFamilies; ++f) g_reported[f] = 0;
    if (g_config.unread == 0) __atomic_store_n(&g_loaded, 1, __ATOMIC_RELEASE);
}

}  // namespace

void parse_config(const char *path, bool required, Config *out) {
    memset(out, 0, sizeof *out);
    parse_config_zeroed(path, required, out);
}

const Config *config(Family family) {
    if (!__atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g_lock);
        if (!g_loaded) load_locked();
        if (!g_loaded) {
            // Not read this time: the fault is copied under the lock, for
            // the next call may be reading the file again.
            char fault[kFaultSize];
            const int err = g_config.unread;
            snprintf(fault, sizeof fault, "%s", g_config.fault[int(family)]);
            const bool first = !g_reported[int(family)];
            g_reported[int(family)] = 1;
            pthread_mutex_unlock(&g_lock);
            if (first) report(family, "%s", fault);
            keep_failure(VESMORA_LINUX_UNCONFIGURED, err, fault);
            errno = err;
            return nullptr;
        }
        pthread_mutex_unlock(&g_lock);
    }
    if (g_config.fault[int(family)][0] != '\0') {
        if (!__atomic_exchange_n(&g_reported[int(family)], 1, __ATOMIC_RELAXED))
            report(family, "%s", g_config.fault[int(family)]);
        keep_failure(VESMORA_LINUX_UNCONFIGURED, EINVAL, g_config.fault[int(family)]);
        errno = EINVAL;
        return nullptr;
    }
    return &g_config;
}

void reset_config() {
    pthread_mutex_lock(&g_lock);
    __atomic_store_n(&g_loaded, 0, __ATOMIC_RELEASE);
    g_config.unread = 0;
    pthread_mutex_unlock(&g_lock);
    reset_environment();
}

}  // namespace vesmora_linux
