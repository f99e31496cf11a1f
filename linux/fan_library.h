// What of the fan library its tests reach.
#ifndef VESMORA_LINUX_FAN_LIBRARY_H
#define VESMORA_LINUX_FAN_LIBRARY_H

namespace vesmora_linux {
namespace fan {

// Forgets every connection and closes the devices (tests).
void reset_bindings();

}  // namespace fan
}  // namespace vesmora_linux

#endif
