// Stand-in GPIO driver library: records each call, answers from the recorder.
#include "gpio_driver.h"
#include "recorder.h"

#define GPIO_STANDIN(name)                                              \
    extern "C" int32_t name(uint32_t pin) {                             \
        return standin::record({#name, {static_cast<int64_t>(pin)}}).result; \
    }

GPIO_STANDIN(get_gpio_dir)
GPIO_STANDIN(get_gpio_pol)
GPIO_STANDIN(get_gpio_data)
GPIO_STANDIN(set_gpio_dir_output)
GPIO_STANDIN(set_gpio_dir_input)
GPIO_STANDIN(set_gpio_pol_high)
GPIO_STANDIN(set_gpio_pol_low)
GPIO_STANDIN(set_gpio_data_high)
GPIO_STANDIN(set_gpio_data_low)
