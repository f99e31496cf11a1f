/*
 * I2C family: the access gate EnDisI2CBusFlag, device path naming and the
 * register read, register write and raw transfer operations.
 *
 * Thread safety: the process-wide path buffer that get_i2c_bus_name returns
 * is written only under path_buffer_lock, held while a formatted path is
 * copied in and never across a driver call. Every driver call receives the
 * operation's own copy of its path, so no other thread can overwrite a path
 * while the driver reads it, and transfers on different buses never wait
 * for each other.
 */
#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "i2c_driver.h"
#include "internal.h"

// The host writes the flag; the library only reads it, through the exported
// symbol, so a host executable holding a copy relocation of it switches the
// same object. (C linkage comes from its declaration in vesmora.h.)
VESMORA_VISIBLE int32_t EnDisI2CBusFlag = 0;

namespace {

// "/dev/i2c" and the most negative 32-bit number: 19 characters and the NUL.
constexpr size_t kPathMax = 20;
// The process-wide buffer is 64 bytes although a path needs at most 20:
// get_i2c_bus_name hands it to the host as a writable char *, and host
// firmware may rely on those 64 bytes (to build a longer name in place, for
// instance). Shrinking it to what the library itself needs would break such
// a host silently; keep it at 64.
constexpr size_t kPathBufferSize = 64;

char path_buffer[kPathBufferSize];
pthread_mutex_t path_buffer_lock = PTHREAD_MUTEX_INITIALIZER;

// A relaxed atomic load is one plain 32-bit load on ARM and x86; it keeps a
// host thread's concurrent write of the flag from being a data race.
inline bool i2c_enabled() { return __atomic_load_n(&EnDisI2CBusFlag, __ATOMIC_RELAXED) != 0; }

// Formats the path of `bus` into `path` and publishes it in the shared path
// buffer, so that the buffer always holds the most recently formed path.
//
// "/dev/i2c%d", with no hyphen, is the name the driver libraries expect
// ("/dev/i2c3" for bus 3); it is not Linux's device node name /dev/i2c-3.
// A driver library over Linux's i2c-dev maps one to the other; the library
// must not "fix" the format.
void form_path(int32_t bus, char (&path)[kPathMax]) {
    const int length = sprintf(path, "/dev/i2c%d", bus);
    pthread_mutex_lock(&path_buffer_lock);
    memcpy(path_buffer, path, static_cast<size_t>(length) + 1);
    pthread_mutex_unlock(&path_buffer_lock);
}

// The record holds the 8-bit form of the slave address; drivers take 7 bits.
inline int32_t slave_address(const hw_request *req) { return req->i2c_addr >> 1; }

inline bool i2c_failed(int32_t result) { return result < 0; }

}  // namespace

VESMORA_EXPORT char *get_i2c_bus_name(int32_t bus) {
    char path[kPathMax];
    form_path(bus, path);
    return path_buffer;
}

VESMORA_EXPORT int32_t i2c_read_reg(hw_request *req) {
    if (!i2c_enabled()) return fail_with(req, HW_STATUS_I2C_DISABLED);
    const uint8_t reg = req->i2c_reg;
    char path[kPathMax];
    form_path(req->i2c_bus, path);
    if (i2c_failed(i2c_writeread(path, slave_address(req), &reg, req->read_buf, 1, 1)))
        return fail_with(req, HW_STATUS_FAILED);
    return 0;
}

VESMORA_EXPORT int32_t i2c_write_reg(hw_request *req) {
    if (!i2c_enabled()) return fail_with(req, HW_STATUS_I2C_DISABLED);
    // The device takes the register offset first, then the data byte: the
    // host's write_buf is rewritten in place into that order, and stays so
    // whether or not the write succeeds.
    uint8_t *bytes = req->write_buf;
    const uint8_t data = bytes[0];
    bytes[0] = req->i2c_reg;
    bytes[1] = data;
    char path[kPathMax];
    form_path(req->i2c_bus, path);
    if (i2c_failed(i2c_master_write(path, slave_address(req), bytes, 2)))
        return fail_with(req, HW_STATUS_WRITE_FAILED);
    return 0;
}

VESMORA_EXPORT int32_t i2c_write_read(hw_request *req) {
    if (!i2c_enabled()) return fail_with(req, HW_STATUS_I2C_DISABLED);
    // Zero chooses a write-only transfer; any other count, negative ones
    // included, a write-then-read. Both counts go to the driver unchanged.
    const int32_t read_len = req->read_len;
    char path[kPathMax];
    form_path(req->i2c_bus, path);
    const int32_t result =
        read_len != 0
            ? i2c_writeread(path, slave_address(req), req->write_buf, req->read_buf,
                            req->write_len, read_len)
            : i2c_master_write(path, slave_address(req), req->write_buf, req->write_len);
    // Status 1, not 2, also for a write-only transfer.
    if (i2c_failed(result)) return fail_with(req, HW_STATUS_FAILED);
    return 0;
}
