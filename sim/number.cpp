/*
 * Turns the text of an unsigned number, decimal or 0x-hex, into a value within given bounds, or
 * into a sentence saying why it was refused. The checks run in order: shape, digits, leading zero,
 * then size, so each later step can rely on what the earlier ones have ruled out. Nothing is kept
 * between calls.
 */
#include "number.h"

#include <cstdio>

namespace vesmora_number {

namespace {

std::string written(int64_t value, bool hex) {
    char buffer[32];
    // Zero and negative values come out in decimal even when hex is asked for, so a range from 0
    // to 127 reads "0 to 0x7f".
    if (hex && value > 0)
        snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    else
        snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(value));
    return buffer;
}

int digit(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string quoted(const std::string &text) {
    // Long texts are cut: the reason stays one readable line.
    if (text.size() > 40) return "\"" + text.substr(0, 40) + "...\"";
    return "\"" + text + "\"";
}

// A decimal number written with a leading zero: i2c-tools (strtol with base
// 0) read it as octal, this reader would read it as decimal; the reason
// shows both readings, in hex and decimal, so the user can write the one
// meant.
std::string leading_zero(const std::string &text) {
    const std::string found = quoted(text) + " has a leading zero, which is ambiguous";
    // At most 19 digits, the first a zero, stay below 10^18, so neither sum below can overflow,
    // nor can the casts to int64_t.
    if (text.size() > 19) return found + " (octal or decimal?): write it without the zero, or in 0x-hex";
    uint64_t decimal = 0, octal = 0;
    bool is_octal = true;
    for (char c : text) {
        decimal = decimal * 10 + uint64_t(c - '0');
        // One 8 or 9 makes the octal sum meaningless; it is still computed, but the return for
        // !is_octal comes before its first use.
        is_octal = is_octal && c <= '7';
        octal = octal * 8 + uint64_t(c - '0');
    }
    const std::string as_decimal = std::to_string(decimal) + " (" + written(int64_t(decimal), true) + ")";
    if (!is_octal)
        return found + ": it is no octal number, and read as decimal it is " + as_decimal + ": write " +
               std::to_string(decimal) + " or " + written(int64_t(decimal), true);
    // Equal for a single significant digit up to 7, as in "007"; "010" differs, being 8 in octal
    // and 10 in decimal.
    if (octal == decimal)
        return found + " (octal or decimal?): it is " + std::to_string(decimal) + " either way: write " +
               std::to_string(decimal);
    return found + ": read as octal (as i2c-tools read it) it is " + written(int64_t(octal), true) + " (" +
           std::to_string(octal) + "), read as decimal " + as_decimal + ": write " + written(int64_t(octal), true) +
           " or " + std::to_string(decimal);
}

}  // namespace

std::string out_of_range(const std::string &found, int64_t lo, int64_t hi, bool hex) {
    return found + " is out of range (" + written(lo, hex) + " to " + written(hi, hex) + ")";
}

// Returns an empty string on success and the reason otherwise; `value` is written only on success.
std::string parse(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t first = hex ? 2 : 0;
    if (text.size() == first) return quoted(text) + " is not a number (decimal or 0x-hex)";
    for (size_t k = first; k < text.size(); ++k)
        if (digit(text[k], hex) < 0)
            return quoted(text) + " is not a number (decimal or 0x-hex, no sign or spaces)";
    // Must follow the digit check, since leading_zero() subtracts '0' from each character
    // unchecked. A lone "0" passes.
    if (!hex && text.size() > 1 && text[0] == '0') return leading_zero(text);
    uint64_t result = 0;
    bool overflow = false;
    for (size_t k = first; k < text.size(); ++k) {
        const uint64_t d = uint64_t(digit(text[k], hex));
        const uint64_t base = hex ? 16 : 10;
        // Tested before multiplying, as unsigned arithmetic wraps silently: in decimal,
        // 1844674407370955161 may still take a 5 but not a 6.
        if (result > (UINT64_MAX - d) / base) overflow = true;
        result = result * base + d;
    }
    if (overflow || result < lo || result > hi) return out_of_range(text.size() > 40 ? quoted(text) : text,
                                                                    int64_t(lo), int64_t(hi), hex);
    value = result;
    return "";
}

}  // namespace vesmora_number
