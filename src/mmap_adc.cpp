/*
 * Memory-map and ADC accessors: fixed results, no driver call, never fail.
 */
#include "internal.h"

namespace {

// One result byte of 0, then the count 1 (written whole, not read first).
inline int32_t answer_zero_byte(hw_request *req) {
    req->read_buf[0] = 0;
    req->read_len = 1;
    return 0;
}

}  // namespace

VESMORA_EXPORT int32_t mmap_read(hw_request *req) { return answer_zero_byte(req); }

VESMORA_EXPORT int32_t mmap_write(hw_request *) { return 0; }

VESMORA_EXPORT int32_t adc_read(hw_request *req) { return answer_zero_byte(req); }
