/*
 * Fan family: the connect sequence, speed read and speed set. Two failures
 * write a line to standard output; these are the library's only messages.
 */
#include <stdio.h>

#include "fan_driver.h"
#include "internal.h"

VESMORA_EXPORT int32_t fan_set_connect(hw_request *req) {
    // Stops at the first step that fails; earlier steps are not undone.
    const int32_t fan = req->fan_num;
    if (driver_failed(set_fan_connect(fan, req->fan_connect_a, req->fan_connect_b)))
        return fail_with(req, HW_STATUS_FAILED);
    if (driver_failed(enable_fan_control(fan))) return fail_with(req, HW_STATUS_FAILED);
    if (driver_failed(enable_fan_status_read(fan))) {
        puts("EnableStatusRead returned -1");
        return fail_with(req, HW_STATUS_FAILED);
    }
    return 0;
}

VESMORA_EXPORT int32_t fan_speed_read(hw_request *req) {
    int32_t speed = 0;
    const int32_t result = get_fan_speed(req->fan_num, &speed);
    // The two low bytes are stored before the result is judged, so a failed
    // read leaves what the driver wrote, or 0 and 0.
    //
    // The speed and read_buf are read once each, into locals, on purpose:
    // read_buf is a uint8_t pointer, which may alias anything, so after the
    // first byte store the compiler must load the speed (and req->read_buf)
    // again for the second. Reading them into locals first saves those loads
    // (measured with scripts/callgrind.sh: 3 instructions of the 30 this
    // operation may cost on x86-64). Writing out[0] and out[1] straight from
    // `speed` or req->read_buf would bring them back.
    const int32_t value = speed;
    uint8_t *out = req->read_buf;
    out[0] = static_cast<uint8_t>(value);
    out[1] = static_cast<uint8_t>(value >> 8);
    if (driver_failed(result)) {
        puts("GetFanSpeed returned -1");
        return fail_with(req, HW_STATUS_FAILED);
    }
    return 0;
}

VESMORA_EXPORT int32_t fan_speed_set(hw_request *req) {
    if (driver_failed(set_fan_speed(req->fan_num, req->fan_speed)))
        return fail_with(req, HW_STATUS_FAILED);
    return 0;
}
