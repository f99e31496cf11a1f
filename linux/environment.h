// The libraries' environment: where /dev and /sys are (VESMORA_LINUX_ROOT),
// which configuration file to read (VESMORA_LINUX_CONFIG) and whether to
// print diagnostics (VESMORA_LINUX_DEBUG). Read once, without any system
// call, so that argument checks that fail before any system call can still
// ask whether to print a diagnostic. A set-user-ID host gets neither a root
// nor a configuration path from its environment.
#ifndef VESMORA_LINUX_ENVIRONMENT_H
#define VESMORA_LINUX_ENVIRONMENT_H

#include <stddef.h>

namespace vesmora_linux {

constexpr char kRootVariable[] = "VESMORA_LINUX_ROOT";
constexpr char kConfigVariable[] = "VESMORA_LINUX_CONFIG";
constexpr char kDebugVariable[] = "VESMORA_LINUX_DEBUG";
constexpr char kDefaultConfigPath[] = "/etc/vesmora/linux-drivers.conf";

constexpr size_t kPathMax = 256;  // VESMORA_LINUX_ROOT and VESMORA_LINUX_CONFIG: at most 255 characters

bool debug();

// Formats a path below the root into `out`; false when it does not fit,
// and always false when the root was too long to keep.
bool rooted(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The same path for a message: the root and the path whatever their
// length, cut to `size` only (a path that does not fit is still named).
void rooted_text(char *out, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The configuration file to read: VESMORA_LINUX_CONFIG, which must then
// exist (*required), else the default path, which may be absent.
const char *config_path(bool *required);

// "" or why the environment cannot be used: a value too long to keep. It is
// then a fault of every family, never a shorter path (the file at the first
// 255 characters of a path is some other file).
const char *environment_fault();

// Forgets the environment; the next call reads it again (tests).
void reset_environment();

}  // namespace vesmora_linux

#endif
