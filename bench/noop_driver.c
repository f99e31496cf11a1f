/*
 * No-op driver library: every function of one library of the driver list
 * answers 0 at once and touches no byte. Built once per library, each its
 * own shared object, with NOOP_DRIVER_FUNCTIONS naming that library's list
 * (VESMORA_I2C_DRIVER_FUNCTIONS, ...). The PECI reply count stays the reply
 * length the record asked for.
 */
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

#define NOOP_DRIVER_DEFINE(library, return_type, name, parameters, arguments, shape) \
    return_type name parameters { return 0; }
NOOP_DRIVER_FUNCTIONS(NOOP_DRIVER_DEFINE)
