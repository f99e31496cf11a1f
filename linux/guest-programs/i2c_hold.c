/*
 * A host that stays: libvesmora and the Linux driver libraries loaded for
 * as long as its standard input is open, as host firmware keeps them. It
 * reads one register through libvesmora (i2c_read_reg), or with --fan one
 * fan's speed through the fan library (get_fan_speed), at start and again
 * for each line it reads, and with --every MS also every MS milliseconds
 * (a host calling all the time). Its first register read is made twice,
 * the first silently: the Linux I2C library keeps a bus's descriptor from
 * the bus's second call, so that from its first printed line this host
 * holds the bus as a host firmware that keeps calling does. It prints each
 * outcome on a line of its own:
 *
 *   ok 0xVV                       the byte read (the speed in decimal with --fan)
 *   failed ERRNO: REASON          the library's errno and reason
 *                                 (vesmora_linux_<family>_last_failure)
 *
 *   vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] [--every MS] BUS ADDR REG
 *   vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] [--every MS] --fan FAN
 *
 * ADDR is the 7-bit address. The checks of the emulated machines use it to
 * change the kernel while a host runs: a driver bound to the address with
 * new_device (refused from the next read), a module that cannot be unloaded
 * while the host keeps its bus open, an adapter or a hwmon device unbound
 * and bound again under an idle and a calling host. Exit status 0 at the
 * end of input, 2 for bad usage or libraries that do not load.
 */
#define _GNU_SOURCE
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vesmora.h"
#include "vesmora_linux.h"
#include "guest_programs.h"

static int usage(void) {
    fprintf(stderr, "usage: vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] [--every MS] BUS ADDR REG\n"
                    "       vesmora-linux-i2c-hold [--drivers LIB,...] [--library LIB] [--every MS] --fan FAN\n");
    return 2;
}

struct options {
    const char *drivers, *library;
    long numbers[3];  /* BUS ADDR REG */
    long every, fan;  /* fan -1: the register */
};

/* The command line: 0, or usage()'s status. */
static int parse(int argc, char **argv, struct options *o) {
    int count = 0;
    *o = (struct options){VM_DEFAULT_DRIVERS, "libvesmora.so.1", {0, 0, 0}, 0, -1};
    for (int k = 1; k < argc && count >= 0; ++k) {
        char *end;
        if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) o->drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) o->library = argv[++k];
        else if (strcmp(argv[k], "--every") == 0 && k + 1 < argc) o->every = strtol(argv[++k], NULL, 0);
        else if (strcmp(argv[k], "--fan") == 0 && k + 1 < argc) o->fan = strtol(argv[++k], NULL, 0);
        else if (argv[k][0] != '-' && count < 3 &&
                 (o->numbers[count] = strtol(argv[k], &end, 0), *end == '\0'))
            ++count;
        else count = -1;
    }
    const long *n = o->numbers;
    const int i2c = o->fan < 0;
    if (o->every < 0 || o->every > 60000 || (!i2c && (count != 0 || o->fan > 255)) ||
        (i2c && (count != 3 || n[0] < 0 || n[0] > 255 || n[1] < 0 || n[1] > 0x7f || n[2] < 0 || n[2] > 0xff)))
        return usage();
    return 0;
}

static int32_t (*read_reg)(hw_request *);
static int32_t (*get_speed)(int32_t, int32_t *);
static int (*last_failure)(char *, size_t, int *);

/* The libraries and the functions the calls need: 0, or 2 after a message. */
static int load(const struct options *o) {
    const int i2c = o->fan < 0;
    void *vesmora = vm_load("vesmora-linux-i2c-hold", o->drivers, o->library);
    if (vesmora == NULL) return 2;
    *(void **)&read_reg = dlsym(vesmora, "i2c_read_reg");
    *(void **)&get_speed = dlsym(RTLD_DEFAULT, "get_fan_speed");
    *(void **)&last_failure =
        dlsym(RTLD_DEFAULT, i2c ? "vesmora_linux_i2c_last_failure" : "vesmora_linux_fan_last_failure");
    if ((i2c ? read_reg == NULL : get_speed == NULL) || last_failure == NULL) {
        fprintf(stderr, "vesmora-linux-i2c-hold: no %s or its library's last_failure\n",
                i2c ? "i2c_read_reg" : "get_fan_speed");
        return 2;
    }
    return 0;
}

/* One i2c_read_reg of the register the options name. */
static int32_t read_register(const struct options *o, uint8_t *byte) {
    hw_request req;
    memset(&req, 0, sizeof req);
    req.i2c_bus = (uint8_t)o->numbers[0];
    req.i2c_addr = (uint8_t)(o->numbers[1] << 1); /* the record holds the 8-bit form */
    req.i2c_reg = (uint8_t)o->numbers[2];
    req.read_buf = byte;
    return read_reg(&req);
}

/* One call, its outcome printed on a line of its own. */
static void call_once(const struct options *o) {
    int ok;
    int32_t value = 0;
    if (o->fan < 0) {
        uint8_t byte = 0;
        ok = read_register(o, &byte) == 0;
        value = byte;
    } else {
        ok = get_speed((int32_t)o->fan, &value) == 0;
    }
    if (ok && o->fan < 0) {
        printf("ok 0x%02x\n", (unsigned)value);
    } else if (ok) {
        printf("ok %d\n", (int)value);
    } else {
        char reason[512];
        int error = 0;
        last_failure(reason, sizeof reason, &error);
        printf("failed %d: %s\n", error, reason);
    }
    fflush(stdout);
}

/* Waits for the next call: the next line of input, or `every` ms (0:
 * input only). 1 when it is time, 0 at the end of input. */
static int next_call(long every) {
    static char line[256];
    static size_t kept; /* bytes of a line not ended yet */
    for (;;) {
        char *newline = memchr(line, '\n', kept);
        if (newline != NULL) {
            kept -= (size_t)(newline + 1 - line);
            memmove(line, newline + 1, kept);
            return 1;
        }
        if (kept == sizeof line - 1) kept = 0; /* a line too long: dropped */
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, every > 0 ? (int)every : -1);
        if (ready == 0) return 1; /* --every: time for a call */
        if (ready < 0) continue;
        const ssize_t n = read(STDIN_FILENO, line + kept, sizeof line - 1 - kept);
        if (n <= 0) return 0;
        kept += (size_t)n;
    }
}

int main(int argc, char **argv) {
    struct options o;
    const int parsed = parse(argc, argv, &o);
    if (parsed != 0) return parsed;
    const int loaded = load(&o);
    if (loaded != 0) return loaded;
    if (o.fan < 0) {
        uint8_t byte;
        read_register(&o, &byte); /* the silent one: the bus's first call */
    }
    do call_once(&o);
    while (next_call(o.every));
    return 0;
}
