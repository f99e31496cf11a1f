// Stand-in GPIO driver library: records each call, answers from the recorder.
#include "gpio_driver.h"
#include "standin_define.h"

VESMORA_GPIO_DRIVER_FUNCTIONS(STANDIN_DEFINE)
