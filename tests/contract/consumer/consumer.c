/*
 * A minimal host built from an installed libvesmora: it defines the driver
 * functions itself, against the installed driver headers (a definition
 * that does not match its declaration there fails the build), switches I2C
 * on and runs one register read and one ADC read. Built once with
 * find_package(vesmora) and once with pkg-config.
 */
#include <stdio.h>
#include <string.h>

#include <vesmora.h>
#include <vesmora/fan_driver.h>
#include <vesmora/gpio_driver.h>
#include <vesmora/i2c_driver.h>
#include <vesmora/peci_driver.h>

/* The driver functions libvesmora binds from the host process. */
int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len);
int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    (void)write_buf;
    (void)write_len;
    if (strcmp(path, "/dev/i2c1") != 0 || addr != 0x50 || read_len != 1) return -1;
    read_buf[0] = 0x5A;
    return 0;
}

#define DRIVER_STUB(name, params) \
    int32_t name params;          \
    int32_t name params { return 0; }

DRIVER_STUB(i2c_master_write, (const char *p, int32_t a, const uint8_t *w, int32_t n))
DRIVER_STUB(get_gpio_dir, (uint32_t pin))
DRIVER_STUB(get_gpio_pol, (uint32_t pin))
DRIVER_STUB(get_gpio_data, (uint32_t pin))
DRIVER_STUB(set_gpio_dir_output, (uint32_t pin))
DRIVER_STUB(set_gpio_dir_input, (uint32_t pin))
DRIVER_STUB(set_gpio_pol_high, (uint32_t pin))
DRIVER_STUB(set_gpio_pol_low, (uint32_t pin))
DRIVER_STUB(set_gpio_data_high, (uint32_t pin))
DRIVER_STUB(set_gpio_data_low, (uint32_t pin))
DRIVER_STUB(set_fan_connect, (int32_t fan, int32_t a, int32_t b))
DRIVER_STUB(enable_fan_control, (int32_t fan))
DRIVER_STUB(enable_fan_status_read, (int32_t fan))
DRIVER_STUB(get_fan_speed, (int32_t fan, int32_t *speed))
DRIVER_STUB(set_fan_speed, (int32_t fan, int32_t speed))
DRIVER_STUB(issue_peci_cmd, (uint8_t *block))

int main(void) {
    uint8_t byte = 0;
    hw_request req;
    memset(&req, 0, sizeof req);
    req.read_buf = &byte;
    req.i2c_bus = 1;
    req.i2c_addr = 0xA0;
    EnDisI2CBusFlag = 1;
    if (i2c_read_reg(&req) != 0 || byte != 0x5A) {
        printf("consumer: i2c_read_reg failed (status %d)\n", (int)req.status);
        return 1;
    }
    byte = 0xFF;
    if (adc_read(&req) != 0 || byte != 0 || req.read_len != 1) {
        printf("consumer: adc_read failed\n");
        return 1;
    }
    printf("consumer: ok\n");
    return 0;
}
