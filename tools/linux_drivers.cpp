// The open Linux driver libraries' own functions (linux/vesmora_linux.h),
// as the tool uses them: forcing, gpio info and fan info.
#include "linux_drivers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "command.h"

namespace tool {

namespace {

using FanInfo = int (*)(int32_t, vesmora_linux_fan *);
using I2cForce = int (*)(int);

// A table: each column as wide as its widest cell, two spaces between.
void print_table(const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) {
            if (width.size() <= k) width.push_back(0);
            width[k] = std::max(width[k], row[k].size());
        }
    std::string out;
    for (const auto &row : rows) {
        for (size_t k = 0; k < row.size(); ++k)
            out += k + 1 < row.size() ? row[k] + std::string(width[k] - row[k].size() + 2, ' ') : row[k];
        out += "\n";
    }
    std::cout << out << std::flush;
}

}  // namespace

std::string linux_failure_reason(const Host &host, Family family) {
    std::string text;
    if (host.linux_failure(family, text) == VESMORA_LINUX_UNCONFIGURED) throw HostError(linux_unusable(family, text));
    return text;
}

void apply_i2c_force(Context &ctx) {
    if (!ctx.options.force || ctx.host.simulated(Family::i2c)) return;
    const auto force = reinterpret_cast<I2cForce>(ctx.host.family_symbol(Family::i2c, "vesmora_linux_i2c_force"));
    if (force == nullptr)
        throw UsageError("-f, --force: these I2C drivers offer no way past a kernel driver (the Linux I2C "
                         "library does)");
    force(1);
}

GpioLineInfo linux_gpio_line_info(const Host &host) {
    if (host.simulated(Family::gpio)) return nullptr;
    return reinterpret_cast<GpioLineInfo>(host.family_symbol(Family::gpio, "vesmora_linux_gpio_line_info"));
}

// ---- gpio info ---------------------------------------------------------------------

int linux_gpio_info(Context &ctx, const std::vector<uint8_t> &given) {
    if (ctx.host.simulated(Family::gpio)) return -1;
    const GpioLineInfo line_info = linux_gpio_line_info(ctx.host);
    if (line_info == nullptr) return -1;
    const PinNames &names = ctx.pin_names();
    const bool probe = given.empty();
    std::vector<uint8_t> pins = given;
    if (probe)
        for (int pin = 0; pin < 256; ++pin) pins.push_back(uint8_t(pin));

    struct Row {
        uint8_t pin;
        vesmora_linux_gpio_line line;
        bool theirs;    // held by someone else: nothing requested, the level not read
        int values[3];  // direction, polarity, level; -1 not read or failed
    };
    std::vector<Row> rows;
    std::vector<std::string> errors;
    std::string first_failure;
    Outcome merged;
    // Any function code but 5 and 7 reads the level; 0 is the plain choice.
    const int32_t functions[3] = {GPIO_FUNC_GET_DIR, GPIO_FUNC_GET_POL, 0};
    const char *const properties[3] = {"direction", "polarity", "level"};
    for (uint8_t pin : pins) {
        Row row{pin, {}, false, {-1, -1, -1}};
        if (line_info(pin, &row.line) != 0) {
            const std::string reason = linux_failure_reason(ctx.host, Family::gpio);
            if (probe) {
                // Probing: a pin with no line is no pin.
                if (first_failure.empty()) first_failure = reason;
                continue;
            }
            // The library's reason may name the pin itself.
            const std::string prefix = "pin " + std::to_string(pin) + ":";
            errors.push_back(reason.compare(0, prefix.size(), prefix) == 0 ? reason : prefix + " " + reason);
            continue;
        }
        const uint32_t flags = row.line.flags;
        row.theirs = (flags & VESMORA_LINUX_GPIO_USED) && !(flags & VESMORA_LINUX_GPIO_HELD);
        if (row.theirs) {
            // As the kernel reports it, as gpioinfo shows it: requesting the
            // line would disturb its holder (and the pin controller).
            row.values[0] = (flags & VESMORA_LINUX_GPIO_OUTPUT) ? 1 : 0;
            row.values[1] = (flags & VESMORA_LINUX_GPIO_ACTIVE_LOW) ? 0 : 1;
        } else {
            for (int k = 0; k < 3; ++k) {
                hw_request req{};
                req.gpio_pin = pin;
                req.function = functions[k];
                uint8_t byte[1] = {0};
                req.read_buf = byte;
                Outcome o = run(ctx, "gpio_read", req);
                merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
                if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
                if (o.result == 0) {
                    row.values[k] = byte[0];
                    continue;
                }
                const std::string reasons = failure_reasons(o);
                errors.push_back("pin " + std::to_string(pin) + " " + properties[k] +
                                 (reasons.empty() ? "" : ": " + reasons));
            }
        }
        rows.push_back(row);
    }
    show_library_lines(ctx, merged);
    if (rows.empty() && probe) {
        print_error(ctx.options, ctx.command + ": no GPIO line found" + (first_failure.empty() ? "" : ": " + first_failure),
                    kExitFailed);
        return kExitFailed;
    }
    auto name_of = [&](const Row &row) -> std::string {
        auto it = names.by_number.find(row.pin);
        return it != names.by_number.end() ? it->second : row.line.name;
    };
    // The consumer column as gpioinfo writes it.
    auto consumer_of = [](const Row &row) -> std::string {
        if (!(row.line.flags & VESMORA_LINUX_GPIO_USED)) return "unused";
        return row.line.consumer[0] ? "\"" + std::string(row.line.consumer) + "\"" : "kernel";
    };
    if (ctx.options.json) {
        json list = json::array();
        for (const Row &row : rows) {
            const std::string name = name_of(row);
            auto value = [&](int k, const char *one, const char *zero) {
                return row.values[k] < 0 ? json(nullptr) : json(row.values[k] ? one : zero);
            };
            list.push_back({{"pin", row.pin},
                            {"name", name.empty() ? json(nullptr) : json(name)},
                            {"direction", value(0, "output", "input")},
                            {"polarity", value(1, "active-high", "active-low")},
                            {"level", row.values[2] < 0 ? json(nullptr) : json(row.values[2])},
                            {"chip", row.line.chip},
                            {"label", row.line.label},
                            {"offset", row.line.offset},
                            {"line_name", row.line.name[0] ? json(row.line.name) : json(nullptr)},
                            {"consumer", row.line.consumer[0] ? json(row.line.consumer) : json(nullptr)},
                            {"used", (row.line.flags & VESMORA_LINUX_GPIO_USED) != 0},
                            {"held", (row.line.flags & VESMORA_LINUX_GPIO_HELD) != 0}});
        }
        json j{{"command", ctx.command}, {"ok", errors.empty()}, {"result", errors.empty() ? 0 : -1},
               {"pins", list}, {"messages", merged.messages}};
        if (!errors.empty()) j["errors"] = errors;
        print_json(j);
        return errors.empty() ? 0 : kExitFailed;
    }
    size_t width = 1, chip_width = 1;
    for (const Row &row : rows) {
        width = std::max(width, name_of(row).size());
        chip_width = std::max(chip_width, strlen(row.line.chip));
    }
    std::string out;
    for (const Row &row : rows) {
        std::string name = name_of(row);
        if (name.empty()) name = "-";
        const std::string level = row.theirs ? "-" : row.values[2] < 0 ? "?" : std::to_string(row.values[2]);
        char text[512];
        snprintf(text, sizeof text, "pin %3u:  %-*s  %-6s  %-11s  %s  %-*s %3u  %s%s\n", row.pin, int(width),
                 name.c_str(), row.values[0] < 0 ? "?" : row.values[0] ? "output" : "input",
                 row.values[1] < 0 ? "?" : row.values[1] ? "active-high" : "active-low", level.c_str(),
                 int(chip_width), row.line.chip, row.line.offset, consumer_of(row).c_str(),
                 (row.line.flags & VESMORA_LINUX_GPIO_USED) ? " [used]" : "");
        out += text;
    }
    std::cout << out << std::flush;
    for (const std::string &error : errors) say(ctx.command + ": " + error);
    return errors.empty() ? 0 : kExitFailed;
}

// ---- fan info ------------------------------------------------------------------------

int linux_fan_info(Context &ctx) {
    if (ctx.host.simulated(Family::fan)) return -1;
    const auto info = reinterpret_cast<FanInfo>(ctx.host.family_symbol(Family::fan, "vesmora_linux_fan_info"));
    if (info == nullptr) return -1;
    std::vector<std::pair<int, vesmora_linux_fan>> fans;
    for (int fan = 0; fan < 256; ++fan) {
        vesmora_linux_fan f;
        if (info(fan, &f) == 0) fans.push_back({fan, f});
        else linux_failure_reason(ctx.host, Family::fan);  // a configuration it cannot use: exit 3
    }
    struct Reading {
        const char *key;
        uint32_t bit;
        int64_t vesmora_linux_fan::*value;
    };
    const Reading readings[] = {
        {"pwm", VESMORA_LINUX_FAN_HAS_PWM, &vesmora_linux_fan::pwm},
        {"pwm_enable", VESMORA_LINUX_FAN_HAS_PWM_ENABLE, &vesmora_linux_fan::pwm_enable},
        {"input", VESMORA_LINUX_FAN_HAS_INPUT, &vesmora_linux_fan::input},
        {"target", VESMORA_LINUX_FAN_HAS_TARGET, &vesmora_linux_fan::target},
        {"fault", VESMORA_LINUX_FAN_HAS_FAULT, &vesmora_linux_fan::fault},
    };
    if (ctx.options.json) {
        json list = json::array();
        for (const auto &[fan, f] : fans) {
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
            for (const Reading &r : readings)
                j[r.key] = (f.readings & r.bit) ? json(f.*r.value) : json(nullptr);
            list.push_back(j);
        }
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"fans", list}, {"messages", json::array()}});
        return 0;
    }
    std::vector<std::vector<std::string>> table = {
        {"FAN", "MODE", "DEVICE", "HWMON", "CHANNELS", "PWM", "ENABLE", "RPM", "TARGET", "FAULT"}};
    for (const auto &[fan, f] : fans) {
        const bool rpm = (f.flags & VESMORA_LINUX_FAN_RPM) != 0;
        std::vector<std::string> row = {
            std::to_string(fan), rpm ? "rpm (closed loop " + std::to_string(f.closed_loop) + ")" : "pwm",
            std::string(f.hwmon_name) + (f.device[0] ? std::string(" at ") + f.device : ""),
            (f.flags & VESMORA_LINUX_FAN_FOUND) ? f.directory : std::string("not found: ") + strerror(f.lookup_error),
            f.pwm_channel ? "pwm" + std::to_string(f.pwm_channel) + " fan" + std::to_string(f.tach_channel) +
                                "_input" + ((f.flags & VESMORA_LINUX_FAN_CONNECTED) ? " (connected)" : "")
                          : "none (not connected)"};
        for (const Reading &r : readings) row.push_back((f.readings & r.bit) ? std::to_string(f.*r.value) : "-");
        table.push_back(row);
    }
    print_table(table);
    return 0;
}

}  // namespace tool
