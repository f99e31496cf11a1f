// The simulated board: its description (what the board file says) and its
// state (what the drivers change), with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

using json = nlohmann::json;

// A board file or state file that cannot be used; the text names the place.
struct BoardError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- limits -----------------------------------------------------------------
// The largest legal board keeps one driver call (read, change and write the
// whole state) well inside the lock wait; bench/ measures it.

constexpr size_t kMaxBoardFileBytes = size_t(1) << 20;  // 1 MiB
constexpr size_t kMaxStateFileBytes = size_t(4) << 20;  // 4 MiB
constexpr int kMaxJsonDepth = 16;         // nesting of objects and arrays
constexpr int kMaxDevices = 64;           // I2C devices, all buses together
constexpr int kMaxEepromSize = 65536;     // bytes of one EEPROM (24C512)
constexpr long kMaxEepromBytes = 1 << 19; // bytes of all EEPROMs together (512 KiB)
constexpr size_t kMaxNameBytes = 64;      // a board, device, pin, fan or client name
constexpr int kMaxDelayMs = 60000;        // a device's response delay (a test fixture)

// Text that is not JSON a board or state can be read from; what() reads
// "not valid JSON: ..." or "nested more than 16 levels deep".
struct JsonError : BoardError {
    using BoardError::BoardError;
};

// Parses a board file or state file: JSON nested no deeper than
// kMaxJsonDepth (a deeper text is refused before it is parsed). Throws
// JsonError.
json parse_json(const std::string &text);

// ---- description ----------------------------------------------------------

enum class DeviceKind { eeprom, lm75 };

struct I2cDevice {
    int address = 0;  // 7-bit
    DeviceKind kind = DeviceKind::eeprom;
    std::string name;
    int size = 256;              // eeprom: bytes (above 256: two address bytes)
    int fill = 0xff;             // eeprom: content after reset, past `data`
    std::vector<uint8_t> data;   // eeprom: content after reset from address 0
    double temperature_c = 25.0; // lm75: what the sensor measures
    int delay_ms = 0;            // a test fixture: each transfer ends this long after it began
};

struct PinDescription {
    std::string name;
    bool output = false;       // direction after reset
    bool polarity_high = true; // polarity after reset (low inverts the level)
    int level = 0;             // output: level after reset
    int input = 0;             // the level the board drives onto the pin
};

struct FanDescription {
    std::string name;
    int pwm = 0;          // the PWM channel that drives it
    int tach = 0;         // the tachometer channel that reads it
    int max_rpm = 10000;  // the tachometer never reads more
    bool tach_fault = false;  // enabling its status reading fails
};

// Pins that a host may name as a chip and an offset, as libgpiod names a
// GPIO chip's lines: the board's Nth group is "gpiochipN", labelled with
// its name.
struct PinGroup {
    std::string label;
    int first = 0;  // its first pin
    int count = 0;  // its pins: first to first + count - 1
};

struct PeciClient {
    int address = 0x30;
    std::string name;
    double temperature_c = 50.0;
    int delay_ms = 0;  // a test fixture: each command ends this long after it began
};

struct Board {
    std::string name;
    std::map<int, std::vector<I2cDevice>> buses;  // bus number -> devices
    std::map<int, std::string> bus_names;          // the names the file gives buses
    int gpio_count = 32;
    std::map<int, PinDescription> pins;  // pins the file names; others default
    std::vector<PinGroup> pin_groups;    // the groups the file gives, in order
    std::map<int, FanDescription> fans;  // fan number -> fan
    int pwm_channels = 8;
    int tach_channels = 8;
    std::vector<PeciClient> peci;

    bool operator==(const Board &other) const;
    bool operator!=(const Board &other) const { return !(*this == other); }

    const I2cDevice *find_device(int bus, int address) const;
    const PeciClient *find_peci(int address) const;
    PinDescription pin(int number) const;
    // A bus's name as hosts see it: the file's, else "<board> bus N".
    std::string bus_name(int bus) const;
    // The pin groups as hosts see them: the file's, else one group of every
    // pin labelled with the board's name (none on a board without pins).
    std::vector<PinGroup> groups() const;
};

Board board_from_json(const json &j);  // throws BoardError
json board_to_json(const Board &board);
const std::string &default_board_text();  // the built-in board file

// ---- state ----------------------------------------------------------------

struct EepromState {
    int pointer = 0;
    std::vector<uint8_t> data;
};

struct Lm75State {
    int pointer = 0;
    int config = 0;
    int thyst = 75 * 256;  // 75 degrees C, 9-bit format
    int tos = 80 * 256;    // 80 degrees C
};

struct PinState {
    bool output = false;
    bool polarity_high = true;
    int level = 0;  // an output's level as set (before polarity)
};

struct FanState {
    bool connected = false;
    int pwm = -1;
    int tach = -1;
    bool control = false;
    bool status_read = false;
    int32_t speed = 0;  // the speed last set
};

struct State {
    Board board;
    std::map<std::pair<int, int>, EepromState> eeproms;  // (bus, address)
    std::map<std::pair<int, int>, Lm75State> lm75s;
    std::vector<PinState> pins;
    std::map<int, FanState> fans;
};

State power_on_state(const Board &board);
State state_from_json(const json &j);  // throws BoardError
json state_to_json(const State &state);

// The state file's text: JSON, any byte that is not UTF-8 replaced.
std::string state_text(const State &state);

// What a fan's tachometer reads: the speed set, up to the fan's maximum,
// when the fan is driven from its own PWM channel and read on its own
// tachometer channel; otherwise nothing turns on the channel that is read.
int32_t tachometer(const FanDescription &description, const FanState &fan);

// The board's buses, pin groups, named pins and fans for a host
// (vesmora_sim_inventory): JSON, any byte that is not UTF-8 replaced.
std::string inventory_text(const State &state);

// A summary of the board and its state for a person (`vesmora board show`).
std::string describe(const State &state, const std::string &path);

}  // namespace sim
