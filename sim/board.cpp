// Board description and state: reading them from JSON with errors that name
// the place, the value found and what is allowed, and writing them back.
// Both readers are strict: an unknown key is refused, naming it, so that a
// misspelt field ("sise") never silently falls back to its default.
#include "board.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <sstream>

#include "number.h"

namespace sim {

namespace {

// Since this never returns, value-returning callers such as integer() and choice() can end in it
// without a return statement.
[[noreturn]] void fail(const std::string &where, const std::string &what) {
    throw BoardError(where + ": " + what);
}

// A value as the message shows it: short, and one line.
std::string found(const json &j) {
    if (j.is_object()) return "an object";
    if (j.is_array()) return "an array";
    // The replace handler puts a substitute character where a string holds invalid UTF-8. The
    // default handler would throw from dump(), and the user would get that error instead of the
    // one being reported.
    std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    return text;
}

// An integer given as a JSON integer or as a string in decimal or 0x-hex
// (addresses read better in hex, and JSON has no hex numbers); the string
// form goes through the number reader the tool's arguments use.
long integer(const json &j, const std::string &where, long lo, long hi) {
    // An empty range refuses the value before its type is looked at, so no message offers an
    // impossible range such as 0 to -1.
    if (hi < lo) fail(where, found(j) + " is not allowed here (nothing is)");
    // is_number_integer() is also true for unsigned values, so this case must come first. Read as
    // int64_t, 18446744073709551615 would turn into -1 and could pass a range that starts at -1.
    if (j.is_number_unsigned()) {
        const uint64_t value = j.get<uint64_t>();
        // A lower bound of zero or less is met by any unsigned value. It is tested as a long
        // because uint64_t(-1) would be the largest number there is and would refuse everything.
        if ((lo <= 0 || value >= uint64_t(lo)) && value <= uint64_t(hi)) return long(value);
        fail(where, vesmora_number::out_of_range(found(j), lo, hi, false));
    }
    if (j.is_number_integer()) {
        const int64_t value = j.get<int64_t>();
        if (value >= lo && value <= hi) return long(value);
        fail(where, vesmora_number::out_of_range(found(j), lo, hi, false));
    }
    // The string reader works on unsigned numbers, so strings are taken only where the range has
    // no negative part. For a range such as -1 to 255, even "5" falls through to the error below.
    if (j.is_string() && lo >= 0) {
        uint64_t value = 0;
        const std::string why = vesmora_number::parse(j.get<std::string>(), uint64_t(lo), uint64_t(hi), value);
        if (!why.empty()) fail(where, why);
        return long(value);
    }
    fail(where, "expected an integer, found " + found(j));
}

long integer(const json &object, const char *key, const std::string &where, long lo, long hi, long fallback) {
    auto it = object.find(key);
    // Only an absent key gives the fallback, which is not checked against the range. A key that is
    // present with null is refused as not being an integer.
    if (it == object.end()) return fallback;
    return integer(*it, where + "." + key, lo, hi);
}

std::string decimal(double value) {
    char buffer[32];
    // %g drops trailing zeros, so a limit of -55 reads "-55" in a message, where std::to_string
    // would give "-55.000000".
    snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

double number(const json &object, const char *key, const std::string &where, double lo, double hi,
              double fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number()) fail(where + "." + key, "expected a number, found " + found(*it));
    const double value = it->get<double>();
    // Written as a negated test so that a NaN, for which both comparisons are false, is refused as
    // well.
    if (!(value >= lo && value <= hi))
        fail(where + "." + key, found(*it) + " is out of range (" + decimal(lo) + " to " + decimal(hi) + ")");
    return value;
}

bool boolean(const json &object, const char *key, const std::string &where, bool fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) fail(where + "." + key, "expected true or false, found " + found(*it));
    return it->get<bool>();
}

std::string text(const json &object, const char *key, const std::string &where) {
    auto it = object.find(key);
    // An absent name and an empty one both come back as an empty string; a caller that must tell
    // them apart looks the key up itself, as handle_name() does.
    if (it == object.end()) return {};
    if (!it->is_string()) fail(where + "." + key, "expected a string, found " + found(*it));
    std::string value = it->get<std::string>();
    // The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
    if (value.size() > kMaxNameBytes)
        fail(where + "." + key, "a name of " + std::to_string(value.size()) + " bytes is too long (at most " +
                                    std::to_string(kMaxNameBytes) + ")");
    return value;
}

// One of two words, e.g. "output"/"input".
bool choice(const json &object, const char *key, const std::string &where, const char *yes, const char *no,
            bool fallback) {
    auto it = object.find(key);
    // A missing key is not an error here. Where the key is required, as in a saved state, the
    // caller runs member() on it first.
    if (it == object.end()) return fallback;
    if (it->is_string() && *it == yes) return true;
    if (it->is_string() && *it == no) return false;
    fail(where + "." + key, std::string("expected \"") + yes + "\" or \"" + no + "\", found " + found(*it));
}

const json &member(const json &object, const char *key, const std::string &where) {
    // The result refers into `object`, so it is valid only while that value lives unchanged.
    // Callers run expect_object() first; otherwise an array would be reported as missing a key
    // instead of as the wrong type.
    auto it = object.find(key);
    if (it == object.end()) fail(where, std::string("missing \"") + key + "\"");
    return *it;
}

void expect_object(const json &j, const std::string &where) {
    if (!j.is_object()) fail(where, "expected an object, found " + found(j));
}

void expect_array(const json &j, const std::string &where) {
    if (!j.is_array()) fail(where, "expected an array, found " + found(j));
}

// Refuses any key of `object` that is not among `allowed`.
void only_keys(const json &object, const std::string &where, std::initializer_list<const char *> allowed) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        bool known = false;
        for (const char *key : allowed) known = known || it.key() == key;
        if (known) continue;
        std::string list;
        for (const char *key : allowed) list += std::string(list.empty() ? "" : ", ") + key;
        std::string key = it.key();
        // The cut at 40 bytes can split a UTF-8 character, which the replace handler in the dump
        // below copes with. Dumping the key as JSON also quotes and escapes it, so a key with a
        // newline in it still gives a one-line message.
        if (key.size() > 40) key = key.substr(0, 40) + "...";
        fail(where, "unknown key " + json(key).dump(-1, ' ', false, json::error_handler_t::replace) +
                        " (allowed: " + list + ")");
    }
}

// Builds the place names that the errors start with. Nested calls give, for example,
// "i2c[0].devices[1]", to which the field readers add ".address".
std::string at(const std::string &where, size_t index) { return where + "[" + std::to_string(index) + "]"; }

// A name that a host takes in place of a number (a bus, a pin group):
// not empty, and not written as a number or as one of the names a host
// gives by number ("i2c-3", "gpiochip1"), which it would be mistaken for.
std::string handle_name(const json &object, const char *key, const std::string &where, const char *numbered) {
    const std::string value = text(object, key, where);
    // text() answers an empty string for an absent key too, so the key is looked up again: absent
    // is allowed and returned as empty, while a name that is given but empty is refused.
    if (object.find(key) == object.end()) return value;
    const std::string place = where + "." + key;
    if (value.empty()) fail(place, "an empty name");
    // True when everything from `from` on is decimal digits and there is at least one. With the
    // prefix "i2c-", the name "i2c-3" is refused, but "i2c-" and "i2c-main" pass.
    const auto digits = [](const std::string &t, size_t from) {
        return t.size() > from && t.find_first_not_of("0123456789", from) == std::string::npos;
    };
    // Needs a digit after the prefix: "0x1f" counts as a number, a bare "0x" does not.
    const bool hex_number = value.size() > 2 && value[0] == '0' && (value[1] == 'x' || value[1] == 'X') &&
                            value.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    const size_t prefix = strlen(numbered);
    if (digits(value, 0) || hex_number || (value.compare(0, prefix, numbered) == 0 && digits(value, prefix)) ||
        value[0] == '/')
        fail(place, found(json(value)) + " reads as a number, a numbered name (" + numbered + "N) or a path");
    return value;
}

// Gives at least two digits: 5 becomes "0x05" and 80 becomes "0x50". The board writer uses this
// form for addresses and fill bytes, and integer() reads it back from the string. The buffer has
// room for five hex digits, more than the one-byte values passed here need.
std::string hex(int value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%02x", value);
    return buffer;
}

}  // namespace

json parse_json(const std::string &text) {
    // nlohmann's parser and the destructor, comparison and copy of what it
    // builds recurse once per level: a file nested thousands deep would
    // overflow the stack. Count the levels first, outside strings.
    int depth = 0;
    // Brackets inside a string are plain text and must not count as levels: {"name": "[[["} is one
    // level deep.
    bool in_string = false;
    for (size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (in_string) {
            // Skips the character after a backslash, so that an escaped quote does not seem to end
            // the string. Without this, the rest of the text would be scanned with inside and
            // outside swapped.
            if (c == '\\') ++k;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Exactly kMaxJsonDepth levels are accepted; the next opening bracket throws before
            // the parser has seen any of the text.
            if (++depth > kMaxJsonDepth)
                throw JsonError("nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
        } else if (c == '}' || c == ']') {
            // Unmatched closing brackets can take the count below zero. That does no harm to the
            // limit, because json::parse() stops with a syntax error at the first of them.
            --depth;
        }
    }
    // Turns the JSON library's own exceptions into JsonError, the type the depth check throws, so
    // a caller handles a single type for text that cannot be read.
    try {
        return json::parse(text);
    } catch (const json::exception &e) {
        throw JsonError(std::string("not valid JSON: ") + e.what());
    }
}

// ---- description ----------------------------------------------------------

bool Board::operator==(const Board &other) const {
    // Devices are compared in list order, and fields that belong to one kind only count for that
    // kind. It is the description that is compared, not the resulting content: an EEPROM with fill
    // 0xff and data "ff" differs from one with the same fill and no data, though both power on
    // alike.
    auto same_devices = [](const std::vector<I2cDevice> &a, const std::vector<I2cDevice> &b) {
        if (a.size() != b.size()) return false;
        for (size_t k = 0; k < a.size(); ++k) {
            const I2cDevice &x = a[k], &y = b[k];
            if (x.address != y.address || x.kind != y.kind || x.name != y.name || x.delay_ms != y.delay_ms) return false;
            if (x.kind == DeviceKind::eeprom && (x.size != y.size || x.fill != y.fill || x.data != y.data))
                return false;
            if (x.kind == DeviceKind::lm75 && x.temperature_c != y.temperature_c) return false;
        }
        return true;
    };
    // The sizes are compared before the loops, which index or step through both sides together but
    // test only this side for the end. A container added to Board needs its size check here as
    // well as its loop.
    if (bus_names != other.bus_names || pin_groups.size() != other.pin_groups.size()) return false;
    for (size_t k = 0; k < pin_groups.size(); ++k)
        if (pin_groups[k].label != other.pin_groups[k].label || pin_groups[k].first != other.pin_groups[k].first ||
            pin_groups[k].count != other.pin_groups[k].count)
            return false;
    if (name != other.name || gpio_count != other.gpio_count || pwm_channels != other.pwm_channels ||
        tach_channels != other.tach_channels || buses.size() != other.buses.size() ||
        pins.size() != other.pins.size() || fans.size() != other.fans.size() || peci.size() != other.peci.size())
        return false;
    // Both sides are walked in step, so the keys are compared too: equal sizes alone do not mean
    // the same bus numbers.
    for (auto a = buses.begin(), b = other.buses.begin(); a != buses.end(); ++a, ++b)
        if (a->first != b->first || !same_devices(a->second, b->second)) return false;
    for (auto a = pins.begin(), b = other.pins.begin(); a != pins.end(); ++a, ++b) {
        const PinDescription &x = a->second, &y = b->second;
        if (a->first != b->first || x.name != y.name || x.output != y.output || x.polarity_high != y.polarity_high ||
            x.level != y.level || x.input != y.input)
            return false;
    }
    for (auto a = fans.begin(), b = other.fans.begin(); a != fans.end(); ++a, ++b) {
        const FanDescription &x = a->second, &y = b->second;
        if (a->first != b->first || x.name != y.name || x.pwm != y.pwm || x.tach != y.tach ||
            x.max_rpm != y.max_rpm || x.tach_fault != y.tach_fault)
            return false;
    }
    for (size_t k = 0; k < peci.size(); ++k)
        if (peci[k].address != other.peci[k].address || peci[k].name != other.peci[k].name ||
            peci[k].temperature_c != other.peci[k].temperature_c || peci[k].delay_ms != other.peci[k].delay_ms)
            return false;
    return true;
}

// Answers nullptr both for a bus the board does not have and for an address nobody answers on. The
// pointer leads into the board's own list, so it must not be kept across a change to that list.
const I2cDevice *Board::find_device(int bus, int address) const {
    auto it = buses.find(bus);
    if (it == buses.end()) return nullptr;
    for (const I2cDevice &device : it->second)
        if (device.address == address) return &device;
    return nullptr;
}

// Also serves peci_from_json() as its duplicate check, where it sees the clients read so far. The
// pointer leads into the `peci` vector and is invalid once a client is added.
const PeciClient *Board::find_peci(int address) const {
    for (const PeciClient &client : peci)
        if (client.address == address) return &client;
    return nullptr;
}

// A pin that is not described gets the default PinDescription. The number is not compared with
// gpio_count, so a pin beyond the end gets the defaults too; callers keep to the range. Returning
// a copy avoids adding an entry to the map, which would make the pin look described.
PinDescription Board::pin(int number) const {
    auto it = pins.find(number);
    return it == pins.end() ? PinDescription{} : it->second;
}

// A bus without a name of its own is called after the board: bus 3 of a board named "demo" is
// "demo bus 3".
std::string Board::bus_name(int bus) const {
    auto it = bus_names.find(bus);
    return it != bus_names.end() ? it->second : name + " bus " + std::to_string(bus);
}

std::vector<PinGroup> Board::groups() const {
    if (!pin_groups.empty() || gpio_count == 0) return pin_groups;
    return {PinGroup{name, 0, gpio_count}};
}

namespace {

// An EEPROM's content in a board file: bytes as two hex digits each,
// separated by spaces, in one string or an array of strings (one line
// each, so that a file can show what each run of bytes is), read in order,
// at most `size` of them.
std::vector<uint8_t> hex_bytes(const json &j, const std::string &where, size_t size) {
    std::vector<uint8_t> bytes;
    // Reads one string and appends to `bytes`, which is shared by the strings of an array, so the
    // size limit holds for their total. `place` names the array element, such as "data[2]", in the
    // messages.
    auto read_line = [&](const json &line, const std::string &place) {
        if (!line.is_string()) fail(place, "expected a string of hex bytes, found " + found(line));
        std::istringstream words(line.get<std::string>());
        for (std::string word; words >> word;) {
            auto digit = [](char c) {
                return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                    : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            };
            if (word.size() != 2 || digit(word[0]) < 0 || digit(word[1]) < 0)
                fail(place, "\"" + word + "\" is not a byte: two hex digits, such as 0a");
            // Checked before the byte is added, so the result never exceeds `size`, which
            // power_on_state() relies on when it copies the data. Fewer bytes are fine: the fill
            // value covers the rest.
            if (bytes.size() == size)
                fail(place, "more than the EEPROM's " + std::to_string(size) + " bytes");
            // The first digit is the high half: "f3" gives 15 << 4 | 3, which is 243.
            bytes.push_back(uint8_t(digit(word[0]) << 4 | digit(word[1])));
        }
    };
    if (j.is_array()) {
        for (size_t k = 0; k < j.size(); ++k) read_line(j[k], at(where, k));
    } else {
        read_line(j, where);
    }
    return bytes;
}

// The same, written back: 16 bytes a line.
json hex_lines(const std::vector<uint8_t> &bytes) {
    json lines = json::array();
    // Twenty bytes give two strings, of 16 and 4 bytes. Two digits for each byte and one space
    // between them is what hex_bytes() reads, so the data survives a round trip.
    for (size_t row = 0; row < bytes.size(); row += 16) {
        std::string line;
        for (size_t k = row; k < row + 16 && k < bytes.size(); ++k) {
            char byte[4];
            snprintf(byte, sizeof byte, "%s%02x", k == row ? "" : " ", bytes[k]);
            line += byte;
        }
        lines.push_back(line);
    }
    return lines;
}

// One device of a bus's list. `device_count` and `eeprom_bytes` count the
// board's devices and EEPROM bytes so far, which the limits hold.
I2cDevice device_from_json(const json &entry, const std::string &place, const std::vector<I2cDevice> &devices,
                           int &device_count, long &eeprom_bytes) {
    expect_object(entry, place);
    // Counted before the comparison, so device number kMaxDevices is still accepted. The counter
    // belongs to i2c_from_json() and runs on from bus to bus.
    if (++device_count > kMaxDevices)
        fail(place, "more than " + std::to_string(kMaxDevices) + " I2C devices on the board");
    I2cDevice device;
    device.address = integer(member(entry, "address", place), place + ".address", 0, 0x7f);
    // `devices` holds the earlier devices of this bus only, as this one is appended after the
    // function returns. The same address on another bus is no conflict.
    for (const I2cDevice &other : devices)
        if (other.address == device.address) fail(place + ".address", hex(device.address) + " used twice on this bus");
    // The type is read before the keys are checked, because it decides which keys are allowed:
    // "size" on an lm75 is refused, with the lm75's own keys listed in the message.
    const json &type = member(entry, "type", place);
    if (type == "eeprom") {
        only_keys(entry, place + " (an eeprom)", {"address", "type", "name", "size", "fill", "data", "delay_ms"});
        device.kind = DeviceKind::eeprom;
        // Must come before the data, which is limited to this size. Without "size" the EEPROM has
        // 256 bytes, so a longer content needs it stated.
        device.size = integer(entry, "size", place, 1, kMaxEepromSize, 256);
        device.fill = integer(entry, "fill", place, 0, 255, 0xff);
        if (auto data = entry.find("data"); data != entry.end())
            device.data = hex_bytes(*data, place + ".data", size_t(device.size));
        // Adds the full size, not the length of the data given, since power_on_state() allocates
        // the full size. Each size was held to kMaxEepromSize before it is added, and the first
        // sum over the limit throws, so the total cannot overflow a long.
        eeprom_bytes += device.size;
        if (eeprom_bytes > kMaxEepromBytes)
            fail(place + ".size", "the board's EEPROMs hold more than " + std::to_string(kMaxEepromBytes) +
                                      " bytes together");
    } else if (type == "lm75") {
        only_keys(entry, place + " (an lm75)", {"address", "type", "name", "temperature_c", "delay_ms"});
        device.kind = DeviceKind::lm75;
        device.temperature_c = number(entry, "temperature_c", place, -55, 125, 25.0);
    } else {
        fail(place + ".type", "expected \"eeprom\" or \"lm75\", found " + found(type));
    }
    device.name = text(entry, "name", place);
    device.delay_ms = integer(entry, "delay_ms", place, 0, kMaxDelayMs, 0);
    return device;
}

// "i2c": the buses, their names and devices.
void i2c_from_json(const json &list, Board &board) {
    expect_array(list, "i2c");
    // Both totals live outside the loop because their limits apply to the whole board, not to each
    // bus.
    int device_count = 0;
    long eeprom_bytes = 0;
    for (size_t b = 0; b < list.size(); ++b) {
        const json &bus = list[b];
        const std::string where = at("i2c", b);
        expect_object(bus, where);
        only_keys(bus, where, {"bus", "name", "devices"});
        const int bus_number = integer(member(bus, "bus", where), where + ".bus", 0, 255);
        if (board.buses.count(bus_number)) fail(where + ".bus", "bus " + std::to_string(bus_number) + " listed twice");
        if (bus.contains("name")) {
            const std::string name = handle_name(bus, "name", where, "i2c-");
            // A host may pick a bus by its name, so a name must lead to one bus. Buses without a
            // name do not take part in the comparison.
            for (const auto &[other, other_name] : board.bus_names)
                if (other_name == name) fail(where + ".name", "bus " + std::to_string(other) + " has that name");
            board.bus_names[bus_number] = name;
        }
        // Creates the bus entry even when its list is empty, so a bus without devices still exists
        // on the board. It also makes the check for a bus listed twice work.
        std::vector<I2cDevice> &devices = board.buses[bus_number];
        const json &entries = member(bus, "devices", where);
        expect_array(entries, where + ".devices");
        for (size_t d = 0; d < entries.size(); ++d)
            devices.push_back(device_from_json(entries[d], at(where + ".devices", d), devices, device_count,
                                               eeprom_bytes));
    }
}

// "gpio.groups": the pin groups, each pin in one at most.
void pin_groups_from_json(const json &groups, Board &board) {
    expect_array(groups, "gpio.groups");
    // For each pin, the index of the group that has it, or -1. It is sized by gpio_count, so the
    // count must have been read before the groups.
    std::vector<int> owner(size_t(board.gpio_count), -1);
    for (size_t g = 0; g < groups.size(); ++g) {
        const json &entry = groups[g];
        const std::string place = at("gpio.groups", g);
        expect_object(entry, place);
        only_keys(entry, place, {"name", "first", "count"});
        // Called only for its check that the key exists: handle_name() lets an absent name pass,
        // but a group must have one.
        member(entry, "name", place);
        PinGroup group;
        group.label = handle_name(entry, "name", place, "gpiochip");
        for (const PinGroup &other : board.pin_groups)
            if (other.label == group.label) fail(place + ".name", found(entry["name"]) + " names two groups");
        // With no pins the range for "first" would be 0 to -1; this message names the cause
        // instead.
        if (board.gpio_count == 0) fail(place, "the board has no pins (gpio.count is 0)");
        group.first = integer(member(entry, "first", place), place + ".first", 0, board.gpio_count - 1);
        // Ends the group at the board's last pin at the latest: with 32 pins and first 24, the
        // count may be 1 to 8. Since first is at most gpio_count - 1, at least 1 is possible.
        group.count = integer(member(entry, "count", place), place + ".count", 1, board.gpio_count - group.first);
        for (int pin = group.first; pin < group.first + group.count; ++pin) {
            // The owner's index is valid in `pin_groups` because each entry read adds exactly one
            // group, in file order. If pins 0 to 15 are taken, a group that starts at 8 fails at
            // pin 8 and the message names the first group.
            if (owner[size_t(pin)] >= 0)
                fail(place, "pin " + std::to_string(pin) + " is in group " +
                                found(json(board.pin_groups[size_t(owner[size_t(pin)])].label)) + " too");
            owner[size_t(pin)] = int(g);
        }
        board.pin_groups.push_back(group);
    }
}

// "gpio.pins": the described pins.
void pins_from_json(const json &pins, Board &board) {
    expect_array(pins, "gpio.pins");
    for (size_t p = 0; p < pins.size(); ++p) {
        const json &entry = pins[p];
        const std::string place = at("gpio.pins", p);
        expect_object(entry, place);
        only_keys(entry, place, {"pin", "name", "direction", "polarity", "level", "input"});
        const json &pin_number = member(entry, "pin", place);
        // Comes after the lookup of "pin", so an entry without a number is reported as such even
        // on a board with no pins.
        if (board.gpio_count == 0) fail(place + ".pin", "the board has no pins (gpio.count is 0)");
        const int number = integer(pin_number, place + ".pin", 0, board.gpio_count - 1);
        if (board.pins.count(number)) fail(place + ".pin", "pin " + std::to_string(number) + " listed twice");
        PinDescription pin;
        pin.name = text(entry, "name", place);
        // Needs the groups to be read already. Pins without a name are left out of the comparison.
        for (const PinGroup &group : board.pin_groups)
            if (!pin.name.empty() && pin.name == group.label)
                fail(place + ".name", found(entry["name"]) + " is the name of a pin group too");
        // Whatever an entry leaves out gets the values given here: an input of polarity high, with
        // level and input 0.
        pin.output = choice(entry, "direction", place, "output", "input", false);
        pin.polarity_high = choice(entry, "polarity", place, "high", "low", true);
        pin.level = integer(entry, "level", place, 0, 1, 0);
        pin.input = integer(entry, "input", place, 0, 1, 0);
        board.pins[number] = pin;
    }
}

// "gpio": the pin count, the groups, then the pins (whose names no group may have).
void gpio_from_json(const json &gpio, Board &board) {
    expect_object(gpio, "gpio");
    only_keys(gpio, "gpio", {"count", "pins", "groups"});
    // The order in this function matters: the count bounds the groups and the pins, and the pin
    // names are compared with the group labels. JSON members may stand in any order in the file,
    // as each is looked up by key.
    board.gpio_count = integer(gpio, "count", "gpio", 0, 256, 32);
    if (auto groups = gpio.find("groups"); groups != gpio.end()) pin_groups_from_json(*groups, board);
    if (auto pins = gpio.find("pins"); pins != gpio.end()) pins_from_json(*pins, board);
}

// "fans": the channels, then the fans on them.
void fans_from_json(const json &fans, Board &board) {
    expect_object(fans, "fans");
    only_keys(fans, "fans", {"pwm_channels", "tach_channels", "fans"});
    // Read before the fans, whose channel numbers and defaults depend on both counts. The minimum
    // of 1 keeps the remainders below from dividing by zero.
    board.pwm_channels = integer(fans, "pwm_channels", "fans", 1, 256, 8);
    board.tach_channels = integer(fans, "tach_channels", "fans", 1, 256, 8);
    auto list = fans.find("fans");
    // "fans" may give the channel counts alone; the board then has no fans.
    if (list == fans.end()) return;
    expect_array(*list, "fans.fans");
    for (size_t f = 0; f < list->size(); ++f) {
        const json &entry = (*list)[f];
        const std::string place = at("fans.fans", f);
        expect_object(entry, place);
        only_keys(entry, place, {"fan", "name", "pwm", "tach", "max_rpm", "tach_fault"});
        const int number = integer(member(entry, "fan", place), place + ".fan", 0, 255);
        if (board.fans.count(number)) fail(place + ".fan", "fan " + std::to_string(number) + " listed twice");
        FanDescription fan;
        fan.name = text(entry, "name", place);
        // Without a channel the fan number wraps around the channels: with 8 of them, fan 10 gets
        // channel 2. Fan 2 gets it as well, and nothing here refuses a shared channel.
        fan.pwm = integer(entry, "pwm", place, 0, board.pwm_channels - 1, number % board.pwm_channels);
        fan.tach = integer(entry, "tach", place, 0, board.tach_channels - 1, number % board.tach_channels);
        fan.max_rpm = integer(entry, "max_rpm", place, 0, 65535, 10000);
        fan.tach_fault = boolean(entry, "tach_fault", place, false);
        board.fans[number] = fan;
    }
}

// "peci": the clients.
void peci_from_json(const json &list, Board &board) {
    expect_array(list, "peci");
    for (size_t c = 0; c < list.size(); ++c) {
        const json &entry = list[c];
        const std::string place = at("peci", c);
        expect_object(entry, place);
        only_keys(entry, place, {"address", "name", "temperature_c", "delay_ms"});
        PeciClient client;
        // The eight addresses 0x30 to 0x37 are those of PECI clients, so a board has eight clients
        // at most.
        client.address = integer(member(entry, "address", place), place + ".address", 0x30, 0x37);
        if (board.find_peci(client.address)) fail(place + ".address", hex(client.address) + " listed twice");
        client.name = text(entry, "name", place);
        client.temperature_c = number(entry, "temperature_c", place, -128, 127, 50.0);
        client.delay_ms = integer(entry, "delay_ms", place, 0, kMaxDelayMs, 0);
        board.peci.push_back(client);
    }
}

}  // namespace

// Each section is optional, and one that is absent leaves the members as Board sets them up. The
// board is built in a local variable, so when a reader throws, the caller gets no half-filled one.
Board board_from_json(const json &j) {
    Board board;
    expect_object(j, "board");
    only_keys(j, "board", {"name", "i2c", "gpio", "fans", "peci"});
    board.name = text(j, "name", "board");
    if (auto it = j.find("i2c"); it != j.end()) i2c_from_json(*it, board);
    if (auto it = j.find("gpio"); it != j.end()) gpio_from_json(*it, board);
    if (auto it = j.find("fans"); it != j.end()) fans_from_json(*it, board);
    if (auto it = j.find("peci"); it != j.end()) peci_from_json(*it, board);
    return board;
}

// Writes a form that board_from_json() accepts and reads back as an equal board. A key added to
// one of the two must be added to the other, or the strict reader refuses the writer's output.
json board_to_json(const Board &board) {
    json j;
    j["name"] = board.name;
    j["i2c"] = json::array();
    for (const auto &[number, devices] : board.buses) {
        json list = json::array();
        for (const I2cDevice &device : devices) {
            json d{{"address", hex(device.address)}, {"name", device.name}};
            if (device.kind == DeviceKind::eeprom) {
                d["type"] = "eeprom";
                d["size"] = device.size;
                d["fill"] = hex(device.fill);
                // Optional parts are written only when they differ from what the reader assumes
                // without them: no data here, and no delay below.
                if (!device.data.empty()) d["data"] = hex_lines(device.data);
            } else {
                d["type"] = "lm75";
                d["temperature_c"] = device.temperature_c;
            }
            if (device.delay_ms != 0) d["delay_ms"] = device.delay_ms;
            list.push_back(d);
        }
        json bus{{"bus", number}, {"devices", list}};
        // An unnamed bus gets no "name" at all, because handle_name() refuses an empty one.
        if (auto name = board.bus_names.find(number); name != board.bus_names.end()) bus["name"] = name->second;
        j["i2c"].push_back(bus);
    }
    json pins = json::array();
    // Only the described pins are written. The others follow from the count and the default
    // description.
    for (const auto &[number, pin] : board.pins)
        pins.push_back({{"pin", number},
                        {"name", pin.name},
                        {"direction", pin.output ? "output" : "input"},
                        {"polarity", pin.polarity_high ? "high" : "low"},
                        {"level", pin.level},
                        {"input", pin.input}});
    j["gpio"] = {{"count", board.gpio_count}, {"pins", pins}};
    if (!board.pin_groups.empty()) {
        j["gpio"]["groups"] = json::array();
        for (const PinGroup &group : board.pin_groups)
            j["gpio"]["groups"].push_back({{"name", group.label}, {"first", group.first}, {"count", group.count}});
    }
    json fans = json::array();
    for (const auto &[number, fan] : board.fans)
        fans.push_back({{"fan", number},
                        {"name", fan.name},
                        {"pwm", fan.pwm},
                        {"tach", fan.tach},
                        {"max_rpm", fan.max_rpm},
                        {"tach_fault", fan.tach_fault}});
    j["fans"] = {{"pwm_channels", board.pwm_channels}, {"tach_channels", board.tach_channels}, {"fans", fans}};
    j["peci"] = json::array();
    for (const PeciClient &client : board.peci) {
        json c{{"address", hex(client.address)}, {"name", client.name}, {"temperature_c", client.temperature_c}};
        if (client.delay_ms != 0) c["delay_ms"] = client.delay_ms;
        j["peci"].push_back(c);
    }
    return j;
}

// ---- state ----------------------------------------------------------------

State power_on_state(const Board &board) {
    State state;
    state.board = board;
    for (const auto &[bus, devices] : board.buses)
        for (const I2cDevice &device : devices) {
            if (device.kind == DeviceKind::eeprom) {
                std::vector<uint8_t> &data = state.eeproms[{bus, device.address}].data;
                // The whole EEPROM is filled first and the given data laid over its start: size 4,
                // fill 0xff and data "01 02" give 01 02 ff ff. The copy has no bounds check of its
                // own and needs data no longer than size, which hex_bytes() ensures for a board
                // read from JSON.
                data.assign(device.size, uint8_t(device.fill));
                std::copy(device.data.begin(), device.data.end(), data.begin());
            } else {
                state.lm75s[{bus, device.address}] = Lm75State{};
            }
        }
    state.pins.resize(board.gpio_count);
    // Unlike the board's map, the state has an entry for each pin, described or not, and the index
    // is the pin number. The input level is not copied: it stays in the description, where
    // describe() reads it.
    for (int pin = 0; pin < board.gpio_count; ++pin) {
        const PinDescription description = board.pin(pin);
        state.pins[pin] = PinState{description.output, description.polarity_high, description.level};
    }
    // Gives each of the board's fans an entry, which the later lookups by at() depend on.
    for (const auto &[number, fan] : board.fans) state.fans[number] = FanState{};
    return state;
}

namespace {

constexpr const char *kFormat = "vesmora-sim-state";
// Compared for equality when a state is read, so raising it makes states saved before unreadable.
// The reader also refuses unknown and missing keys, so a change of the layout needs a new number.
constexpr int kVersion = 1;

// Bus 1 and address 0x50 give "1:0x50". The writer and the reader of a state both form the key
// here, which keeps them in agreement.
std::string device_key(int bus, int address) { return std::to_string(bus) + ":" + hex(address); }

std::string to_hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        // The high half goes first: 0xa5 gives index 10, "a", then index 5, "5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string &text, const std::string &where, size_t size) {
    // Stricter than hex_bytes(): a saved EEPROM must have its full content, two characters for
    // each byte and no spaces. The size comes from the board in the same file, so a state whose
    // board was edited to another size is refused here.
    if (text.size() != size * 2)
        fail(where, "expected " + std::to_string(size) + " bytes of hex, found " + std::to_string(text.size()) +
                        " characters");
    std::vector<uint8_t> out(size);
    // Accepts just the digits to_hex() writes. The return type is spelled out and the last path
    // ends in fail(), which does not return.
    auto nibble = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        fail(where, "not lower-case hex");
    };
    for (size_t i = 0; i < size; ++i) out[i] = uint8_t(nibble(text[2 * i]) << 4 | nibble(text[2 * i + 1]));
    return out;
}

}  // namespace

json state_to_json(const State &state) {
    json j;
    j["format"] = kFormat;
    j["version"] = kVersion;
    // The board goes into the state, so a saved state can be loaded without the board file it came
    // from.
    j["board"] = board_to_json(state.board);
    // EEPROMs and LM75s share one object. Their keys cannot collide, because an address is used
    // once on a bus, and state_from_json() relies on this when it adds up the two counts.
    json devices = json::object();
    for (const auto &[key, eeprom] : state.eeproms)
        devices[device_key(key.first, key.second)] = {{"pointer", eeprom.pointer}, {"data", to_hex(eeprom.data)}};
    for (const auto &[key, lm75] : state.lm75s)
        devices[device_key(key.first, key.second)] = {
            {"pointer", lm75.pointer}, {"config", lm75.config}, {"thyst", lm75.thyst}, {"tos", lm75.tos}};
    j["i2c"] = devices;
    // Pins are an array in which the position is the pin number, while fans are an object keyed by
    // number, since fan numbers may have gaps.
    json pins = json::array();
    for (const PinState &pin : state.pins)
        pins.push_back({{"direction", pin.output ? "output" : "input"},
                        {"polarity", pin.polarity_high ? "high" : "low"},
                        {"level", pin.level}});
    j["gpio"] = pins;
    json fans = json::object();
    for (const auto &[number, fan] : state.fans)
        fans[std::to_string(number)] = {{"connected", fan.connected}, {"pwm", fan.pwm},
                                        {"tach", fan.tach},           {"control", fan.control},
                                        {"status_read", fan.status_read}, {"speed", fan.speed}};
    j["fans"] = fans;
    return j;
}

std::string state_text(const State &state) {
    // Names may hold bytes that are not valid UTF-8; the replace handler writes a substitute for
    // them where the default would throw and the state could not be saved.
    return state_to_json(state).dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

State state_from_json(const json &j) {
    expect_object(j, "state");
    // Format and version are checked before the keys, so some other JSON file is reported as not
    // being a state, and another version as unsupported, rather than by the first key that happens
    // to be unknown.
    if (!j.contains("format") || j["format"] != kFormat) fail("state", "not a vesmora board state");
    if (!j.contains("version") || j["version"] != kVersion) fail("state.version", "unsupported version");
    only_keys(j, "state", {"format", "version", "board", "i2c", "gpio", "fans"});
    // Starts from the power-on state of the embedded board, which creates exactly the devices,
    // pins and fans that the board has. The rest of the function overwrites their values and adds
    // no entries.
    State state = power_on_state(board_from_json(member(j, "board", "state")));

    const json &devices = member(j, "i2c", "state");
    expect_object(devices, "state.i2c");
    // With equal counts, and each of the board's devices then looked up by member(), the two sets
    // must be the same. An extra device in the file cannot go unnoticed.
    if (devices.size() != state.eeproms.size() + state.lm75s.size())
        fail("state.i2c", "devices do not match the board");
    for (auto &[key, eeprom] : state.eeproms) {
        const std::string name = device_key(key.first, key.second);
        const std::string where = "state.i2c." + name;
        const json &entry = member(devices, name.c_str(), "state.i2c");
        expect_object(entry, where);
        only_keys(entry, where, {"pointer", "data"});
        const long size = long(eeprom.data.size());
        // Keeps the pointer inside the data: 0 to 255 for 256 bytes. A size is at least 1, so the
        // range is never empty.
        eeprom.pointer = integer(member(entry, "pointer", where), where + ".pointer", 0, size - 1);
        const json &data = member(entry, "data", where);
        if (!data.is_string()) fail(where + ".data", "expected a string, found " + found(data));
        eeprom.data = from_hex(data.get<std::string>(), where + ".data", eeprom.data.size());
    }
    for (auto &[key, lm75] : state.lm75s) {
        const std::string name = device_key(key.first, key.second);
        const std::string where = "state.i2c." + name;
        const json &entry = member(devices, name.c_str(), "state.i2c");
        expect_object(entry, where);
        only_keys(entry, where, {"pointer", "config", "thyst", "tos"});
        // An LM75 has four registers, which the pointer selects by 0 to 3.
        lm75.pointer = integer(member(entry, "pointer", where), where + ".pointer", 0, 3);
        lm75.config = integer(member(entry, "config", where), where + ".config", 0, 255);
        lm75.thyst = integer(member(entry, "thyst", where), where + ".thyst", 0, 65535);
        lm75.tos = integer(member(entry, "tos", where), where + ".tos", 0, 65535);
    }

    const json &pins = member(j, "gpio", "state");
    expect_array(pins, "state.gpio");
    if (pins.size() != state.pins.size()) fail("state.gpio", "pin count does not match the board");
    for (size_t p = 0; p < pins.size(); ++p) {
        const std::string where = at("state.gpio", p);
        expect_object(pins[p], where);
        only_keys(pins[p], where, {"direction", "polarity", "level"});
        // choice() would quietly use its fallback for a missing key. A saved state must be
        // complete, so the keys are required first; the fans' loop below does the same for its
        // booleans.
        for (const char *key : {"direction", "polarity"}) member(pins[p], key, where);
        state.pins[p].output = choice(pins[p], "direction", where, "output", "input", false);
        state.pins[p].polarity_high = choice(pins[p], "polarity", where, "high", "low", true);
        state.pins[p].level = integer(member(pins[p], "level", where), where + ".level", 0, 1);
    }

    const json &fans = member(j, "fans", "state");
    expect_object(fans, "state.fans");
    if (fans.size() != state.fans.size()) fail("state.fans", "fans do not match the board");
    for (auto &[number, fan] : state.fans) {
        const std::string name = std::to_string(number);
        const std::string where = "state.fans." + name;
        const json &entry = member(fans, name.c_str(), "state.fans");
        expect_object(entry, where);
        only_keys(entry, where, {"connected", "pwm", "tach", "control", "status_read", "speed"});
        for (const char *key : {"connected", "control", "status_read"}) member(entry, key, where);
        fan.connected = boolean(entry, "connected", where, false);
        // The range goes down to -1, so integer() takes only JSON numbers here and no hex strings.
        // The upper bound is the same 255 whatever number of channels the board has.
        fan.pwm = integer(member(entry, "pwm", where), where + ".pwm", -1, 255);
        fan.tach = integer(member(entry, "tach", where), where + ".tach", -1, 255);
        fan.control = boolean(entry, "control", where, false);
        fan.status_read = boolean(entry, "status_read", where, false);
        // Keeps the speed within what tachometer() can return as an int32_t.
        fan.speed = integer(member(entry, "speed", where), where + ".speed", 0, INT32_MAX);
    }
    return state;
}

// ---- what a host lists --------------------------------------------------------

int32_t tachometer(const FanDescription &description, const FanState &fan) {
    // The fan turns only when control is on and the state's channels are the ones it is wired to.
    // A host that connected fan 2 to pwm 3 while the board says 2 reads 0.
    if (!fan.control || fan.pwm != description.pwm || fan.tach != description.tach) return 0;
    // The reading follows the speed set, up to the fan's maximum: with max_rpm 10000, a speed of
    // 12000 reads 10000 and one of 4000 reads 4000.
    return fan.speed < description.max_rpm ? fan.speed : description.max_rpm;
}

std::string inventory_text(const State &state) {
    const Board &board = state.board;
    json pins = json::array();
    for (const auto &[number, pin] : board.pins)
        if (!pin.name.empty()) pins.push_back({{"pin", number}, {"name", pin.name}});
    json fans = json::array();
    for (const auto &[number, fan] : state.fans) {
        // at() throws when the board lacks the fan. power_on_state() and state_from_json() keep
        // the two sets of numbers equal, and code that changes fans must do so too.
        const FanDescription &d = board.fans.at(number);
        // "pwm" and "tach" are the board's wiring, while the "connected_" pair is what the host
        // chose. That pair is -1 whenever the fan is not connected, whatever numbers the state
        // still holds.
        fans.push_back({{"fan", number},
                        {"name", d.name},
                        {"pwm", d.pwm},
                        {"tach", d.tach},
                        {"max_rpm", d.max_rpm},
                        {"tach_fault", d.tach_fault},
                        {"connected", fan.connected},
                        {"connected_pwm", fan.connected ? fan.pwm : -1},
                        {"connected_tach", fan.connected ? fan.tach : -1},
                        {"control", fan.control},
                        {"status_read", fan.status_read},
                        {"speed", fan.speed},
                        {"tachometer", tachometer(d, fan)}});
    }
    json buses = json::array();
    for (const auto &[number, devices] : board.buses) buses.push_back({{"bus", number}, {"name", board.bus_name(number)}});
    json groups = json::array();
    int chip = 0;
    // Chips are numbered by the position of their group, so the first is gpiochip0. Reordering the
    // groups in a board file therefore renumbers the chips.
    for (const PinGroup &group : board.groups())
        groups.push_back({{"chip", "gpiochip" + std::to_string(chip++)},
                          {"label", group.label},
                          {"first", group.first},
                          {"count", group.count}});
    const json j{{"i2c", buses}, {"gpio", {{"count", board.gpio_count}, {"pins", pins}, {"groups", groups}}}, {"fans", fans}};
    // No indentation, so the whole inventory is a single line ended by a newline.
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// ---- the summary -----------------------------------------------------------

std::string describe(const State &state, const std::string &path) {
    const Board &board = state.board;
    std::ostringstream out;
    out << "board " << board.name << " (state " << path << ")\n";
    for (const auto &[bus, devices] : board.buses)
        for (const I2cDevice &device : devices) {
            const bool eeprom = device.kind == DeviceKind::eeprom;
            out << "i2c " << bus << " " << hex(device.address) << "  " << (eeprom ? "eeprom" : "lm75") << "  "
                << device.name;
            if (device.delay_ms != 0) out << ", answers after " << device.delay_ms << " ms";
            out << "\n";
            if (eeprom) {
                const EepromState &live = state.eeproms.at({bus, device.address});
                // Shows the low byte of the pointer only: in a larger EEPROM, 0x123 prints as
                // 0x23.
                out << "  pointer " << hex(live.pointer & 0xff) << "\n";
                const size_t size = live.data.size();
                // The dump stops after 4096 bytes, or 256 rows, which also keeps the row label at
                // four digits; its last value is 0ff0.
                for (size_t row = 0; row < size && row < 4096; row += 16) {
                    char label[16];
                    snprintf(label, sizeof label, "  %04zx:", row);
                    out << label;
                    // The second condition ends a last row that is not full, as with a size of 20,
                    // whose second row has 4 bytes.
                    for (size_t k = row; k < row + 16 && k < size; ++k) {
                        char byte[4];
                        snprintf(byte, sizeof byte, " %02x", live.data[k]);
                        out << byte;
                    }
                    out << "\n";
                }
            } else {
                const Lm75State &live = state.lm75s.at({bus, device.address});
                char line[160];
                snprintf(line, sizeof line, ", pointer %d, config %s, thyst 0x%x, tos 0x%x\n", live.pointer,
                         hex(live.config).c_str(), unsigned(live.thyst), unsigned(live.tos));
                out << "  temperature " << device.temperature_c << " C" << line;
            }
        }
    out << "gpio " << state.pins.size() << " pins (others: input, polarity high, input level 0)\n";
    for (size_t p = 0; p < state.pins.size(); ++p) {
        const PinState &pin = state.pins[p];
        auto named = board.pins.find(int(p));
        // Leaves out the pins that the heading's "others" covers: not described and still an input
        // of polarity high. An undescribed pin that a host made an output, or set to polarity low,
        // is listed.
        if (named == board.pins.end() && !pin.output && pin.polarity_high) continue;
        out << "  pin " << p << "  " << (pin.output ? "output" : "input") << ", polarity "
            << (pin.polarity_high ? "high" : "low");
        // An output shows the level from the state, an input the level that the description feeds
        // it, or 0 without a description.
        if (pin.output) out << ", level " << pin.level;
        else out << ", input " << (named != board.pins.end() ? named->second.input : 0);
        if (named != board.pins.end()) out << "  " << named->second.name;
        out << "\n";
    }
    // Prints the wiring from the board next to the live connection from the state, so a fan
    // connected to the wrong channels, which reads 0 rpm, can be spotted.
    for (const auto &[number, fan] : board.fans) {
        const FanState &live = state.fans.at(number);
        out << "fan " << number << "  " << fan.name << " (pwm " << fan.pwm << ", tach " << fan.tach << ", max "
            << fan.max_rpm << " rpm)\n  "
            << (live.connected ? "connected to pwm " + std::to_string(live.pwm) + ", tach " + std::to_string(live.tach)
                               : std::string("not connected"))
            << ", control " << (live.control ? "on" : "off") << ", status read " << (live.status_read ? "on" : "off")
            << ", speed set " << live.speed << "\n";
    }
    for (const PeciClient &client : board.peci)
        out << "peci " << hex(client.address) << "  " << client.name << ", " << client.temperature_c << " C"
            << (client.delay_ms != 0 ? ", answers after " + std::to_string(client.delay_ms) + " ms" : std::string())
            << "\n";
    return out.str();
}

}  // namespace sim
