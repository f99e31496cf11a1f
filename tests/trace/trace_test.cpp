// libvesmora_trace.so loaded by a host with no driver library behind it:
// every forwarder fails as a driver of its family would, and says so in
// the call log; a function the host binds is called instead.
#include <dlfcn.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "driver_list.h"
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"
#include "trace.h"

namespace {

struct TraceLibrary {
    void *handle = dlopen(VESMORA_TRACE_LIBRARY, RTLD_NOW | RTLD_LOCAL);

    template <typename Function>
    Function get(const char *name) const {
        return handle != nullptr ? reinterpret_cast<Function>(dlsym(handle, name)) : nullptr;
    }
};

const TraceLibrary &trace_library() {
    static const TraceLibrary library;
    return library;
}

// A call of `function` with every argument zero or null.
template <typename Result, typename... Parameters>
Result call_with_zeros(Result (*function)(Parameters...)) {
    return function(Parameters{}...);
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(trace_library().handle, nullptr) << dlerror();
        output = trace_library().get<vesmora_trace_output_fn>("vesmora_trace_output");
        bind = trace_library().get<vesmora_trace_bind_fn>("vesmora_trace_bind");
        take = trace_library().get<vesmora_trace_take_fn>("vesmora_trace_take");
        ASSERT_TRUE(output != nullptr && bind != nullptr && take != nullptr);
        output(-1);  // the call log only
        take(nullptr, 0);
    }

    vesmora_trace_output_fn output = nullptr;
    vesmora_trace_bind_fn bind = nullptr;
    vesmora_trace_take_fn take = nullptr;
};

struct Missing {
    const char *function, *library;
};
#define TRACE_TEST_MISSING(library, return_type, name, parameters, arguments, shape) {#name, #library},
const Missing kEveryFunction[] = {VESMORA_DRIVER_FUNCTIONS(TRACE_TEST_MISSING)};
#undef TRACE_TEST_MISSING

// Nothing after the trace library defines any driver function: I2C calls
// fail with -ENOSYS, as an I2C driver answers a negative errno, and those
// of every other family with -1.
TEST_F(TraceTest, EveryFunctionWithoutADriverFailsAsItsFamilyDoes) {
#define TRACE_TEST_CALL(library, return_type, name, parameters, arguments, shape)        \
    {                                                                                    \
        auto function = trace_library().get<decltype(&name)>(#name);                     \
        ASSERT_NE(function, nullptr) << #name;                                           \
        EXPECT_EQ(call_with_zeros(function), std::string(#library) == "i2c" ? -ENOSYS : -1) \
            << #name;                                                                    \
    }
    VESMORA_DRIVER_FUNCTIONS(TRACE_TEST_CALL)
#undef TRACE_TEST_CALL
    constexpr size_t kCount = sizeof kEveryFunction / sizeof kEveryFunction[0];
    vesmora_trace_call calls[kCount];
    ASSERT_EQ(take(calls, kCount), kCount);
    for (size_t k = 0; k < kCount; ++k) {
        const Missing &expected = kEveryFunction[k];
        SCOPED_TRACE(expected.function);
        EXPECT_STREQ(calls[k].function, expected.function);
        EXPECT_STREQ(calls[k].library, expected.library);
        EXPECT_EQ(calls[k].defined, 0);
        EXPECT_EQ(calls[k].result, std::string(expected.library) == "i2c" ? -ENOSYS : -1);
        const std::string line = calls[k].line;
        EXPECT_EQ(line.rfind(std::string("trace: ") + expected.function + " ", 0), 0u) << line;
        EXPECT_NE(line.find(" -> " + std::to_string(calls[k].result) + " (no driver library defines it)"),
                  std::string::npos)
            << line;
    }
}

int32_t fake_set_fan_speed(int32_t fan, int32_t speed) { return fan + speed; }

TEST_F(TraceTest, ABoundFunctionServesTheCalls) {
    EXPECT_EQ(bind("no_such_driver_function", reinterpret_cast<void *>(&fake_set_fan_speed)), -1);
    ASSERT_EQ(bind("set_fan_speed", reinterpret_cast<void *>(&fake_set_fan_speed)), 0);
    auto set_speed = trace_library().get<decltype(&set_fan_speed)>("set_fan_speed");
    ASSERT_NE(set_speed, nullptr);
    EXPECT_EQ(set_speed(3, 1200), 1203);
    vesmora_trace_call call;
    ASSERT_EQ(take(&call, 1), 1u);
    EXPECT_STREQ(call.library, "fan");
    EXPECT_EQ(call.defined, 1);
    EXPECT_EQ(call.result, 1203);
    EXPECT_STREQ(call.line, "trace: set_fan_speed fan=3 speed=1200 -> 1203");
}

}  // namespace
