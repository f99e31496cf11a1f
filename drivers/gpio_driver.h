/*
 * GPIO driver library, as libvesmora calls it. Provided by the host process;
 * not a link dependency of libvesmora.
 *
 * Every function takes the pin number (0 to 255 from the record) and answers
 * exactly -1 on failure; any other value is success. The getters answer the
 * property in bits 0 to 7 of their result.
 */
#ifndef VESMORA_DRIVERS_GPIO_DRIVER_H
#define VESMORA_DRIVERS_GPIO_DRIVER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

int32_t get_gpio_dir(uint32_t pin);
int32_t get_gpio_pol(uint32_t pin);
int32_t get_gpio_data(uint32_t pin);
int32_t set_gpio_dir_output(uint32_t pin);
int32_t set_gpio_dir_input(uint32_t pin);
int32_t set_gpio_pol_high(uint32_t pin);
int32_t set_gpio_pol_low(uint32_t pin);
int32_t set_gpio_data_high(uint32_t pin);
int32_t set_gpio_data_low(uint32_t pin);

#ifdef __cplusplus
}
#endif

#endif
