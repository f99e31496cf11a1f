// The tool as host firmware: loads the driver libraries and libvesmora the
// way a BMC's firmware process does, and calls one export per request.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesmora.h"

namespace tool {

// The libraries could not be loaded or the board state cannot be used.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HostOptions {
    std::vector<std::string> drivers;  // empty: the simulated board
    std::string library = "libvesmora.so.1";
    bool trace = false;
    bool capture = false;  // collect the library's stdout lines and the trace
};

// What one call of an export gave.
struct Outcome {
    int32_t result = 0;
    std::vector<std::string> messages;  // the library's own stdout lines (capture only)
    std::vector<std::string> trace;     // driver calls (capture and trace only)
};

class Host {
public:
    void load(const HostOptions &options);  // throws HostError

    // True when a loaded driver library is the simulated board.
    bool simulated() const { return setup_ != nullptr; }

    // Chooses and opens the simulated board's state (see vesmora_sim.h);
    // returns the state file's path. Throws HostError.
    std::string setup_board(const std::string &board_file, const std::string &state_file,
                            unsigned flags);

    void set_i2c_enabled(bool on);

    // Calls export `name` with `req`. In capture mode the library's lines on
    // standard output and the trace lines are collected, not shown.
    Outcome call(const char *name, hw_request &req);

private:
    using Export = int32_t (*)(hw_request *);
    using SetupFunction = int (*)(const char *, const char *, unsigned, char *, size_t);

    void *open(const std::string &name);

    void *library_ = nullptr;
    int32_t *flag_ = nullptr;
    SetupFunction setup_ = nullptr;
    bool capture_ = false;
    int stdout_fd_ = -1;  // capture mode: the library's standard output during a call
    int trace_fd_ = -1;   // capture mode: where the trace library writes
};

// Human name of a status code, e.g. "operation failed".
std::string status_name(int32_t status);

}  // namespace tool
