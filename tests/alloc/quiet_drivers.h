/* Answers of the allocation-free driver stand-ins (quiet_drivers.c): one
 * result per driver function of the driver list, DRIVER_<name>. */
#ifndef VESMORA_TESTS_QUIET_DRIVERS_H
#define VESMORA_TESTS_QUIET_DRIVERS_H

#include <stdint.h>

#include "driver_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QUIET_DRIVER_ENUM(library, return_type, name, parameters, arguments, shape) DRIVER_##name,
enum driver_function { VESMORA_DRIVER_FUNCTIONS(QUIET_DRIVER_ENUM) DRIVER_COUNT };
#undef QUIET_DRIVER_ENUM

extern int32_t driver_answer[DRIVER_COUNT];

#ifdef __cplusplus
}
#endif

#endif
