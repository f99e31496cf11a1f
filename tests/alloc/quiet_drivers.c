/*
 * Driver stand-ins that allocate nothing: each answers the value set for it
 * in driver_answer[] (0 unless a case sets another), get_fan_speed reports
 * 300 and issue_peci_cmd leaves the reply count in driver_peci_reply_count.
 * Defined in the test program and exported from it, as a host's loaded
 * driver libraries would be.
 */
#include "quiet_drivers.h"

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

int32_t driver_answer[DRIVER_COUNT];
uint8_t driver_peci_reply_count = 5;

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                      uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    (void)path, (void)addr, (void)write_buf, (void)write_len;
    if (read_len > 0) read_buf[0] = 0x42;
    return driver_answer[DRIVER_I2C_WRITEREAD];
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    (void)path, (void)addr, (void)write_buf, (void)write_len;
    return driver_answer[DRIVER_I2C_MASTER_WRITE];
}

int32_t get_gpio_dir(uint32_t pin) { (void)pin; return driver_answer[DRIVER_GET_GPIO_DIR]; }
int32_t get_gpio_pol(uint32_t pin) { (void)pin; return driver_answer[DRIVER_GET_GPIO_POL]; }
int32_t get_gpio_data(uint32_t pin) { (void)pin; return driver_answer[DRIVER_GET_GPIO_DATA]; }
int32_t set_gpio_dir_output(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_DIR_OUTPUT]; }
int32_t set_gpio_dir_input(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_DIR_INPUT]; }
int32_t set_gpio_pol_high(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_POL_HIGH]; }
int32_t set_gpio_pol_low(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_POL_LOW]; }
int32_t set_gpio_data_high(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_DATA_HIGH]; }
int32_t set_gpio_data_low(uint32_t pin) { (void)pin; return driver_answer[DRIVER_SET_GPIO_DATA_LOW]; }

int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    (void)fan, (void)connect_a, (void)connect_b;
    return driver_answer[DRIVER_SET_FAN_CONNECT];
}
int32_t enable_fan_control(int32_t fan) { (void)fan; return driver_answer[DRIVER_ENABLE_FAN_CONTROL]; }
int32_t enable_fan_status_read(int32_t fan) {
    (void)fan;
    return driver_answer[DRIVER_ENABLE_FAN_STATUS_READ];
}
int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    (void)fan;
    *speed = 300;
    return driver_answer[DRIVER_GET_FAN_SPEED];
}
int32_t set_fan_speed(int32_t fan, int32_t speed) {
    (void)fan, (void)speed;
    return driver_answer[DRIVER_SET_FAN_SPEED];
}

int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    peci_cmd_block[PECI_BLOCK_REPLY_COUNT] = driver_peci_reply_count;
    return driver_answer[DRIVER_ISSUE_PECI_CMD];
}
