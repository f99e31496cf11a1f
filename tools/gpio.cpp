// gpio get, gpio set: gpio_read and gpio_write with the level, direction
// and polarity function codes.
#include <memory>

#include "command.h"

namespace tool {

namespace {

struct GetArgs {
    std::string pin;
    bool direction = false, polarity = false;
};

struct SetArgs {
    std::string pin, value;
    bool direction = false, polarity = false;
};

const char *flag_text(bool direction, bool polarity) {
    return direction ? " --direction" : polarity ? " --polarity" : "";
}

void add_property_flags(CLI::App *sub, bool &direction, bool &polarity, const char *dir_help,
                        const char *pol_help) {
    auto *d = sub->add_flag("--direction,-d", direction, dir_help);
    auto *p = sub->add_flag("--polarity,-p", polarity, pol_help);
    d->excludes(p);
}

bool is_direction_word(const std::string &text) {
    return text == "in" || text == "out" || text == "input" || text == "output";
}

// The byte gpio_write takes for `text`: a number, or a word of the property
// being set: high/low for the level and the polarity, in/out/input/output
// for the direction (a direction word sets the direction without
// --direction). A word of another property is refused, not read as 0 or 1.
uint8_t pin_value(const std::string &text, bool &direction, bool polarity) {
    const bool level_word = text == "high" || text == "low";
    if (is_direction_word(text)) {
        if (polarity)
            throw UsageError("VALUE: \"" + text + "\" is a direction, not a polarity (high, low or a NUMBER)");
        direction = true;
        return text == "out" || text == "output" ? 1 : 0;
    }
    if (level_word) {
        if (direction)
            throw UsageError("VALUE: \"" + text + "\" is not a direction (in, out, input, output or a NUMBER)");
        return text == "high" ? 1 : 0;
    }
    if (!text.empty() && text.find_first_not_of("0123456789abcdefxABCDEFX") != std::string::npos)
        throw UsageError("VALUE: \"" + text + "\" is not a NUMBER (0 to 255) or one of high, low, in, out, input, output");
    return uint8_t(number(text, "VALUE", 0xff));
}

void add_get(CLI::App *gpio, Choice &chosen) {
    auto *get = gpio->add_subcommand("get", "Read a pin's level, or its direction or polarity (gpio_read)");
    auto a = std::make_shared<GetArgs>();
    get->add_option("PIN", a->pin, "pin number (0 to 255)")->type_name("NUMBER")->required();
    add_property_flags(get, a->direction, a->polarity, "read the direction (1 output, 0 input on the simulated board)",
                       "read the polarity (1 high, 0 low on the simulated board)");
    get->callback([&chosen, a] {
        hw_request req{};
        req.gpio_pin = uint8_t(number(a->pin, "PIN", 255));
        // Any code but 5 and 7 reads the level; 0 is the plain choice.
        req.function = a->direction ? GPIO_FUNC_GET_DIR : a->polarity ? GPIO_FUNC_GET_POL : 0;
        const char *what = a->direction ? "direction" : a->polarity ? "polarity" : "level";
        const std::string label = "gpio get " + a->pin + flag_text(a->direction, a->polarity);
        chosen.command = [req, what, label](Context &ctx) mutable {
            uint8_t value[1] = {0};
            req.read_buf = value;
            const Outcome o = run(ctx, "gpio_read", req);
            json data{{"pin", req.gpio_pin}, {"property", what}};
            if (o.result == 0) data["value"] = value[0];
            return report(ctx, label, req, o, std::to_string(value[0]), data);
        };
    });
}

void add_set(CLI::App *gpio, Choice &chosen) {
    auto *set = gpio->add_subcommand("set", "Set a pin's level, or its direction or polarity (gpio_write)");
    auto a = std::make_shared<SetArgs>();
    set->add_option("PIN", a->pin, "pin number (0 to 255)")->type_name("NUMBER")->required();
    set->add_option("VALUE", a->value,
                    "0 to 255 (nonzero: high level, output, high polarity); high/low for the level and "
                    "--polarity; in/out/input/output set the direction (--direction implied)")->type_name("NUMBER|WORD")
        ->required();
    add_property_flags(set, a->direction, a->polarity, "set the direction (VALUE nonzero: output)",
                       "set the polarity (VALUE nonzero: high)");
    set->callback([&chosen, a] {
        hw_request req{};
        req.gpio_pin = uint8_t(number(a->pin, "PIN", 255));
        const std::string label = "gpio set " + a->pin + " " + a->value + flag_text(a->direction, a->polarity);
        bool direction = a->direction;
        const uint8_t input = pin_value(a->value, direction, a->polarity);
        req.function = direction ? GPIO_FUNC_SET_DIR : a->polarity ? GPIO_FUNC_SET_POL : 0;
        const char *what = direction ? "direction" : a->polarity ? "polarity" : "level";
        chosen.command = [req, input, what, label](Context &ctx) mutable {
            uint8_t value[1] = {input};
            req.write_buf = value;
            const Outcome o = run(ctx, "gpio_write", req);
            return report(ctx, label, req, o, "", json{{"pin", req.gpio_pin}, {"property", what}});
        };
    });
}

}  // namespace

void add_gpio(CLI::App &app, Choice &chosen) {
    CLI::App *gpio = app.add_subcommand("gpio", "GPIO pin level, direction and polarity");
    add_get(gpio, chosen);
    add_set(gpio, chosen);
}

}  // namespace tool
