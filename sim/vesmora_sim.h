/*
 * Simulated board: the four driver libraries (I2C, GPIO, fan, PECI) of a
 * small BMC board, in one shared object, libvesmora_sim.so.
 *
 * The board is described by a JSON board file (a default board is built
 * in); its mutable state (EEPROM contents, sensor registers, pin settings,
 * fan settings) lives in a state file that persists between processes. Each
 * driver call reads, changes and writes that file under an exclusive lock.
 *
 * A host that knows about the simulation calls vesmora_sim_setup once,
 * before the first driver call (the vesmora tool finds it with dlsym). Any
 * other host leaves it alone; the first driver call then configures the
 * board from the environment:
 *   VESMORA_SIM_BOARD  board file (unset: the state's own board, or the
 *                      built-in default board for a new state)
 *   VESMORA_SIM_STATE  state file (unset: $XDG_STATE_HOME/vesmora/state.json,
 *                      else ~/.local/state/vesmora/state.json)
 * A driver call that cannot use the state (damaged or unreadable file)
 * fails and writes one line naming the reason to standard error.
 */
#ifndef VESMORA_SIM_H
#define VESMORA_SIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESMORA_SIM_SETUP_SYMBOL "vesmora_sim_setup"

/* Flags of vesmora_sim_setup. */
#define VESMORA_SIM_RESET 1u /* replace the state with the board's power-on state */

/*
 * Chooses the board file and the state file (either may be NULL for the
 * default), then opens the state under its lock: creates it from the board
 * when it does not exist, replaces it when VESMORA_SIM_RESET is given, and
 * otherwise checks that it can be read and belongs to the board.
 * Returns 0 and leaves the state file's path in `message`, or -1 and leaves
 * a one-line reason there. A damaged state file is never replaced, except
 * by VESMORA_SIM_RESET.
 */
int vesmora_sim_setup(const char *board_file, const char *state_file, unsigned flags,
                      char *message, size_t message_size);

typedef int (*vesmora_sim_setup_fn)(const char *, const char *, unsigned, char *, size_t);

#ifdef __cplusplus
}
#endif

#endif
