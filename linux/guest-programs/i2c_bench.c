/*
 * The cost of one I2C register read through libvesmora and the Linux I2C
 * driver library, against two floors made directly on a descriptor that is
 * already open: the bare I2C_RDWR ioctl (a one-byte write of the register
 * and a one-byte read, joined by a repeated start), and i2c-tools' own path,
 * I2C_SLAVE (which asks whether a kernel driver holds the address) and then
 * that I2C_RDWR: what i2ctransfer does, and what the library does. Between
 * them, the Linux I2C library alone (its i2c_writeread called directly)
 * shows which part of the difference is whose. Run on a real kernel (the
 * emulated BMC), where the transfer itself dominates.
 *
 *   vesmora-linux-i2c-bench [--drivers LIB,...] [--library LIB]
 *                           [--rounds R] [--reads N] BUS ADDR REG
 *
 * ADDR is the 7-bit address. Each of R rounds (default 40) times N reads
 * (default 50) of each kind, one after another in an order that turns with
 * the round. Each ratio is the median over the rounds of each round's
 * library time over its floor time: the two are measured moments apart, so
 * a change of the load on the machine moves both, and the median leaves out
 * the rounds that a burst of load hit in one kind only. The times are each
 * kind's fastest round (other load only ever slows a round down) and its
 * median; the ratios of the fastest rounds are printed too. System calls
 * are counted by the kernel: a perf counter on the tracepoint
 * raw_syscalls:sys_enter of this thread, around N reads of each kind, less
 * what the counter's own switching costs. The last line holds the figures
 * for scripts:
 *
 *   figures: ratio=R fastest_ratio=R tools_ratio=R fastest_tools_ratio=R library_us=T
 *            driver_us=T tools_us=T floor_us=T library_syscalls=S tools_syscalls=S
 *            floor_syscalls=S first_syscalls=S
 *
 * (one line; ratio is over the bare ioctl, tools_ratio over i2c-tools' path;
 * the times are the fastest rounds'; syscalls -1 when the counter is not
 * available). Exit status 0 when every read succeeded and all four gave the
 * same byte, 1 when not, 2 for bad usage or libraries that do not load. The
 * ratios are figures, not verdicts: the target (at most 1.2 over
 * i2c-tools' path) is checked by reading them, never by this status.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/perf_event.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vesmora.h"
#include "guest_programs.h"

enum { kMaxRounds = kVmMaxRounds };

static int32_t (*read_reg)(hw_request *);
static int32_t (*writeread)(const char *, int32_t, const uint8_t *, uint8_t *, int32_t, int32_t);
static int failures;

static int load(const char *drivers, const char *library) {
    void *vesmora = vm_load("vesmora-linux-i2c-bench", drivers, library);
    if (vesmora == NULL) return -1;
    *(void **)&writeread = dlsym(RTLD_DEFAULT, "i2c_writeread");
    *(void **)&read_reg = dlsym(vesmora, "i2c_read_reg");
    if (writeread == NULL || read_reg == NULL) {
        fprintf(stderr, "vesmora-linux-i2c-bench: no i2c_writeread in the drivers or no i2c_read_reg in %s\n",
                library);
        return -1;
    }
    return 0;
}

/* ---- the ways of reading the register ------------------------------- */

static hw_request request;
static uint8_t library_byte;

static void library_read(void) {
    if (read_reg(&request) != 0) ++failures;
}

static char driver_path[32];
static uint8_t driver_reg, driver_byte;
static int driver_addr;

static void driver_read(void) {
    if (writeread(driver_path, driver_addr, &driver_reg, &driver_byte, 1, 1) != 0) ++failures;
}

static int floor_fd = -1;
static struct i2c_msg floor_msgs[2];
static struct i2c_rdwr_ioctl_data floor_data = {floor_msgs, 2};
static uint8_t floor_reg, floor_byte;

static void floor_read(void) {
    if (ioctl(floor_fd, I2C_RDWR, &floor_data) < 0) ++failures;
}

static int floor_addr;

/* i2c-tools' path: the kernel-driver check, then the transfer. */
static void tools_read(void) {
    if (ioctl(floor_fd, I2C_SLAVE, (unsigned long)floor_addr) < 0 || ioctl(floor_fd, I2C_RDWR, &floor_data) < 0)
        ++failures;
}

/* ---- time and system calls ---------------------------------------------------- */

/* A counter of this thread's system calls, or -1. */
static int syscall_counter(void) {
    static const char *const ids[] = {
        "/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
        "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id",
    };
    long long id = -1;
    for (size_t k = 0; k < sizeof ids / sizeof ids[0] && id < 0; ++k) {
        FILE *file = fopen(ids[k], "re");
        if (file == NULL) continue;
        if (fscanf(file, "%lld", &id) != 1) id = -1;
        fclose(file);
    }
    if (id < 0) {
        fprintf(stderr, "vesmora-linux-i2c-bench: no raw_syscalls:sys_enter tracepoint (tracefs)\n");
        return -1;
    }
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = (uint64_t)id;
    attr.disabled = 1;
    const int fd = (int)syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC);
    if (fd < 0) fprintf(stderr, "vesmora-linux-i2c-bench: perf_event_open: %s\n", strerror(errno));
    return fd;
}

/* System calls made by `reads` calls of read_once, counter switching included. */
static long long count_syscalls(int counter, void (*read_once)(void), int reads) {
    uint64_t count = 0;
    ioctl(counter, PERF_EVENT_IOC_RESET, 0);
    ioctl(counter, PERF_EVENT_IOC_ENABLE, 0);
    for (int k = 0; k < reads; ++k) read_once();
    ioctl(counter, PERF_EVENT_IOC_DISABLE, 0);
    if (read(counter, &count, sizeof count) != (ssize_t)sizeof count) return -1;
    return (long long)count;
}

static void nothing(void) {}

static int usage(void) {
    fprintf(stderr, "usage: vesmora-linux-i2c-bench [--drivers LIB,...] [--library LIB] "
                    "[--rounds R] [--reads N] BUS ADDR REG\n");
    return 2;
}

struct options {
    const char *drivers, *library;
    long rounds, reads;
    int bus, addr, reg;
};

/* The command line: 0, or usage()'s status. */
static int parse(int argc, char **argv, struct options *o) {
    long numbers[3];
    int count = 0;
    *o = (struct options){VM_DEFAULT_DRIVERS, "libvesmora.so.1", 40, 50, 0, 0, 0};
    for (int k = 1; k < argc; ++k) {
        char *end;
        if (strcmp(argv[k], "--drivers") == 0 && k + 1 < argc) o->drivers = argv[++k];
        else if (strcmp(argv[k], "--library") == 0 && k + 1 < argc) o->library = argv[++k];
        else if (strcmp(argv[k], "--rounds") == 0 && k + 1 < argc) o->rounds = strtol(argv[++k], NULL, 0);
        else if (strcmp(argv[k], "--reads") == 0 && k + 1 < argc) o->reads = strtol(argv[++k], NULL, 0);
        else if (argv[k][0] != '-' && count < 3 && (numbers[count] = strtol(argv[k], &end, 0), *end == '\0'))
            ++count;
        else return usage();
    }
    if (count != 3 || o->rounds < 1 || o->rounds > kMaxRounds || o->reads < 1 || o->reads > 1000000 ||
        numbers[0] < 0 || numbers[0] > 255 || numbers[1] < 0 || numbers[1] > 0x7f || numbers[2] < 0 ||
        numbers[2] > 0xff)
        return usage();
    o->bus = (int)numbers[0];
    o->addr = (int)numbers[1];
    o->reg = (int)numbers[2];
    return 0;
}

/* The four ways of reading the register, set up for it: 0, or 2 when the
 * bus cannot be opened for the floors. */
static int prepare(const struct options *o) {
    request.i2c_bus = (uint8_t)o->bus;
    request.i2c_addr = (uint8_t)(o->addr << 1); /* the record holds the 8-bit form */
    request.i2c_reg = (uint8_t)o->reg;
    request.read_buf = &library_byte;

    char node[32];
    snprintf(node, sizeof node, "/dev/i2c-%d", o->bus);
    floor_fd = open(node, O_RDWR | O_CLOEXEC);
    if (floor_fd < 0) {
        fprintf(stderr, "vesmora-linux-i2c-bench: %s: %s\n", node, strerror(errno));
        return 2;
    }
    snprintf(driver_path, sizeof driver_path, "/dev/i2c%d", o->bus); /* as the library forms it */
    driver_addr = o->addr;
    driver_reg = (uint8_t)o->reg;
    floor_reg = (uint8_t)o->reg;
    floor_addr = o->addr;
    floor_msgs[0] = (struct i2c_msg){(uint16_t)o->addr, 0, 1, &floor_reg};
    floor_msgs[1] = (struct i2c_msg){(uint16_t)o->addr, I2C_M_RD, 1, &floor_byte};
    return 0;
}

enum { kLibrary, kDriver, kTools, kFloor, kKinds };

/* What the rounds measured: each kind's times (sorted: [0] the fastest
 * round), the ratios, and the system calls a read (-1: not counted). */
struct results {
    double ns[kKinds][kMaxRounds];
    double ratio, fastest_ratio, tools_ratio, fastest_tools_ratio;
    double library_syscalls, tools_syscalls, floor_syscalls;
    long long first_syscalls;  /* the first library read's */
    int counted;
};

/* The first read of each kind, which must agree, then the rounds and the
 * system calls: 0, or 1 when the first reads failed or differ. */
static int measure(const struct options *o, struct results *m) {
    /* The first library read opens the bus (and reads the configuration). */
    const int counter = syscall_counter();
    const long long bias = counter >= 0 ? count_syscalls(counter, nothing, 1) : -1;
    m->first_syscalls = counter >= 0 ? count_syscalls(counter, library_read, 1) - bias : -1;
    driver_read();
    floor_read();
    if (failures != 0 || library_byte != floor_byte || driver_byte != floor_byte) {
        fprintf(stderr, "vesmora-linux-i2c-bench: the first reads failed or differ "
                "(%d failed; 0x%02x, 0x%02x, 0x%02x)\n", failures, library_byte, driver_byte, floor_byte);
        return 1;
    }

    void (*const kinds[kKinds])(void) = {library_read, driver_read, tools_read, floor_read};
    static double ratios[kMaxRounds], tools_ratios[kMaxRounds];
    vm_rounds(kinds, kKinds, o->rounds, o->reads, m->ns);
    for (long r = 0; r < o->rounds; ++r) {
        ratios[r] = m->ns[kLibrary][r] / m->ns[kFloor][r];
        tools_ratios[r] = m->ns[kLibrary][r] / m->ns[kTools][r];
    }
    m->counted = counter >= 0;
    m->library_syscalls = m->tools_syscalls = m->floor_syscalls = -1;
    if (m->counted) {
        const double reads = (double)o->reads;
        m->library_syscalls = (double)(count_syscalls(counter, library_read, (int)o->reads) - bias) / reads;
        m->tools_syscalls = (double)(count_syscalls(counter, tools_read, (int)o->reads) - bias) / reads;
        m->floor_syscalls = (double)(count_syscalls(counter, floor_read, (int)o->reads) - bias) / reads;
    }
    for (int kind = 0; kind < kKinds; ++kind) vm_median(m->ns[kind], o->rounds);  /* sorted */
    m->ratio = vm_median(ratios, o->rounds);
    m->fastest_ratio = m->ns[kLibrary][0] / m->ns[kFloor][0];
    m->tools_ratio = vm_median(tools_ratios, o->rounds);
    m->fastest_tools_ratio = m->ns[kLibrary][0] / m->ns[kTools][0];
    return 0;
}

static void print_results(const struct options *o, const struct results *m, int same) {
    const double *library_ns = m->ns[kLibrary], *driver_ns = m->ns[kDriver], *tools_ns = m->ns[kTools],
                 *floor_ns = m->ns[kFloor];
    const long median = o->rounds / 2;
    printf("I2C register read, bus %d address 0x%02x register 0x%02x (reads 0x%02x): %ld rounds of %ld reads\n",
           o->bus, o->addr, o->reg, library_byte, o->rounds, o->reads);
    printf("  floor, I2C_RDWR on an open descriptor:   %9.1f us a read (fastest round), median %.1f\n",
           floor_ns[0] / 1e3, floor_ns[median] / 1e3);
    printf("  i2c-tools' path, I2C_SLAVE + I2C_RDWR:   %9.1f us a read (fastest round), median %.1f\n",
           tools_ns[0] / 1e3, tools_ns[median] / 1e3);
    printf("  Linux I2C library alone:                 %9.1f us a read (fastest round), median %.1f\n",
           driver_ns[0] / 1e3, driver_ns[median] / 1e3);
    printf("  libvesmora + Linux I2C library:          %9.1f us a read (fastest round), median %.1f\n",
           library_ns[0] / 1e3, library_ns[median] / 1e3);
    printf("  ratio over i2c-tools' path: %.3f (target at most 1.2), the median of the rounds' ratios; "
           "fastest rounds %.3f\n", m->tools_ratio, m->fastest_tools_ratio);
    printf("  ratio over the bare ioctl:  %.3f, the median of the rounds' ratios; fastest rounds %.3f\n", m->ratio,
           m->fastest_ratio);
    if (m->counted)
        printf("  system calls a read: library %.2f, i2c-tools' path %.2f, bare ioctl %.2f; the first library "
               "read %lld (configuration, open, I2C_FUNCS, close: a bus's first call keeps no descriptor)\n",
               m->library_syscalls, m->tools_syscalls, m->floor_syscalls, m->first_syscalls);
    else
        printf("  system calls: not counted\n");
    if (failures != 0 || !same)
        printf("  FAILED: %d reads failed; last bytes 0x%02x (library), 0x%02x (driver), 0x%02x (floor)\n",
               failures, library_byte, driver_byte, floor_byte);
    printf("figures: ratio=%.3f fastest_ratio=%.3f tools_ratio=%.3f fastest_tools_ratio=%.3f library_us=%.1f "
           "driver_us=%.1f tools_us=%.1f floor_us=%.1f library_syscalls=%.2f tools_syscalls=%.2f "
           "floor_syscalls=%.2f first_syscalls=%lld\n",
           m->ratio, m->fastest_ratio, m->tools_ratio, m->fastest_tools_ratio, library_ns[0] / 1e3,
           driver_ns[0] / 1e3, tools_ns[0] / 1e3, floor_ns[0] / 1e3, m->library_syscalls, m->tools_syscalls,
           m->floor_syscalls, m->first_syscalls);
}

int main(int argc, char **argv) {
    struct options o;
    const int parsed = parse(argc, argv, &o);
    if (parsed != 0) return parsed;
    if (load(o.drivers, o.library) < 0) return 2;
    const int prepared = prepare(&o);
    if (prepared != 0) return prepared;
    static struct results m;
    if (measure(&o, &m) != 0) return 1;
    const int same = library_byte == floor_byte && driver_byte == floor_byte;
    print_results(&o, &m, same);
    return failures == 0 && same ? 0 : 1;
}
