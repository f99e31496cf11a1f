/*
 * Fan driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * Every function takes the fan number first and answers exactly -1 on
 * failure; any other value is success.
 */
#ifndef VESMORA_DRIVERS_FAN_DRIVER_H
#define VESMORA_DRIVERS_FAN_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b);
int32_t enable_fan_control(int32_t fan);
int32_t enable_fan_status_read(int32_t fan);
/* Writes the fan's current speed into *speed, valid until the call returns. */
int32_t get_fan_speed(int32_t fan, int32_t *speed);
int32_t set_fan_speed(int32_t fan, int32_t speed);

#ifdef __cplusplus
}
#endif

#endif
