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
#define PECI_BLOCK_REQ0 1         /* the record's peci_req0 */
#define PECI_BLOCK_REQ1 2         /* the record's peci_req1 */
#define PECI_BLOCK_REQ2 3         /* the record's peci_req2 */
#define PECI_BLOCK_REPLY_COUNT 23 /* reply length in, reply count out */
#define PECI_BLOCK_REPLY_AREA 25  /* bytes 25 to 47 */
#define PECI_REPLY_AREA_SIZE (PECI_CMD_BLOCK_SIZE - PECI_BLOCK_REPLY_AREA)

/*
 * libvesmora gives the request bytes no meaning. This project's PECI driver
 * libraries (the simulated board's and the Linux one over hwmon) read them
 * as one PECI command and answer two:
 *
 *   byte 1   the client address, 0x30 to 0x37 for CPU 0 to 7
 *   byte 2   the command code: Ping() or GetTemp()
 *   byte 3   the command's write length: 0 for Ping(), 1 for GetTemp()
 *   byte 23  in: the reply length the host has room for (completion code
 *            and data); out: the reply count, the same sum
 *   byte 24  the completion code, "passed" when the command was answered
 *   byte 25  GetTemp()'s data: the die temperature in 1/64 degree C, a
 *            signed 16-bit value, low byte first, in bytes 25 and 26
 */
#define PECI_BLOCK_CLIENT PECI_BLOCK_REQ0
#define PECI_BLOCK_COMMAND PECI_BLOCK_REQ1
#define PECI_BLOCK_WRITE_LEN PECI_BLOCK_REQ2
#define PECI_BLOCK_COMPLETION 24
#define PECI_FIRST_CLIENT 0x30
#define PECI_CLIENTS 8
#define PECI_CMD_PING 0x00
#define PECI_CMD_GET_TEMP 0x01
#define PECI_PING_WRITE_LEN 0
#define PECI_GET_TEMP_WRITE_LEN 1
#define PECI_GET_TEMP_DATA_LEN 2
#define PECI_CC_PASSED 0x40

#ifdef __cplusplus
extern "C" {
#endif

VESMORA_PECI_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)

#ifdef __cplusplus
}
#endif

#endif
