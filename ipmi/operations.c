/*
 * One libvesmora call per operation: the record filled as the library's
 * header describes it, the result passed on, the status kept on failure.
 */
#include <string.h>

#include "operations.h"

struct vesmora_exports vesmora;

/* A record with nothing in it but what the operation sets. */
static hw_request fresh(void) {
    hw_request request;
    memset(&request, 0, sizeof request);
    return request;
}

static int result(int32_t (*operation)(hw_request *), hw_request *request, int32_t *status) {
    if (operation(request) == 0) return 0;
    *status = request->status;
    return -1;
}

/* The library takes the 8-bit form of an address. */
static uint8_t address_8bit(unsigned addr7) { return (uint8_t)(addr7 << 1); }

int op_i2c_read_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t *value, int32_t *status) {
    hw_request request = fresh();
    request.i2c_bus = (uint8_t)bus;
    request.i2c_addr = address_8bit(addr7);
    request.i2c_reg = (uint8_t)reg;
    request.read_buf = value;
    return result(vesmora.i2c_read_reg, &request, status);
}

int op_i2c_read_word(unsigned bus, unsigned addr7, unsigned reg, uint8_t bytes[2], int32_t *status) {
    const uint8_t pointer = (uint8_t)reg;
    return op_i2c_transfer(bus, addr7, &pointer, 1, bytes, 2, status);
}

int op_i2c_write_byte(unsigned bus, unsigned addr7, unsigned reg, uint8_t value, int32_t *status) {
    /* The library moves the data byte to [1] and puts the register in [0]. */
    uint8_t buffer[2] = {value, 0};
    hw_request request = fresh();
    request.i2c_bus = (uint8_t)bus;
    request.i2c_addr = address_8bit(addr7);
    request.i2c_reg = (uint8_t)reg;
    request.write_buf = buffer;
    return result(vesmora.i2c_write_reg, &request, status);
}

int op_i2c_transfer(unsigned bus, unsigned addr7, const uint8_t *out, int32_t out_len, uint8_t *in, int32_t in_len,
                    int32_t *status) {
    hw_request request = fresh();
    request.i2c_bus = (uint8_t)bus;
    request.i2c_addr = address_8bit(addr7);
    request.write_buf = (uint8_t *)out; /* only read by the library */
    request.write_len = out_len;
    request.read_buf = in;
    request.read_len = in_len;
    return result(vesmora.i2c_write_read, &request, status);
}

int op_gpio_read(unsigned pin, enum gpio_property property, uint8_t *value, int32_t *status) {
    static const int32_t function[] = {[GPIO_LEVEL] = 0, [GPIO_DIRECTION] = GPIO_FUNC_GET_DIR,
                                       [GPIO_POLARITY] = GPIO_FUNC_GET_POL};
    hw_request request = fresh();
    request.function = function[property];
    request.gpio_pin = (uint8_t)pin;
    request.read_buf = value;
    return result(vesmora.gpio_read, &request, status);
}

int op_gpio_write(unsigned pin, enum gpio_property property, uint8_t value, int32_t *status) {
    static const int32_t function[] = {[GPIO_LEVEL] = 0, [GPIO_DIRECTION] = GPIO_FUNC_SET_DIR,
                                       [GPIO_POLARITY] = GPIO_FUNC_SET_POL};
    hw_request request = fresh();
    request.function = function[property];
    request.gpio_pin = (uint8_t)pin;
    request.write_buf = &value;
    return result(vesmora.gpio_write, &request, status);
}

int op_fan_connect(int32_t fan, int32_t a, int32_t b, int32_t *status) {
    hw_request request = fresh();
    request.fan_num = fan;
    request.fan_connect_a = a;
    request.fan_connect_b = b;
    return result(vesmora.fan_set_connect, &request, status);
}

int op_fan_read(int32_t fan, uint16_t *speed, int32_t *status) {
    uint8_t bytes[2] = {0, 0};
    hw_request request = fresh();
    request.fan_num = fan;
    request.read_buf = bytes;
    if (result(vesmora.fan_speed_read, &request, status) != 0) return -1;
    *speed = (uint16_t)(bytes[0] | bytes[1] << 8);
    return 0;
}

int op_fan_set(int32_t fan, int32_t speed, int32_t *status) {
    hw_request request = fresh();
    request.fan_num = fan;
    request.fan_speed = speed;
    return result(vesmora.fan_speed_set, &request, status);
}

/* GetTemp(): command code 0x01, one byte written, and room for the
 * completion code and two data bytes; the library passes the data bytes on
 * (low byte first), not the completion code. */
enum { PECI_GET_TEMP = 0x01, PECI_GET_TEMP_WRITE_LENGTH = 1, PECI_GET_TEMP_REPLY_LENGTH = 3 };

int op_peci_temp(unsigned client, int16_t *temperature, int32_t *status) {
    uint8_t data[23] = {0};
    hw_request request = fresh();
    request.peci_req0 = (uint8_t)client;
    request.peci_req1 = PECI_GET_TEMP;
    request.peci_req2 = PECI_GET_TEMP_WRITE_LENGTH;
    request.peci_reply_len = PECI_GET_TEMP_REPLY_LENGTH;
    request.read_buf = data;
    if (result(vesmora.peci_read_temp, &request, status) != 0) return -1;
    *temperature = (int16_t)(uint16_t)(data[0] | data[1] << 8);
    return 0;
}
