/* No-op GPIO driver: every call succeeds and answers 0. */
#include "gpio_driver.h"

/* GpioRead in operations.h calls get_gpio_dir directly as its floor, so any work added here would
   raise that floor. */
int32_t get_gpio_dir(uint32_t pin) { (void)pin; return 0; }
int32_t get_gpio_pol(uint32_t pin) { (void)pin; return 0; }
int32_t get_gpio_data(uint32_t pin) { (void)pin; return 0; }
/* Likewise the floor of GpioWrite. */
int32_t set_gpio_dir_output(uint32_t pin) { (void)pin; return 0; }
int32_t set_gpio_dir_input(uint32_t pin) { (void)pin; return 0; }
int32_t set_gpio_pol_high(uint32_t pin) { (void)pin; return 0; }
int32_t set_gpio_pol_low(uint32_t pin) { (void)pin; return 0; }
/* Stores nothing, so get_gpio_data still answers 0 for this pin afterwards. */
int32_t set_gpio_data_high(uint32_t pin) { (void)pin; return 0; }
int32_t set_gpio_data_low(uint32_t pin) { (void)pin; return 0; }
