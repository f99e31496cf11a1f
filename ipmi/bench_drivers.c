/*
 * The I2C and GPIO driver libraries of ipmi/bench.py's sweep: each read
 * opens, reads and closes one file, as ipmi_sim's own file sensor does at
 * each poll, so that a poll of the module's costs the same device access as
 * one of the file sensor's (the fan and PECI sensors of the sweep read
 * hwmon files through the Linux libraries). The files are in the directory
 * $VESMORA_BENCH_FILES: i2c-BUS-ADDR (ADDR 7-bit, in hex) and gpio-PIN,
 * each holding a decimal number: an I2C read answers its bytes, high byte
 * first; a pin reads its low bit. Writes do nothing. Not installed.
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "gpio_driver.h"
#include "i2c_driver.h"

#define EXPORT __attribute__((visibility("default")))

/* The number in DIR/NAME, or -1. */
static long read_number(const char *name) {
    const char *dir = getenv("VESMORA_BENCH_FILES");
    char path[512], text[32];
    if (dir == NULL || (size_t)snprintf(path, sizeof path, "%s/%s", dir, name) >= sizeof path) return -1;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0) return -1;
    text[length] = '\0';
    return strtol(text, NULL, 10);
}

EXPORT int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf, uint8_t *read_buf,
                             int32_t write_len, int32_t read_len) {
    (void)write_buf;
    (void)write_len;
    const char *bus = strrchr(path, 'c'); /* "/dev/i2cN" */
    char name[64];
    snprintf(name, sizeof name, "i2c-%s-%02x", bus != NULL ? bus + 1 : "", (unsigned)addr);
    const long value = read_number(name);
    if (value < 0) return -1;
    for (int32_t k = 0; k < read_len; ++k)
        read_buf[k] = (uint8_t)(value >> (8 * (read_len - 1 - k)));
    return 0;
}

EXPORT int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf, int32_t write_len) {
    (void)path;
    (void)addr;
    (void)write_buf;
    (void)write_len;
    return 0;
}

static int32_t pin_file(uint32_t pin) {
    char name[32];
    snprintf(name, sizeof name, "gpio-%u", (unsigned)pin);
    const long value = read_number(name);
    return value < 0 ? -1 : (int32_t)(value & 1);
}

EXPORT int32_t get_gpio_data(uint32_t pin) { return pin_file(pin); }

/* The rest answer 0, the writes doing nothing: the sweep calls none. */
#define BENCH_GPIO_QUIET(name) \
    EXPORT int32_t name(uint32_t pin) { return (void)pin, 0; }
BENCH_GPIO_QUIET(get_gpio_dir)
BENCH_GPIO_QUIET(get_gpio_pol)
BENCH_GPIO_QUIET(set_gpio_dir_output)
BENCH_GPIO_QUIET(set_gpio_dir_input)
BENCH_GPIO_QUIET(set_gpio_pol_high)
BENCH_GPIO_QUIET(set_gpio_pol_low)
BENCH_GPIO_QUIET(set_gpio_data_high)
BENCH_GPIO_QUIET(set_gpio_data_low)
