// The 17 driver functions, answering from replay::script.
#include "replay_drivers.h"

#include <algorithm>
#include <cstring>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

namespace replay {

Script script;
Call calls[kMaxCalls];
int call_count;

namespace {

int next_result;

// Logs the call (the first kMaxCalls of a run) and returns its log entry, or
// a scratch entry past the log's end.
Call &log_call(Driver driver, int32_t a0 = 0, int32_t a1 = 0, int32_t a2 = 0) {
    static Call overflow;
    Call &call = call_count < kMaxCalls ? calls[call_count] : overflow;
    ++call_count;
    call = Call{};
    call.driver = driver;
    call.args[0] = a0;
    call.args[1] = a1;
    call.args[2] = a2;
    return call;
}

int32_t answer() { return next_result < kResults ? script.results[next_result++] : 0; }

void copy_path(Call &call, const char *path) {
    const size_t length = strnlen(path, kPathCopy);
    call.path_terminated = length < kPathCopy;
    std::memcpy(call.path, path, std::min(length, kPathCopy - 1));
}

// A driver reads the bytes it sends: as many as the count says, within the
// room of the host's buffer.
void read_write_bytes(Call &call, const uint8_t *bytes, int32_t count) {
    if (count <= 0 || bytes == nullptr) return;
    const size_t room = bytes == script.write_buf ? script.write_room : 1;
    call.byte_count = std::min({static_cast<size_t>(count), room, kMaxBytes});
    std::memcpy(call.bytes, bytes, call.byte_count);
}

int32_t gpio(Driver driver, uint32_t pin) {
    log_call(driver, static_cast<int32_t>(pin));
    return answer();
}

}  // namespace

void begin() {
    call_count = 0;
    next_result = 0;
}

const char *name(Driver driver) {
    static const char *const names[] = {
        "i2c_writeread",      "i2c_master_write",  "get_gpio_dir",       "get_gpio_pol",
        "get_gpio_data",      "set_gpio_dir_output", "set_gpio_dir_input", "set_gpio_pol_high",
        "set_gpio_pol_low",   "set_gpio_data_high", "set_gpio_data_low",  "set_fan_connect",
        "enable_fan_control", "enable_fan_status_read", "get_fan_speed",  "set_fan_speed",
        "issue_peci_cmd"};
    return names[static_cast<size_t>(driver)];
}

}  // namespace replay

using replay::Driver;
using replay::script;

extern "C" int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                                 uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    replay::Call &call = replay::log_call(Driver::i2c_writeread, addr, write_len, read_len);
    replay::copy_path(call, path);
    call.write_buf = write_buf;
    call.read_buf = read_buf;
    replay::read_write_bytes(call, write_buf, write_len);
    // What to do with a zero or negative read count is the driver's choice:
    // this one reads nothing.
    if (read_len > 0 && read_buf == script.read_buf) {
        const size_t n = std::min({static_cast<size_t>(read_len), script.read_room,
                                   replay::kMaxBytes});
        std::memcpy(read_buf, script.read_bytes, n);
    }
    return replay::answer();
}

extern "C" int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                                    int32_t write_len) {
    replay::Call &call = replay::log_call(Driver::i2c_master_write, addr, write_len);
    replay::copy_path(call, path);
    call.write_buf = write_buf;
    replay::read_write_bytes(call, write_buf, write_len);
    return replay::answer();
}

extern "C" int32_t get_gpio_dir(uint32_t pin) { return replay::gpio(Driver::get_gpio_dir, pin); }
extern "C" int32_t get_gpio_pol(uint32_t pin) { return replay::gpio(Driver::get_gpio_pol, pin); }
extern "C" int32_t get_gpio_data(uint32_t pin) { return replay::gpio(Driver::get_gpio_data, pin); }
extern "C" int32_t set_gpio_dir_output(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_dir_output, pin);
}
extern "C" int32_t set_gpio_dir_input(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_dir_input, pin);
}
extern "C" int32_t set_gpio_pol_high(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_pol_high, pin);
}
extern "C" int32_t set_gpio_pol_low(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_pol_low, pin);
}
extern "C" int32_t set_gpio_data_high(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_data_high, pin);
}
extern "C" int32_t set_gpio_data_low(uint32_t pin) {
    return replay::gpio(Driver::set_gpio_data_low, pin);
}

extern "C" int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    replay::log_call(Driver::set_fan_connect, fan, connect_a, connect_b);
    return replay::answer();
}

extern "C" int32_t enable_fan_control(int32_t fan) {
    replay::log_call(Driver::enable_fan_control, fan);
    return replay::answer();
}

extern "C" int32_t enable_fan_status_read(int32_t fan) {
    replay::log_call(Driver::enable_fan_status_read, fan);
    return replay::answer();
}

extern "C" int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    replay::Call &call = replay::log_call(Driver::get_fan_speed, fan);
    call.read_buf = speed;
    call.speed_on_entry = *speed;
    if (script.writes_speed) *speed = script.speed_value;
    return replay::answer();
}

extern "C" int32_t set_fan_speed(int32_t fan, int32_t speed) {
    replay::log_call(Driver::set_fan_speed, fan, speed);
    return replay::answer();
}

extern "C" int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    replay::Call &call = replay::log_call(Driver::issue_peci_cmd);
    call.byte_count = replay::kBlockSize;
    std::memcpy(call.bytes, peci_cmd_block, replay::kBlockSize);
    const uint8_t count_as_found = peci_cmd_block[PECI_BLOCK_REPLY_COUNT];
    std::memcpy(peci_cmd_block, script.peci_block, replay::kBlockSize);
    if (script.keeps_reply_count) peci_cmd_block[PECI_BLOCK_REPLY_COUNT] = count_as_found;
    return replay::answer();
}
