/*
 * A host that stays: libvesmora and the Linux driver libraries loaded for
 * as long as its standard input is open, as host firmware keeps them. It
 * reads one register through libvesmora (i2c_read_reg) at start and again
 * for each line it reads, and prints each outcome on a line of its own:
 *
 *   ok 0xVV                       the byte read
 *   failed ERRNO: REASON          the I2C library's errno and reason
 *                                 (vesmora_linux_i2c_last_failure)
 *
 *   vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] BUS ADDR REG
 *
 * ADDR is the 7-bit address. The checks of the emulated machines use it to
 * change the kernel while a host runs: a driver bound to the address with
 * new_device (refused from the next read), a module that cannot be unloaded
 * while the host keeps its bus open. Exit status 0 at the end of input, 2
 * for bad usage or libraries that do not load.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesmora.h"
#include "vesmora_linux.h"
#include "vm_programs.h"

int main(int argc, char **argv) {
    const char *drivers = VM_DEFAULT_DRIVERS, *library = "libvesmora.so.1";
    int count = 0;
    long numbers[3];
    for (int k = 1; k < argc && count >= 0; ++k) {
        char *end;
        if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) library = argv[++k];
        else if (argv[k][0] != '-' && count < 3 && (numbers[count] = strtol(argv[k], &end, 0), *end == '\0'))
            ++count;
        else count = -1;
    }
    if (count != 3 || numbers[0] < 0 || numbers[0] > 255 || numbers[1] < 0 || numbers[1] > 0x7f ||
        numbers[2] < 0 || numbers[2] > 0xff) {
        fprintf(stderr, "usage: vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] BUS ADDR REG\n");
        return 2;
    }
    void *vesmora = vm_load("vesmora-linux-i2c-hold", drivers, library);
    if (vesmora == NULL) return 2;
    int32_t (*read_reg)(hw_request *) = NULL;
    int (*last_failure)(char *, size_t, int *) = NULL;
    *(void **)&read_reg = dlsym(vesmora, "i2c_read_reg");
    *(void **)&last_failure = dlsym(RTLD_DEFAULT, "vesmora_linux_i2c_last_failure");
    if (read_reg == NULL || last_failure == NULL) {
        fprintf(stderr, "vesmora-linux-i2c-hold: no i2c_read_reg or vesmora_linux_i2c_last_failure\n");
        return 2;
    }

    char line[256];
    do {
        uint8_t byte = 0;
        hw_request req;
        memset(&req, 0, sizeof req);
        req.i2c_bus = (uint8_t)numbers[0];
        req.i2c_addr = (uint8_t)(numbers[1] << 1); /* the record holds the 8-bit form */
        req.i2c_reg = (uint8_t)numbers[2];
        req.read_buf = &byte;
        if (read_reg(&req) == 0) {
            printf("ok 0x%02x\n", byte);
        } else {
            char reason[512];
            int error = 0;
            last_failure(reason, sizeof reason, &error);
            printf("failed %d: %s\n", error, reason);
        }
        fflush(stdout);
    } while (fgets(line, sizeof line, stdin) != NULL);
    return 0;
}
