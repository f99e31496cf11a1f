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

// A function that leaves the library.
#define VESMORA_LINUX_EXPORT extern "C" __attribute__((visibility("default")))

namespace vesmora_linux {

enum Family { kI2c, kGpio, kFan, kPeci, kFamilies };

// "i2c", "gpio", "fan", "peci": the family as messages name it
// ("vesmora-linux-<name>: …").
constexpr const char *kFamilyNames[kFamilies] = {"i2c", "gpio", "fan", "peci"};

}  // namespace vesmora_linux

#endif
