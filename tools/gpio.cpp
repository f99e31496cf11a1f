// gpio get, gpio set, gpio info: gpio_read and gpio_write with the level,
// direction and polarity function codes, as libgpiod's gpioget, gpioset
// and gpioinfo treat lines. Pins are numbers or names (the board file's,
// or --pin-names FILE).
#include <algorithm>
#include <memory>

#include "command.h"
#include "linux_drivers.h"

namespace tool {

namespace {

enum class Property { level, direction, polarity };

const char *property_name(Property p) {
    return p == Property::direction ? "direction" : p == Property::polarity ? "polarity" : "level";
}

// A pin as given: checked at once when it is a number, looked up by name
// once the drivers (and so the names) are known.
void check_pin_syntax(const std::string &text) {
    if (looks_like_number(text)) number(text, "PIN", 255);
    else if (text.empty()) throw UsageError("PIN: empty");
}

struct GetArgs {
    std::vector<std::string> pins;
    bool direction = false, polarity = false;
};

struct SetArgs {
    std::vector<std::string> words;
    bool direction = false, polarity = false;
};

struct InfoArgs {
    std::vector<std::string> pins;
};

void add_property_flags(CLI::App *sub, bool &direction, bool &polarity, const char *dir_help,
                        const char *pol_help) {
    auto *d = sub->add_flag("--direction,-d", direction, dir_help);
    auto *p = sub->add_flag("--polarity,-p", polarity, pol_help);
    d->excludes(p);
}

// The byte gpio_write takes for `text`, and the property it sets: a
// number, or a word. Level words: low/high, inactive/active, off/on (0 and
// 1). Polarity words: high/low, and active-high/active-low, which choose
// the polarity without --polarity. Direction words: in/out/input/output,
// which choose the direction without --direction. A word of another
// property is refused, not read as 0 or 1.
uint8_t pin_value(const std::string &text, Property &property) {
    static const std::pair<const char *, int> level_words[] = {{"low", 0},      {"high", 1}, {"inactive", 0},
                                                               {"active", 1},   {"off", 0},  {"on", 1}};
    const bool direction_word = text == "in" || text == "out" || text == "input" || text == "output";
    const bool polarity_word = text == "active-high" || text == "active-low";
    if (direction_word) {
        if (property == Property::polarity)
            throw UsageError("VALUE: \"" + text + "\" is a direction, not a polarity (high, low, active-high, "
                             "active-low or a NUMBER)");
        property = Property::direction;
        return text == "out" || text == "output" ? 1 : 0;
    }
    if (polarity_word) {
        if (property == Property::direction)
            throw UsageError("VALUE: \"" + text + "\" is not a direction (in, out, input, output or a NUMBER)");
        property = Property::polarity;
        return text == "active-high" ? 1 : 0;
    }
    for (const auto &[word, value] : level_words) {
        if (text != word) continue;
        if (property == Property::direction)
            throw UsageError("VALUE: \"" + text + "\" is not a direction (in, out, input, output or a NUMBER)");
        if (property == Property::polarity && text != "low" && text != "high")
            throw UsageError("VALUE: \"" + text + "\" is a level, not a polarity (high, low, active-high, "
                             "active-low or a NUMBER)");
        return uint8_t(value);
    }
    if (!looks_like_number(text))
        throw UsageError("VALUE: \"" + text +
                         "\" is not a NUMBER (0 to 255) or a word: low, high, inactive, active, off, on; "
                         "in, out, input, output; active-high, active-low");
    return uint8_t(number(text, "VALUE", 0xff));
}

// Reads one property of one pin.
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

bool failed(const Outcome &o) { return o.result != 0 || !o.board_failure.empty(); }

void add_get(CLI::App *gpio, Choice &chosen) {
    auto *get = gpio->add_subcommand(
        "get", "Read the level of one or more pins, or their direction or polarity (gpio_read), as gpioget");
    auto a = std::make_shared<GetArgs>();
    get->add_option("PIN", a->pins, "pin numbers (0 to 255) or names; the values are printed in this order")
        ->type_name("NUMBER|NAME")
        ->required();
    add_property_flags(get, a->direction, a->polarity, "read the direction (1 output, 0 input on the simulated board)",
                       "read the polarity (1 high, 0 low on the simulated board)");
    get->callback([&chosen, a] {
        for (const std::string &pin : a->pins) check_pin_syntax(pin);
        const Property property = a->direction  ? Property::direction
                                  : a->polarity ? Property::polarity
                                                : Property::level;
        chosen.command = [a, property](Context &ctx) {
            std::vector<uint8_t> pins;
            for (const std::string &text : a->pins) pins.push_back(ctx.pin(text, "PIN"));
            Outcome merged;
            hw_request req{};
            std::vector<unsigned> values;
            for (uint8_t pin : pins) {
                unsigned value = 0;
                merge(merged, read_pin(ctx, pin, property, value, req));
                if (failed(merged)) break;
                values.push_back(value);
            }
            json data{{"pins", pins}, {"property", property_name(property)}};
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

void add_set(CLI::App *gpio, Choice &chosen) {
    auto *set = gpio->add_subcommand(
        "set", "Set the level of one or more pins, or their direction or polarity (gpio_write), as gpioset");
    auto a = std::make_shared<SetArgs>();
    set->add_option("PIN VALUE|PIN=VALUE", a->words,
                    "a pin (0 to 255, or a name) and its value, or several PIN=VALUE; a VALUE is 0 to 255 "
                    "(nonzero: high level, output, high polarity), a level word (low, high, inactive, active, "
                    "off, on), a direction word (in, out, input, output: --direction implied) or a polarity "
                    "word (active-high, active-low: --polarity implied; high and low too with --polarity)")
        ->type_name("")
        ->required();
    add_property_flags(set, a->direction, a->polarity, "set the direction (VALUE nonzero: output)",
                       "set the polarity (VALUE nonzero: high)");
    set->callback([&chosen, a] {
        // PIN VALUE, or PIN=VALUE for each pin, as gpioset takes them.
        std::vector<std::pair<std::string, std::string>> pairs;
        const bool assignments = std::all_of(a->words.begin(), a->words.end(), [](const std::string &w) {
            return w.find('=') != std::string::npos;
        });
        if (assignments) {
            for (const std::string &w : a->words) pairs.push_back({w.substr(0, w.find('=')), w.substr(w.find('=') + 1)});
        } else if (a->words.size() == 2 && a->words[0].find('=') == std::string::npos) {
            pairs.push_back({a->words[0], a->words[1]});
        } else {
            throw UsageError("gpio set: give PIN VALUE, or PIN=VALUE for each pin");
        }
        struct Step {
            std::string pin;
            uint8_t value;
            Property property;
        };
        std::vector<Step> steps;
        for (const auto &[pin, value] : pairs) {
            check_pin_syntax(pin);
            Property property = a->direction  ? Property::direction
                                : a->polarity ? Property::polarity
                                              : Property::level;
            const uint8_t byte = pin_value(value, property);
            steps.push_back({pin, byte, property});
        }
        chosen.command = [steps](Context &ctx) {
            std::vector<uint8_t> pins;
            for (const Step &step : steps) pins.push_back(ctx.pin(step.pin, "PIN"));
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
        };
    });
}

void add_info(CLI::App *gpio, Choice &chosen) {
    auto *info = gpio->add_subcommand(
        "info", "List pins with their number, name, direction, polarity and level (gpio_read), as gpioinfo");
    auto a = std::make_shared<InfoArgs>();
    info->add_option("PIN", a->pins,
                     "pin numbers (0 to 255) or names (default: every pin of the simulated board; on other "
                     "drivers every pin 0 to 255 whose direction can be read)")
        ->type_name("NUMBER|NAME");
    info->callback([&chosen, a] {
        for (const std::string &pin : a->pins) check_pin_syntax(pin);
        chosen.command = [a](Context &ctx) {
            const PinNames &names = ctx.pin_names();
            std::vector<uint8_t> pins;
            for (const std::string &text : a->pins) pins.push_back(ctx.pin(text, "PIN"));
            // The Linux GPIO library says who holds each line: lines the
            // kernel holds are never requested (linux_drivers.cpp).
            if (const int linux_exit = linux_gpio_info(ctx, pins); linux_exit >= 0) return linux_exit;
            const bool probe = pins.empty() && names.count < 0;
            if (pins.empty())
                for (int pin = 0; pin < (probe ? 256 : names.count); ++pin) pins.push_back(uint8_t(pin));
            struct Row {
                uint8_t pin;
                int values[3];  // direction, polarity, level; -1: the read failed
            };
            std::vector<Row> rows;
            std::vector<std::string> errors;
            Outcome merged, first_failure;
            hw_request first_req{};
            bool have_failure = false;
            const Property order[3] = {Property::direction, Property::polarity, Property::level};
            for (uint8_t pin : pins) {
                Row row{pin, {-1, -1, -1}};
                bool skipped = false;
                for (int k = 0; k < 3 && !skipped; ++k) {
                    unsigned value = 0;
                    hw_request req{};
                    Outcome o = read_pin(ctx, pin, order[k], value, req);
                    merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
                    if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
                    if (o.result == 0) {
                        row.values[k] = int(value);
                        continue;
                    }
                    if (!have_failure) first_failure = o, first_req = req, have_failure = true;
                    // Probing: a pin whose direction cannot be read is no pin.
                    if (probe && k == 0) {
                        skipped = true;
                        continue;
                    }
                    const std::string reasons = failure_reasons(o);
                    errors.push_back("pin " + std::to_string(pin) + " " + property_name(order[k]) +
                                     (reasons.empty() ? "" : ": " + reasons));
                }
                if (!skipped) rows.push_back(row);
            }
            if (rows.empty() && probe) {
                // Not one pin answered: say why the first did not.
                first_failure.messages = merged.messages;
                return report(ctx, first_req, first_failure, "", json::object());
            }
            show_library_lines(ctx, merged);
            auto name_of = [&](uint8_t pin) -> std::string {
                auto it = names.by_number.find(pin);
                return it == names.by_number.end() ? "" : it->second;
            };
            if (ctx.options.json) {
                json list = json::array();
                for (const Row &row : rows) {
                    const std::string name = name_of(row.pin);
                    list.push_back({{"pin", row.pin},
                                    {"name", name.empty() ? json(nullptr) : json(name)},
                                    {"direction", row.values[0] < 0 ? json(nullptr)
                                                                    : json(row.values[0] ? "output" : "input")},
                                    {"polarity", row.values[1] < 0 ? json(nullptr)
                                                                   : json(row.values[1] ? "active-high" : "active-low")},
                                    {"level", row.values[2] < 0 ? json(nullptr) : json(row.values[2])}});
                }
                json j{{"command", ctx.command}, {"ok", errors.empty()}, {"result", errors.empty() ? 0 : -1},
                       {"pins", list}, {"messages", merged.messages}};
                if (!errors.empty()) j["errors"] = errors;
                print_json(j);
                return errors.empty() ? 0 : kExitFailed;
            }
            size_t width = 1;
            for (const Row &row : rows) width = std::max(width, name_of(row.pin).size());
            std::string out;
            for (const Row &row : rows) {
                std::string name = name_of(row.pin);
                if (name.empty()) name = "-";
                char line[256];
                snprintf(line, sizeof line, "pin %3u:  %-*s  %-6s  %-11s  %s\n", row.pin, int(width), name.c_str(),
                         row.values[0] < 0 ? "?" : row.values[0] ? "output" : "input",
                         row.values[1] < 0 ? "?" : row.values[1] ? "active-high" : "active-low",
                         row.values[2] < 0 ? "?" : std::to_string(row.values[2]).c_str());
                out += line;
            }
            std::cout << out << std::flush;
            for (const std::string &error : errors) fprintf(stderr, "vesmora: %s: %s\n", ctx.command.c_str(), error.c_str());
            return errors.empty() ? 0 : kExitFailed;
        };
    });
}

}  // namespace

void add_gpio(CLI::App &app, Choice &chosen) {
    CLI::App *gpio = app.add_subcommand("gpio", "GPIO pin level, direction and polarity, and the list of pins");
    add_get(gpio, chosen);
    add_set(gpio, chosen);
    add_info(gpio, chosen);
}

}  // namespace tool
