/*
 * Chassis power and reset on GPIO pins, and the module's OEM commands
 * (network function 0x36; docs/ipmi.md has the table). ipmi_sim decodes
 * every message, checks the session's privilege (on a LAN channel it grants
 * commands of an OEM network function to administrators only) and sends
 * every answer; the module turns a request into one libvesmora call and the
 * call's result into a completion code.
 */
#include <errno.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/mcserv.h>

#include "controls.h"
#include "module_log.h"
#include "operations.h"

/* ---- chassis ---------------------------------------------------------------- */

static struct chassis_options chassis;
static sys_data_t *chassis_sys;
static ipmi_timer_t *reset_timer;

/* The level that asserts a pin, or releases it. */
static uint8_t level(bool assert, bool active_low) { return (uint8_t)(assert != active_low); }

/* Makes the pin an output, then sets its level. Nothing touches the pin
 * before the first chassis command: a BMC that restarts leaves the host's
 * power as it is. An output stays at its level when made an output again
 * (and on the Linux GPIO library a line that is an input starts driving
 * its inactive level), so the level is what the command asked for. */
static int drive(const char *what, unsigned pin, bool assert, bool active_low) {
    int32_t status = 0;
    if (op_gpio_write(pin, GPIO_DIRECTION, 1, &status) == 0 &&
        op_gpio_write(pin, GPIO_LEVEL, level(assert, active_low), &status) == 0)
        return 0;
    module_log(OS_ERROR, "chassis %s: gpio_write of pin %u failed (status %d)", what, pin, (int)status);
    return EIO;
}

static void release_reset(void *cb_data) {
    (void)cb_data;
    drive("reset release", chassis.reset_pin, false, chassis.reset_active_low);
}

static int chassis_set(lmc_data_t *mc, int op, unsigned char *value, void *cb_data) {
    (void)mc;
    (void)cb_data;
    switch (op) {
    case CHASSIS_CONTROL_POWER:
        if (!chassis.power) return ENOTSUP;
        return drive(*value ? "power on" : "power off", chassis.power_pin, *value != 0, chassis.power_active_low);
    case CHASSIS_CONTROL_RESET: {
        if (!chassis.reset) return ENOTSUP;
        /* Held asserted for reset_ms, then released by the timer; a reset
         * during the pulse starts its time again. */
        const int error = drive("reset", chassis.reset_pin, true, chassis.reset_active_low);
        if (error != 0) return error;
        struct timeval pulse = {(time_t)(chassis.reset_ms / 1000), (suseconds_t)(chassis.reset_ms % 1000) * 1000};
        chassis_sys->stop_timer(reset_timer);
        chassis_sys->start_timer(reset_timer, &pulse);
        return 0;
    }
    default:
        return ENOTSUP; /* boot options, soft shutdown, identify: not wired */
    }
}

static int chassis_get(lmc_data_t *mc, int op, unsigned char *value, void *cb_data) {
    (void)mc;
    (void)cb_data;
    if (op != CHASSIS_CONTROL_POWER || !chassis.power) return ENOTSUP;
    uint8_t pin_level = 0;
    int32_t status = 0;
    if (op_gpio_read(chassis.power_pin, GPIO_LEVEL, &pin_level, &status) != 0) {
        module_log(OS_ERROR, "chassis power state: gpio_read of pin %u failed (status %d)", chassis.power_pin,
                   (int)status);
        return EIO;
    }
    *value = (pin_level != 0) != chassis.power_active_low;
    return 0;
}

int chassis_init(sys_data_t *sys, const struct chassis_options *options) {
    chassis = *options;
    chassis_sys = sys;
    if (!chassis.power && !chassis.reset) return 0;
    if (chassis.reset) {
        const int error = sys->alloc_timer(sys, release_reset, NULL, &reset_timer);
        if (error != 0) return error;
    }
    lmc_data_t *mc = NULL;
    const int error = sys->mc_alloc_unconfigured(sys, (unsigned char)chassis.mc, &mc);
    if (error != 0) return error;
    ipmi_mc_set_chassis_control_func(mc, chassis_set, chassis_get, NULL);
    return 0;
}

/* ---- OEM commands ----------------------------------------------------------- */

#define VESMORA_OEM_NETFN 0x36

enum {
    OEM_FAN_CONNECT = 0x01,
    OEM_FAN_SET = 0x02,
    OEM_FAN_READ = 0x03,
    OEM_GPIO_READ = 0x10,
    OEM_GPIO_WRITE = 0x11,
    OEM_I2C_READ = 0x20,
    OEM_I2C_WRITE = 0x21,
    OEM_PECI_TEMP = 0x30,
};

/* An answer of its completion code alone. */
static int answer(unsigned char *rdata, unsigned int *rdata_len, unsigned char code) {
    rdata[0] = code;
    *rdata_len = 1;
    return 0;
}

/* A failed library call: "unspecified error", then its status code. */
static int library_failed(unsigned char *rdata, unsigned int *rdata_len, int32_t status) {
    rdata[0] = IPMI_UNKNOWN_ERR_CC;
    rdata[1] = (unsigned char)status;
    *rdata_len = 2;
    return 0;
}

static bool length_is(const msg_t *msg, unsigned length, unsigned char *rdata, unsigned int *rdata_len) {
    if (msg->len == length) return true;
    answer(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
    return false;
}

static uint32_t little_endian_32(const unsigned char *bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* Fills the answer to one OEM request (and answers 0, to be ignored). */
static int oem_answer(const msg_t *msg, unsigned char *rdata, unsigned int *rdata_len) {
    const unsigned char *d = msg->data;
    int32_t status = 0;
    switch (msg->cmd) {
    case OEM_FAN_CONNECT:
        if (!length_is(msg, 3, rdata, rdata_len)) return 0;
        if (op_fan_connect(d[0], d[1], d[2], &status) != 0) return library_failed(rdata, rdata_len, status);
        return answer(rdata, rdata_len, 0);
    case OEM_FAN_SET: {
        if (!length_is(msg, 5, rdata, rdata_len)) return 0;
        const uint32_t speed = little_endian_32(d + 1);
        if (speed > 0x7fffffffu) return answer(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        if (op_fan_set(d[0], (int32_t)speed, &status) != 0) return library_failed(rdata, rdata_len, status);
        return answer(rdata, rdata_len, 0);
    }
    case OEM_FAN_READ: {
        if (!length_is(msg, 1, rdata, rdata_len)) return 0;
        uint16_t speed = 0;
        if (op_fan_read(d[0], &speed, &status) != 0) return library_failed(rdata, rdata_len, status);
        rdata[0] = 0;
        rdata[1] = (unsigned char)(speed & 0xff);
        rdata[2] = (unsigned char)(speed >> 8);
        *rdata_len = 3;
        return 0;
    }
    case OEM_GPIO_READ: {
        if (!length_is(msg, 2, rdata, rdata_len)) return 0;
        if (d[1] > GPIO_POLARITY) return answer(rdata, rdata_len, IPMI_INVALID_DATA_FIELD_CC);
        uint8_t value = 0;
        if (op_gpio_read(d[0], (enum gpio_property)d[1], &value, &status) != 0)
            return library_failed(rdata, rdata_len, status);
        rdata[0] = 0;
        rdata[1] = value;
        *rdata_len = 2;
        return 0;
    }
    case OEM_GPIO_WRITE:
        if (!length_is(msg, 3, rdata, rdata_len)) return 0;
        if (d[1] > GPIO_POLARITY) return answer(rdata, rdata_len, IPMI_INVALID_DATA_FIELD_CC);
        if (d[2] > 1) return answer(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        if (op_gpio_write(d[0], (enum gpio_property)d[1], d[2], &status) != 0)
            return library_failed(rdata, rdata_len, status);
        return answer(rdata, rdata_len, 0);
    case OEM_I2C_READ: {
        if (!length_is(msg, 3, rdata, rdata_len)) return 0;
        if (d[1] > 0x7f) return answer(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        uint8_t value = 0;
        if (op_i2c_read_byte(d[0], d[1], d[2], &value, &status) != 0)
            return library_failed(rdata, rdata_len, status);
        rdata[0] = 0;
        rdata[1] = value;
        *rdata_len = 2;
        return 0;
    }
    case OEM_I2C_WRITE:
        if (!length_is(msg, 4, rdata, rdata_len)) return 0;
        if (d[1] > 0x7f) return answer(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        if (op_i2c_write_byte(d[0], d[1], d[2], d[3], &status) != 0)
            return library_failed(rdata, rdata_len, status);
        return answer(rdata, rdata_len, 0);
    case OEM_PECI_TEMP: {
        if (!length_is(msg, 1, rdata, rdata_len)) return 0;
        int16_t temperature = 0;
        if (op_peci_temp(d[0], &temperature, &status) != 0) return library_failed(rdata, rdata_len, status);
        rdata[0] = 0;
        rdata[1] = (unsigned char)((uint16_t)temperature & 0xff);
        rdata[2] = (unsigned char)((uint16_t)temperature >> 8);
        *rdata_len = 3;
        return 0;
    }
    default:
        return answer(rdata, rdata_len, IPMI_INVALID_CMD_CC);
    }
}

static void handle_oem(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
    (void)mc;
    (void)cb_data;
    oem_answer(msg, rdata, rdata_len);
}

int oem_register(void) {
    static const unsigned char commands[] = {OEM_FAN_CONNECT, OEM_FAN_SET,   OEM_FAN_READ, OEM_GPIO_READ,
                                             OEM_GPIO_WRITE,  OEM_I2C_READ, OEM_I2C_WRITE, OEM_PECI_TEMP};
    for (size_t k = 0; k < sizeof commands; ++k) {
        const int error = ipmi_emu_register_cmd_handler(VESMORA_OEM_NETFN, commands[k], handle_oem, NULL);
        if (error != 0) return error;
    }
    return 0;
}
