/*
 * An SMBus quick command through libvesmora: i2c_write_read with nothing to
 * write and nothing to read, which the library passes on as i2c_master_write
 * of 0 bytes and the Linux I2C library sends as SMBus quick on an adapter
 * without plain I2C. The vesmora tool refuses an empty transfer, so this
 * plain-C host makes the call.
 *
 *   vesmora-linux-i2c-quick [--trace] [--drivers LIB,...] [--library LIB] BUS ADDR
 *
 * ADDR is the 7-bit address. --drivers defaults to the four Linux driver
 * libraries, --library to libvesmora.so.1; --trace loads the tool's trace
 * library (libvesmora_trace.so) ahead of them, which shows the driver's own
 * result on standard error. Prints "0", or "-1 status N"; exit status 0 when
 * the operation succeeded, 1 when it failed, 2 for bad usage or libraries
 * that do not load.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vesmora.h"
#include "guest_programs.h"

int main(int argc, char **argv) {
    const char *drivers = VM_DEFAULT_DRIVERS, *library = "libvesmora.so.1";
    int trace = 0, count = 0;
    long numbers[2];
    for (int k = 1; k < argc; ++k) {
        char *end;
        if (strcmp(argv[k], "--trace") == 0) trace = 1;
        else if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) library = argv[++k];
        else if (argv[k][0] != '-' && count < 2 && (numbers[count] = strtol(argv[k], &end, 0), *end == '\0'))
            ++count;
        else count = -1;
        if (count < 0) break;
    }
    if (count != 2 || numbers[0] < 0 || numbers[0] > 255 || numbers[1] < 0 || numbers[1] > 0x7f) {
        fprintf(stderr, "usage: vesmora-linux-i2c-quick [--trace] [--drivers LIB,...] [--library LIB] BUS ADDR\n");
        return 2;
    }
    char list[1024];
    snprintf(list, sizeof list, "%s%s", trace ? "libvesmora_trace.so," : "", drivers);
    void *vesmora = vm_load("vesmora-linux-i2c-quick", list, library);
    int32_t (*write_read)(hw_request *) = NULL;
    if (vesmora != NULL) *(void **)&write_read = dlsym(vesmora, "i2c_write_read");
    if (write_read == NULL) {
        if (vesmora != NULL) fprintf(stderr, "vesmora-linux-i2c-quick: %s: no i2c_write_read\n", library);
        return 2;
    }

    hw_request req;
    memset(&req, 0, sizeof req);
    req.i2c_bus = (uint8_t)numbers[0];
    req.i2c_addr = (uint8_t)(numbers[1] << 1); /* the record holds the 8-bit form */
    const int32_t result = write_read(&req);
    if (result == 0) printf("0\n");
    else printf("%d status %d\n", result, req.status);
    return result == 0 ? 0 : 1;
}
