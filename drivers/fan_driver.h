/*
 * Fan driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * Every function takes the fan number first and answers exactly -1 on
 * failure; any other value is success. The functions are declared from the
 * one list, driver_list.h.
 */
#ifndef VESMORA_DRIVERS_FAN_DRIVER_H
#define VESMORA_DRIVERS_FAN_DRIVER_H

#include <stdint.h>

#include "driver_list.h"

#ifdef __cplusplus
extern "C" {
#endif

VESMORA_FAN_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)

#ifdef __cplusplus
}
#endif

#endif
