/*
 * libvesmora.so.1's exports, as the module holds them, and one library call
 * per operation through them. module.c fills `vesmora` when it loads the
 * library, before anything calls an operation.
 */
#ifndef VESMORA_IPMI_OPERATIONS_H
#define VESMORA_IPMI_OPERATIONS_H

#include <stdint.h>

#include "export_list.h"
#include "vesmora.h"

/* A pointer to each export of the library's one list, of the type its
 * declaration in vesmora.h gives, named as the export is: the object
 * EnDisI2CBusFlag is an int32_t *, an operation a function of hw_request *. */
#define MODULE_EXPORT_FIELD(kind, name) __typeof__(&name) name;
struct vesmora_exports {
    VESMORA_EXPORTS(MODULE_EXPORT_FIELD)
};
#undef MODULE_EXPORT_FIELD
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
