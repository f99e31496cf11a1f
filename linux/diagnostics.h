// Diagnostics and failure reasons. Each library keeps the calling thread's
// last failure reason for vesmora_linux_<family>_last_failure
// (vesmora_linux.h), and prints diagnostics on standard error as
// "vesmora-linux-<family>: …". The heap holds one failure reason per thread
// that has had a failure, freed when the thread ends.
#ifndef VESMORA_LINUX_DIAGNOSTICS_H
#define VESMORA_LINUX_DIAGNOSTICS_H

#include <stddef.h>
#include <stdint.h>

#include "library.h"

namespace vesmora_linux {

constexpr size_t kFaultSize = 384;  // a configuration fault, "FILE:LINE: what"

// Keeps "<message>: <strerror(err)>" as the calling thread's failure reason
// (VESMORA_LINUX_FAILED), and prints it on standard error when
// VESMORA_LINUX_DEBUG asks for it. errno is left as `err`.
void diag(Family family, int err, const char *format, ...) __attribute__((format(printf, 3, 4)));

// diag(), then the result that the GPIO, fan and PECI libraries fail with:
// exactly -1, whatever went wrong.
int32_t driver_failure(Family family, int err, const char *format, ...) __attribute__((format(printf, 3, 4)));

// One line on standard error whatever the environment says.
void report(Family family, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Keeps `text` as the calling thread's failure reason, of `kind`
// (VESMORA_LINUX_FAILED, VESMORA_LINUX_UNCONFIGURED) and error `err`.
void keep_failure(int kind, int err, const char *text);

// The calling thread's last failure reason, as vesmora_linux_<family>_last_failure
// answers it.
int last_failure(char *text, size_t size, int *error);

}  // namespace vesmora_linux

#endif
