/*
 * Simulated board: the four driver libraries (I2C, GPIO, fan, PECI) of a
 * small BMC board, in one shared object, libvesmora_sim.so.
 *
 * The board is described by a JSON board file (a default board is built
 * in); its mutable state (EEPROM contents, sensor registers, pin settings,
 * fan settings) lives in a state file that persists between processes. Each
 * driver call reads that file under an exclusive lock, and writes it back
 * only when the call changed the state.
 *
 * A host that knows about the simulation calls vesmora_sim_setup once,
 * before the first driver call (the vesmora tool finds it with dlsym). Any
 * other host leaves it alone; the first driver call then configures the
 * board from the environment:
 *   VESMORA_SIM_BOARD  board file (unset: the state's own board, or the
 *                      built-in default board for a new state)
 *   VESMORA_SIM_STATE  state file (unset: $XDG_STATE_HOME/vesmora/state.json,
 *                      else ~/.local/state/vesmora/state.json)
 *   VESMORA_SIM_LOCK_TIMEOUT_MS  how long a driver call waits for the state's
 *                      lock while one holder keeps it (default 5000), and
 *                      half of how long it waits in all, however often the
 *                      lock changes hands, before it fails naming the
 *                      holders. While it waits, a child process of its own
 *                      waits in the lock's queue for it: no signal handler
 *                      is changed, and no SIGCHLD reaches the host (but
 *                      under qemu's user mode, which makes it a fork).
 * A driver call that cannot use the state (damaged or unreadable file, the
 * lock not free in time, a full disk) fails and writes one line naming the
 * reason to standard error, unless the host asked to be told instead
 * (VESMORA_SIM_QUIET, vesmora_sim_failure).
 *
 * The host functions below are all a host needs of the state: none of them
 * requires knowing the state file's format.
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
#define VESMORA_SIM_QUIET 2u /* write nothing to stderr: the host asks vesmora_sim_failure */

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

/* Receives text in pieces. */
typedef void (*vesmora_sim_write_fn)(void *context, const char *text, size_t length);

/* Flags of vesmora_sim_show. */
#define VESMORA_SIM_SHOW_JSON 1u /* one JSON object, the whole state, instead of a summary */

/*
 * After vesmora_sim_setup: reads the state under its lock and hands a
 * description of the board and its state to `write`, a summary for a
 * person or (VESMORA_SIM_SHOW_JSON) the state as one JSON object. Returns 0,
 * or -1 with a one-line reason in `message`.
 */
int vesmora_sim_show(unsigned flags, vesmora_sim_write_fn write, void *context, char *message,
                     size_t message_size);
typedef int (*vesmora_sim_show_fn)(unsigned, vesmora_sim_write_fn, void *, char *, size_t);

/*
 * After vesmora_sim_setup: reads the state under its lock and hands the
 * board's buses, pins and fans to `write` as one JSON object:
 *   {"i2c": [{"bus": 0, "name": "fru"}, ...],
 *    "gpio": {"count": 32, "pins": [{"pin": 0, "name": "POWER_LED"}, ...],
 *             "groups": [{"chip": "gpiochip0", "label": "soc", "first": 0, "count": 24}, ...]},
 *    "fans": [{"fan": 0, "name": "CPU fan", "pwm": 0, "tach": 0, "max_rpm": 12000,
 *              "tach_fault": false, "connected": true, "connected_pwm": 0,
 *              "connected_tach": 0, "control": true, "status_read": true,
 *              "speed": 3000, "tachometer": 3000}, ...]}
 * `i2c` lists every bus with a device, with its name (the board file's, else
 * "BOARD bus N"); `gpio.pins` lists the pins that have a name; `gpio.groups`
 * the pin groups, which a host may address as chip and offset (the board
 * file's, else one group of every pin); `pwm`, `tach` are the
 * fan's own channels, `connected_pwm`, `connected_tach` the channels it is
 * connected to (-1 when not connected), `speed` the speed last set and
 * `tachometer` what its tachometer reads now. Returns 0, or -1 with a
 * one-line reason in `message`.
 */
int vesmora_sim_inventory(vesmora_sim_write_fn write, void *context, char *message, size_t message_size);
typedef int (*vesmora_sim_inventory_fn)(vesmora_sim_write_fn, void *, char *, size_t);

/*
 * Returns 1 and the reason in `message` when a driver call of this thread
 * could not use the state since the last call of this function (the first
 * such reason), else 0.
 */
int vesmora_sim_failure(char *message, size_t message_size);
typedef int (*vesmora_sim_failure_fn)(char *, size_t);

/*
 * A throwaway state for this process (the tour): a private directory
 * scratch-XXXXXX beside the default state, made after removing any that a
 * process left behind (killed, crashed). Returns 0 and the state file's
 * path in `path` (for vesmora_sim_setup), or -1 and a one-line reason.
 */
int vesmora_sim_scratch(char *path, size_t path_size);
typedef int (*vesmora_sim_scratch_fn)(char *, size_t);

/* Removes the throwaway state and its directory. Async-signal-safe. */
void vesmora_sim_scratch_remove(void);
typedef void (*vesmora_sim_scratch_remove_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
