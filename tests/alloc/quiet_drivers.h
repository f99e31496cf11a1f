/* Answers of the allocation-free driver stand-ins (quiet_drivers.c). */
#ifndef VESMORA_TESTS_QUIET_DRIVERS_H
#define VESMORA_TESTS_QUIET_DRIVERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum driver_function {
    DRIVER_I2C_WRITEREAD,
    DRIVER_I2C_MASTER_WRITE,
    DRIVER_GET_GPIO_DIR,
    DRIVER_GET_GPIO_POL,
    DRIVER_GET_GPIO_DATA,
    DRIVER_SET_GPIO_DIR_OUTPUT,
    DRIVER_SET_GPIO_DIR_INPUT,
    DRIVER_SET_GPIO_POL_HIGH,
    DRIVER_SET_GPIO_POL_LOW,
    DRIVER_SET_GPIO_DATA_HIGH,
    DRIVER_SET_GPIO_DATA_LOW,
    DRIVER_SET_FAN_CONNECT,
    DRIVER_ENABLE_FAN_CONTROL,
    DRIVER_ENABLE_FAN_STATUS_READ,
    DRIVER_GET_FAN_SPEED,
    DRIVER_SET_FAN_SPEED,
    DRIVER_ISSUE_PECI_CMD,
    DRIVER_COUNT
};

extern int32_t driver_answer[DRIVER_COUNT];
extern uint8_t driver_peci_reply_count;

#ifdef __cplusplus
}
#endif

#endif
