/* No-op I2C driver: every transfer succeeds at once and moves no byte. */
#include "i2c_driver.h"

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    (void)path, (void)addr, (void)write_buf, (void)read_buf, (void)write_len, (void)read_len;
    return 0;
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    (void)path, (void)addr, (void)write_buf, (void)write_len;
    return 0;
}
