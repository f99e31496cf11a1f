/*
 * A plain-C host that checks one GPIO pin within one process, as host
 * firmware would use it: it loads the driver libraries and libvesmora as a
 * board's firmware does, sets direction, level and polarity through
 * gpio_write, reads each back through gpio_read, and, while it still holds
 * the line, asks the kernel what it sees: libgpiod's gpioinfo (consumer,
 * direction, active-low) and the kernel's /sys/kernel/debug/gpio (direction,
 * the level on the pin, active-low). A one-shot tool call cannot do this: the
 * kernel drops a line's polarity when the process that requested it ends.
 *
 *   vesmora-gpio-host [--drivers LIB,...] [--library LIB] [--gpioinfo PATH]
 *                     [--debugfs PATH] [--input PIN=LEVEL]... PIN
 *
 * --drivers defaults to the four Linux driver libraries, --library to
 * libvesmora.so.1. The pin ends as an active-low output at logical level 0,
 * so high on the pin. With --gpioinfo (the program) and --debugfs (the
 * file), the kernel is asked at three points: an active-high output driving
 * 1, then after the polarity change (the logical level kept, so low on the
 * pin), then driving 0; exactly one line must show the consumer "vesmora",
 * as that output. Each --input pin must read LEVEL (an input that the
 * emulator drives). Prints one line per check and "N passed, M failed"; exit
 * status 1 when a check failed, 2 for bad usage or libraries that do not
 * load.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesmora.h"
#include "guest_programs.h"

static int32_t (*op_read)(hw_request *);
static int32_t (*op_write)(hw_request *);
static int passed, failed;

static void check(int ok, const char *what) {
    printf("%s: %s\n", ok ? "ok" : "FAIL", what);
    if (ok) ++passed;
    else ++failed;
}

/* gpio_write with `function` and the input byte; the result. */
static int32_t pin_write(uint8_t pin, int32_t function, uint8_t value) {
    hw_request req;
    uint8_t byte = value;
    memset(&req, 0, sizeof req);
    req.function = function;
    req.gpio_pin = pin;
    req.write_buf = &byte;
    return op_write(&req);
}

/* gpio_read with `function`; the byte read, or -1. */
static int pin_read(uint8_t pin, int32_t function) {
    hw_request req;
    uint8_t byte = 0xA5;
    memset(&req, 0, sizeof req);
    req.function = function;
    req.gpio_pin = pin;
    req.read_buf = &byte;
    return op_read(&req) == 0 ? byte : -1;
}

static void expect_read(uint8_t pin, int32_t function, int want, const char *what) {
    char text[160];
    const int got = pin_read(pin, function);
    snprintf(text, sizeof text, "pin %u %s reads %d (want %d)", pin, what, got, want);
    check(got == want, text);
}

static void expect_write(uint8_t pin, int32_t function, uint8_t value, const char *what) {
    char text[160];
    const int32_t result = pin_write(pin, function, value);
    snprintf(text, sizeof text, "pin %u %s -> %d", pin, what, result);
    check(result == 0, text);
}

/* The lines of gpioinfo's report that name the consumer "vesmora": one,
 * an output of the polarity wanted. */
static void check_gpioinfo(const char *gpioinfo, const char *when, int active_low) {
    char line[512], text[600];
    int held = 0, right = 0;
    fflush(stdout);
    FILE *out = popen(gpioinfo, "r");
    if (out == NULL) {
        check(0, "gpioinfo runs");
        return;
    }
    while (fgets(line, sizeof line, out) != NULL) {
        if (strstr(line, "\"vesmora\"") == NULL) continue;
        line[strcspn(line, "\n")] = '\0';
        ++held;
        right += strstr(line, "output") != NULL &&
                 strstr(line, active_low ? "active-low" : "active-high") != NULL;
        printf("      gpioinfo:%s\n", line);
    }
    check(pclose(out) == 0, "gpioinfo exits 0");
    snprintf(text, sizeof text, "%s: gpioinfo shows %d line(s) held by vesmora, %d an %s output (want 1, 1)",
             when, held, right, active_low ? "active-low" : "active-high");
    check(held == 1 && right == 1, text);
}

/* The lines of the kernel's GPIO debugfs file held by "vesmora", such as
 *   gpio-528 (                    |vesmora             ) out hi ACTIVE LOW
 * (the level as on the pin): one, an output at `pin_level` of the polarity
 * wanted. */
static void check_debugfs(const char *debugfs, const char *when, int active_low, int pin_level) {
    char line[512], text[600];
    int held = 0, right = 0;
    FILE *in = fopen(debugfs, "r");
    if (in == NULL) {
        check(0, "the GPIO debugfs file opens");
        return;
    }
    while (fgets(line, sizeof line, in) != NULL) {
        const char *consumer = strstr(line, "|vesmora ");
        if (consumer == NULL) consumer = strstr(line, "|vesmora)");
        if (consumer == NULL) continue;
        line[strcspn(line, "\n")] = '\0';
        ++held;
        char direction[8] = "", level[8] = "";
        const char *rest = strchr(consumer, ')');
        if (rest != NULL && sscanf(rest + 1, "%7s %7s", direction, level) == 2)
            right += strcmp(direction, "out") == 0 && strcmp(level, pin_level ? "hi" : "lo") == 0 &&
                     (strstr(rest, "ACTIVE LOW") != NULL) == (active_low != 0);
        printf("      debugfs:%s\n", line);
    }
    fclose(in);
    snprintf(text, sizeof text, "%s: debugfs shows %d line(s) held by vesmora, %d an %s output %s on the pin "
             "(want 1, 1)", when, held, right, active_low ? "active-low" : "active-high", pin_level ? "hi" : "lo");
    check(held == 1 && right == 1, text);
}

/* What the kernel says while the line is held. */
static void ask_kernel(const char *gpioinfo, const char *debugfs, const char *when, int active_low,
                       int pin_level) {
    if (gpioinfo != NULL) check_gpioinfo(gpioinfo, when, active_low);
    if (debugfs != NULL) check_debugfs(debugfs, when, active_low, pin_level);
}

/* GPIO needs no I2C flag: the libraries only. */
static int load(const char *drivers, const char *library) {
    void *vesmora = vm_load_libraries("vesmora-gpio-host", drivers, library);
    if (vesmora == NULL) return -1;
    *(void **)&op_read = dlsym(vesmora, "gpio_read");
    *(void **)&op_write = dlsym(vesmora, "gpio_write");
    if (op_read == NULL || op_write == NULL) {
        fprintf(stderr, "vesmora-gpio-host: %s lacks gpio_read or gpio_write\n", library);
        return -1;
    }
    return 0;
}

static int usage(void) {
    fprintf(stderr, "usage: vesmora-gpio-host [--drivers LIB,...] [--library LIB] [--gpioinfo PATH] "
                    "[--debugfs PATH] [--input PIN=LEVEL]... PIN\n");
    return 2;
}

int main(int argc, char **argv) {
    const char *drivers = VM_DEFAULT_DRIVERS, *library = "libvesmora.so.1", *gpioinfo = NULL,
               *debugfs = NULL;
    const char *inputs[32];
    int input_count = 0, pin = -1;
    for (int k = 1; k < argc; ++k) {
        if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) library = argv[++k];
        else if (strcmp(argv[k], "--gpioinfo") == 0 && k + 1 < argc) gpioinfo = argv[++k];
        else if (strcmp(argv[k], "--debugfs") == 0 && k + 1 < argc) debugfs = argv[++k];
        else if (strcmp(argv[k], "--input") == 0 && k + 1 < argc && input_count < 32) inputs[input_count++] = argv[++k];
        else if (argv[k][0] != '-' && pin < 0) pin = atoi(argv[k]);
        else return usage();
    }
    if (pin < 0 || pin > 255) return usage();
    if (load(drivers, library) < 0) return 2;

    const uint8_t p = (uint8_t)pin;
    expect_write(p, GPIO_FUNC_SET_DIR, 1, "set direction output");
    expect_read(p, GPIO_FUNC_GET_DIR, 1, "direction");
    expect_write(p, 0, 1, "set level high");
    expect_read(p, 0, 1, "level");
    expect_write(p, 0, 0, "set level low");
    expect_read(p, 0, 0, "level");
    expect_write(p, 0, 1, "set level high");
    ask_kernel(gpioinfo, debugfs, "active-high output at 1", 0, 1);
    expect_write(p, GPIO_FUNC_SET_POL, 0, "set polarity low");
    expect_read(p, GPIO_FUNC_GET_POL, 0, "polarity");
    expect_read(p, 0, 1, "level after the polarity change");
    expect_read(p, GPIO_FUNC_GET_DIR, 1, "direction after the polarity change");
    ask_kernel(gpioinfo, debugfs, "active-low output at 1", 1, 0);
    expect_write(p, 0, 0, "set level low (active-low)");
    expect_read(p, 0, 0, "level (active-low)");
    ask_kernel(gpioinfo, debugfs, "active-low output at 0", 1, 1);
    for (int k = 0; k < input_count; ++k) {
        int in_pin = -1, level = -1;
        if (sscanf(inputs[k], "%d=%d", &in_pin, &level) != 2 || in_pin < 0 || in_pin > 255) return usage();
        expect_read((uint8_t)in_pin, 0, level, "input level");
        expect_read((uint8_t)in_pin, GPIO_FUNC_GET_DIR, 0, "direction (input)");
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
