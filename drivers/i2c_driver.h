/*
 * I2C driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * `path` is a NUL-terminated device path such as "/dev/i2c0", valid until the
 * call returns; `addr` is the 7-bit slave address (0 to 127). Counts reach
 * the driver exactly as the host set them. A negative result is failure.
 *
 * The functions themselves are declared from the one list, driver_list.h:
 *   i2c_writeread     writes write_len bytes, then reads read_len bytes
 *   i2c_master_write  writes write_len bytes
 */
#ifndef VESMORA_DRIVERS_I2C_DRIVER_H
#define VESMORA_DRIVERS_I2C_DRIVER_H

#include <stdint.h>

#include "driver_list.h"

#ifdef __cplusplus
extern "C" {
#endif

VESMORA_I2C_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)

#ifdef __cplusplus
}
#endif

#endif
