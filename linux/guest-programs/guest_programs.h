/*
 * What the programs of the emulated machines share: loading the driver
 * libraries and libvesmora as a host does, and timing rounds of calls.
 * Header-only (static inline), plain C99.
 */
#ifndef VESMORA_LINUX_GUEST_PROGRAMS_H
#define VESMORA_LINUX_GUEST_PROGRAMS_H

#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "driver_list.h"

/* The Linux driver libraries, one per family of the driver list, in its
 * order, comma-separated: each name follows a comma, and the list starts
 * past the first. */
#define VM_LINUX_DRIVER(family) ",libvesmora_linux_" #family ".so"
#define VM_DEFAULT_DRIVERS (VESMORA_DRIVER_FAMILIES(VM_LINUX_DRIVER) + 1)

/* Loads the libraries as a board's firmware does: each driver library of
 * the comma-separated list in order with RTLD_NOW | RTLD_GLOBAL, so that
 * their functions are in the global scope, then `library`, whose driver
 * functions bind to them. libvesmora's handle, or NULL after a message on
 * standard error that names `program`. */
static inline void *vm_load_libraries(const char *program, const char *drivers, const char *library) {
    char list[1024];
    snprintf(list, sizeof list, "%s", drivers);
    for (char *name = strtok(list, ","); name != NULL; name = strtok(NULL, ",")) {
        if (dlopen(name, RTLD_NOW | RTLD_GLOBAL) == NULL) {
            fprintf(stderr, "%s: %s\n", program, dlerror());
            return NULL;
        }
    }
    void *vesmora = dlopen(library, RTLD_NOW | RTLD_GLOBAL);
    if (vesmora == NULL) fprintf(stderr, "%s: %s\n", program, dlerror());
    return vesmora;
}

/* vm_load_libraries, then libvesmora's I2C family switched on: its handle,
 * or NULL after a message that names `program`. */
static inline void *vm_load(const char *program, const char *drivers, const char *library) {
    void *vesmora = vm_load_libraries(program, drivers, library);
    if (vesmora == NULL) return NULL;
    int32_t *flag = (int32_t *)dlsym(vesmora, "EnDisI2CBusFlag");
    if (flag == NULL) {
        fprintf(stderr, "%s: %s does not export EnDisI2CBusFlag\n", program, library);
        return NULL;
    }
    *flag = 1;
    return vesmora;
}

enum { kVmMaxRounds = 100 };

static inline double vm_now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* R rounds of N calls of each of `count` kinds, one kind after another in an
 * order that turns with the round, so that a change of the load on the
 * machine reaches every kind alike: ns[kind][round] is that round's mean
 * time a call. */
static inline void vm_rounds(void (*const *kinds)(void), int count, long rounds, long calls,
                             double (*ns)[kVmMaxRounds]) {
    for (long r = 0; r < rounds; ++r)
        for (int k = 0; k < count; ++k) {
            const int kind = (int)((k + r) % count);
            const double start = vm_now_ns();
            for (long c = 0; c < calls; ++c) kinds[kind]();
            ns[kind][r] = (vm_now_ns() - start) / (double)calls;
        }
}

static inline int vm_compare_doubles(const void *a, const void *b) {
    const double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

/* The median of n values (sorted in place). */
static inline double vm_median(double *values, long n) {
    qsort(values, (size_t)n, sizeof values[0], vm_compare_doubles);
    return values[n / 2];
}

#endif
