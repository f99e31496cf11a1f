// The environment, read once under a lock and then without one.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "environment.h"

namespace vesmora_linux {
namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
// Set under g_lock, read with acquire.
int g_loaded;
char g_root[kPathMax];
char g_config_path[kPathMax];
bool g_root_ok;
// An environment value too long to use: its name, the start of its value
// (name_value) and why.
char g_fault[kPathMax];
bool g_config_required;
bool g_debug;

// A set-user-ID host gets neither a root nor a configuration path from its
// environment: secure_getenv answers nothing there.
const char *variable(const char *name) {
    const char *value = secure_getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// "NAME (VALUE…)" for a message about an environment value that is too
// long: enough of the value to recognise it.
void name_value(char *out, size_t size, const char *name, const char *value) {
    snprintf(out, size, "%s (%.60s…)", name, value);
}

void load() {
    if (__atomic_load_n(&g_loaded, __ATOMIC_ACQUIRE)) return;
    pthread_mutex_lock(&g_lock);
    if (!g_loaded) {
        const char *root = variable(kRootVariable);
        const char *debug = variable(kDebugVariable);
        const char *path = variable(kConfigVariable);
        g_debug = debug != nullptr && strcmp(debug, "0") != 0;
        g_root[0] = '\0';
        g_root_ok = true;
        g_fault[0] = '\0';
        if (root != nullptr) {
            // "/" and a trailing slash add nothing before "/dev/…".
            size_t n = strlen(root);
            while (n > 0 && root[n - 1] == '/') --n;
            if (n < sizeof g_root) {
                memcpy(g_root, root, n);
                g_root[n] = '\0';
            } else {
                g_root_ok = false;
                char named[96];
                name_value(named, sizeof named, kRootVariable, root);
                snprintf(g_fault, sizeof g_fault, "%s: longer than %zu characters", named, sizeof g_root - 1);
            }
        }
        g_config_required = path != nullptr;
        if (path == nullptr) path = kDefaultConfigPath;
        if (strlen(path) < sizeof g_config_path) {
            memcpy(g_config_path, path, strlen(path) + 1);
        } else {
            g_config_path[0] = '\0';
            if (g_fault[0] == '\0') {
                char named[96];
                name_value(named, sizeof named, kConfigVariable, path);
                snprintf(g_fault, sizeof g_fault, "%s: the configuration path is longer than %zu characters",
                         named, sizeof g_config_path - 1);
            }
        }
        __atomic_store_n(&g_loaded, 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_lock);
}

}  // namespace

bool debug() {
    load();
    return g_debug;
}

bool rooted(char *out, size_t size, const char *format, ...) {
    load();
    // A root too long to keep must not turn into no root at all.
    if (!g_root_ok) return false;
    const int n = snprintf(out, size, "%s", g_root);
    if (n < 0 || size_t(n) >= size) return false;
    va_list args;
    va_start(args, format);
    const int m = vsnprintf(out + n, size - size_t(n), format, args);
    va_end(args);
    return m >= 0 && size_t(m) < size - size_t(n);
}

void rooted_text(char *out, size_t size, const char *format, ...) {
    load();
    int n = snprintf(out, size, "%s", g_root);
    if (n < 0 || size_t(n) >= size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(out + n, size - size_t(n), format, args);
    va_end(args);
}

const char *config_path(bool *required) {
    load();
    *required = g_config_required;
    return g_config_path;
}

const char *environment_fault() {
    load();
    return g_fault;
}

void reset_environment() {
    pthread_mutex_lock(&g_lock);
    __atomic_store_n(&g_loaded, 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g_lock);
}

}  // namespace vesmora_linux
