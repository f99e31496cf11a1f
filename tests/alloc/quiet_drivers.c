/*
 * Driver stand-ins that allocate nothing: every driver function of the
 * driver list answers the value set for it in driver_answer[] (0 unless a
 * case sets another) and touches no buffer. The PECI reply count is the
 * reply length the record asked for, left in the block as found. Defined in
 * the test program and exported from it, as a host's loaded driver
 * libraries would be.
 */
#include "quiet_drivers.h"

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

int32_t driver_answer[DRIVER_COUNT];

#define QUIET_DRIVER_DEFINE(library, return_type, name, parameters, arguments, shape) \
    return_type name parameters { return driver_answer[DRIVER_##name]; }
VESMORA_DRIVER_FUNCTIONS(QUIET_DRIVER_DEFINE)
