// The driver functions of the driver list, answering from replay::script.
#include "replay_drivers.h"

#include <algorithm>
#include <cstring>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

namespace replay {

Script script;
uint64_t calls_per_driver[kDriverCount];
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
    ++calls_per_driver[static_cast<size_t>(driver)];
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

// A call whose arguments are all numbers: logged with its arguments.
template <typename... Numbers>
int32_t numbers(Driver driver, Numbers... values) {
    static_assert(sizeof...(values) <= 3, "Call keeps three scalar arguments");
    const int32_t args[3] = {static_cast<int32_t>(values)...};
    log_call(driver, args[0], args[1], args[2]);
    return answer();
}

}  // namespace

void begin() {
    call_count = 0;
    next_result = 0;
}

const char *name(Driver driver) {
#define REPLAY_DRIVER_NAME(library, return_type, name, parameters, arguments, shape) #name,
    static const char *const names[] = {VESMORA_DRIVER_FUNCTIONS(REPLAY_DRIVER_NAME)};
#undef REPLAY_DRIVER_NAME
    return names[static_cast<size_t>(driver)];
}

}  // namespace replay

// ---- the driver functions that take buffers, by hand ---------------------------
// Like real drivers they touch the host's buffers only within the room the
// script gives.
namespace replay::by_hand {

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf, uint8_t *read_buf,
                      int32_t write_len, int32_t read_len) {
    Call &call = log_call(Driver::i2c_writeread, addr, write_len, read_len);
    copy_path(call, path);
    call.write_buf = write_buf;
    call.read_buf = read_buf;
    read_write_bytes(call, write_buf, write_len);
    // What to do with a zero or negative read count is the driver's choice:
    // this one reads nothing.
    if (read_len > 0 && read_buf == script.read_buf) {
        const size_t n = std::min({static_cast<size_t>(read_len), script.read_room, kMaxBytes});
        std::memcpy(read_buf, script.read_bytes, n);
    }
    return answer();
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    Call &call = log_call(Driver::i2c_master_write, addr, write_len);
    copy_path(call, path);
    call.write_buf = write_buf;
    read_write_bytes(call, write_buf, write_len);
    return answer();
}

int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    Call &call = log_call(Driver::get_fan_speed, fan);
    call.read_buf = speed;
    call.speed_on_entry = *speed;
    if (script.writes_speed) *speed = script.speed_value;
    return answer();
}

int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    Call &call = log_call(Driver::issue_peci_cmd);
    call.byte_count = kBlockSize;
    std::memcpy(call.bytes, peci_cmd_block, kBlockSize);
    const uint8_t count_as_found = peci_cmd_block[PECI_BLOCK_REPLY_COUNT];
    std::memcpy(peci_cmd_block, script.peci_block, kBlockSize);
    if (script.keeps_reply_count) peci_cmd_block[PECI_BLOCK_REPLY_COUNT] = count_as_found;
    return answer();
}

}  // namespace replay::by_hand

// ---- the exported driver functions ----------------------------------------------
// One for each entry of the driver list: a function of numbers only is logged
// and answered as it is; one that takes buffers goes to replay::by_hand.
#define REPLAY_DEFINE_numbers(return_type, name, parameters, arguments)        \
    extern "C" return_type name parameters {                                 \
        return replay::numbers(replay::Driver::name, VESMORA_DRIVER_ARGS arguments); \
    }
#define REPLAY_DEFINE_buffers(return_type, name, parameters, arguments) \
    extern "C" return_type name parameters { return replay::by_hand::name arguments; }
#define REPLAY_DEFINE(library, return_type, name, parameters, arguments, shape) \
    REPLAY_DEFINE_##shape(return_type, name, parameters, arguments)
VESMORA_DRIVER_FUNCTIONS(REPLAY_DEFINE)
