// Stand-in fan driver library: records each call, answers from the recorder.
#include "fan_driver.h"
#include "standin_define.h"

namespace standin::by_hand {

int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    // The recorded argument is the value the speed held on entry.
    standin::Answer answer = standin::record({"get_fan_speed", {fan, *speed}, "", {}, speed});
    if (answer.value) *speed = *answer.value;
    return answer.result;
}

}  // namespace standin::by_hand

VESMORA_FAN_DRIVER_FUNCTIONS(STANDIN_DEFINE)
