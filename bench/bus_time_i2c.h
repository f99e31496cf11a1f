/* Settings of the bus-time I2C driver (bus_time_i2c.c). */
#ifndef VESMORA_BENCH_BUS_TIME_I2C_H
#define VESMORA_BENCH_BUS_TIME_I2C_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

extern volatile int64_t bench_i2c_hold_ns;         /* bus time of one transfer */
extern volatile int bench_i2c_hold_sleeps;         /* 0 busy-waits, 1 sleeps */
extern volatile uint64_t bench_i2c_path_mismatches; /* transfers that got another bus's path */

#ifdef __cplusplus
}
#endif

#endif
