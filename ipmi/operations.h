/*
 * The exports of libvesmora.so.1 that the module calls, and one library call
 * per operation through them. module.c fills `vesmora` when it loads the
 * library, before anything calls an operation.
 */
#ifndef VESMORA_IPMI_OPERATIONS_H
#define VESMORA_IPMI_OPERATIONS_H

#include <stdint.h>

#include "vesmora.h"

struct vesmora_exports {
    int32_t *i2c_enabled; /* EnDisI2CBusFlag */
    int32_t (*i2c_read_reg)(hw_request *);
    int32_t (*i2c_write_reg)(hw_request *);
    int32_t (*i2c_write_read)(hw_request *);
    int32_t (*gpio_read)(hw_request *);
    int32_t (*gpio_write)(hw_request *);
    int32_t (*fan_set_connect)(hw_request *);
    int32_t (*fan_speed_read)(hw_request *);
    int32_t (*fan_speed_set)(hw_request *);
    int32_t (*peci_read_temp)(hw_request *);
};
extern struct vesmora_exports vesmora;

/* Each operation fills a fresh hw_request, makes exactly one call of
 * libvesmora and answers its 0 or -1; on -1, *status holds the status code
 * it left (1, 2 or 11). */

enum gpio_property { GPIO_LEVEL = 0, GPIO_DIRECTION = 1, GPIO_POLARITY = 2 };

int op_i2c_read_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t *value, int32_t *status);
/* Writes the register number, then reads two bytes as they come. */
int op_i2c_read_word(unsigned bus, unsigned addr7, unsigned reg, uint8_t bytes[2], int32_t *status);
int op_i2c_write_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t value, int32_t *status);
/* A raw transfer: `out_len` bytes written, then `in_len` read (none: a
 * write alone). */
int op_i2c_transfer(unsigned bus, unsigned addr7, const uint8_t *out, int32_t out_len, uint8_t *in, int32_t in_len,
                    int32_t *status);
int op_gpio_read(unsigned pin, enum gpio_property property, uint8_t *value, int32_t *status);
int op_gpio_write(unsigned pin, enum gpio_property property, uint8_t value, int32_t *status);
int op_fan_connect(int32_t fan, int32_t a, int32_t b, int32_t *status);
/* The speed's low 16 bits, as the library hands them over. */
int op_fan_read(int32_t fan, uint16_t *speed, int32_t *status);
int op_fan_set(int32_t fan, int32_t speed, int32_t *status);
/* GetTemp() of a PECI client: the die temperature in 1/64 degree C. */
int op_peci_temp(unsigned client, int16_t *temperature, int32_t *status);

#endif
