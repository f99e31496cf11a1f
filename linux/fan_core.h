// Internals of the fan library that tests reach directly.
#ifndef VESMORA_LINUX_FAN_CORE_H
#define VESMORA_LINUX_FAN_CORE_H

#include <stdint.h>

#include "vesmora_linux.h"

namespace vesmora_linux {
namespace fan {

int32_t connect(int32_t fan, int32_t a, int32_t b);
int32_t enable_control(int32_t fan);
int32_t enable_status_read(int32_t fan);
int32_t get_speed(int32_t fan, int32_t *speed);
int32_t set_speed(int32_t fan, int32_t speed);
// vesmora_linux_fan_info(): 0, or -1 with the reason kept.
int32_t info(int32_t fan, struct vesmora_linux_fan *out);

// Forgets every connection and closes the devices (tests).
void reset_bindings();

}  // namespace fan
}  // namespace vesmora_linux

#endif
