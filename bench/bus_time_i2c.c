/*
 * I2C driver that holds every transfer for a fixed bus time, as a register
 * read at 400 kHz takes about 100 us. The hold is a busy-wait by default (a
 * driver polling its controller) or a sleep (a driver waiting for the
 * controller's interrupt). Each transfer also checks that the path it got
 * names the bus the caller meant: the bench sets the 7-bit address to the
 * bus number.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, clock_nanosleep */

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "bus_time_i2c.h"
#include "i2c_driver.h"

volatile int64_t bench_i2c_hold_ns = 100000;
volatile int bench_i2c_hold_sleeps = 0;
volatile uint64_t bench_i2c_path_mismatches = 0;

static int64_t now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

static int32_t hold_bus(const char *path, int32_t addr) {
    const int64_t end = now_ns() + bench_i2c_hold_ns;
    char expected[24];
    snprintf(expected, sizeof expected, "/dev/i2c%d", (int)addr);
    if (strcmp(path, expected) != 0) __atomic_add_fetch(&bench_i2c_path_mismatches, 1, __ATOMIC_RELAXED);
    if (bench_i2c_hold_sleeps) {
        struct timespec until = {(time_t)(end / 1000000000), (long)(end % 1000000000)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) != 0) {
        }
    } else {
        while (now_ns() < end) {
        }
    }
    /* The path must still be the caller's after the whole bus time. */
    if (strcmp(path, expected) != 0) __atomic_add_fetch(&bench_i2c_path_mismatches, 1, __ATOMIC_RELAXED);
    return 0;
}

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    (void)write_buf, (void)write_len;
    if (read_len > 0) read_buf[0] = 0;
    return hold_bus(path, addr);
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    (void)write_buf, (void)write_len;
    return hold_bus(path, addr);
}
