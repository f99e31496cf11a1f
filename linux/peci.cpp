// The PECI driver library over hwmon.
//
// Upstream Linux has no user-space interface for raw PECI commands; its PECI
// drivers publish each CPU's temperatures through hwmon, the device named
// peci_cputemp.cpuN with temp1_input the die temperature in millidegrees C.
// This library answers Ping() and GetTemp() from it, in the command block
// layout that peci_driver.h gives, for client addresses 0x30 to 0x37 (CPU 0
// to 7): Ping() passes when the CPU's temp1_input reads a value, GetTemp()
// answers that value in 1/64 °C.
//
// The temperature is absolute, as the simulated board's is, not relative to
// Tjmax as a real GetTemp() reply would be. Every other command, client
// address or failure answers -1 (and so does a reply length in byte 23 too
// small for the reply).
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "config.h"
#include "diagnostics.h"
#include "library.h"
#include "peci_driver.h"
#include "peci_library.h"
#include "sysfs.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace peci {
namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;  // held across each read
HwmonDevice g_cpus[PECI_CLIENTS];
bool g_known[PECI_CLIENTS];

// temp1_input of the CPU, in millidegrees, from its hwmon device
// peci_cputemp.cpuN, confirmed by name before the read and looked up again
// when that number now belongs to another device (sysfs.h): a read
// never answers for another CPU. Under the lock. 0 or a negative errno,
// and the path (or the directory searched) for messages.
int read_millidegrees(int cpu, long long *value, char *where, size_t size) {
    HwmonDevice &d = g_cpus[cpu];
    if (!g_known[cpu]) {
        char name[32];
        snprintf(name, sizeof name, "peci_cputemp.cpu%d", cpu);
        hwmon_init(&d, name, nullptr);
        g_known[cpu] = true;
    }
    int r = hwmon_confirm(&d);
    if (r == 0) r = hwmon_read(&d, "temp1_input", -1000000000LL, 1000000000LL, value);
    if (r == -ENOENT && d.dir[0] == '\0') {
        snprintf(where, size, "no hwmon device %s in %s", d.name, d.problem);
    } else if (r < 0 && d.dir[0] == '\0') {
        snprintf(where, size, "%s: %s", d.name, d.problem);
    } else if (r == kRefused) {
        char path[kPathMax + 16];
        hwmon_path(d, "temp1_input", path, sizeof path);
        snprintf(where, size, "%s (%s) is %s, not a regular file", path, d.name, d.refused);
    } else if (r < 0) {
        char path[kPathMax + 16];
        hwmon_path(d, "temp1_input", path, sizeof path);
        snprintf(where, size, "%s (%s)", path, d.name);
    }
    return r;
}

int32_t issue(uint8_t *block) {
    if (block == nullptr) return driver_failure(Family::peci, EFAULT, "no command block");
    if (config(Family::peci) == nullptr) return -1;  // config() kept the reason
    const uint8_t client = block[PECI_BLOCK_CLIENT];
    const uint8_t command = block[PECI_BLOCK_COMMAND];
    const uint8_t write_length = block[PECI_BLOCK_WRITE_LEN];
    if (client < PECI_FIRST_CLIENT || client >= PECI_FIRST_CLIENT + PECI_CLIENTS)
        return driver_failure(Family::peci, ENXIO, "client 0x%02x command 0x%02x: no CPU at this address", client,
                              command);
    const bool ping = command == PECI_CMD_PING && write_length == PECI_PING_WRITE_LEN;
    const bool get_temp = command == PECI_CMD_GET_TEMP && write_length == PECI_GET_TEMP_WRITE_LEN;
    if (!ping && !get_temp)
        return driver_failure(Family::peci, EOPNOTSUPP,
                              "client 0x%02x command 0x%02x: only Ping() and GetTemp() are answered", client,
                              command);
    const int data_length = get_temp ? PECI_GET_TEMP_DATA_LEN : 0;
    if (block[PECI_BLOCK_REPLY_COUNT] < data_length + 1)
        return driver_failure(Family::peci, EMSGSIZE, "client 0x%02x command 0x%02x: the reply length is too small",
                              client, command);
    long long millidegrees;
    char where[kProblemSize + 64];
    pthread_mutex_lock(&g_lock);
    const int r = read_millidegrees(client - PECI_FIRST_CLIENT, &millidegrees, where, sizeof where);
    pthread_mutex_unlock(&g_lock);
    if (r < 0) return driver_failure(Family::peci, -r, "client 0x%02x command 0x%02x: %s", client, command, where);
    int16_t word = 0;
    if (!temperature_word(millidegrees, &word))
        return driver_failure(Family::peci, ERANGE, "client 0x%02x command 0x%02x: temperature out of range", client,
                              command);
    block[PECI_BLOCK_REPLY_COUNT] = uint8_t(data_length + 1);
    block[PECI_BLOCK_COMPLETION] = PECI_CC_PASSED;
    if (get_temp) {
        block[PECI_BLOCK_REPLY_AREA] = uint8_t(uint16_t(word) & 0xff);
        block[PECI_BLOCK_REPLY_AREA + 1] = uint8_t(uint16_t(word) >> 8);
    }
    return 0;
}

}  // namespace

bool temperature_word(long long millidegrees, int16_t *word) {
    // Round to the nearest 1/64 degree, halves away from zero.
    const long long scaled = millidegrees * 64;
    const long long rounded = scaled >= 0 ? (scaled + 500) / 1000 : -((-scaled + 500) / 1000);
    if (rounded < INT16_MIN || rounded > INT16_MAX) return false;
    *word = int16_t(rounded);
    return true;
}

void reset_devices() {
    pthread_mutex_lock(&g_lock);
    for (int cpu = 0; cpu < PECI_CLIENTS; ++cpu)
        if (g_known[cpu]) hwmon_release(&g_cpus[cpu]);
    memset(g_known, 0, sizeof g_known);
    pthread_mutex_unlock(&g_lock);
}

}  // namespace peci
}  // namespace vesmora_linux

VESMORA_LINUX_EXPORT int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    return vesmora_linux::peci::issue(peci_cmd_block);
}

// Why the calling thread's last call of this library failed (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_peci_last_failure(char *text, size_t size, int *error) {
    return vesmora_linux::last_failure(text, size, error);
}
