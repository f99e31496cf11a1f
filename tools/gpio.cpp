// gpio get, gpio set, gpio watch: gpio_read and gpio_write with the level,
// direction and polarity function codes, as libgpiod's gpioget, gpioset
// and gpiomon treat lines; gpio detect and gpio find, as gpiodetect and
// gpiofind; and what the GPIO commands share (gpio.h). Pins are numbers,
// names (the board file's, or --pin-names FILE), or a chip and offsets
// (the simulated board's pin groups, or the kernel's chips through the
// Linux GPIO library).
#include "gpio.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "kernel.h"
#include "vesmora_linux.h"

namespace tool {

namespace gpio {

// Any property other than direction and polarity comes out as "level". The names go into the JSON
// fields `property` and `properties`, so rewording one changes what scripts read.
const char *property_name(Property p) {
    return p == Property::direction ? "direction" : p == Property::polarity ? "polarity" : "level";
}

// Needs no Context, so it can run while the command line is parsed. Once a word that is no number
// has appeared, each later number may be an offset and can go up to 65535; before that it must be
// a pin up to 255. So "300" alone is refused, while "gpiochip0 300" passes and resolve_pins()
// settles what the word names.
void check_pin_syntax(const std::vector<std::string> &words) {
    bool after_word = false;
    for (const std::string &word : words) {
        if (word.empty()) throw UsageError("PIN: empty");
        if (!looks_like_number(word)) after_word = true;
        else if (after_word) number(word, "OFFSET", 0xffff);
        else number(word, "PIN", 255);
    }
}

namespace {

// ---- chips: lines by chip and offset, as libgpiod names them -----------------

using PinOfLine = decltype(&vesmora_linux_gpio_pin);

// The chips that the drivers know: the simulated board's pin groups, or
// the kernel's with the Linux GPIO library; other drivers name none.
struct Chip {
    std::string name, label;
    // Offsets run from 0 to `lines` - 1.
    uint32_t lines = 0;
    int first = -1;  // the simulated board: the group's first pin
};

// `errors` is filled through kernel::gpio_chips() alone; the simulated board leaves it as it was.
// Other drivers make this throw, so a caller that must go on without chips tests the host first,
// as resolve_pins() does.
std::vector<Chip> chips(Context &ctx, std::vector<std::string> &errors) {
    std::vector<Chip> list;
    if (ctx.host.simulated(Family::gpio)) {
        // A field that is absent becomes empty text or 0, and a board without groups gives an
        // empty list.
        for (const json &group : ctx.inventory()["gpio"].value("groups", json::array()))
            list.push_back({group.value("chip", ""), group.value("label", ""), group.value("count", 0u),
                            group.value("first", 0)});
    } else if (ctx.host.linux_driver(Family::gpio)) {
        for (const kernel::GpioChip &chip : kernel::gpio_chips(errors)) list.push_back({chip.name, chip.label, chip.lines});
    } else {
        throw UsageError("the GPIO drivers (" + ctx.host.family_library(Family::gpio) +
                         ") name no chips; the simulated board and the Linux GPIO library do");
    }
    return list;
}

// A leading /dev/ is dropped for the name only: "/dev/gpiochip0" and "gpiochip0" are the same
// chip, but a label must match the text exactly as given.
bool chip_named(const Chip &chip, const std::string &text) {
    const std::string name = text.compare(0, 5, "/dev/") == 0 ? text.substr(5) : text;
    return name == chip.name || text == chip.label;
}

// The pin that reaches line `offset` of chip `text`, or -1 when `text` names
// no chip (it is then a pin's name). Throws UsageError for a chip without
// that line, or a line that no pin reaches.
int chip_pin(Context &ctx, const std::string &text, uint32_t offset) {
    const std::string line = text + " " + std::to_string(offset);
    if (ctx.host.simulated(Family::gpio)) {
        std::vector<std::string> errors;
        for (const Chip &chip : chips(ctx, errors)) {
            if (!chip_named(chip, text)) continue;
            // Offsets count from 0, so a chip of 8 lines takes 0 to 7 and refuses 8.
            if (offset >= chip.lines)
                throw UsageError(line + ": " + chip.name + " [" + chip.label + "] has " + std::to_string(chip.lines) +
                                 " lines");
            // A group's pins are consecutive: with `first` 8, offset 3 is pin 11.
            return chip.first + int(offset);
        }
        return -1;
    }
    // The function is looked up in the loaded GPIO library at run time; its type comes from the
    // header's declaration through PinOfLine. A library without it knows no chips, and -1 lets the
    // caller try the word as a pin's name.
    auto pin_of = reinterpret_cast<PinOfLine>(ctx.host.family_symbol(Family::gpio, "vesmora_linux_gpio_pin"));
    if (pin_of == nullptr) return -1;
    const int32_t pin = pin_of(text.c_str(), offset);
    if (pin >= 0) return pin;
    // This case is no error yet, since the word may still be a pin's name. The next two concern
    // the line and not the chip's name, so they throw instead of returning -1.
    if (errno == ENODEV) return -1;
    if (errno == ENXIO) throw UsageError(line + ": the chip has no line " + std::to_string(offset));
    if (errno == ENOENT)
        throw UsageError(line + ": no pin reaches the line (the Linux GPIO library's numbering and configuration)");
    // Any other errno is not a mistake in the arguments, hence HostError. The callers that catch
    // UsageError to skip or explain a line let this one through.
    throw HostError(line + ": the Linux GPIO library cannot say which pin reaches it: " + strerror(errno));
}

}  // namespace

std::vector<uint8_t> resolve_pins(Context &ctx, const std::vector<std::string> &words, bool whole_chips) {
    std::vector<uint8_t> pins;
    for (size_t k = 0; k < words.size(); ++k) {
        const std::string &word = words[k];
        if (looks_like_number(word)) {
            pins.push_back(uint8_t(number(word, "PIN", 255)));
            continue;
        }
        // `end` stops one past the run of numbers after the word: for "gpiochip0 4 5 LED" with `k`
        // 0 it is 3.
        size_t end = k + 1;
        while (end < words.size() && looks_like_number(words[end])) ++end;
        if (end > k + 1) {
            // The first offset decides what the word is. When it names no chip, the word goes on
            // to the name lookup below and its numbers are read as pins in the next rounds, so
            // "POWER_LED 6" is two pins.
            const int first = chip_pin(ctx, word, number(words[k + 1], "OFFSET", 0xffff));
            if (first >= 0) {
                pins.push_back(uint8_t(first));
                for (size_t j = k + 2; j < end; ++j) pins.push_back(uint8_t(chip_pin(ctx, word, number(words[j], "OFFSET", 0xffff))));
                // The loop's own ++k then moves on to `end`, the first word after the offsets.
                k = end - 1;
                continue;
            }
        } else if (whole_chips && !ctx.pin_names().by_name.count(word)) {
            // Only a word that names no pin gets here, so a pin's name wins over a chip with the
            // same name or label.
            std::vector<std::string> errors;
            // Tells a chip that gave no pins, because it has no lines or none that a pin reaches,
            // from a word that names no chip. Without it the former would end in a pin name error.
            bool found = false;
            // With other drivers chips() would throw about chips, though the word may just be a
            // mistyped pin name; the empty list leaves that error to the lookup below.
            for (const Chip &chip : ctx.host.simulated(Family::gpio) || ctx.host.linux_driver(Family::gpio)
                                        ? chips(ctx, errors)
                                        : std::vector<Chip>{}) {
                if (!chip_named(chip, word)) continue;
                found = true;
                for (uint32_t offset = 0; offset < chip.lines; ++offset) {
                    try {
                        const int pin = chip_pin(ctx, chip.name, offset);
                        if (pin >= 0) pins.push_back(uint8_t(pin));
                    } catch (const UsageError &) {
                        // A line that no pin reaches is not listed.
                    }
                }
                // The first chip that matches is the one listed, as in chip_pin() for the
                // simulated board.
                break;
            }
            if (found) continue;
        }
        // The names libgpiod gives chips are no pin names.
        const std::string name = word.compare(0, 5, "/dev/") == 0 ? word.substr(5) : word;
        // Matches "gpiochip" followed by digits only: "gpiochip12" gets the hint to gpio detect,
        // while "gpiochipA" is still looked up as a pin's name.
        if (name.compare(0, 8, "gpiochip") == 0 && name.size() > 8 &&
            name.find_first_not_of("0123456789", 8) == std::string::npos)
            throw UsageError("CHIP: no chip is named \"" + word + "\" (see gpio detect)");
        pins.push_back(ctx.pin(word, "PIN"));
    }
    return pins;
}

// Does one gpio_read. `value` is 0 when the call stored nothing, which looks the same as a low
// level, so callers test failed() before they use it.
Outcome read_pin(Context &ctx, uint8_t pin, Property property, unsigned &value, hw_request &req) {
    req = hw_request{};
    req.gpio_pin = pin;
    // Any code but 5 and 7 reads the level; 0 is the plain choice.
    req.function = property == Property::direction ? GPIO_FUNC_GET_DIR
                   : property == Property::polarity ? GPIO_FUNC_GET_POL
                                                    : 0;
    uint8_t byte[1] = {0};
    req.read_buf = byte;
    Outcome o = run(ctx, "gpio_read", req);
    value = byte[0];
    return o;
}

namespace {

// CLI11 writes into these fields during parsing, after add_get() has returned. The shared pointer
// that the callback holds keeps them alive until then and until the command runs.
struct GetArgs {
    std::vector<std::string> pins;
    bool direction = false, polarity = false;
};

struct SetArgs {
    // The words as typed; set_pairs() works out from their shape which are pins, offsets and
    // values.
    std::vector<std::string> words;
    bool direction = false, polarity = false;
};

void add_property_flags(CLI::App *sub, bool &direction, bool &polarity, const char *dir_help,
                        const char *pol_help) {
    // CLI11 keeps references to both flags, so the variables must outlive the parsing.
    auto *d = sub->add_flag("--direction,-d", direction, dir_help);
    auto *p = sub->add_flag("--polarity,-p", polarity, pol_help);
    // The parser refuses the two flags together, so the callers can test direction first and
    // polarity second without a case for both.
    d->excludes(p);
}

// The byte gpio_write takes for `text`, and the property it sets: a
// number, or a word. Level words: low/high, inactive/active, off/on (0 and
// 1). Polarity words: high/low, and active-high/active-low, which choose
// the polarity without --polarity. Direction words: in/out/input/output,
// which choose the direction without --direction. A word of another
// property is refused, not read as 0 or 1.
uint8_t pin_value(const std::string &text, Property &property) {
    // "low" and "high" also serve as polarities, with the same 0 and 1; the other four are levels
    // only.
    static const std::pair<const char *, int> level_words[] = {{"low", 0},      {"high", 1}, {"inactive", 0},
                                                               {"active", 1},   {"off", 0},  {"on", 1}};
    const bool direction_word = text == "in" || text == "out" || text == "input" || text == "output";
    const bool polarity_word = text == "active-high" || text == "active-low";
    if (direction_word) {
        if (property == Property::polarity)
            throw UsageError("VALUE: \"" + text + "\" is a direction, not a polarity (high, low, active-high, "
                             "active-low or a NUMBER)");
        // Changing the caller's property is what makes the word imply the flag: "out" without
        // --direction gives direction and 1. The check above refuses it only after --polarity.
        property = Property::direction;
        return text == "out" || text == "output" ? 1 : 0;
    }
    if (polarity_word) {
        if (property == Property::direction)
            throw UsageError("VALUE: \"" + text + "\" is not a direction (in, out, input, output or a NUMBER)");
        // As with directions, the word sets the property itself: "active-low" without a flag gives
        // polarity and 0.
        property = Property::polarity;
        return text == "active-high" ? 1 : 0;
    }
    for (const auto &[word, value] : level_words) {
        if (text != word) continue;
        if (property == Property::direction)
            throw UsageError("VALUE: \"" + text + "\" is not a direction (in, out, input, output or a NUMBER)");
        // Keeps "on" or "inactive" from being taken as a polarity, where 1 and 0 would mean
        // something else than the word says.
        if (property == Property::polarity && text != "low" && text != "high")
            throw UsageError("VALUE: \"" + text + "\" is a level, not a polarity (high, low, active-high, "
                             "active-low or a NUMBER)");
        return uint8_t(value);
    }
    if (!looks_like_number(text))
        throw UsageError("VALUE: \"" + text +
                         "\" is not a NUMBER (0 to 255) or a word: low, high, inactive, active, off, on; "
                         "in, out, input, output; active-high, active-low");
    // A number fits each property and leaves it as the flags chose. It is passed on as given, not
    // reduced to 0 or 1, so 200 reaches gpio_write as 200.
    return uint8_t(number(text, "VALUE", 0xff));
}

void add_get(CLI::App *gpio, Choice &chosen) {
    auto *get = gpio->add_subcommand(
        "get", "Read the level of one or more pins, or their direction or polarity (gpio_read), as gpioget");
    auto a = std::make_shared<GetArgs>();
    get->add_option("PIN", a->pins,
                    "pin numbers (0 to 255) or names, or a chip and its offsets (CHIP OFFSET..., as gpioget takes "
                    "them; see gpio detect); the values are printed in this order")
        ->type_name("NUMBER|NAME|CHIP OFFSET...")
        ->required();
    add_property_flags(get, a->direction, a->polarity, "read the direction (1 output, 0 input on the simulated board)",
                       "read the polarity (1 high, 0 low on the simulated board)");
    // Runs during parsing and checks only the syntax. Names and chips need the loaded drivers, so
    // they are resolved inside the command.
    get->callback([&chosen, a] {
        check_pin_syntax(a->pins);
        const Property property = a->direction  ? Property::direction
                                  : a->polarity ? Property::polarity
                                                : Property::level;
        chosen.command = [a, property](Context &ctx) {
            const std::vector<uint8_t> pins = resolve_pins(ctx, a->pins, false);
            Outcome merged;
            hw_request req{};
            std::vector<unsigned> values;
            for (uint8_t pin : pins) {
                unsigned value = 0;
                merge(merged, read_pin(ctx, pin, property, value, req));
                // The merged result is that of the pin just read, so this stops at the first
                // failure and leaves the pins after it unread.
                if (failed(merged)) break;
                values.push_back(value);
            }
            json data{{"pins", pins}, {"property", property_name(property)}};
            // `pins` and `values` are always lists; for a single pin the plain `pin` and `value`
            // are added, so a script need not index into them. The values appear only when all
            // reads worked.
            if (pins.size() == 1) data["pin"] = pins[0];
            if (!failed(merged)) {
                data["values"] = values;
                if (values.size() == 1) data["value"] = values[0];
            }
            std::string text;
            for (unsigned v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
            return report(ctx, req, merged, text, data);
        };
    });
}

// The pins and values of gpio set, as gpioset takes them: PIN VALUE,
// PIN=VALUE for each pin, CHIP OFFSET VALUE or CHIP OFFSET=VALUE for each
// offset. `chip` is left empty for pins.
std::vector<std::pair<std::string, std::string>> set_pairs(const std::vector<std::string> &w, std::string &chip) {
    const auto assignment = [](const std::string &word) { return word.find('=') != std::string::npos; };
    // Cuts at the first '=', so "A=B=1" becomes "A" and "B=1". "=1" gives an empty pin, which
    // check_pin_syntax() refuses when no chip is named.
    const auto split = [](const std::string &word) {
        return std::pair<std::string, std::string>{word.substr(0, word.find('=')), word.substr(word.find('=') + 1)};
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    // True for an empty list as well, but the option is required(), so the parser has already
    // refused that.
    if (std::all_of(w.begin(), w.end(), assignment)) {
        for (const std::string &word : w) pairs.push_back(split(word));
    } else if (w.size() >= 2 && !assignment(w[0]) && !looks_like_number(w[0]) &&
               std::all_of(w.begin() + 1, w.end(), assignment)) {
        // One plain word that is no number, then assignments only: "gpiochip0 1=1 2=0" sets
        // offsets 1 and 2 of that chip.
        chip = w[0];
        for (size_t k = 1; k < w.size(); ++k) pairs.push_back(split(w[k]));
    } else if (w.size() == 2 && !assignment(w[0])) {
        // The second word may still hold a '=' when the first is a number, as in "5 6=1";
        // pin_value() then refuses "6=1" as a value.
        pairs.push_back({w[0], w[1]});
    } else if (w.size() == 3 && !assignment(w[0]) && !looks_like_number(w[0]) && looks_like_number(w[1]) &&
               !assignment(w[2])) {
        // The middle word must be a number, so three plain words such as "LED BUTTON on" end in
        // the usage error below.
        chip = w[0];
        pairs.push_back({w[1], w[2]});
    } else {
        throw UsageError("gpio set: give PIN VALUE, or PIN=VALUE for each pin; CHIP OFFSET VALUE, or CHIP "
                         "OFFSET=VALUE for each offset");
    }
    return pairs;
}

// One write of gpio set.
struct Step {
    std::string pin;  // a pin, or with a chip an offset
    uint8_t value;
    // The property that pin_value() settled on. Each step has its own, so "0=out 1=high" sets a
    // direction on one pin and a level on the other.
    Property property;
};

// Checks the whole list during parsing, so a bad value in the last pair is refused before the
// first pin is written.
std::vector<Step> check_set(const SetArgs &a, std::string &chip) {
    std::vector<Step> steps;
    // set_pairs() is called once, before the first round, so `chip` has its final value when the
    // body tests it.
    for (const auto &[pin, value] : set_pairs(a.words, chip)) {
        if (chip.empty()) check_pin_syntax({pin});
        else if (!looks_like_number(pin)) throw UsageError("OFFSET: \"" + pin + "\" is not a NUMBER");
        else number(pin, "OFFSET", 0xffff);
        // Starts again from the flags for each pair, since pin_value() may change it: a direction
        // word must not carry over to the next pin.
        Property property = a.direction  ? Property::direction
                            : a.polarity ? Property::polarity
                                         : Property::level;
        const uint8_t byte = pin_value(value, property);
        steps.push_back({pin, byte, property});
    }
    return steps;
}

// Resolves all the pins, asks for confirmation once, then writes in the order given. An unknown
// name anywhere thus stops the command with nothing written. A write that fails ends the series,
// but those before it stay in effect.
int run_set(Context &ctx, const std::vector<Step> &steps, const std::string &chip) {
    std::vector<uint8_t> pins;
    for (const Step &step : steps) {
        if (chip.empty()) {
            pins.push_back(ctx.pin(step.pin, "PIN"));
            continue;
        }
        const int pin = chip_pin(ctx, chip, number(step.pin, "OFFSET", 0xffff));
        // Unlike in resolve_pins(), there is no fallback to a pin's name: the shape of the
        // arguments already made this word a chip.
        if (pin < 0) throw UsageError("CHIP: no chip is named \"" + chip + "\" (see gpio detect)");
        pins.push_back(uint8_t(pin));
    }
    // Comes after the lookups, so the question is asked only for pins that exist, and before the
    // first write.
    ctx.confirm(Family::gpio);
    Outcome merged;
    hw_request req{};
    json properties = json::array();
    for (size_t k = 0; k < steps.size(); ++k) {
        req = hw_request{};
        req.gpio_pin = pins[k];
        req.function = steps[k].property == Property::direction  ? GPIO_FUNC_SET_DIR
                       : steps[k].property == Property::polarity ? GPIO_FUNC_SET_POL
                                                                 : 0;
        uint8_t value[1] = {steps[k].value};
        req.write_buf = value;
        // Noted before the write, so `properties` covers the steps attempted: when the second of
        // three fails it has two entries, while `pins` has three.
        properties.push_back(property_name(steps[k].property));
        merge(merged, run(ctx, "gpio_write", req));
        if (failed(merged)) break;
    }
    json data{{"pins", pins}, {"properties", properties}};
    if (pins.size() == 1) {
        data["pin"] = pins[0];
        data["property"] = properties[0];
    }
    return report(ctx, req, merged, "", data);
}

void add_set(CLI::App *gpio, Choice &chosen) {
    auto *set = gpio->add_subcommand(
        "set", "Set the level of one or more pins, or their direction or polarity (gpio_write), as gpioset");
    auto a = std::make_shared<SetArgs>();
    set->add_option("PIN VALUE|PIN=VALUE", a->words,
                    "a pin (0 to 255, or a name) and its value, or several PIN=VALUE; or a chip and an offset and "
                    "its value, CHIP OFFSET VALUE, or CHIP OFFSET=VALUE... (as gpioset takes them); a VALUE is 0 to "
                    "255 "
                    "(nonzero: high level, output, high polarity), a level word (low, high, inactive, active, "
                    "off, on), a direction word (in, out, input, output: --direction implied) or a polarity "
                    "word (active-high, active-low: --polarity implied; high and low too with --polarity)")
        ->type_name("")
        ->required();
    add_property_flags(set, a->direction, a->polarity, "set the direction (VALUE nonzero: output)",
                       "set the polarity (VALUE nonzero: high)");
    set->callback([&chosen, a] {
        std::string chip;
        const std::vector<Step> steps = check_set(*a, chip);
        // Both are locals of the callback and the command runs later, so they are captured by
        // copy.
        chosen.command = [steps, chip](Context &ctx) { return run_set(ctx, steps, chip); };
    });
}

// ---- gpio detect ---------------------------------------------------------------

void add_detect(CLI::App *gpio, Choice &chosen) {
    gpio->add_subcommand("detect",
                         "List the chips with their labels and line counts, as gpiodetect: the simulated board's pin "
                         "groups, or the kernel's chips with the Linux GPIO library")
        ->callback([&chosen] {
            chosen.command = [](Context &ctx) {
                std::vector<std::string> errors;
                const std::vector<Chip> list = chips(ctx, errors);
                // A chip error does not stop the listing: the chips found are still printed and
                // the exit code is 1. With --json the errors go into the object instead of
                // standard error.
                for (const std::string &error : errors)
                    if (!ctx.options.json) say(ctx.command + ": " + error);
                if (ctx.options.json) {
                    json j = json::array();
                    for (const Chip &chip : list) {
                        json c{{"chip", chip.name}, {"label", chip.label}, {"lines", chip.lines}};
                        // Present only for the simulated board, since kernel chips keep the
                        // default -1.
                        if (chip.first >= 0) c["first"] = chip.first;
                        j.push_back(c);
                    }
                    print_json({{"command", ctx.command}, {"ok", errors.empty()}, {"result", errors.empty() ? 0 : -1},
                                {"chips", j}, {"errors", errors}, {"messages", json::array()}});
                } else {
                    std::string out;
                    for (const Chip &chip : list)
                        out += chip.name + " [" + chip.label + "] (" + std::to_string(chip.lines) + " lines)\n";
                    std::cout << out << std::flush;
                }
                return errors.empty() ? 0 : kExitFailed;
            };
        });
}

// ---- gpio find -----------------------------------------------------------------

struct FindArgs {
    std::string name;
};

// The pin of the first line named `name`, in chip order, as gpiofind: the
// Linux GPIO library's chips. -1 when none has it or no pin reaches it,
// the reason then in `reason`.
int find_line(Context &ctx, const std::string &name, json &data, std::string &reason) {
    std::vector<std::string> errors;
    for (kernel::GpioChip &chip : kernel::gpio_chips(errors)) {
        // On success this fills `chip.line_names`, which is why the loop takes the chip by
        // non-const reference. A chip whose names cannot be read is passed over.
        if (kernel::gpio_line_names(chip) < 0) continue;
        const auto line = std::find(chip.line_names.begin(), chip.line_names.end(), name);
        if (line == chip.line_names.end()) continue;
        // The names are in offset order, so the position of the match is the line's offset.
        const uint32_t offset = uint32_t(line - chip.line_names.begin());
        // Stored before the pin is looked up, so the JSON output tells where the line is even when
        // no pin reaches it.
        data["chip"] = chip.name;
        data["offset"] = offset;
        int pin = -1;
        try {
            pin = chip_pin(ctx, chip.name, offset);
        } catch (const UsageError &e) {
            reason = e.what();
        }
        // `reason` comes in as "no pin is named ...", which is wrong once the line has been found.
        // It is replaced unless chip_pin() already gave the more precise text, recognised by its
        // words "no pin reaches"; a change of that message must be made here too.
        if (pin < 0 && reason.find("no pin reaches") == std::string::npos)
            reason = chip.name + " " + std::to_string(offset) + ": no pin reaches the line";
        // The first line with the name settles the search, even with -1; chips after it are not
        // tried.
        return pin;
    }
    return -1;
}

int run_find(Context &ctx, const std::string &name) {
    json data{{"name", name}};
    int pin = -1;
    auto it = ctx.pin_names().by_name.find(name);
    if (it != ctx.pin_names().by_name.end()) pin = int(it->second);
    // The default reason; find_line() replaces it when a line has the name but no pin reaches it.
    std::string reason = "no pin is named \"" + name + "\"";
    // The kernel's lines are searched only when the known pin names have no match, so a name from
    // --pin-names wins over a kernel line of the same name.
    if (pin < 0 && ctx.host.linux_driver(Family::gpio)) pin = find_line(ctx, name, data, reason);
    const bool found = pin >= 0;
    if (found) data["pin"] = pin;
    if (ctx.options.json) {
        json j{{"command", ctx.command}, {"ok", found}, {"result", found ? 0 : -1}, {"messages", json::array()}};
        if (!found) j["error"] = reason;
        // Adds what the search collected: the name, the pin when found, and the chip and offset
        // when a kernel line matched.
        for (auto &[key, v] : data.items()) j[key] = v;
        print_json(j);
    } else if (found) {
        std::cout << pin << std::endl;
    } else {
        say(ctx.command + ": " + reason);
    }
    return found ? 0 : kExitFailed;
}

void add_find(CLI::App *gpio, Choice &chosen) {
    auto *find = gpio->add_subcommand(
        "find", "Print the pin that has a name, as gpiofind finds a line (exit 1 when no pin has it): the names of "
                "--pin-names or the simulated board, then the kernel's line names with the Linux GPIO library");
    auto a = std::make_shared<FindArgs>();
    find->add_option("NAME", a->name, "the pin's or the line's name")->required();
    find->callback([&chosen, a] {
        if (a->name.empty()) throw UsageError("NAME: empty");
        // Elsewhere in the family such a word is read as a pin number or an offset, never looked
        // up as a name.
        if (looks_like_number(a->name)) throw UsageError("NAME: \"" + a->name + "\" reads as a number, not a name");
        const std::string name = a->name;
        chosen.command = [name](Context &ctx) { return run_find(ctx, name); };
    });
}

// ---- gpio watch ----------------------------------------------------------------

struct WatchArgs {
    std::vector<std::string> pins;
    // Kept as text so that number() checks the range and names the option in its error; the
    // default period goes through the same check. An empty count means no limit.
    std::string count, period = "10";
    bool rising = false, falling = false;
};

// The type that a signal handler may write and the loop may read. Nothing sets it back to 0, so
// after a stop another watch in the same process would end without reading.
volatile sig_atomic_t g_stop_watching = 0;

// Only sets the flag; the loop does the rest, so no output is cut off halfway.
void stop_watching(int) { g_stop_watching = 1; }

// What gpio watch watches, its arguments checked.
struct Watch {
    std::vector<std::string> pins;
    uint64_t count = 0;  // 0: until a signal
    uint32_t period = 10;
    bool rising = true, falling = true;
};

// One change, as gpiomon prints an edge.
void print_edge(Context &ctx, uint8_t pin, int level, const Outcome &o) {
    timespec now {};
    // The monotonic clock does not follow changes of the wall clock, but it is no date. It is read
    // after the pin, so the time is that of noticing the change, up to a period or more after it
    // happened.
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ctx.options.json) {
        print_json({{"event", level ? "rising" : "falling"}, {"pin", pin}, {"level", level},
                    {"timestamp", double(now.tv_sec) + double(now.tv_nsec) / 1e9},
                    {"command", ctx.command}, {"ok", true}, {"result", 0},
                    {"messages", o.messages}});
    } else {
        // The nanoseconds are padded with zeros to nine digits, so 12 s and 5 ns end in
        // "12.000000005".
        printf("event: %s pin: %u timestamp: [%8ld.%09ld]\n", level ? " RISING EDGE" : "FALLING EDGE",
               unsigned(pin), long(now.tv_sec), long(now.tv_nsec));
        // Standard output to a pipe or a file is buffered; without the flush a reader would see
        // the events late.
        fflush(stdout);
    }
}

int run_watch(Context &ctx, const Watch &w) {
    const std::vector<uint8_t> pins = resolve_pins(ctx, w.pins, false);
    // Stop at Ctrl-C or SIGTERM between reads, or in the sleep
    // (no SA_RESTART), and end as gpiomon does: exit 0.
    struct sigaction action {};
    action.sa_handler = stop_watching;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // -1 stands for not yet read; the first round replaces it with the level the pin starts at.
    std::vector<int> levels(pins.size(), -1);
    uint64_t seen = 0;
    for (bool first = true; !g_stop_watching; first = false) {
        for (size_t k = 0; k < pins.size() && !g_stop_watching; ++k) {
            unsigned value = 0;
            hw_request req{};
            const Outcome o = read_pin(ctx, pins[k], Property::level, value, req);
            // One failed read ends the whole watch, reported with the pin it concerns.
            if (failed(o)) return report(ctx, req, o, "", json{{"pin", pins[k]}});
            show_library_lines(ctx, o);
            // Any nonzero byte is high, so a change from 1 to 2 is no edge.
            const int level = value ? 1 : 0;
            const int before = levels[k];
            // Stored before the filter below, so unwanted edges still count as changes of state:
            // with --rising-edge, the levels 0, 1, 0, 1 give two events. Storing only after it
            // would lose the second.
            levels[k] = level;
            // The first round only records the starting levels, so a pin that is already high
            // prints nothing.
            if (first || before == level || (level && !w.rising) || (!level && !w.falling)) continue;
            print_edge(ctx, pins[k], level, o);
            // Only printed edges are counted, and reaching the count ends the watch in the middle
            // of a round, without reading the pins left.
            if (w.count != 0 && ++seen >= w.count) return 0;
        }
        // Split because nanosleep() takes less than a second in tv_nsec: 1500 ms becomes 1 s and
        // 500000000 ns. The pause follows a round of reads, so the real interval is the period
        // plus the time they took.
        timespec pause{time_t(w.period / 1000), long(w.period % 1000) * 1000000L};
        if (!g_stop_watching) nanosleep(&pause, nullptr);
    }
    return 0;
}

void add_watch(CLI::App *gpio, Choice &chosen) {
    auto *watch = gpio->add_subcommand(
        "watch", "Watch pins' levels and print each change, as gpiomon prints edges: the pins are read "
                 "(gpio_read) every PERIOD, since libvesmora has no events; ends on Ctrl-C (SIGINT) or SIGTERM, "
                 "or after --count changes");
    auto a = std::make_shared<WatchArgs>();
    watch->add_option("PIN", a->pins, "pin numbers (0 to 255) or names, or a chip and its offsets (CHIP OFFSET...)")
        ->type_name("NUMBER|NAME|CHIP OFFSET...")
        ->required();
    watch->add_option("--count,-n", a->count, "end after this many changes (1 to 4294967295), as gpiomon -n")
        ->type_name("N");
    watch->add_option("--period", a->period,
                      "milliseconds between reads (1 to 60000, default 10): a change shorter than that may not be "
                      "seen")
        ->type_name("MS");
    // Long forms only: -f is the tool's --force, as in i2c-tools.
    watch->add_flag("--rising-edge", a->rising, "only changes from 0 to 1, as gpiomon -r");
    watch->add_flag("--falling-edge", a->falling, "only changes from 1 to 0, as gpiomon -f");
    watch->callback([&chosen, a] {
        check_pin_syntax(a->pins);
        Watch w;
        w.pins = a->pins;
        // An explicit 0 is refused, so in Watch a count of 0 can only mean that the option was
        // left out.
        w.count = a->count.empty() ? 0 : number(a->count, "--count", 1, 0xffffffffu);
        w.period = number(a->period, "--period", 1, 60000);
        // Neither flag means both edges, as do both flags together; --rising-edge alone gives
        // rising true and falling false.
        w.rising = a->rising || !a->falling;
        w.falling = a->falling || !a->rising;
        chosen.command = [w](Context &ctx) { return run_watch(ctx, w); };
    });
}

}  // namespace

}  // namespace gpio

void add_gpio(CLI::App &app, Choice &chosen) {
    CLI::App *family = app.add_subcommand("gpio", "GPIO pin level, direction and polarity, the pins and chips, and "
                                                  "changes of level");
    // Each name tested here must equal the one its function passes to add_subcommand(). If they
    // differ, a parser built for that one subcommand would lack it.
    if (chosen.builds("get")) gpio::add_get(family, chosen);
    if (chosen.builds("set")) gpio::add_set(family, chosen);
    if (chosen.builds("info")) gpio::add_info(family, chosen);
    if (chosen.builds("detect")) gpio::add_detect(family, chosen);
    if (chosen.builds("find")) gpio::add_find(family, chosen);
    if (chosen.builds("watch")) gpio::add_watch(family, chosen);
}

}  // namespace tool
