/*
 * GPIO family: read and set a pin's direction, polarity or data level, as
 * `function` selects. Every call makes exactly one driver call.
 */
#include "gpio_driver.h"
#include "internal.h"

VESMORA_EXPORT int32_t gpio_read(hw_request *req) {
    const int32_t function = req->function;
    const uint32_t pin = req->gpio_pin;
    int32_t result;
    if (function == GPIO_FUNC_GET_DIR)
        result = get_gpio_dir(pin);
    else if (function == GPIO_FUNC_GET_POL)
        result = get_gpio_pol(pin);
    else
        result = get_gpio_data(pin);
    // The direction copy is taken before the result is judged: a failed
    // direction read leaves 255, the low byte of -1, in gpio_dir.
    if (function == GPIO_FUNC_GET_DIR) req->gpio_dir = static_cast<uint8_t>(result);
    if (driver_failed(result)) return fail_with(req, HW_STATUS_FAILED);
    req->read_buf[0] = static_cast<uint8_t>(result);
    req->read_len = 1;
    return 0;
}

VESMORA_EXPORT int32_t gpio_write(hw_request *req) {
    // The input byte is read for every function, before the choice.
    const int32_t function = req->function;
    const uint8_t value = req->write_buf[0];
    const uint32_t pin = req->gpio_pin;
    int32_t result;
    if (function == GPIO_FUNC_SET_DIR) {
        // The copy is the host's byte as given (0x80 stays 0x80), written
        // before the driver call and kept if the call fails.
        req->gpio_dir = value;
        result = value != 0 ? set_gpio_dir_output(pin) : set_gpio_dir_input(pin);
    } else if (function == GPIO_FUNC_SET_POL) {
        req->gpio_pol = value;
        result = value != 0 ? set_gpio_pol_high(pin) : set_gpio_pol_low(pin);
    } else {
        result = value != 0 ? set_gpio_data_high(pin) : set_gpio_data_low(pin);
    }
    if (driver_failed(result)) return fail_with(req, HW_STATUS_WRITE_FAILED);
    return 0;
}
