// Stand-in fan driver library: records each call, answers from the recorder.
#include "fan_driver.h"
#include "recorder.h"

extern "C" int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    return standin::record({"set_fan_connect", {fan, connect_a, connect_b}}).result;
}

extern "C" int32_t enable_fan_control(int32_t fan) {
    return standin::record({"enable_fan_control", {fan}}).result;
}

extern "C" int32_t enable_fan_status_read(int32_t fan) {
    return standin::record({"enable_fan_status_read", {fan}}).result;
}

extern "C" int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    // The recorded argument is the value the speed held on entry.
    standin::Answer answer = standin::record({"get_fan_speed", {fan, *speed}, "", {}, speed});
    if (answer.value) *speed = *answer.value;
    return answer.result;
}

extern "C" int32_t set_fan_speed(int32_t fan, int32_t speed) {
    return standin::record({"set_fan_speed", {fan, speed}}).result;
}
