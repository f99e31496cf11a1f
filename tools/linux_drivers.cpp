// The open Linux driver libraries' own functions (linux/vesmora_linux.h),
// as the tool uses them: forcing, the GPIO lines' information and fan info.
#include "linux_drivers.h"

#include <algorithm>
#include <cstring>
#include <iostream>

#include "command.h"

namespace tool {

namespace {

using FanInfo = int (*)(int32_t, vesmora_linux_fan *);
using I2cForce = int (*)(int);

// A table: each column as wide as its widest cell, two spaces between.
void print_table(const std::vector<std::vector<std::string>> &rows) {
    // Widths are gathered in a first pass over the rows, header included, since no cell can be
    // padded before its column's widest is known. The list grows as longer rows turn up, so rows
    // may differ in length.
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) {
            if (width.size() <= k) width.push_back(0);
            width[k] = std::max(width[k], row[k].size());
        }
    std::string out;
    for (const auto &row : rows) {
        // The last cell of a row gets no padding, so lines end without trailing spaces. In a
        // column 3 wide, "7" is followed by 3 - 1 + 2 = 4 spaces.
        for (size_t k = 0; k < row.size(); ++k)
            out += k + 1 < row.size() ? row[k] + std::string(width[k] - row[k].size() + 2, ' ') : row[k];
        out += "\n";
    }
    std::cout << out << std::flush;
}

}  // namespace

// Throws for VESMORA_LINUX_UNCONFIGURED alone; any other code just returns the text, so a caller
// may use this only for its throw, as linux_fan_info does.
std::string linux_failure_reason(const Host &host, Family family) {
    std::string text;
    if (host.linux_failure(family, text) == VESMORA_LINUX_UNCONFIGURED) throw HostError(linux_unusable(family, text));
    return text;
}

void apply_i2c_force(Context &ctx) {
    if (!ctx.options.force || ctx.host.simulated(Family::i2c)) return;
    // The symbol is found by name and cast, so the compiler cannot check that I2cForce matches the
    // library's function; the two must be kept in step by hand.
    const auto force = reinterpret_cast<I2cForce>(ctx.host.family_symbol(Family::i2c, "vesmora_linux_i2c_force"));
    if (force == nullptr)
        throw UsageError("-f, --force: these I2C drivers offer no way past a kernel driver (the Linux I2C "
                         "library does)");
    force(1);
}

GpioLineInfo linux_gpio_line_info(const Host &host) {
    // Callers must test the result for null before calling through it.
    if (host.simulated(Family::gpio)) return nullptr;
    return reinterpret_cast<GpioLineInfo>(host.family_symbol(Family::gpio, "vesmora_linux_gpio_line_info"));
}

// ---- fan info ------------------------------------------------------------------------

namespace {

// The readings of a fan that the Linux fan library may have.
struct Reading {
    // Ties a JSON key to the bit in `readings` that marks the value as present and to the struct
    // member that holds it.
    const char *key;
    uint32_t bit;
    int64_t vesmora_linux_fan::*value;
};
// The order is also that of the table's last five columns, PWM to FAULT ("input" stands under
// RPM), so a change here needs the same change in linux_fan_info's header.
const Reading kReadings[] = {
    {"pwm", VESMORA_LINUX_FAN_HAS_PWM, &vesmora_linux_fan::pwm},
    {"pwm_enable", VESMORA_LINUX_FAN_HAS_PWM_ENABLE, &vesmora_linux_fan::pwm_enable},
    {"input", VESMORA_LINUX_FAN_HAS_INPUT, &vesmora_linux_fan::input},
    {"target", VESMORA_LINUX_FAN_HAS_TARGET, &vesmora_linux_fan::target},
    {"fault", VESMORA_LINUX_FAN_HAS_FAULT, &vesmora_linux_fan::fault},
};

// Empty strings, zero channels and absent readings become null, so their keys are present for
// every fan; closed_loop and lookup_error appear only when they apply.
json fan_json(int fan, const vesmora_linux_fan &f) {
    json j{{"fan", fan},
           {"mode", (f.flags & VESMORA_LINUX_FAN_RPM) ? "rpm" : "pwm"},
           {"hwmon_name", f.hwmon_name},
           {"device", f.device[0] ? json(f.device) : json(nullptr)},
           {"directory", f.directory[0] ? json(f.directory) : json(nullptr)},
           {"connected", (f.flags & VESMORA_LINUX_FAN_CONNECTED) != 0},
           {"pwm_channel", f.pwm_channel ? json(f.pwm_channel) : json(nullptr)},
           {"tach_channel", f.tach_channel ? json(f.tach_channel) : json(nullptr)}};
    if (f.flags & VESMORA_LINUX_FAN_RPM) j["closed_loop"] = f.closed_loop;
    if (!(f.flags & VESMORA_LINUX_FAN_FOUND)) j["lookup_error"] = strerror(f.lookup_error);
    for (const Reading &r : kReadings) j[r.key] = (f.readings & r.bit) ? json(f.*r.value) : json(nullptr);
    return j;
}

// The fan's row of the table, in the order of its header.
std::vector<std::string> fan_row(int fan, const vesmora_linux_fan &f) {
    // Five cells here and five from kReadings make up the ten columns. With pwm_channel 3,
    // tach_channel 5 and the connected flag, the channels cell reads "pwm3 fan5_input
    // (connected)".
    const bool rpm = (f.flags & VESMORA_LINUX_FAN_RPM) != 0;
    std::vector<std::string> row = {
        std::to_string(fan), rpm ? "rpm (closed loop " + std::to_string(f.closed_loop) + ")" : "pwm",
        std::string(f.hwmon_name) + (f.device[0] ? std::string(" at ") + f.device : ""),
        (f.flags & VESMORA_LINUX_FAN_FOUND) ? f.directory : std::string("not found: ") + strerror(f.lookup_error),
        f.pwm_channel ? "pwm" + std::to_string(f.pwm_channel) + " fan" + std::to_string(f.tach_channel) + "_input" +
                            ((f.flags & VESMORA_LINUX_FAN_CONNECTED) ? " (connected)" : "")
                      : "none (not connected)"};
    for (const Reading &r : kReadings) row.push_back((f.readings & r.bit) ? std::to_string(f.*r.value) : "-");
    return row;
}

}  // namespace

int linux_fan_info(Context &ctx) {
    if (ctx.host.simulated(Family::fan)) return -1;
    const auto info = reinterpret_cast<FanInfo>(ctx.host.family_symbol(Family::fan, "vesmora_linux_fan_info"));
    if (info == nullptr) return -1;
    std::vector<std::pair<int, vesmora_linux_fan>> fans;
    // Fan numbers may have gaps, so all of 0 to 255 are asked and a refused number does not end
    // the search. `f` starts uninitialized and is copied only when the call returned 0.
    for (int fan = 0; fan < 256; ++fan) {
        vesmora_linux_fan f;
        // The reason is that of the last failure, so it is fetched before the next fan is asked.
        // Its text is dropped: an ordinary failure just leaves the number out.
        if (info(fan, &f) == 0) fans.push_back({fan, f});
        else linux_failure_reason(ctx.host, Family::fan);  // a configuration it cannot use: exit 3
    }
    // Finding no fan is still a success: an empty "fans" list here, or the header row alone in the
    // table below.
    if (ctx.options.json) {
        json list = json::array();
        for (const auto &[fan, f] : fans) list.push_back(fan_json(fan, f));
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"fans", list}, {"messages", json::array()}});
        return 0;
    }
    std::vector<std::vector<std::string>> table = {
        {"FAN", "MODE", "DEVICE", "HWMON", "CHANNELS", "PWM", "ENABLE", "RPM", "TARGET", "FAULT"}};
    for (const auto &[fan, f] : fans) table.push_back(fan_row(fan, f));
    print_table(table);
    return 0;
}

}  // namespace tool
