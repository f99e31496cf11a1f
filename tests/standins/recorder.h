// Recording stand-ins for the four driver libraries. Each stand-in library
// defines its driver functions and hands every call to this one recorder,
// which keeps a call log (with copies of the path and bytes handed over) and
// answers from queued answers, a per-function default or a handler.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace standin {

struct Call {
    std::string function;
    std::vector<int64_t> args;   // scalar arguments in order (pin, fan, addr, counts...)
    std::string path;            // I2C device path as received
    std::vector<uint8_t> bytes;  // bytes handed over: I2C write bytes, the PECI block
    const void *buffer = nullptr;  // destination pointer handed over (read_buf, speed value)
};

struct Answer {
    int32_t result = 0;
    // I2C reads: bytes the driver puts into read_buf (at most the read count).
    // PECI: bytes the driver writes into the command block from `offset` on.
    std::vector<uint8_t> bytes;
    size_t offset = 0;
    // get_fan_speed: the value written through the speed pointer, if any.
    std::optional<int32_t> value;
};

// Called by a stand-in instead of the queued answers; runs outside the
// recorder's lock, so it may block or call back into the library.
using Handler = std::function<Answer(const Call &)>;

void reset();  // forget calls, answers, defaults and handlers; logging on
void queue(const std::string &function, Answer answer);
void set_default(const std::string &function, Answer answer);
void set_handler(const std::string &function, Handler handler);
void set_logging(bool on);  // off for long stress runs
std::vector<Call> calls();
std::vector<std::string> call_names();

// Used by the stand-ins.
Answer record(Call call);

}  // namespace standin
