/*
 * A host of libvesmora built against the installed development files, as
 * firmware is: it links libvesmora and one set of driver libraries at build
 * time, switches I2C on and reads one register.
 *
 *   make                           pkg-config vesmora-sim: the simulated board
 *   make DRIVERS=vesmora-linux     the open Linux driver libraries, on a board
 *   cmake -S . -B build [-DVESMORA_DRIVERS=linux] && cmake --build build
 *
 *   ./vesmora-host-example [BUS ADDR REG]    (default: 0 0x50 0x00)
 *
 * ADDR is the 7-bit address, as i2c-tools write it; the record takes the
 * 8-bit form. Prints the byte read, or the status code and exits 1.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vesmora.h>

static long number(const char *text, long max) {
    char *end = NULL;
    long value = strtol(text, &end, 0);
    if (*text == '\0' || *end != '\0' || value < 0 || value > max) {
        fprintf(stderr, "vesmora-host-example: %s is not a number from 0 to %ld\n", text, max);
        exit(2);
    }
    return value;
}

int main(int argc, char **argv) {
    hw_request req;
    uint8_t byte = 0;

    if (argc != 1 && argc != 4) {
        fprintf(stderr, "usage: vesmora-host-example [BUS ADDR REG]\n");
        return 2;
    }
    memset(&req, 0, sizeof req);
    req.i2c_bus = argc == 4 ? (uint8_t)number(argv[1], 255) : 0;
    req.i2c_addr = (uint8_t)((argc == 4 ? number(argv[2], 0x7f) : 0x50) << 1);
    req.i2c_reg = argc == 4 ? (uint8_t)number(argv[3], 255) : 0;
    req.read_buf = &byte;

    EnDisI2CBusFlag = 1; /* libvesmora refuses I2C until the host allows it */
    if (i2c_read_reg(&req) != 0) {
        fprintf(stderr, "vesmora-host-example: i2c_read_reg failed, status %d\n", (int)req.status);
        return 1;
    }
    printf("0x%02x\n", byte);
    return 0;
}
