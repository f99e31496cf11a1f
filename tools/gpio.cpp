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

// Words a firmware engineer may type for a pin value.
uint8_t pin_value(const std::string &text) {
    if (text == "high" || text == "out" || text == "output") return 1;
    if (text == "low" || text == "in" || text == "input") return 0;
    return uint8_t(number(text, "VALUE", 0xff));
}

void add_get(CLI::App *gpio, Choice &chosen) {
    auto *get = gpio->add_subcommand("get", "Read a pin's level, or its direction or polarity (gpio_read)");
    auto a = std::make_shared<GetArgs>();
    get->add_option("PIN", a->pin, "pin number (0 to 255)")->required();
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
    set->add_option("PIN", a->pin, "pin number (0 to 255)")->required();
    set->add_option("VALUE", a->value,
                    "0 to 255 (nonzero: high level, output, high polarity); also high/low, in/out")
        ->required();
    add_property_flags(set, a->direction, a->polarity, "set the direction (VALUE nonzero: output)",
                       "set the polarity (VALUE nonzero: high)");
    set->callback([&chosen, a] {
        hw_request req{};
        req.gpio_pin = uint8_t(number(a->pin, "PIN", 255));
        req.function = a->direction ? GPIO_FUNC_SET_DIR : a->polarity ? GPIO_FUNC_SET_POL : 0;
        const uint8_t input = pin_value(a->value);
        const std::string label = "gpio set " + a->pin + " " + a->value + flag_text(a->direction, a->polarity);
        chosen.command = [req, input, label](Context &ctx) mutable {
            uint8_t value[1] = {input};
            req.write_buf = value;
            const Outcome o = run(ctx, "gpio_write", req);
            return report(ctx, label, req, o, "", json{{"pin", req.gpio_pin}});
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
