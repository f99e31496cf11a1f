/*
 * The interface of the driver trace library, libvesmora_trace.so, for the
 * host that loads it (the vesmora tool; any other host may use it too).
 *
 * The trace library defines every driver function of drivers/driver_list.h
 * and forwards each call to the driver library that would otherwise have
 * served it. Each call is formatted as one line ("trace: i2c_writeread
 * path=/dev/i2c0 ... -> -6"), written to the trace output, and kept in a
 * call log with the thread that made it, so that a host can say which
 * driver call failed and how, whatever the driver libraries are.
 *
 * The host finds these functions with dlsym on the trace library's handle.
 */
#ifndef VESMORA_TRACE_TRACE_H
#define VESMORA_TRACE_TRACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESMORA_TRACE_NAME_MAX 32   /* a driver function's name and its NUL */
#define VESMORA_TRACE_LINE_MAX 1024 /* a trace line and its NUL */
#define VESMORA_TRACE_LOG_MAX 64    /* calls the log holds, of all threads together */

/* One driver call as the trace library forwarded it. */
struct vesmora_trace_call {
    char function[VESMORA_TRACE_NAME_MAX]; /* "i2c_writeread" */
    char library[8];                       /* its driver library: "i2c", "gpio", "fan" or "peci" */
    int32_t result;                        /* what the call answered */
    int32_t defined;                       /* 0: no driver library defines it (result is the
                                              stand-in failure: -ENOSYS for I2C, else -1) */
    char line[VESMORA_TRACE_LINE_MAX];     /* the trace line, without its newline */
};

/*
 * Sends each trace line, as its call returns, to `fd` with one write(2);
 * a negative fd writes nothing (the call log is kept all the same).
 * Standard error (2) until called.
 */
void vesmora_trace_output(int fd);
typedef void (*vesmora_trace_output_fn)(int);

/*
 * Forwards the calls of driver function `name` to `function` from now on,
 * in place of the next definition that the first call would search for (a
 * host that loaded the driver libraries itself knows where each function
 * is; the search costs a one-shot program more than its call). 0, or -1
 * when `name` is no function of the driver list.
 */
int vesmora_trace_bind(const char *name, void *function);
typedef int (*vesmora_trace_bind_fn)(const char *, void *);

/*
 * Hands out the calls that the calling thread made since its last take and
 * that the log still holds (it keeps the latest VESMORA_TRACE_LOG_MAX calls
 * of all threads): copies the latest `max` of them, the oldest first, into
 * `calls`, and drops them all from the log. Returns how many it held; more
 * than `max` means the earlier ones were not copied.
 */
size_t vesmora_trace_take(struct vesmora_trace_call *calls, size_t max);
typedef size_t (*vesmora_trace_take_fn)(struct vesmora_trace_call *, size_t);

#ifdef __cplusplus
}
#endif

#endif
