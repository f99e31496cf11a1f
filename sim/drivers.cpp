// The driver functions of the simulated board (its functions for hosts are
// in host.cpp).
//
// I2C results follow Linux i2c-dev: 0 on success, a negative errno on
// failure (-ENOENT no such bus, -ENXIO no device answers at the address,
// -EIO the device refused the bytes, -EINVAL a bad count or address,
// -EFAULT a missing buffer). GPIO, fan and PECI calls answer 0 or -1.
// Every call that cannot use the state file fails the same way and writes
// one line naming the reason to standard error.
#include <cerrno>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"
#include "store.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sim::State;

constexpr int32_t kMaxTransfer = 8192;  // i2c-dev's limit for one message

// Sets `field` to `value` and notes a change only when it is one: a call
// that leaves the state as it was (a repeated read that moves a pointer back
// to where it stood, a pin set to the level it has) writes nothing, and a
// host that polls makes no write, fsync or rename of the state file.
template <typename Field, typename Value>
void update(Field &field, Value value, bool &changed) {
    if (field == Field(value)) return;
    field = Field(value);
    changed = true;
}

// Runs one driver call on the state; `failure` is the call's answer when
// the state cannot be used, whose reason goes to sim::note_failure (which
// never throws: no exception may leave a driver function).
template <typename Change>
int32_t on_state(int32_t failure, Change change) {
    int32_t result = failure;
    try {
        sim::with_state([&](State &state, bool &changed) { result = change(state, changed); });
    } catch (const std::exception &e) {
        sim::note_failure(e.what());
        return failure;
    } catch (...) {
        sim::note_failure("unexpected failure");
        return failure;
    }
    return result;
}

// A device's response delay (the board file's delay_ms, a test fixture):
// the call returns that long after it began. The wait comes after the
// state is written and its lock released, so that a slow device delays
// only the calls made to it, as a device that stretches the clock does,
// never another thread's or process's use of the board.
void answer_after(int delay_ms, const timespec &began) {
    if (delay_ms <= 0) return;
    timespec until = began;
    until.tv_sec += delay_ms / 1000;
    until.tv_nsec += long(delay_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// ---- I2C --------------------------------------------------------------------

// "/dev/i2c" followed by a bus number in plain decimal: no sign, no leading
// zero, no separator, nothing after it.
bool parse_bus(const char *path, int &bus) {
    static const char prefix[] = "/dev/i2c";
    if (path == nullptr || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return false;
    const char *digits = path + sizeof prefix - 1;
    if (digits[0] < '0' || digits[0] > '9') return false;
    if (digits[0] == '0' && digits[1] != '\0') return false;
    long value = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || p - digits >= 9) return false;
        value = value * 10 + (*p - '0');
    }
    bus = int(value);
    return true;
}

int address_bytes(const sim::EepromState &eeprom) { return eeprom.data.size() > 256 ? 2 : 1; }

// An EEPROM of the 24Cxx kind: the first byte(s) of a write set the address
// pointer, the rest is stored from there on; reads continue from the
// pointer. The pointer wraps at the end of the memory.
int32_t eeprom_transfer(sim::EepromState &eeprom, const uint8_t *out, int32_t out_len, uint8_t *in,
                        int32_t in_len, bool &changed) {
    const int size = int(eeprom.data.size());
    // The pointer is noted once, where the transfer leaves it: a register
    // read sets it and moves it on, and a repeated read ends where the last
    // one did.
    int pointer = eeprom.pointer;
    if (out_len > 0) {
        const int width = address_bytes(eeprom);
        if (out_len < width) return -EIO;
        pointer = (width == 2 ? (out[0] << 8 | out[1]) : out[0]) % size;
        for (int32_t k = width; k < out_len; ++k) {
            update(eeprom.data[pointer], out[k], changed);
            pointer = (pointer + 1) % size;
        }
    }
    for (int32_t k = 0; k < in_len; ++k) {
        in[k] = eeprom.data[pointer];
        pointer = (pointer + 1) % size;
    }
    update(eeprom.pointer, pointer, changed);
    return 0;
}

// The LM75 temperature register: degrees C in 9-bit two's complement, in
// the top bits of 16 (0.5 degree steps).
int lm75_temperature_word(double celsius) {
    const long halves = std::lround(celsius * 2);
    return int((halves * 128) & 0xffff);
}

// An LM75 sensor: the first byte written selects the register (0
// temperature, read-only; 1 configuration, 8 bits; 2 hysteresis and 3
// over-temperature limits, 16 bits, high byte first); reads return the
// selected register's bytes, repeating for longer reads.
int32_t lm75_transfer(sim::Lm75State &lm75, const sim::I2cDevice &device, const uint8_t *out,
                      int32_t out_len, uint8_t *in, int32_t in_len, bool &changed) {
    if (out_len > 0) {
        if (out[0] > 3) return -EIO;  // the pointer register has two bits
        update(lm75.pointer, out[0], changed);
        if (lm75.pointer == 1 && out_len >= 2) update(lm75.config, out[1], changed);
        if (lm75.pointer >= 2 && out_len >= 2) {
            int &limit = lm75.pointer == 2 ? lm75.thyst : lm75.tos;
            // The low byte holds the half-degree bit only.
            update(limit, out[1] << 8 | (out_len >= 3 ? out[2] & 0x80 : limit & 0xff), changed);
        }
    }
    int word = 0;
    int width = 2;
    switch (lm75.pointer) {
        case 0: word = lm75_temperature_word(device.temperature_c); break;
        case 1: word = lm75.config; width = 1; break;
        case 2: word = lm75.thyst; break;
        default: word = lm75.tos; break;
    }
    for (int32_t k = 0; k < in_len; ++k)
        in[k] = width == 1 ? uint8_t(word) : uint8_t(k % 2 == 0 ? word >> 8 : word);
    return 0;
}

int32_t i2c_transfer(const char *path, int32_t addr, const uint8_t *out, int32_t out_len,
                     uint8_t *in, int32_t in_len) {
    int bus = 0;
    if (!parse_bus(path, bus)) return -ENOENT;
    if (addr < 0 || addr > 0x7f) return -EINVAL;
    if (out_len < 0 || in_len < 0 || out_len > kMaxTransfer || in_len > kMaxTransfer) return -EINVAL;
    if ((out_len > 0 && out == nullptr) || (in_len > 0 && in == nullptr)) return -EFAULT;
    const timespec began = now();
    int delay_ms = 0;
    const int32_t result = on_state(-EIO, [&](State &state, bool &changed) -> int32_t {
        if (!state.board.buses.count(bus)) return -ENOENT;
        const sim::I2cDevice *device = state.board.find_device(bus, addr);
        if (device == nullptr) return -ENXIO;
        delay_ms = device->delay_ms;
        if (device->kind == sim::DeviceKind::eeprom)
            return eeprom_transfer(state.eeproms.at({bus, addr}), out, out_len, in, in_len, changed);
        return lm75_transfer(state.lm75s.at({bus, addr}), *device, out, out_len, in, in_len, changed);
    });
    answer_after(delay_ms, began);
    return result;
}

// ---- GPIO -------------------------------------------------------------------

// Runs `step` on an existing pin; -1 for a pin the board does not have.
template <typename Step>
int32_t on_pin(uint32_t pin, Step step) {
    return on_state(-1, [&](State &state, bool &changed) -> int32_t {
        if (pin >= state.pins.size()) return -1;
        return step(state, state.pins[pin], changed);
    });
}

// What a pin reads: an output its level as set, an input the level that the
// board drives onto it; a low polarity inverts the input.
int32_t pin_level(const State &state, uint32_t pin, const sim::PinState &p) {
    if (p.output) return p.level;
    const int input = state.board.pin(int(pin)).input;
    return p.polarity_high ? input : !input;
}

int32_t set_direction(uint32_t pin, bool output) {
    return on_pin(pin, [&](State &, sim::PinState &p, bool &changed) -> int32_t {
        update(p.output, output, changed);
        return 0;
    });
}

int32_t set_polarity(uint32_t pin, bool high) {
    return on_pin(pin, [&](State &, sim::PinState &p, bool &changed) -> int32_t {
        update(p.polarity_high, high, changed);
        return 0;
    });
}

int32_t set_level(uint32_t pin, int level) {
    return on_pin(pin, [&](State &, sim::PinState &p, bool &changed) -> int32_t {
        if (!p.output) return -1;  // an input's level belongs to the board
        update(p.level, level, changed);
        return 0;
    });
}

// ---- fans -------------------------------------------------------------------

template <typename Step>
int32_t on_fan(int32_t fan, Step step) {
    return on_state(-1, [&](State &state, bool &changed) -> int32_t {
        auto it = state.fans.find(fan);
        if (it == state.fans.end()) return -1;
        return step(state, state.board.fans.at(fan), it->second, changed);
    });
}

// ---- PECI -------------------------------------------------------------------

int32_t peci_reply(uint8_t *block, const uint8_t *data, int data_len) {
    // The reply count covers the completion code and the data bytes.
    if (block[PECI_BLOCK_REPLY_COUNT] < data_len + 1) return -1;
    block[PECI_BLOCK_REPLY_COUNT] = uint8_t(data_len + 1);
    block[PECI_BLOCK_COMPLETION] = PECI_CC_PASSED;
    // Ping() has no data and passes no buffer: memcpy from null, even of
    // nothing, is undefined.
    if (data_len > 0) std::memcpy(block + PECI_BLOCK_REPLY_AREA, data, size_t(data_len));
    return 0;
}

}  // namespace

// The behaviour of each driver function of the driver list, by library. The
// exported definitions at the end of the file forward to these.
namespace board_drivers {

// ---- I2C driver library -----------------------------------------------------

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                                 uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    return i2c_transfer(path, addr, write_buf, write_len, read_buf, read_len);
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                                    int32_t write_len) {
    return i2c_transfer(path, addr, write_buf, write_len, nullptr, 0);
}

// ---- GPIO driver library ----------------------------------------------------
// Directions read 1 for output and 0 for input, polarities 1 for high and
// 0 for low, levels 1 and 0.

int32_t get_gpio_dir(uint32_t pin) {
    return on_pin(pin, [](State &, sim::PinState &p, bool &) -> int32_t { return p.output ? 1 : 0; });
}

int32_t get_gpio_pol(uint32_t pin) {
    return on_pin(pin, [](State &, sim::PinState &p, bool &) -> int32_t { return p.polarity_high ? 1 : 0; });
}

int32_t get_gpio_data(uint32_t pin) {
    return on_pin(pin, [&](State &state, sim::PinState &p, bool &) -> int32_t { return pin_level(state, pin, p); });
}

int32_t set_gpio_dir_output(uint32_t pin) { return set_direction(pin, true); }
int32_t set_gpio_dir_input(uint32_t pin) { return set_direction(pin, false); }
int32_t set_gpio_pol_high(uint32_t pin) { return set_polarity(pin, true); }
int32_t set_gpio_pol_low(uint32_t pin) { return set_polarity(pin, false); }
int32_t set_gpio_data_high(uint32_t pin) { return set_level(pin, 1); }
int32_t set_gpio_data_low(uint32_t pin) { return set_level(pin, 0); }

// ---- fan driver library -----------------------------------------------------
// A fan is connected to a PWM channel (connect_a) and a tachometer channel
// (connect_b); its control must be enabled before its speed (in RPM) can be
// set, and its status reading before its speed can be read.

int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    return on_fan(fan, [&](State &state, const sim::FanDescription &, sim::FanState &f, bool &changed) -> int32_t {
        if (connect_a < 0 || connect_a >= state.board.pwm_channels) return -1;
        if (connect_b < 0 || connect_b >= state.board.tach_channels) return -1;
        // A new connection starts the enabling steps again; connecting the
        // fan again to the channels it has keeps them.
        if (f.connected && f.pwm == connect_a && f.tach == connect_b) return 0;
        f = sim::FanState{true, connect_a, connect_b, false, false, f.speed};
        changed = true;
        return 0;
    });
}

int32_t enable_fan_control(int32_t fan) {
    return on_fan(fan, [](State &, const sim::FanDescription &, sim::FanState &f, bool &changed) -> int32_t {
        if (!f.connected) return -1;
        update(f.control, true, changed);
        return 0;
    });
}

int32_t enable_fan_status_read(int32_t fan) {
    return on_fan(fan, [](State &, const sim::FanDescription &d, sim::FanState &f, bool &changed) -> int32_t {
        if (!f.connected || d.tach_fault) return -1;
        update(f.status_read, true, changed);
        return 0;
    });
}

int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    if (speed == nullptr) return -1;
    return on_fan(fan, [&](State &, const sim::FanDescription &d, sim::FanState &f, bool &) -> int32_t {
        if (!f.connected || !f.status_read) return -1;
        *speed = sim::tachometer(d, f);
        return 0;
    });
}

int32_t set_fan_speed(int32_t fan, int32_t speed) {
    return on_fan(fan, [&](State &, const sim::FanDescription &, sim::FanState &f, bool &changed) -> int32_t {
        if (!f.connected || !f.control || speed < 0) return -1;
        update(f.speed, speed, changed);
        return 0;
    });
}

// ---- PECI driver library ----------------------------------------------------
// Ping() and GetTemp() in the block layout that peci_driver.h gives, for
// the board's clients; GetTemp() answers the client's temperature. No
// client at the address, or any other command: -1.

int32_t issue_peci_cmd(uint8_t *block) {
    if (block == nullptr) return -1;
    const timespec began = now();
    int delay_ms = 0;
    const int32_t result = on_state(-1, [&](State &state, bool &) -> int32_t {
        const sim::PeciClient *client = state.board.find_peci(block[PECI_BLOCK_CLIENT]);
        if (client == nullptr) return -1;
        delay_ms = client->delay_ms;
        const uint8_t command = block[PECI_BLOCK_COMMAND];
        const uint8_t write_length = block[PECI_BLOCK_WRITE_LEN];
        if (command == PECI_CMD_PING && write_length == PECI_PING_WRITE_LEN)
            return peci_reply(block, nullptr, 0);
        if (command == PECI_CMD_GET_TEMP && write_length == PECI_GET_TEMP_WRITE_LEN) {
            const int raw = int(std::lround(client->temperature_c * 64));
            const uint8_t data[PECI_GET_TEMP_DATA_LEN] = {uint8_t(raw & 0xff), uint8_t((raw >> 8) & 0xff)};
            return peci_reply(block, data, PECI_GET_TEMP_DATA_LEN);
        }
        return -1;
    });
    answer_after(delay_ms, began);
    return result;
}

}  // namespace board_drivers

// ---- the exported driver functions --------------------------------------------
// One for each entry of drivers/driver_list.h; a new entry needs its
// behaviour in board_drivers above.
#define SIM_DEFINE(library, return_type, name, parameters, arguments, shape) \
    SIM_EXPORT return_type name parameters { return board_drivers::name arguments; }
VESMORA_DRIVER_FUNCTIONS(SIM_DEFINE)
