// GPIO family at the edges: every pin under function words around the codes,
// and the result test swept over every low byte.
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "record_fixture.h"

namespace {

// The codes, their neighbours, words that share a code's low byte, and the
// extremes: only 4 to 7 themselves select anything but the data level.
const int32_t kFunctionWords[] = {3, 4, 5, 6, 7, 8, 0x104, 0x105, 0x106, 0x107,
                                  -1, INT32_MIN, INT32_MAX};

// Turns a parameter into a test name, where googletest accepts only letters, digits and
// underscores, so a minus sign has to be spelled out. -1 becomes minus_1 and 0x104 becomes
// word_0x104. INT32_MIN is picked off first because negating it would overflow.
std::string word_name(int32_t word) {
    if (word == INT32_MIN) return "int32_min";
    if (word == INT32_MAX) return "int32_max";
    if (word < 0) return "minus_" + std::to_string(-word);
    // Holds the longest result exactly: seven characters of prefix, eight hex digits and the
    // terminating zero.
    char name[16];
    std::snprintf(name, sizeof name, "word_0x%x", static_cast<unsigned>(word));
    return name;
}

// Compares the whole word, so 0x105 gives the data getter although its low byte is 5. The set
// codes 4 and 6 also end at the data getter on a read.
const char *getter_for(int32_t function) {
    return function == GPIO_FUNC_GET_DIR   ? "get_gpio_dir"
           : function == GPIO_FUNC_GET_POL ? "get_gpio_pol"
                                           : "get_gpio_data";
}

// Any nonzero input picks the output or high setter, so 0x80 counts the same as 1.
const char *setter_for(int32_t function, uint8_t input) {
    if (function == GPIO_FUNC_SET_DIR) return input ? "set_gpio_dir_output" : "set_gpio_dir_input";
    if (function == GPIO_FUNC_SET_POL) return input ? "set_gpio_pol_high" : "set_gpio_pol_low";
    return input ? "set_gpio_data_high" : "set_gpio_data_low";
}

class GpioBoundaryTest : public RecordTest {
protected:
    void expect_one_call(const char *driver, int pin) {
        const auto calls = standin::calls();
        // Guards calls[0] below. A failed ASSERT leaves only this helper, and the calling test
        // goes on with its remaining checks.
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(driver, calls[0].function);
        EXPECT_EQ(std::vector<int64_t>{pin}, calls[0].args);
    }
};

class GpioFunctionWordTest : public GpioBoundaryTest,
                             public ::testing::WithParamInterface<int32_t> {};

TEST_P(GpioFunctionWordTest, ReadReachesTheGetterOfTheWordWithEveryPin) {
    const int32_t function = GetParam();
    req.function = function;
    for (int pin = 0; pin < 256; ++pin) {
        SCOPED_TRACE("pin " + std::to_string(pin));
        // Runs at each step so that the single call counted below is this step's own.
        standin::reset();
        req.gpio_pin = static_cast<uint8_t>(pin);
        req.read_len = INT32_MIN;  // not read; replaced by 1
        // An answer whose low byte differs from step to step.
        const int32_t answer = 0x12345600 | (255 - pin);
        standin::set_default(getter_for(function), {answer});
        // Has to come after the last change to the record and buffers and before the call, since
        // the expected copies edited below start from this state.
        snapshot();
        ASSERT_EQ(0, gpio_read(&req));
        expect_one_call(getter_for(function), pin);
        expected_read[0] = static_cast<uint8_t>(255 - pin);
        expected.read_len = 1;
        if (function == GPIO_FUNC_GET_DIR) expected.gpio_dir = static_cast<uint8_t>(255 - pin);
        expect_only_expected_changes();
    }
}

TEST_P(GpioFunctionWordTest, WriteReachesTheSetterOfTheWordWithEveryPinAndInputByte) {
    const int32_t function = GetParam();
    req.function = function;
    for (int pin = 0; pin < 256; ++pin) {
        // 0x80 and 0xFF show that the input is tested for being nonzero, not for being 1 or for
        // its lowest bit.
        for (uint8_t input : {0x00, 0x01, 0x80, 0xFF}) {
            SCOPED_TRACE("pin " + std::to_string(pin) + " input " + std::to_string(input));
            standin::reset();
            req.gpio_pin = static_cast<uint8_t>(pin);
            req.write_len = INT32_MIN;  // plays no part
            write_buf[0] = input;
            // For 0x00 and 0xFF the complement would select the opposite setter. For 0x80 it is
            // 0x7F, which selects the same one, and only the copied direction or polarity byte
            // would tell them apart.
            write_buf[1] = static_cast<uint8_t>(~input);  // never read
            snapshot();
            ASSERT_EQ(0, gpio_write(&req));
            expect_one_call(setter_for(function, input), pin);
            // The record keeps the raw input byte, not a flag reduced to 0 or 1: input 0x80 leaves
            // 0x80 in gpio_dir.
            if (function == GPIO_FUNC_SET_DIR) expected.gpio_dir = input;
            if (function == GPIO_FUNC_SET_POL) expected.gpio_pol = input;
            expect_only_expected_changes();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Words, GpioFunctionWordTest, ::testing::ValuesIn(kFunctionWords),
                         [](const auto &info) { return word_name(info.param); });

// Results 0xFFFFFF00 to 0xFFFFFFFF (-256 to -1) and a few that share the
// low byte of -1: exactly one of them, -1, is failure.
std::vector<int32_t> results_around_minus_one() {
    std::vector<int32_t> results;
    // The bits are combined as unsigned and then converted: b = 0 gives -256 and b = 255 gives -1,
    // the last value of the run.
    for (int b = 0; b < 256; ++b) results.push_back(static_cast<int32_t>(0xFFFFFF00u | b));
    for (int32_t r : {0xFF, 0x1FF, INT32_MAX, static_cast<int32_t>(0x800000FFu), INT32_MIN})
        results.push_back(r);
    return results;
}

TEST_F(GpioBoundaryTest, EveryGetterFailsOnExactlyMinusOne) {
    // The 0 is a word that matches no code and so brings in the data getter.
    for (int32_t function : {GPIO_FUNC_GET_DIR, GPIO_FUNC_GET_POL, 0}) {
        for (int32_t r : results_around_minus_one()) {
            SCOPED_TRACE(std::string(getter_for(function)) + " answering " + std::to_string(r));
            standin::reset();
            req.function = function;
            // Success must leave this 42 alone, and read_len 16 below tells a replaced length (1)
            // from an untouched one.
            req.status = 42;
            req.read_len = 16;
            standin::set_default(getter_for(function), {r});
            snapshot();
            const int32_t result = gpio_read(&req);
            // Expected for failure too: the copy is made before the result is judged, so -1 leaves
            // 255 in gpio_dir while read_buf and read_len stay as they were.
            if (function == GPIO_FUNC_GET_DIR) expected.gpio_dir = static_cast<uint8_t>(r);
            if (r == -1) {
                EXPECT_EQ(-1, result);
                expected.status = HW_STATUS_FAILED;
            } else {
                EXPECT_EQ(0, result);
                expected_read[0] = static_cast<uint8_t>(r);
                expected.read_len = 1;
            }
            expect_only_expected_changes();
        }
    }
}

TEST_F(GpioBoundaryTest, EverySetterFailsOnExactlyMinusOne) {
    for (int32_t function : {GPIO_FUNC_SET_DIR, GPIO_FUNC_SET_POL, 0}) {
        // One zero and one nonzero input reach both setters of each function word, so the loops
        // cover six setters with 261 results each.
        for (uint8_t input : {0x00, 0x01}) {
            for (int32_t r : results_around_minus_one()) {
                const char *setter = setter_for(function, input);
                SCOPED_TRACE(std::string(setter) + " answering " + std::to_string(r));
                standin::reset();
                req.function = function;
                req.status = 42;
                write_buf[0] = input;
                standin::set_default(setter, {r});
                snapshot();
                const int32_t result = gpio_write(&req);
                // The copies follow the input byte, not the driver's result, and are therefore
                // expected even when the setter answers -1.
                if (function == GPIO_FUNC_SET_DIR) expected.gpio_dir = input;
                if (function == GPIO_FUNC_SET_POL) expected.gpio_pol = input;
                if (r == -1) {
                    EXPECT_EQ(-1, result);
                    expected.status = HW_STATUS_WRITE_FAILED;
                } else {
                    EXPECT_EQ(0, result);
                }
                expect_only_expected_changes();
            }
        }
    }
}

}  // namespace
