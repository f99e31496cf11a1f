/*
 * GPIO driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * Every function takes the pin number (0 to 255 from the record) and answers
 * exactly -1 on failure; any other value is success. The getters answer the
 * property in bits 0 to 7 of their result. The functions are declared from
 * the one list, driver_list.h.
 */
#ifndef VESMORA_DRIVERS_GPIO_DRIVER_H
#define VESMORA_DRIVERS_GPIO_DRIVER_H

#include <stdint.h>

#include "driver_list.h"

#ifdef __cplusplus
extern "C" {
#endif

VESMORA_GPIO_DRIVER_FUNCTIONS(VESMORA_DRIVER_DECLARE)

#ifdef __cplusplus
}
#endif

#endif
