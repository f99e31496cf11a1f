#include "number.h"

#include <cstdio>

namespace vesmora_number {

namespace {

std::string written(int64_t value, bool hex) {
    char buffer[32];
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

}  // namespace

std::string out_of_range(const std::string &found, int64_t lo, int64_t hi, bool hex) {
    return found + " is out of range (" + written(lo, hex) + " to " + written(hi, hex) + ")";
}

std::string parse(const std::string &text, uint64_t lo, uint64_t hi, uint64_t &value) {
    const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const size_t first = hex ? 2 : 0;
    if (text.size() == first) return quoted(text) + " is not a number (decimal or 0x-hex)";
    for (size_t k = first; k < text.size(); ++k)
        if (digit(text[k], hex) < 0)
            return quoted(text) + " is not a number (decimal or 0x-hex, no sign or spaces)";
    if (!hex && text.size() > 1 && text[0] == '0')
        return quoted(text) + " has a leading zero, which is ambiguous (octal or decimal?): write " +
               text.substr(text.find_first_not_of('0') == std::string::npos ? text.size() - 1
                                                                             : text.find_first_not_of('0')) +
               " for decimal, or 0x-hex";
    uint64_t result = 0;
    bool overflow = false;
    for (size_t k = first; k < text.size(); ++k) {
        const uint64_t d = uint64_t(digit(text[k], hex));
        const uint64_t base = hex ? 16 : 10;
        if (result > (UINT64_MAX - d) / base) overflow = true;
        result = result * base + d;
    }
    if (overflow || result < lo || result > hi) return out_of_range(text.size() > 40 ? quoted(text) : text,
                                                                    int64_t(lo), int64_t(hi), hex);
    value = result;
    return "";
}

}  // namespace vesmora_number
