// The one reader of numbers that the vesmora tool's arguments and the
// simulated board's files share: decimal or 0x-hex, digits only (no sign,
// no spaces), and no leading zero before a decimal number, since 010 reads
// as 8 to some tools (octal) and as 10 to others. Errors name the text found
// and what is allowed; the caller prefixes the place (an argument's name,
// a field's path).
#pragma once

#include <cstdint>
#include <string>

namespace vesmora_number {

// Reads `text` and checks it against lo..hi. Returns "" and sets `value`,
// or returns the reason, e.g. "0x100 is out of range (0 to 0xff)" (the
// range is shown in the base the text was written in).
std::string parse(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value);

// "N is out of range (LO to HI)" for a value already read.
std::string out_of_range(const std::string &found, int64_t lo, int64_t hi, bool hex);

}  // namespace vesmora_number
