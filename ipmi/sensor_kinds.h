/*
 * The kinds of polled sensor (vesmora_i2c, vesmora_fan, vesmora_gpio,
 * vesmora_peci): for each, the options of its `sensor_add ... poll RATE
 * KIND OPTIONS` line and its one libvesmora call a read. sensors.c
 * registers each kind of `sensor_kinds` with ipmi_sim and runs its reads on
 * the workers; a new kind is a row there, its option and read functions in
 * sensor_kinds.c, and its fields in struct sensor_device.
 */
#ifndef VESMORA_IPMI_SENSOR_KINDS_H
#define VESMORA_IPMI_SENSOR_KINDS_H

#include <stddef.h>
#include <stdint.h>

/* From the value a threshold sensor reads to its reading byte, in the
 * order ipmi_sim's own file sensor applies its options: mask, sub, mult,
 * div (rounded to the nearest, halves away from zero); then clamped to the
 * byte's range, which the SDR's analog data format gives. */
struct scaling {
    long long mask; /* 0: none; applied to the bits before their sign */
    long long sub;
    long long mult;
    long long div;
    int twos_complement; /* format=2s_complement: -128 to 127, else 0 to 255 */
};

/* What a sensor reads: set from its options at init, then only read, but
 * for a fan's connection, which only its read (on the worker that holds
 * the sensor's read) touches. */
struct sensor_device {
    unsigned bus, addr, reg; /* vesmora_i2c */
    int word, msb_first, is_signed;
    long fan, connect_a, connect_b; /* vesmora_fan */
    int connected;
    unsigned failures; /* reads that failed in a row */
    unsigned pin, offset; /* vesmora_gpio: asserts state bit `offset` */
    int active_low;
    unsigned client; /* vesmora_peci */
    struct scaling scaling;
};

struct sensor_kind {
    const char *name; /* the KIND word */
    unsigned lane;    /* its reads' worker; WORK_LANE_I2C: + the device's bus */
    int threshold;    /* a threshold sensor until ipmi_sim says otherwise (its SDR) */
    unsigned required; /* the options it needs, as bits of `given` below */
    const char *required_text;
    /* One option word: 1 taken (a required one sets its bit of *given), 0
     * not an option of the kind, negative a bad value (a parse_number code). */
    int (*option)(struct sensor_device *device, const char *word, unsigned *given);
    /* On a worker: reads the device, its value for ipmi_sim (a reading
     * byte, or state bits); or -1 with the failed operation named and the
     * library's status. */
    int (*read)(struct sensor_device *device, unsigned *value, const char **operation, int32_t *status);
};

extern const struct sensor_kind sensor_kinds[];
extern const size_t sensor_kind_count;

#endif
