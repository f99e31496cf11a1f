// Board description and state: reading them from JSON with errors that name
// the place, and writing them back.
#include "board.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace sim {

namespace {

[[noreturn]] void fail(const std::string &where, const std::string &what) {
    throw BoardError(where + ": " + what);
}

// An integer given as a JSON number or as a string in decimal or 0x-hex
// (addresses read better in hex, and JSON has no hex numbers).
long integer(const json &j, const std::string &where, long lo, long hi) {
    long value = 0;
    if (j.is_number_integer()) {
        value = j.get<long>();
    } else if (j.is_string()) {
        const std::string text = j.get<std::string>();
        char *end = nullptr;
        errno = 0;
        value = std::strtol(text.c_str(), &end, 0);
        if (text.empty() || *end != '\0' || errno != 0) fail(where, "\"" + text + "\" is not a number");
    } else {
        fail(where, "expected a number, found " + std::string(j.type_name()));
    }
    if (value < lo || value > hi)
        fail(where, std::to_string(value) + " is out of range (" + std::to_string(lo) + " to " +
                        std::to_string(hi) + ")");
    return value;
}

long integer(const json &object, const char *key, const std::string &where, long lo, long hi,
             long fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    return integer(*it, where + "." + key, lo, hi);
}

double number(const json &object, const char *key, const std::string &where, double lo, double hi,
              double fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number()) fail(where + "." + key, "expected a number");
    const double value = it->get<double>();
    if (!(value >= lo && value <= hi))
        fail(where + "." + key, "out of range (" + std::to_string(lo) + " to " + std::to_string(hi) + ")");
    return value;
}

bool boolean(const json &object, const char *key, const std::string &where, bool fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_boolean()) fail(where + "." + key, "expected true or false");
    return it->get<bool>();
}

std::string text(const json &object, const char *key, const std::string &where) {
    auto it = object.find(key);
    if (it == object.end()) return {};
    if (!it->is_string()) fail(where + "." + key, "expected a string");
    return it->get<std::string>();
}

// One of two words, e.g. "output"/"input".
bool choice(const json &object, const char *key, const std::string &where, const char *yes,
            const char *no, bool fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_string() && *it == yes) return true;
    if (it->is_string() && *it == no) return false;
    fail(where + "." + key, std::string("expected \"") + yes + "\" or \"" + no + "\"");
}

const json &member(const json &object, const char *key, const std::string &where) {
    auto it = object.find(key);
    if (it == object.end()) fail(where, std::string("missing \"") + key + "\"");
    return *it;
}

void expect_object(const json &j, const std::string &where) {
    if (!j.is_object()) fail(where, "expected an object");
}

void expect_array(const json &j, const std::string &where) {
    if (!j.is_array()) fail(where, "expected an array");
}

std::string at(const std::string &where, size_t index) {
    return where + "[" + std::to_string(index) + "]";
}

std::string hex(int value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%02x", value);
    return buffer;
}

}  // namespace

// ---- description ----------------------------------------------------------

const I2cDevice *Board::find_device(int bus, int address) const {
    auto it = buses.find(bus);
    if (it == buses.end()) return nullptr;
    for (const I2cDevice &device : it->second)
        if (device.address == address) return &device;
    return nullptr;
}

const PeciClient *Board::find_peci(int address) const {
    for (const PeciClient &client : peci)
        if (client.address == address) return &client;
    return nullptr;
}

PinDescription Board::pin(int number) const {
    auto it = pins.find(number);
    return it == pins.end() ? PinDescription{} : it->second;
}

Board board_from_json(const json &j) {
    Board board;
    expect_object(j, "board");
    board.name = text(j, "name", "board");

    if (auto it = j.find("i2c"); it != j.end()) {
        expect_array(*it, "i2c");
        for (size_t b = 0; b < it->size(); ++b) {
            const json &bus = (*it)[b];
            const std::string where = at("i2c", b);
            expect_object(bus, where);
            const int bus_number = integer(member(bus, "bus", where), where + ".bus", 0, 255);
            if (board.buses.count(bus_number)) fail(where + ".bus", "bus " + std::to_string(bus_number) + " listed twice");
            std::vector<I2cDevice> &devices = board.buses[bus_number];
            const json &list = member(bus, "devices", where);
            expect_array(list, where + ".devices");
            for (size_t d = 0; d < list.size(); ++d) {
                const json &entry = list[d];
                const std::string place = at(where + ".devices", d);
                expect_object(entry, place);
                I2cDevice device;
                device.address = integer(member(entry, "address", place), place + ".address", 0, 0x7f);
                for (const I2cDevice &other : devices)
                    if (other.address == device.address)
                        fail(place + ".address", hex(device.address) + " used twice on this bus");
                const std::string type = text(entry, "type", place);
                if (type == "eeprom") {
                    device.kind = DeviceKind::eeprom;
                    device.size = integer(entry, "size", place, 1, 65536, 256);
                    device.fill = integer(entry, "fill", place, 0, 255, 0xff);
                } else if (type == "lm75") {
                    device.kind = DeviceKind::lm75;
                    device.temperature_c = number(entry, "temperature_c", place, -55, 125, 25.0);
                } else {
                    fail(place + ".type", "expected \"eeprom\" or \"lm75\"");
                }
                device.name = text(entry, "name", place);
                devices.push_back(device);
            }
        }
    }

    if (auto it = j.find("gpio"); it != j.end()) {
        expect_object(*it, "gpio");
        board.gpio_count = integer(*it, "count", "gpio", 0, 256, 32);
        if (auto pins = it->find("pins"); pins != it->end()) {
            expect_array(*pins, "gpio.pins");
            for (size_t p = 0; p < pins->size(); ++p) {
                const json &entry = (*pins)[p];
                const std::string place = at("gpio.pins", p);
                expect_object(entry, place);
                const int number = integer(member(entry, "pin", place), place + ".pin", 0,
                                           board.gpio_count - 1);
                if (board.pins.count(number)) fail(place + ".pin", "pin " + std::to_string(number) + " listed twice");
                PinDescription pin;
                pin.name = text(entry, "name", place);
                pin.output = choice(entry, "direction", place, "output", "input", false);
                pin.polarity_high = choice(entry, "polarity", place, "high", "low", true);
                pin.level = integer(entry, "level", place, 0, 1, 0);
                pin.input = integer(entry, "input", place, 0, 1, 0);
                board.pins[number] = pin;
            }
        }
    }

    if (auto it = j.find("fans"); it != j.end()) {
        expect_object(*it, "fans");
        board.pwm_channels = integer(*it, "pwm_channels", "fans", 1, 256, 8);
        board.tach_channels = integer(*it, "tach_channels", "fans", 1, 256, 8);
        if (auto list = it->find("fans"); list != it->end()) {
            expect_array(*list, "fans.fans");
            for (size_t f = 0; f < list->size(); ++f) {
                const json &entry = (*list)[f];
                const std::string place = at("fans.fans", f);
                expect_object(entry, place);
                const int number = integer(member(entry, "fan", place), place + ".fan", 0, 255);
                if (board.fans.count(number)) fail(place + ".fan", "fan " + std::to_string(number) + " listed twice");
                FanDescription fan;
                fan.name = text(entry, "name", place);
                fan.pwm = integer(entry, "pwm", place, 0, board.pwm_channels - 1, number % board.pwm_channels);
                fan.tach = integer(entry, "tach", place, 0, board.tach_channels - 1, number % board.tach_channels);
                fan.max_rpm = integer(entry, "max_rpm", place, 0, 65535, 10000);
                fan.tach_fault = boolean(entry, "tach_fault", place, false);
                board.fans[number] = fan;
            }
        }
    }

    if (auto it = j.find("peci"); it != j.end()) {
        expect_array(*it, "peci");
        for (size_t c = 0; c < it->size(); ++c) {
            const json &entry = (*it)[c];
            const std::string place = at("peci", c);
            expect_object(entry, place);
            PeciClient client;
            client.address = integer(member(entry, "address", place), place + ".address", 0x30, 0x37);
            if (board.find_peci(client.address)) fail(place + ".address", hex(client.address) + " listed twice");
            client.name = text(entry, "name", place);
            client.temperature_c = number(entry, "temperature_c", place, -128, 127, 50.0);
            board.peci.push_back(client);
        }
    }
    return board;
}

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
            } else {
                d["type"] = "lm75";
                d["temperature_c"] = device.temperature_c;
            }
            list.push_back(d);
        }
        j["i2c"].push_back({{"bus", number}, {"devices", list}});
    }
    json pins = json::array();
    for (const auto &[number, pin] : board.pins)
        pins.push_back({{"pin", number},
                        {"name", pin.name},
                        {"direction", pin.output ? "output" : "input"},
                        {"polarity", pin.polarity_high ? "high" : "low"},
                        {"level", pin.level},
                        {"input", pin.input}});
    j["gpio"] = {{"count", board.gpio_count}, {"pins", pins}};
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
    for (const PeciClient &client : board.peci)
        j["peci"].push_back(
            {{"address", hex(client.address)}, {"name", client.name}, {"temperature_c", client.temperature_c}});
    return j;
}

// ---- state ----------------------------------------------------------------

State power_on_state(const Board &board) {
    State state;
    state.board = board;
    state.board_json = board_to_json(board);
    for (const auto &[bus, devices] : board.buses)
        for (const I2cDevice &device : devices) {
            if (device.kind == DeviceKind::eeprom)
                state.eeproms[{bus, device.address}].data.assign(device.size, uint8_t(device.fill));
            else
                state.lm75s[{bus, device.address}] = Lm75State{};
        }
    state.pins.resize(board.gpio_count);
    for (int pin = 0; pin < board.gpio_count; ++pin) {
        const PinDescription description = board.pin(pin);
        state.pins[pin] = PinState{description.output, description.polarity_high, description.level};
    }
    for (const auto &[number, fan] : board.fans) state.fans[number] = FanState{};
    return state;
}

namespace {

constexpr const char *kFormat = "vesmora-sim-state";
constexpr int kVersion = 1;

std::string device_key(int bus, int address) { return std::to_string(bus) + ":" + hex(address); }

std::string to_hex(const std::vector<uint8_t> &bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::vector<uint8_t> from_hex(const std::string &text, const std::string &where, size_t size) {
    if (text.size() != size * 2) fail(where, "expected " + std::to_string(size) + " bytes of hex");
    std::vector<uint8_t> out(size);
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
    j["board"] = state.board_json;
    json devices = json::object();
    for (const auto &[key, eeprom] : state.eeproms)
        devices[device_key(key.first, key.second)] = {{"pointer", eeprom.pointer}, {"data", to_hex(eeprom.data)}};
    for (const auto &[key, lm75] : state.lm75s)
        devices[device_key(key.first, key.second)] = {
            {"pointer", lm75.pointer}, {"config", lm75.config}, {"thyst", lm75.thyst}, {"tos", lm75.tos}};
    j["i2c"] = devices;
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

State state_from_json(const json &j) {
    expect_object(j, "state");
    if (!j.contains("format") || j["format"] != kFormat) fail("state", "not a vesmora board state");
    if (!j.contains("version") || j["version"] != kVersion) fail("state.version", "unsupported version");
    State state = power_on_state(board_from_json(member(j, "board", "state")));
    state.board_json = j["board"];

    const json &devices = member(j, "i2c", "state");
    expect_object(devices, "state.i2c");
    if (devices.size() != state.eeproms.size() + state.lm75s.size())
        fail("state.i2c", "devices do not match the board");
    for (auto &[key, eeprom] : state.eeproms) {
        const std::string name = device_key(key.first, key.second);
        const std::string where = "state.i2c." + name;
        const json &entry = member(devices, name.c_str(), "state.i2c");
        expect_object(entry, where);
        const long size = long(eeprom.data.size());
        eeprom.pointer = integer(member(entry, "pointer", where), where + ".pointer", 0, size - 1);
        const json &data = member(entry, "data", where);
        if (!data.is_string()) fail(where + ".data", "expected a string");
        eeprom.data = from_hex(data.get<std::string>(), where + ".data", eeprom.data.size());
    }
    for (auto &[key, lm75] : state.lm75s) {
        const std::string name = device_key(key.first, key.second);
        const std::string where = "state.i2c." + name;
        const json &entry = member(devices, name.c_str(), "state.i2c");
        expect_object(entry, where);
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
        for (const char *key : {"connected", "control", "status_read"}) member(entry, key, where);
        fan.connected = boolean(entry, "connected", where, false);
        fan.pwm = integer(member(entry, "pwm", where), where + ".pwm", -1, 255);
        fan.tach = integer(member(entry, "tach", where), where + ".tach", -1, 255);
        fan.control = boolean(entry, "control", where, false);
        fan.status_read = boolean(entry, "status_read", where, false);
        fan.speed = integer(member(entry, "speed", where), where + ".speed", 0, INT32_MAX);
    }
    return state;
}

}  // namespace sim
