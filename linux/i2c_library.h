// What of the I2C library its tests reach: how a bus path finds its device
// file, and how an SMBus-only adapter carries a transfer.
#ifndef VESMORA_LINUX_I2C_LIBRARY_H
#define VESMORA_LINUX_I2C_LIBRARY_H

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

namespace vesmora_linux {
namespace i2c {

// The device file for the path the library formed: the path itself (below
// the root) when it is a character device, else Linux's name, /dev/i2c-N
// for "/dev/i2cN". 0 with the file and its status, or a negative errno.
int resolve_path(const char *path, char *file, size_t size, struct stat *st);

// How an SMBus-only adapter carries a transfer of write_len bytes followed by
// read_len bytes: one I2C_SMBUS call.
struct SmbusPlan {
    uint8_t read_write;  // I2C_SMBUS_READ or I2C_SMBUS_WRITE
    uint8_t command;
    uint32_t size;       // I2C_SMBUS_QUICK, _BYTE, _BYTE_DATA, _WORD_DATA, _I2C_BLOCK_DATA
    uint16_t word;       // the data word of a write word data
    uint8_t byte;        // the data byte of a write byte data
    uint8_t block_length;  // the bytes after the command of an I2C block write
    unsigned long func;  // the I2C_FUNC_SMBUS_* bit the adapter must offer
};

// 0 and the plan, or -EOPNOTSUPP when SMBus cannot express the transfer or
// the adapter does not offer the transaction.
int32_t smbus_plan(unsigned long funcs, const uint8_t *write_buf, int32_t write_len, int32_t read_len,
                   SmbusPlan *plan);

// Closes every kept descriptor, ends the watcher of their device files and
// forgets the buses; ends forcing (tests, on the emulated kernel, which
// wakes the watcher).
void reset_buses();

}  // namespace i2c
}  // namespace vesmora_linux

#endif
