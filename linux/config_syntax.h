// The configuration's syntax, written once: each form of a directive as a
// user writes it, and the options of a fan line. The parser (config.cpp)
// takes from here the directives' words, each fan option's word and how
// many values follow it, and the forms its faults name; the configuration's
// tests check that docs/linux-drivers.md lists exactly these forms, and
// that the parser takes every line that each form allows.
//
// In a form: a word in capitals is a value (a sample of each is in the
// tests), a|b one of the words, [ … ] what may be left out, ADDR… one or
// more.
#ifndef VESMORA_LINUX_CONFIG_SYNTAX_H
#define VESMORA_LINUX_CONFIG_SYNTAX_H

#include "library.h"

namespace vesmora_linux {

// A fan line's options, after its mode, each given at most once:
// X(name, word, values), `values` the values that follow the word. The
// parser reads each with its fan_<name>() (config.cpp).
#define VESMORA_LINUX_FAN_OPTIONS(X)       \
    X(device, "device", "PATH")            \
    X(closed_loop, "closed-loop", "VALUE") \
    X(channels, "channels", "A B")

// How many values a fan option's `values` names: its words.
constexpr int value_count(const char *values) {
    int count = 1;
    for (const char *c = values; *c != '\0'; ++c) count += *c == ' ';
    return count;
}

struct FanOption {
    const char *word;
    int count;  // the values that follow it
};

#define VESMORA_LINUX_FAN_OPTION(name, word, values) {word, value_count(values)},
constexpr FanOption kFanOptions[] = {VESMORA_LINUX_FAN_OPTIONS(VESMORA_LINUX_FAN_OPTION)};
#undef VESMORA_LINUX_FAN_OPTION
constexpr int kFanOptionCount = int(sizeof kFanOptions / sizeof kFanOptions[0]);

// A directive's form. Its first word is the family's name, and a wrong line
// that begins with it is a fault of that family.
struct ConfigForm {
    Family family;
    const char *form;
    const char *brief;  // how a fault names it (nullptr: as `form`); forms with one brief are named once
};

#define VESMORA_LINUX_FAN_OPTION_FORM(name, word, values) " [" word " " values "]"
#define VESMORA_LINUX_FAN_FORM "fan FAN HWMON-NAME pwm|rpm" VESMORA_LINUX_FAN_OPTIONS(VESMORA_LINUX_FAN_OPTION_FORM)

// Every form, in the order the documentation lists them.
constexpr ConfigForm kConfigForms[] = {
    {Family::i2c, "i2c force", nullptr},
    {Family::i2c, "i2c force BUS ADDR [ADDR…]", nullptr},
    {Family::gpio, "gpio numbering chips|none", nullptr},
    {Family::gpio, "gpio PIN line NAME [active-low|active-high]", "gpio PIN …"},
    {Family::gpio, "gpio PIN chip LABEL OFFSET [active-low|active-high]", "gpio PIN …"},
    {Family::gpio, "gpio PIN active-low|active-high", "gpio PIN …"},
    {Family::fan, VESMORA_LINUX_FAN_FORM, nullptr},
};
#undef VESMORA_LINUX_FAN_FORM
#undef VESMORA_LINUX_FAN_OPTION_FORM

}  // namespace vesmora_linux

#endif
