/*
 * The plain-C host's own driver libraries: every driver function of the
 * driver list defined in the host executable itself, recording every call
 * and answering programmed results. libvesmora binds to them by name, as it
 * binds to the real driver libraries on a board.
 */
#ifndef VESMORA_C_HOST_DRIVERS_H
#define VESMORA_C_HOST_DRIVERS_H

#include <stdint.h>

#include "driver_list.h"
#include "peci_driver.h"

#define HOST_MAX_CALLS 8
#define HOST_MAX_ANSWERS 8
#define HOST_PATH_MAX 32

/* One driver call as the driver received it. */
struct driver_call {
    const char *function;
    int32_t args[3];                     /* scalar arguments in order */
    int nargs;
    char path[HOST_PATH_MAX];            /* I2C device path */
    uint8_t bytes[PECI_CMD_BLOCK_SIZE];  /* I2C bytes to write, or the PECI block */
    int32_t nbytes;                      /* how many of `bytes` were copied */
    const void *buffer;                  /* read_buf or the speed value's address */
};

/* A programmed answer for the next call of `function`. */
struct driver_answer {
    const char *function;
    int32_t result;
    const uint8_t *bytes; /* I2C: into read_buf; PECI: into the block at `offset` */
    int nbytes;
    int offset;
    int writes_value; /* get_fan_speed: writes `value` through its pointer */
    int32_t value;
};

extern struct driver_call host_calls[HOST_MAX_CALLS];
extern int host_call_count;

/* Calls of each driver function since the program started, in the order
 * of the driver list (host_drivers_reset keeps them), and their names. */
extern const char *const host_driver_names[];
extern const int host_driver_count;
extern long host_calls_per_driver[];

/* Forgets calls and answers. Unanswered calls return 0 and write nothing. */
void host_drivers_reset(void);
void host_answer(struct driver_answer answer);
/* Shorthand: the next call of `function` returns `result`. */
void host_answer_result(const char *function, int32_t result);

#endif
