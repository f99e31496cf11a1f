/*
 * The ipmi_sim module of libvesmora: what its parts share. ipmi_sim is
 * single-threaded and calls the module only from its event loop, so none of
 * this takes a lock.
 */
#ifndef VESMORA_IPMI_MODULE_H
#define VESMORA_IPMI_MODULE_H

#include <stdbool.h>
#include <stdint.h>

#include <OpenIPMI/lanserv.h>

#include "vesmora.h"

/* ---- the library, loaded as host firmware loads it (module.c) ---------- */

/* The exports of libvesmora.so.1 that the module calls. */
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

/* Logs one line through ipmi_sim (its console and syslog), "vesmora: "
 * first. `type` is one of lanserv.h's (OS_ERROR, INFO, ...). */
void module_log(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* ---- one library call per operation (operations.c) ---------------------- */
/* Each fills a fresh hw_request, makes exactly one call of libvesmora and
 * answers its 0 or -1; on -1, *status holds the status code it left (1, 2
 * or 11). */

enum gpio_property { GPIO_LEVEL = 0, GPIO_DIRECTION = 1, GPIO_POLARITY = 2 };

int op_i2c_read_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t *value, int32_t *status);
/* Writes the register number, then reads two bytes as they come. */
int op_i2c_read_word(unsigned bus, unsigned addr7, unsigned reg, uint8_t bytes[2], int32_t *status);
int op_i2c_write_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t value, int32_t *status);
int op_gpio_read(unsigned pin, enum gpio_property property, uint8_t *value, int32_t *status);
int op_gpio_write(unsigned pin, enum gpio_property property, uint8_t value, int32_t *status);
int op_fan_connect(int32_t fan, int32_t a, int32_t b, int32_t *status);
/* The speed's low 16 bits, as the library hands them over. */
int op_fan_read(int32_t fan, uint16_t *speed, int32_t *status);
int op_fan_set(int32_t fan, int32_t speed, int32_t *status);
/* GetTemp() of a PECI client: the die temperature in 1/64 degree C. */
int op_peci_temp(unsigned client, int16_t *temperature, int32_t *status);

/* ---- words of an option list (options.c) -------------------------------- */

/* A number in decimal or 0x-hex, as the vesmora tool reads them: no leading
 * zero, a minus sign only where `low` is negative. 0 when it is one and
 * lies in [low, high]. */
int parse_number(const char *text, long low, long high, long *value);

/* `word` is "key=value" with this key: the value, else NULL. */
const char *option_value(const char *word, const char *key);

/* ---- the parts ---------------------------------------------------------- */

/* sensors.c: the four kinds of polled sensor, registered with ipmi_sim;
 * after the emulator commands, a warning for each sensor that ipmi_sim
 * never polls. */
int sensors_register(void);
void sensors_check_polled(void);

/* controls.c: chassis power and reset on GPIO pins, and the OEM commands. */
struct chassis_options {
    bool power;           /* power-pin given */
    unsigned power_pin;
    bool power_active_low;
    bool reset;           /* reset-pin given */
    unsigned reset_pin;
    bool reset_active_low;
    unsigned reset_ms;    /* how long reset is held asserted */
    unsigned mc;          /* the MC whose chassis it is (0x20) */
};
int chassis_init(sys_data_t *sys, const struct chassis_options *options);
int oem_register(void);

#endif
