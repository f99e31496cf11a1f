/*
 * The least a one-shot register read can cost through libvesmora: a plain-C
 * host that loads the driver libraries and libvesmora as host firmware
 * does (with the loader the emulated machines' programs share,
 * linux/guest-programs/guest_programs.h), makes one i2c_read_reg and prints the byte as
 * `i2cget` does. The yardstick for the vesmora tool's own start-up
 * (vesmora-oneshot-bench).
 *
 *   vesmora-oneshot-floor [--drivers LIB,...] [--library LIB] BUS ADDR REG
 *
 * ADDR is the 7-bit address. Default drivers: the simulated board
 * (libvesmora_sim.so), which takes its state from VESMORA_SIM_STATE.
 * Exit status 0 with the byte on standard output, 1 when the read failed,
 * 2 for bad usage or libraries that do not load.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesmora.h"
#include "guest_programs.h"

static int number(const char *text, long max, long *value) {
    char *end;
    *value = strtol(text, &end, 0);
    return *text != '\0' && *end == '\0' && *value >= 0 && *value <= max ? 0 : -1;
}

int main(int argc, char **argv) {
    const char *drivers = "libvesmora_sim.so", *library = "libvesmora.so.1";
    int k = 1;
    for (; k + 1 < argc && strncmp(argv[k], "--", 2) == 0; k += 2) {
        if (strcmp(argv[k], "--drivers") == 0) drivers = argv[k + 1];
        else if (strcmp(argv[k], "--library") == 0) library = argv[k + 1];
        else break;
    }
    long bus, addr, reg;
    if (argc - k != 3 || number(argv[k], 255, &bus) || number(argv[k + 1], 0x7f, &addr) ||
        number(argv[k + 2], 0xff, &reg)) {
        fprintf(stderr, "usage: vesmora-oneshot-floor [--drivers LIB,...] [--library LIB] BUS ADDR REG\n");
        return 2;
    }
    /* The drivers, then libvesmora with its I2C family switched on. */
    void *vesmora = vm_load("vesmora-oneshot-floor", drivers, library);
    if (vesmora == NULL) return 2;
    int32_t (*read_reg)(hw_request *);
    *(void **)&read_reg = dlsym(vesmora, "i2c_read_reg");
    if (read_reg == NULL) {
        fprintf(stderr, "vesmora-oneshot-floor: %s lacks i2c_read_reg\n", library);
        return 2;
    }
    uint8_t byte = 0;
    hw_request request;
    memset(&request, 0, sizeof request);
    request.i2c_bus = (uint8_t)bus;
    request.i2c_addr = (uint8_t)(addr << 1);
    request.i2c_reg = (uint8_t)reg;
    request.read_buf = &byte;
    if (read_reg(&request) != 0) {
        fprintf(stderr, "vesmora-oneshot-floor: i2c_read_reg failed (status %d)\n", (int)request.status);
        return 1;
    }
    printf("0x%02x\n", byte);
    return 0;
}
