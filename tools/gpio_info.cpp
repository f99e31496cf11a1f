// gpio info: each pin's number, name, direction, polarity and level
// (gpio_read), as gpioinfo lists lines. On the Linux GPIO library each
// pin's line comes with its chip, offset and consumer, and a line that
// someone else holds is shown as the kernel reports it, never requested.
#include <algorithm>
#include <cstring>
#include <iostream>
#include <memory>

#include "gpio.h"
#include "linux_drivers.h"

namespace tool::gpio {

namespace {

struct InfoArgs {
    std::vector<std::string> pins;
};

// One pin of the list.
struct Row {
    uint8_t pin = 0;
    int values[3] = {-1, -1, -1};  // direction, polarity, level; -1: not read, or the read failed
    // The Linux GPIO library's information of the pin's line.
    bool has_line = false;
    vesmora_linux_gpio_line line{};
    bool theirs = false;  // the line is held by someone else: nothing requested, the level not read
};

// What gpio info found.
struct Listing {
    std::vector<Row> rows;
    std::vector<std::string> errors;
    Outcome merged;  // the library's lines of every read
    // Probing: why the first pin that is no pin is none.
    Outcome first_failure;
    hw_request first_req{};
    bool have_failure = false;
    std::string first_reason;  // on the Linux GPIO library: why the pin has no line
};

const Property kOrder[3] = {Property::direction, Property::polarity, Property::level};

// The Linux GPIO library's information of the row's line. False when the
// pin has none: an error, or while probing no pin at all.
bool read_line(Context &ctx, GpioLineInfo line_info, bool probe, Row &row, Listing &listing) {
    if (line_info(row.pin, &row.line) != 0) {
        const std::string reason = linux_failure_reason(ctx.host, Family::gpio);
        if (probe) {
            if (listing.first_reason.empty()) listing.first_reason = reason;
            return false;
        }
        // The library's reason may name the pin itself.
        const std::string prefix = "pin " + std::to_string(row.pin) + ":";
        listing.errors.push_back(reason.compare(0, prefix.size(), prefix) == 0 ? reason : prefix + " " + reason);
        return false;
    }
    row.has_line = true;
    const uint32_t flags = row.line.flags;
    row.theirs = (flags & VESMORA_LINUX_GPIO_USED) && !(flags & VESMORA_LINUX_GPIO_HELD);
    if (row.theirs) {
        // As the kernel reports it, as gpioinfo shows it: requesting the
        // line would disturb its holder (and the pin controller).
        row.values[0] = (flags & VESMORA_LINUX_GPIO_OUTPUT) ? 1 : 0;
        row.values[1] = (flags & VESMORA_LINUX_GPIO_ACTIVE_LOW) ? 0 : 1;
    }
    return true;
}

// Reads the row's direction, polarity and level. -1 to go on, or the exit
// code once the drivers could not be used at all (reported). While probing
// a pin without a line's information, a pin whose direction cannot be read
// is no pin: `skipped`.
int read_properties(Context &ctx, bool probe, Row &row, Listing &listing, bool &skipped) {
    skipped = false;
    for (int k = 0; k < 3; ++k) {
        unsigned value = 0;
        hw_request req{};
        const Outcome o = read_pin(ctx, row.pin, kOrder[k], value, req);
        listing.merged.messages.insert(listing.merged.messages.end(), o.messages.begin(), o.messages.end());
        if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
        if (o.result == 0) {
            row.values[k] = int(value);
            continue;
        }
        if (!listing.have_failure) listing.first_failure = o, listing.first_req = req, listing.have_failure = true;
        if (probe && k == 0 && !row.has_line) {
            skipped = true;
            return -1;
        }
        const std::string reasons = failure_reasons(o);
        listing.errors.push_back("pin " + std::to_string(row.pin) + " " + property_name(kOrder[k]) +
                                 (reasons.empty() ? "" : ": " + reasons));
    }
    return -1;
}

// Probing found not one pin: say why the first was none.
int report_none_found(Context &ctx, bool lines, Listing &listing) {
    if (lines) {
        print_error(ctx.options,
                    ctx.command + ": no GPIO line found" +
                        (listing.first_reason.empty() ? "" : ": " + listing.first_reason),
                    kExitFailed);
        return kExitFailed;
    }
    listing.first_failure.messages = listing.merged.messages;
    return report(ctx, listing.first_req, listing.first_failure, "", json::object());
}

// The pin's name: from --pin-names or the simulated board, else its line's.
std::string name_of(const PinNames &names, const Row &row) {
    auto it = names.by_number.find(row.pin);
    if (it != names.by_number.end()) return it->second;
    return row.has_line ? row.line.name : "";
}

json row_json(const PinNames &names, const Row &row) {
    const std::string name = name_of(names, row);
    auto value = [&](int k, const char *one, const char *zero) {
        return row.values[k] < 0 ? json(nullptr) : json(row.values[k] ? one : zero);
    };
    json j{{"pin", row.pin},
           {"name", name.empty() ? json(nullptr) : json(name)},
           {"direction", value(0, "output", "input")},
           {"polarity", value(1, "active-high", "active-low")},
           {"level", row.values[2] < 0 ? json(nullptr) : json(row.values[2])}};
    if (!row.has_line) return j;
    const vesmora_linux_gpio_line &line = row.line;
    j["chip"] = line.chip;
    j["label"] = line.label;
    j["offset"] = line.offset;
    j["line_name"] = line.name[0] ? json(line.name) : json(nullptr);
    j["consumer"] = line.consumer[0] ? json(line.consumer) : json(nullptr);
    j["used"] = (line.flags & VESMORA_LINUX_GPIO_USED) != 0;
    j["held"] = (line.flags & VESMORA_LINUX_GPIO_HELD) != 0;
    return j;
}

int print_listing_json(Context &ctx, const PinNames &names, const Listing &listing) {
    json list = json::array();
    for (const Row &row : listing.rows) list.push_back(row_json(names, row));
    const bool ok = listing.errors.empty();
    json j{{"command", ctx.command}, {"ok", ok}, {"result", ok ? 0 : -1}, {"pins", list},
           {"messages", listing.merged.messages}};
    if (!ok) j["errors"] = listing.errors;
    print_json(j);
    return ok ? 0 : kExitFailed;
}

// The line's columns: its chip, offset and consumer as gpioinfo writes
// them, and whether it is used.
std::string line_columns(const Row &row, size_t chip_width) {
    const vesmora_linux_gpio_line &line = row.line;
    const bool used = (line.flags & VESMORA_LINUX_GPIO_USED) != 0;
    const std::string consumer =
        !used ? "unused" : line.consumer[0] ? "\"" + std::string(line.consumer) + "\"" : "kernel";
    char text[256];
    snprintf(text, sizeof text, "  %-*s %3u  %s%s", int(chip_width), line.chip, line.offset, consumer.c_str(),
             used ? " [used]" : "");
    return text;
}

int print_listing_text(Context &ctx, const PinNames &names, const Listing &listing) {
    size_t width = 1, chip_width = 1;
    for (const Row &row : listing.rows) {
        width = std::max(width, name_of(names, row).size());
        if (row.has_line) chip_width = std::max(chip_width, strlen(row.line.chip));
    }
    std::string out;
    for (const Row &row : listing.rows) {
        std::string name = name_of(names, row);
        if (name.empty()) name = "-";
        const std::string level = row.theirs ? "-" : row.values[2] < 0 ? "?" : std::to_string(row.values[2]);
        char text[256];
        snprintf(text, sizeof text, "pin %3u:  %-*s  %-6s  %-11s  %s", row.pin, int(width), name.c_str(),
                 row.values[0] < 0 ? "?" : row.values[0] ? "output" : "input",
                 row.values[1] < 0 ? "?" : row.values[1] ? "active-high" : "active-low", level.c_str());
        out += text;
        if (row.has_line) out += line_columns(row, chip_width);
        out += "\n";
    }
    std::cout << out << std::flush;
    for (const std::string &error : listing.errors) say(ctx.command + ": " + error);
    return listing.errors.empty() ? 0 : kExitFailed;
}

// Lists `pins`; none given, every pin of the simulated board, or on other
// drivers every pin 0 to 255 that answers (probing).
int list_pins(Context &ctx, std::vector<uint8_t> pins) {
    const PinNames &names = ctx.pin_names();
    const GpioLineInfo line_info = linux_gpio_line_info(ctx.host);
    const bool probe = pins.empty() && (line_info != nullptr || names.count < 0);
    if (pins.empty())
        for (int pin = 0; pin < (probe ? 256 : names.count); ++pin) pins.push_back(uint8_t(pin));
    Listing listing;
    for (uint8_t pin : pins) {
        Row row;
        row.pin = pin;
        if (line_info != nullptr && !read_line(ctx, line_info, probe, row, listing)) continue;
        if (!row.theirs) {
            bool skipped = false;
            if (const int exit = read_properties(ctx, probe, row, listing, skipped); exit >= 0) return exit;
            if (skipped) continue;
        }
        listing.rows.push_back(row);
    }
    if (listing.rows.empty() && probe) return report_none_found(ctx, line_info != nullptr, listing);
    show_library_lines(ctx, listing.merged);
    return ctx.options.json ? print_listing_json(ctx, names, listing) : print_listing_text(ctx, names, listing);
}

}  // namespace

void add_info(CLI::App *family, Choice &chosen) {
    auto *info = family->add_subcommand(
        "info", "List pins with their number, name, direction, polarity and level (gpio_read), as gpioinfo");
    auto a = std::make_shared<InfoArgs>();
    info->add_option("PIN", a->pins,
                     "pin numbers (0 to 255) or names, chips and their offsets (CHIP OFFSET...), or chips alone "
                     "for all their lines, as gpioinfo CHIP (default: every pin of the simulated board; on other "
                     "drivers every pin 0 to 255 whose direction can be read)")
        ->type_name("NUMBER|NAME|CHIP [OFFSET...]");
    info->callback([&chosen, a] {
        check_pin_syntax(a->pins);
        chosen.command = [a](Context &ctx) { return list_pins(ctx, resolve_pins(ctx, a->pins, true)); };
    });
}

}  // namespace tool::gpio
