// The tool as host firmware: loads the driver libraries and libvesmora the
// way a BMC's firmware process does, and calls one export per request.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesmora.h"
#include "vesmora_sim.h"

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
    std::string board_failure;          // why the simulated board could not use its state, if so
};

class Host {
public:
    void load(const HostOptions &options);  // throws HostError

    // True when a loaded driver library is the simulated board.
    bool simulated() const { return setup_ != nullptr; }

    // Chooses and opens the simulated board's state (see vesmora_sim.h);
    // returns the state file's path. The board reports its failures to the
    // tool, not to standard error. Throws HostError.
    std::string setup_board(const std::string &board_file, const std::string &state_file,
                            unsigned flags);

    // The board and its state as the simulated board describes them: a
    // summary, or the state as JSON text. Throws HostError.
    std::string show_board(bool as_json);

    // A throwaway state for this process (vesmora_sim_scratch); returns its
    // path. Throws HostError.
    std::string scratch_state();

    // Removes the throwaway state; async-signal-safe, null without a board.
    using Remover = void (*)();
    Remover scratch_remover() const { return sim_.scratch_remove; }

    void set_i2c_enabled(bool on);

    // Calls export `name` with `req`. In capture mode the library's lines on
    // standard output and the trace lines are collected, not shown.
    Outcome call(const char *name, hw_request &req);

private:
    using Export = int32_t (*)(hw_request *);

    // The simulated board's functions for hosts (vesmora_sim.h).
    struct SimFunctions {
        vesmora_sim_setup_fn setup = nullptr;
        vesmora_sim_show_fn show = nullptr;
        vesmora_sim_failure_fn failure = nullptr;
        vesmora_sim_scratch_fn scratch = nullptr;
        vesmora_sim_scratch_remove_fn scratch_remove = nullptr;
    };

    void *open(const std::string &name);
    void find_sim_functions(void *handle, const std::string &name);

    void *library_ = nullptr;
    int32_t *flag_ = nullptr;
    SimFunctions sim_;
    const void *setup_ = nullptr;  // non-null once the simulated board is found
    bool capture_ = false;
    int stdout_fd_ = -1;  // capture mode: the library's standard output during a call
    int trace_fd_ = -1;   // capture mode: where the trace library writes
};

// Human name of a status code, e.g. "operation failed".
std::string status_name(int32_t status);

}  // namespace tool
