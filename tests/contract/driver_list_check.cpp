// Compile-time checks of the driver list (drivers/driver_list.h): each
// entry's shape says what its parameters are (`buffers` exactly when one of
// them is a pointer), and every driver function answers int32_t. (An
// argument list that does not match the parameters fails wherever the list
// is expanded into forwarders.) Built with the header checks; nothing runs.
#include <type_traits>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

namespace {

template <typename Function>
struct Parameters;

template <typename Result, typename... Arguments>
struct Parameters<Result (*)(Arguments...)> {
    static constexpr bool any_pointer = (false || ... || std::is_pointer<Arguments>::value);
};

constexpr bool takes_buffers_numbers = false;
constexpr bool takes_buffers_buffers = true;

#define DRIVER_LIST_CHECK(library, return_type, name, parameters, arguments, shape)              \
    static_assert(Parameters<decltype(&name)>::any_pointer == takes_buffers_##shape,              \
                  #name ": its shape must be `buffers` if and only if it takes a pointer");       \
    static_assert(std::is_same<return_type, int32_t>::value, #name ": drivers answer int32_t");
VESMORA_DRIVER_FUNCTIONS(DRIVER_LIST_CHECK)

}  // namespace
