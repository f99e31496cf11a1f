// The state file of the simulated board: where it lives, its lock, and the
// read-change-write that every driver call makes.
#pragma once

#include <functional>
#include <string>

#include "board.h"

namespace sim {

// $XDG_STATE_HOME/vesmora/state.json, else ~/.local/state/vesmora/state.json.
// Throws BoardError when neither variable gives an absolute directory.
std::string default_state_path();

// Chooses the board file and state file for this process (empty: default).
// Reads and checks the board file at once. `quiet`: the host reports
// failures itself (take_failure), nothing goes to standard error. Throws
// BoardError.
void configure(const std::string &board_file, const std::string &state_file, bool quiet);

// Configures from VESMORA_SIM_BOARD and VESMORA_SIM_STATE unless configure
// has run. Throws BoardError.
void configure_from_environment();

// The state file's path once configured.
std::string state_path();

// Opens the state under its lock, creating it from the board if missing, or
// replacing it with the power-on state if `reset`. Throws BoardError.
void open_state(bool reset);

// Runs `change` on the state under the lock and writes the state back when
// `change` reports that it changed something. Throws BoardError.
void with_state(const std::function<void(State &, bool &changed)> &change);

// A driver call that could not use the state: keeps the reason for
// take_failure and, unless configured quiet, writes it to standard error
// once per distinct reason. Never throws.
void note_failure(const char *reason) noexcept;

// The first reason noted by this thread since the last call, or "".
std::string take_failure();

// A throwaway state in a private directory beside the default state
// (scratch-XXXXXX), for the life of this process; directories that such a
// process left behind (killed, or crashed) are removed first. Returns the
// state file's path. Throws BoardError.
std::string create_scratch_state();

// Removes the throwaway state and its directory. Async-signal-safe.
void remove_scratch_state() noexcept;

}  // namespace sim
