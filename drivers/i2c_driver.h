/*
 * I2C driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * `path` is a NUL-terminated device path such as "/dev/i2c0", valid until the
 * call returns; `addr` is the 7-bit slave address (0 to 127). Counts reach
 * the driver exactly as the host set them. A negative result is failure.
 */
#ifndef VESMORA_DRIVERS_I2C_DRIVER_H
#define VESMORA_DRIVERS_I2C_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes write_len bytes from write_buf, then reads read_len bytes into read_buf. */
int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len);

/* Writes write_len bytes from write_buf. */
int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len);

#ifdef __cplusplus
}
#endif

#endif
