// What each of the four Linux driver libraries is: the driver family it
// serves, the family's name in messages, and the mark of the functions
// that leave it.
//
// Every library links its own copy of the shared objects (environment,
// configuration, diagnostics, sysfs), so each one reads the environment and
// the configuration once for itself, and keeps its own failure reasons.
// Nothing else is exported (hidden visibility): only the driver functions
// and those of vesmora_linux.h leave the libraries. No C++ runtime: libc is
// the only dependency.
#ifndef VESMORA_LINUX_LIBRARY_H
#define VESMORA_LINUX_LIBRARY_H

#include "driver_list.h"

// A function that leaves the library.
#define VESMORA_LINUX_EXPORT extern "C" __attribute__((visibility("default")))

namespace vesmora_linux {

// The families of the driver list, in its order: Family::i2c, Family::gpio, …
#define VESMORA_LINUX_FAMILY(family) family,
enum class Family { VESMORA_DRIVER_FAMILIES(VESMORA_LINUX_FAMILY) };
#undef VESMORA_LINUX_FAMILY

#define VESMORA_LINUX_FAMILY(family) +1
constexpr int kFamilies = 0 VESMORA_DRIVER_FAMILIES(VESMORA_LINUX_FAMILY);
#undef VESMORA_LINUX_FAMILY

// The family as the driver list spells it, and as messages name it
// ("vesmora-linux-<name>: …", "i2c" …).
#define VESMORA_LINUX_FAMILY(family) #family,
constexpr const char *kFamilyNames[kFamilies] = {VESMORA_DRIVER_FAMILIES(VESMORA_LINUX_FAMILY)};
#undef VESMORA_LINUX_FAMILY

inline const char *family_name(Family family) { return kFamilyNames[int(family)]; }

}  // namespace vesmora_linux

#endif
