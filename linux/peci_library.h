// What of the PECI library its tests reach.
#ifndef VESMORA_LINUX_PECI_LIBRARY_H
#define VESMORA_LINUX_PECI_LIBRARY_H

#include <stdint.h>

namespace vesmora_linux {
namespace peci {

// Millidegrees C as the GetTemp() word, 1/64 °C, rounded to nearest; false
// outside the signed 16-bit range (about -512 to +512 °C).
bool temperature_word(long long millidegrees, int16_t *word);

// Forgets the hwmon devices found (tests).
void reset_devices();

}  // namespace peci
}  // namespace vesmora_linux

#endif
