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
// Reads and checks the board file at once. Throws BoardError.
void configure(const std::string &board_file, const std::string &state_file);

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

}  // namespace sim
