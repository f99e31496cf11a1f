/*
 * PECI driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * The command block is 48 bytes. The caller fills the request bytes 1 to 3
 * and the reply length in byte 23; on any result other than -1 the driver
 * has left the reply count in byte 23 and the reply bytes from byte 25 on.
 * The block is valid only until the call returns. issue_peci_cmd is declared
 * from the one list, driver_list.h.
 */
#ifndef VESMORA_DRIVERS_PECI_DRIVER_H
#define VESMORA_DRIVERS_PECI_DRIVER_H

#include <stdint.h>

#include "driver_list.h"

#define PECI_CMD_BLOCK_SIZE 48
#define PECI_BLOCK_REQ0 1        /* request bytes 1, 2 and 3 */
#define PECI_BLOCK_REPLY_COUNT 23 /* reply length in, reply count out */
#define PECI_BLOCK_REPLY_AREA 25  /* bytes 25 to 47 */
#define PECI_REPLY_AREA_SIZE (PECI_CMD_BLOCK_SIZE - PECI_BLOCK_REPLY_AREA)

#ifdef __cplusplus
extern "C" {
#endif

VESMORA_PECI_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)

#ifdef __cplusplus
}
#endif

#endif
