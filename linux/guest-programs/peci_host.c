/*
 * A PECI host that stays: libvesmora and the Linux driver libraries loaded
 * for as long as its standard input is open, as host firmware keeps them.
 * At start and again for each line it reads, it sends Ping() and then
 * GetTemp() to one client through libvesmora (peci_read_temp, with the
 * command in the record's request bytes, as peci_driver.h lays them out)
 * and prints each outcome on a line of its own:
 *
 *   ping ok                       Ping() passed
 *   temp ok T                     GetTemp() answered T degrees C, with two
 *                                 decimals as `vesmora peci temp` prints it
 *   ping failed ERRNO: REASON     the PECI library's errno and reason
 *   temp failed ERRNO: REASON     (vesmora_linux_peci_last_failure)
 *
 *   vesmora-linux-peci-host [--drivers LIB,...] [--library LIB] CLIENT
 *
 * The checks of the emulated machines use it to change what a CPU answers
 * while a host runs: a new reading, a CPU that stops answering and answers
 * again. Exit status 0 at the end of input, 2 for bad usage or libraries
 * that do not load.
 */
#define _GNU_SOURCE
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peci_driver.h"
#include "vesmora.h"
#include "guest_programs.h"

static int32_t (*read_temp)(hw_request *);
static int (*last_failure)(char *, size_t, int *);

/* One command to `client` through libvesmora; the reply's data bytes (the
 * reply length less the completion code) land in `data`. The result. */
static int32_t command(uint8_t client, uint8_t code, uint8_t write_length, uint8_t reply_length,
                       uint8_t *data) {
    hw_request req;
    memset(&req, 0, sizeof req);
    req.peci_req0 = client;
    req.peci_req1 = code;
    req.peci_req2 = write_length;
    req.peci_reply_len = reply_length;
    req.read_buf = data;
    return read_temp(&req);
}

static void print_failure(const char *what) {
    char reason[512];
    int error = 0;
    last_failure(reason, sizeof reason, &error);
    printf("%s failed %d: %s\n", what, error, reason);
}

int main(int argc, char **argv) {
    const char *drivers = VM_DEFAULT_DRIVERS, *library = "libvesmora.so.1";
    long client = -1;
    int usage = 0;
    for (int k = 1; k < argc && !usage; ++k) {
        char *end;
        if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) library = argv[++k];
        else if (argv[k][0] != '-' && client < 0) {
            client = strtol(argv[k], &end, 0);
            usage = end == argv[k] || *end != '\0' || client < 0 || client > 0xff;
        } else usage = 1;
    }
    if (usage || client < 0) {
        fprintf(stderr, "usage: vesmora-linux-peci-host [--drivers LIB,...] [--library LIB] CLIENT\n");
        return 2;
    }
    void *vesmora = vm_load_libraries("vesmora-linux-peci-host", drivers, library);
    if (vesmora == NULL) return 2;
    *(void **)&read_temp = dlsym(vesmora, "peci_read_temp");
    *(void **)&last_failure = dlsym(RTLD_DEFAULT, "vesmora_linux_peci_last_failure");
    if (read_temp == NULL || last_failure == NULL) {
        fprintf(stderr, "vesmora-linux-peci-host: no peci_read_temp or vesmora_linux_peci_last_failure\n");
        return 2;
    }

    char line[256];
    do {
        uint8_t data[PECI_REPLY_AREA_SIZE] = {0};
        if (command((uint8_t)client, PECI_CMD_PING, PECI_PING_WRITE_LEN, 1, data) == 0) printf("ping ok\n");
        else print_failure("ping");
        if (command((uint8_t)client, PECI_CMD_GET_TEMP, PECI_GET_TEMP_WRITE_LEN, PECI_GET_TEMP_DATA_LEN + 1,
                    data) == 0)
            printf("temp ok %.2f\n", (int16_t)(data[0] | data[1] << 8) / 64.0);
        else print_failure("temp");
        fflush(stdout);
    } while (fgets(line, sizeof line, stdin) != NULL);
    return 0;
}
