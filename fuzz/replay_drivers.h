// Replaying stand-ins of the four driver libraries, for the fuzzer and the
// corpus replay test. The harness writes a script (what the drivers answer,
// and how much room the host's buffers have) before each run; the stand-ins
// answer from it in call order and log each call with copies of what they
// received. Like real drivers they touch the host's buffers only within the
// room the script gives, so any other change to a buffer is the library's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver_list.h"

namespace replay {

// One value per driver function of the driver list, in its order.
#define REPLAY_DRIVER_ENUM(library, return_type, name, parameters, arguments, shape) name,
enum class Driver : uint8_t { VESMORA_DRIVER_FUNCTIONS(REPLAY_DRIVER_ENUM) };
#undef REPLAY_DRIVER_ENUM

#define REPLAY_DRIVER_COUNT(library, return_type, name, parameters, arguments, shape) +1
constexpr size_t kDriverCount = 0 VESMORA_DRIVER_FUNCTIONS(REPLAY_DRIVER_COUNT);
#undef REPLAY_DRIVER_COUNT

const char *name(Driver driver);

constexpr size_t kBlockSize = 48;    // PECI command block
constexpr size_t kMaxBytes = 64;     // bytes copied per call, bytes a read returns
constexpr size_t kPathCopy = 32;     // longest path copied (the library forms at most 20)
constexpr int kResults = 3;          // fan_set_connect makes up to three calls
constexpr int kMaxCalls = 4;         // calls logged; more are only counted

struct Script {
    int32_t results[kResults];  // answered in call order; 0 after the last
    int32_t speed_value;        // what get_fan_speed writes ...
    bool writes_speed;          // ... if it writes the speed value at all
    uint8_t peci_block[kBlockSize];  // the block as issue_peci_cmd leaves it ...
    bool keeps_reply_count;          // ... except byte 23, if it leaves that as found
    uint8_t read_bytes[kMaxBytes];   // what an I2C read puts into read_buf

    // The host's buffers and their room: an I2C read fills at most read_room
    // bytes of read_buf, an I2C write reads at most write_room bytes of
    // write_buf (a write from any other buffer, the register byte that
    // i2c_read_reg holds, reads its count of at most one byte).
    uint8_t *read_buf;
    size_t read_room;
    const uint8_t *write_buf;
    size_t write_room;
};

struct Call {
    Driver driver;
    int32_t args[3];      // scalar arguments in order: addr and counts, pin, fan and values
    char path[kPathCopy]; // I2C path as received
    bool path_terminated; // the path ended within kPathCopy bytes
    const void *write_buf;  // I2C: the bytes-to-write pointer
    const void *read_buf;   // I2C: read destination; get_fan_speed: the speed pointer
    int32_t speed_on_entry; // get_fan_speed: what the speed value held when called
    uint8_t bytes[kMaxBytes];  // I2C: bytes read from write_buf; PECI: block as received
    size_t byte_count;
};

extern Script script;
// Calls of each driver function since the program started (begin() keeps
// them): the corpus replay checks that its inputs reach every one.
extern uint64_t calls_per_driver[kDriverCount];
extern Call calls[kMaxCalls];
extern int call_count;

// Forgets the call log and the position in the results.
void begin();

}  // namespace replay
