// Diagnostics on standard error and the calling thread's failure reason.
//
// The reason is kept through a pthread key, not thread_local: a
// thread_local of a library that the host loads with dlopen lives in
// dynamic TLS, which on ARM needs __tls_get_addr of the dynamic loader (a
// NEEDED entry beyond libc). The libraries are linked -z nodelete, so the
// key's destructor stays mapped.
#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "diagnostics.h"
#include "environment.h"
#include "syscalls.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace {

struct Failure {
    int kind;
    int err;
    char text[kFaultSize + kPathMax];
};

pthread_key_t g_failure_key;
pthread_once_t g_failure_once = PTHREAD_ONCE_INIT;
bool g_failure_key_made;

// What a thread that failed without memory for its reason is told: that
// there was a failure, and why its reason is missing. Shared and never
// written; a thread holds it until an allocation succeeds.
const Failure g_no_memory = {VESMORA_LINUX_FAILED, ENOMEM, "the reason could not be kept: out of memory"};

void free_failure(void *failure) {
    if (failure != &g_no_memory) free(failure);
}

void make_failure_key() { g_failure_key_made = pthread_key_create(&g_failure_key, free_failure) == 0; }

const Failure *kept_failure() {
    pthread_once(&g_failure_once, make_failure_key);
    return g_failure_key_made ? static_cast<const Failure *>(pthread_getspecific(g_failure_key)) : nullptr;
}

// The thread's record for a new failure, made at its first failure;
// nullptr when there is no memory for one (the thread then holds
// g_no_memory).
Failure *thread_failure() {
    const Failure *kept = kept_failure();
    if (!g_failure_key_made) return nullptr;
    if (kept != nullptr && kept != &g_no_memory) return const_cast<Failure *>(kept);
    auto *failure = static_cast<Failure *>(sys::allocate(sizeof(Failure)));
    if (failure == nullptr || pthread_setspecific(g_failure_key, failure) != 0) {
        free(failure);
        pthread_setspecific(g_failure_key, const_cast<Failure *>(&g_no_memory));
        return nullptr;
    }
    return failure;
}

// "<message>[: <strerror(err)>]" into `out`.
void format_reason(char *out, size_t size, int err, bool with_errno, const char *format, va_list args) {
    int n = vsnprintf(out, size, format, args);
    if (n < 0) n = 0;
    if (size_t(n) >= size) n = int(size) - 1;
    if (with_errno) {
        char text[128];
        const char *what = strerror_r(err, text, sizeof text);
        snprintf(out + n, size - size_t(n), ": %s", what);
    }
}

void write_line(Family family, const char *reason) {
    char line[kFaultSize + kPathMax + 32];
    int n = snprintf(line, sizeof line, "vesmora-linux-%s: %s", family_name(family), reason);
    if (n < 0) n = 0;
    if (size_t(n) > sizeof line - 2) n = int(sizeof line) - 2;
    line[n++] = '\n';
    // One write, so that lines of several threads do not mix.
    ssize_t ignored = sys::write(STDERR_FILENO, line, size_t(n));
    (void)ignored;
}

// diag() and driver_failure() with the arguments in hand.
void vdiag(Family family, int err, const char *format, va_list args) {
    char reason[kFaultSize + kPathMax];
    format_reason(reason, sizeof reason, err, true, format, args);
    keep_failure(VESMORA_LINUX_FAILED, err, reason);
    if (debug()) write_line(family, reason);
    errno = err;
}

}  // namespace

void keep_failure(int kind, int err, const char *text) {
    Failure *failure = thread_failure();
    if (failure == nullptr) return;
    failure->kind = kind;
    failure->err = err;
    snprintf(failure->text, sizeof failure->text, "%s", text);
}

void diag(Family family, int err, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiag(family, err, format, args);
    va_end(args);
}

int32_t driver_failure(Family family, int err, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vdiag(family, err, format, args);
    va_end(args);
    return -1;
}

void report(Family family, const char *format, ...) {
    const int saved = errno;
    char reason[kFaultSize + kPathMax];
    va_list args;
    va_start(args, format);
    format_reason(reason, sizeof reason, 0, false, format, args);
    va_end(args);
    write_line(family, reason);
    errno = saved;
}

int last_failure(char *text, size_t size, int *error) {
    const Failure *failure = kept_failure();
    const int kind = failure != nullptr ? failure->kind : VESMORA_LINUX_NO_FAILURE;
    if (text != nullptr && size > 0) snprintf(text, size, "%s", failure != nullptr ? failure->text : "");
    if (error != nullptr) *error = failure != nullptr ? failure->err : 0;
    return kind;
}

}  // namespace vesmora_linux
