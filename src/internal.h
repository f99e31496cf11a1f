/* Steps shared by the operation families; private to the library. */
#ifndef VESMORA_SRC_INTERNAL_H
#define VESMORA_SRC_INTERNAL_H

#include "vesmora.h"

/* Marks a definition as one of the exports of drivers/export_list.h.
 * Everything else is hidden (-fvisibility=hidden), and the linker's export
 * map, written from the list, lets nothing else out; a definition marked
 * here that the list lacks fails contract.marked_exports. */
#define VESMORA_VISIBLE __attribute__((visibility("default")))
#define VESMORA_EXPORT extern "C" VESMORA_VISIBLE

/* The failure half of the result convention: the status code, then -1. */
static inline int32_t fail_with(hw_request *req, int32_t status) {
    req->status = status;
    return -1;
}

/* GPIO, fan and PECI drivers fail with exactly -1; other negative values
 * are success. (The I2C driver is judged by sign; see i2c.cpp.) */
static inline bool driver_failed(int32_t result) { return result == -1; }

#endif
