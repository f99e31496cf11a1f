// Defines one driver library's functions from the driver list
// (drivers/driver_list.h). A function whose arguments are all numbers is
// recorded as it is, its arguments in order; one that takes buffers is
// handed to its hand-written recording, standin::by_hand::<name>, which
// copies what a test needs to see (the path, the bytes) and applies the
// answer's bytes. A new `buffers` entry without one fails to compile here.
#pragma once

#include <cstdint>

#include "driver_list.h"
#include "recorder.h"

namespace standin {

template <typename... Numbers>
int32_t record_numbers(const char *function, Numbers... numbers) {
    return record({function, {static_cast<int64_t>(numbers)...}}).result;
}

}  // namespace standin

#define STANDIN_DEFINE_numbers(return_type, name, parameters, arguments) \
    extern "C" return_type name parameters {                            \
        return standin::record_numbers(#name, VESMORA_DRIVER_ARGS arguments); \
    }
#define STANDIN_DEFINE_buffers(return_type, name, parameters, arguments) \
    extern "C" return_type name parameters { return standin::by_hand::name arguments; }
#define STANDIN_DEFINE(library, return_type, name, parameters, arguments, shape) \
    STANDIN_DEFINE_##shape(return_type, name, parameters, arguments)
