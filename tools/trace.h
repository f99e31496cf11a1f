/*
 * The interface of the driver trace library, libvesmora_trace.so, for the
 * host that loads it (the vesmora tool; any other host may use it too).
 *
 * The trace library defines every driver function of drivers/driver_list.h
 * and forwards each call to the driver library that would otherwise have
 * served it. Each call is formatted as one line ("trace: i2c_writeread
 * path=/dev/i2c0 ... -> -6"), written to the trace output, and kept in a
 * call log of the calling thread, so that a host can say which driver call
 * failed and how, whatever the driver libraries are.
 *
 * The host finds these functions with dlsym on the trace library's handle.
 */
#ifndef VESMORA_TOOLS_TRACE_H
#define VESMORA_TOOLS_TRACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VESMORA_TRACE_NAME_MAX 32   /* a driver function's name and its NUL */
#define VESMORA_TRACE_LINE_MAX 1024 /* a trace line and its NUL */
#define VESMORA_TRACE_LOG_MAX 16    /* calls kept per thread between two takes */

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
 * Copies the calls that the calling thread made since its last take (at
 * most `max`, the oldest first) into `calls` and empties its log. Returns
 * the number of calls made since the last take; when that is more than
 * VESMORA_TRACE_LOG_MAX (or `max`), only the latest ones were kept.
 */
size_t vesmora_trace_take(struct vesmora_trace_call *calls, size_t max);
typedef size_t (*vesmora_trace_take_fn)(struct vesmora_trace_call *, size_t);

#ifdef __cplusplus
}
#endif

#endif
