// What the GPIO commands share: the property a command reads or writes,
// pins given as numbers, names or a chip and offsets, and one pin's read.
// gpio info, which lists pins for both kinds of drivers, is a source of
// its own (gpio_info.cpp); the other commands are gpio.cpp's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "command.h"

namespace tool::gpio {

enum class Property { level, direction, polarity };

const char *property_name(Property p);

// Pins as given: numbers are checked at once (one after a word, which may
// be a chip, as an offset), names and chips looked up once the drivers are
// known. Throws UsageError.
void check_pin_syntax(const std::vector<std::string> &words);

// The pins that PIN words name: numbers, pin names, and chips each followed
// by its offsets (every number after it, as gpioget takes them). A word
// followed by numbers is a chip if the drivers know one of that name, else
// a pin's name. With `whole_chips` a chip alone stands for every line that
// a pin reaches (as gpioinfo CHIP).
std::vector<uint8_t> resolve_pins(Context &ctx, const std::vector<std::string> &words, bool whole_chips);

// Reads one property of one pin (gpio_read).
Outcome read_pin(Context &ctx, uint8_t pin, Property property, unsigned &value, hw_request &req);

void add_info(CLI::App *family, Choice &chosen);

}  // namespace tool::gpio
