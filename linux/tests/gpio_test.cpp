// The GPIO library against the emulated kernel: the pin numbering, getters
// that request nothing, setters that hold the line and restate its
// direction and value with every change.
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include "fake_kernel.h"
#include "gpio_driver.h"
#include "gpio_library.h"
#include "linux_test_env.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;
using vesmora_linux::gpio::LineState;

class GpioTest : public LinuxTest {
protected:
    void SetUp() override {
        LinuxTest::SetUp();
        add_chips();
    }
    // Two chips like the AST2600's: 8 and 4 lines here.
    void add_chips() {
        fake::Chip &c0 = fake::add_chip(tree.at("dev/gpiochip0"), "1e780000.gpio", 8);
        c0.lines[3].name = "POWER_LED";
        fake::Chip &c1 = fake::add_chip(tree.at("dev/gpiochip1"), "1e780800.gpio", 4);
        c1.lines[2].name = "PSU_PRESENT_N";
        c1.lines[2].board = true;
    }
    fake::Line &line(int chip, int offset) {
        return fake::chip(tree.at("dev/gpiochip" + std::to_string(chip))).lines[offset];
    }
};

TEST_F(GpioTest, PinsNumberTheChipsLinesInChipOrder) {
    line(0, 7).output = true;
    line(1, 0).output = true;
    EXPECT_EQ(get_gpio_dir(7), 1);
    EXPECT_EQ(get_gpio_dir(8), 1);
    EXPECT_EQ(get_gpio_dir(6), 0);
    EXPECT_EQ(get_gpio_data(10), 1);  // gpiochip1 line 2, driven high by the board
    EXPECT_EQ(get_gpio_dir(12), -1);  // past the last line
    EXPECT_EQ(get_gpio_dir(4096), -1);
}

TEST_F(GpioTest, ConfiguredPinsMapByLineNameOrChipLabelAndOffset) {
    configure("gpio numbering none\n"
              "gpio 0 line PSU_PRESENT_N active-low\n"
              "gpio 1 chip 1e780000.gpio 3\n"
              "gpio 2 line NO_SUCH_LINE\n"
              "gpio 3 chip 1e780000.gpio 8\n"
              "gpio 4 chip other.gpio 0\n");
    add_chips();
    line(0, 3).output = true;
    EXPECT_EQ(get_gpio_data(0), 0);  // high on the board, active-low
    EXPECT_EQ(get_gpio_pol(0), 0);
    EXPECT_EQ(get_gpio_dir(1), 1);
    for (uint32_t pin : {2u, 3u, 4u, 5u}) EXPECT_EQ(get_gpio_dir(pin), -1) << pin;
}

// The pin a host is told for a chip and an offset is the pin that reaches
// that line, by the numbering and by the configuration.
TEST_F(GpioTest, APinForEveryChipLineThatOneReaches) {
    struct Case {
        const char *configuration;
        const char *chip;
        uint32_t offset;
        int32_t pin;  // -1: fails with `error`
        int error;
    };
    for (const Case &c : {
             Case{"", "gpiochip0", 3, 3, 0},
             Case{"", "/dev/gpiochip1", 2, 10, 0},
             Case{"", "1e780800.gpio", 0, 8, 0},  // the chip's label
             Case{"", "gpiochip1", 4, -1, ENXIO},
             Case{"", "gpiochip2", 0, -1, ENODEV},
             Case{"", "POWER_LED", 0, -1, ENODEV},
             // A pin mapped by the configuration reaches its line, and no
             // longer the line its number would have reached.
             Case{"gpio 5 chip 1e780800.gpio 0\n", "gpiochip1", 0, 5, 0},
             Case{"gpio 5 chip 1e780800.gpio 0\n", "gpiochip0", 5, -1, ENOENT},
             Case{"gpio 5 chip 1e780800.gpio 0\n", "gpiochip1", 1, 9, 0},
             Case{"gpio numbering none\ngpio 0 line PSU_PRESENT_N\n", "gpiochip1", 2, 0, 0},
             Case{"gpio numbering none\ngpio 0 line PSU_PRESENT_N\n", "gpiochip0", 4, -1, ENOENT},
             Case{"gpio 0 mode\n", "gpiochip0", 0, -1, EINVAL},
         }) {
        configure(c.configuration);
        add_chips();
        errno = 0;
        EXPECT_EQ(c.pin, vesmora_linux_gpio_pin(c.chip, c.offset)) << c.configuration << c.chip << " " << c.offset;
        if (c.pin < 0) {
            EXPECT_EQ(c.error, errno) << c.configuration << c.chip << " " << c.offset;
        }
    }
}

TEST_F(GpioTest, GettersRequestNothingAndChangeNothing) {
    fake::Line &led = line(0, 3);
    led.output = true;
    led.driven = true;
    fake::clear_calls();
    EXPECT_EQ(get_gpio_dir(3), 1);
    EXPECT_EQ(get_gpio_pol(3), 1);
    EXPECT_EQ(fake::count("ioctl GPIO_V2_GET_LINE"), 0u);
    // A level needs a request: taken as it is and released at once.
    EXPECT_EQ(get_gpio_data(3), 1);
    EXPECT_TRUE(led.output);
    EXPECT_TRUE(led.driven);
    EXPECT_EQ(led.consumer, "");
    EXPECT_EQ(fake::open_descriptors(), 2);  // the two chips only
}

TEST_F(GpioTest, ALineHeldByAnotherConsumerCannotBeRead) {
    line(0, 5).consumer = "gpio-keys";
    EXPECT_EQ(get_gpio_data(5), -1);
    EXPECT_EQ(set_gpio_dir_output(5), -1);
    EXPECT_EQ(get_gpio_dir(5), 0);  // line info needs no request
}

TEST_F(GpioTest, SettersHoldTheLineAndRestateDirectionAndValue) {
    fake::Line &led = line(0, 3);
    ASSERT_EQ(set_gpio_dir_output(3), 0);
    EXPECT_EQ(led.consumer, "vesmora");
    EXPECT_TRUE(led.output);
    EXPECT_FALSE(led.driven);  // an input made an output drives inactive
    ASSERT_EQ(set_gpio_data_high(3), 0);
    EXPECT_TRUE(led.driven);
    // Polarity changes in place; the output keeps its logical level, so the pin inverts.
    ASSERT_EQ(set_gpio_pol_low(3), 0);
    EXPECT_TRUE(led.output);
    EXPECT_TRUE(led.active_low);
    EXPECT_FALSE(led.driven);
    EXPECT_EQ(get_gpio_data(3), 1);
    EXPECT_EQ(get_gpio_pol(3), 0);
    EXPECT_EQ(get_gpio_dir(3), 1);
    EXPECT_EQ(fake::count("ioctl GPIO_V2_GET_LINE"), 1u);  // one request, kept
    EXPECT_EQ(fake::count("ioctl GPIO_V2_LINE_SET_CONFIG"), 3u);
    ASSERT_EQ(set_gpio_dir_input(3), 0);
    EXPECT_FALSE(led.output);
    EXPECT_TRUE(led.active_low);
    led.board = false;
    EXPECT_EQ(get_gpio_data(3), 1);  // low on the pin, active-low
    ASSERT_EQ(set_gpio_dir_output(3), 0);  // drives the level it drove before
    EXPECT_FALSE(led.driven);
    EXPECT_EQ(get_gpio_data(3), 1);
}

TEST_F(GpioTest, AnOutputTakenOverKeepsDrivingItsLevel) {
    fake::Line &l = line(1, 1);
    l.output = true;
    l.driven = true;
    ASSERT_EQ(set_gpio_pol_high(9), 0);
    EXPECT_TRUE(l.output);
    EXPECT_TRUE(l.driven);
}

TEST_F(GpioTest, AnInputsLevelCannotBeSetAndIsNotRequested) {
    EXPECT_EQ(set_gpio_data_high(10), -1);
    EXPECT_EQ(set_gpio_data_low(10), -1);
    EXPECT_EQ(line(1, 2).consumer, "");
    ASSERT_EQ(set_gpio_dir_input(10), 0);
    EXPECT_EQ(set_gpio_data_high(10), -1);  // held, still an input
}

TEST_F(GpioTest, ConfiguredPolarityHoldsFromTheStart) {
    configure("gpio 10 active-low\n");
    add_chips();
    EXPECT_EQ(get_gpio_pol(10), 0);
    EXPECT_EQ(get_gpio_data(10), 0);  // the board drives it high
    ASSERT_EQ(set_gpio_dir_input(10), 0);
    EXPECT_TRUE(line(1, 2).active_low);
    ASSERT_EQ(set_gpio_pol_high(10), 0);
    EXPECT_EQ(get_gpio_data(10), 1);
}

TEST_F(GpioTest, FailuresAreExactlyMinusOne) {
    fake::reset();  // no chips at all
    linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
    for (int32_t (*f)(uint32_t) : {get_gpio_dir, get_gpio_pol, get_gpio_data, set_gpio_dir_output,
                                   set_gpio_dir_input, set_gpio_pol_high, set_gpio_pol_low,
                                   set_gpio_data_high, set_gpio_data_low})
        EXPECT_EQ(f(0), -1);
}

TEST_F(GpioTest, AChipThatIsNotADeviceEndsTheNumbering) {
    fake::add_file(tree.at("dev/gpiochip0"));
    EXPECT_EQ(get_gpio_dir(0), -1);
    EXPECT_EQ(get_gpio_dir(8), -1);  // would otherwise change meaning
    configure("gpio 0 chip 1e780800.gpio 2\n");
    fake::add_file(tree.at("dev/gpiochip0"));
    fake::add_chip(tree.at("dev/gpiochip1"), "1e780800.gpio", 4).lines[2].output = true;
    EXPECT_EQ(get_gpio_dir(0), 1);
}

// What gpio info shows, from the line's info alone: a line the kernel
// holds is never requested.
TEST_F(GpioTest, LineInfoTellsWhoHoldsALineWithoutRequestingIt) {
    line(0, 4).kernel = true;  // muxed to another function: used, no consumer name
    line(0, 5).consumer = "reset";
    line(0, 5).output = true;
    ASSERT_EQ(set_gpio_dir_output(6), 0);
    ASSERT_EQ(set_gpio_pol_low(6), 0);
    fake::clear_calls();
    struct Case {
        uint32_t pin;
        const char *chip, *label;
        uint32_t offset;
        const char *name, *consumer;
        uint32_t flags;
    } cases[] = {
        {3, "gpiochip0", "1e780000.gpio", 3, "POWER_LED", "", 0},
        {4, "gpiochip0", "1e780000.gpio", 4, "", "", VESMORA_LINUX_GPIO_USED},
        {5, "gpiochip0", "1e780000.gpio", 5, "", "reset", VESMORA_LINUX_GPIO_USED | VESMORA_LINUX_GPIO_OUTPUT},
        {6, "gpiochip0", "1e780000.gpio", 6, "", "vesmora",
         VESMORA_LINUX_GPIO_USED | VESMORA_LINUX_GPIO_OUTPUT | VESMORA_LINUX_GPIO_ACTIVE_LOW | VESMORA_LINUX_GPIO_HELD},
        {10, "gpiochip1", "1e780800.gpio", 2, "PSU_PRESENT_N", "", 0},
    };
    for (const Case &c : cases) {
        vesmora_linux_gpio_line info;
        ASSERT_EQ(vesmora_linux_gpio_line_info(c.pin, &info), 0) << c.pin;
        EXPECT_STREQ(info.chip, c.chip);
        EXPECT_STREQ(info.label, c.label);
        EXPECT_EQ(info.offset, c.offset);
        EXPECT_STREQ(info.name, c.name);
        EXPECT_STREQ(info.consumer, c.consumer);
        EXPECT_EQ(info.flags, c.flags) << c.pin;
    }
    EXPECT_EQ(fake::count("ioctl GPIO_V2_GET_LINE"), 0u);
    EXPECT_EQ(fake::calls(), std::vector<std::string>(5, "ioctl GPIO_V2_GET_LINEINFO"));
    vesmora_linux_gpio_line info;
    EXPECT_EQ(vesmora_linux_gpio_line_info(12, &info), -1);
    char text[256];
    EXPECT_EQ(vesmora_linux_gpio_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
    EXPECT_STREQ(text, "pin 12: no such line on the GPIO chips: No such file or directory");
    // A level read of the kernel's line is refused by the kernel, exactly -1.
    EXPECT_EQ(get_gpio_data(4), -1);
    EXPECT_EQ(vesmora_linux_gpio_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
    EXPECT_EQ(std::string(text), tree.at("dev/gpiochip0") + " line 4: request: Device or resource busy");
}

// A controller unbound while a host holds its chip and a line: the kernel
// does not wait (gpiolib), and the descriptors answer ENODEV. The call
// fails, the library closes every descriptor of the chips (they would keep
// the chip's number taken), and once the chip is back the next call
// numbers the chips again, as they were. A chip that comes back in
// another place is refused: the pins would change meaning.
TEST_F(GpioTest, AChipRemovedIsForgottenAndFoundAgainAsItWas) {
    ASSERT_EQ(set_gpio_dir_output(3), 0);
    EXPECT_EQ(fake::descriptors_of(tree.at("dev/gpiochip0")), 2);  // the chip and the line
    fake::remove(tree.at("dev/gpiochip0"));
    EXPECT_EQ(set_gpio_data_high(3), -1);
    char text[256];
    int error = 0;
    EXPECT_EQ(vesmora_linux_gpio_last_failure(text, sizeof text, &error), VESMORA_LINUX_FAILED);
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(std::string(text), tree.at("dev/gpiochip0") + " line 3: set config: No such device");
    EXPECT_EQ(fake::descriptors_of(tree.at("dev/gpiochip0")), 0);
    EXPECT_EQ(fake::open_descriptors(), 0);
    EXPECT_EQ(get_gpio_dir(3), -1);  // not back yet: pins 0 to 7 are gone, and so pin 8 would move
    fake::add_chip(tree.at("dev/gpiochip0"), "1e780000.gpio", 8);
    ASSERT_EQ(set_gpio_dir_output(3), 0);
    ASSERT_EQ(set_gpio_data_high(3), 0);
    EXPECT_TRUE(line(0, 3).driven);
    EXPECT_EQ(get_gpio_data(10), 1);  // gpiochip1 line 2, numbered as before

    // Back under another number: gpiochip1's lines would take pins 0 to 3.
    fake::remove(tree.at("dev/gpiochip0"));
    EXPECT_EQ(get_gpio_data(3), -1);
    fake::add_chip(tree.at("dev/gpiochip2"), "1e780000.gpio", 8);
    EXPECT_EQ(get_gpio_dir(0), -1);
    EXPECT_EQ(vesmora_linux_gpio_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_FAILED);
    EXPECT_STREQ(text, "the GPIO chips are not those the pins were numbered on (gpiochip1 is 1e780800.gpio now): "
                       "No such device");
}

TEST(GpioLineState, ChangesAndTheConfigurationThatCarriesThem) {
    using vesmora_linux::gpio::Change;
    struct Case { LineState from; Change change; bool ok; LineState to; } cases[] = {
        {{false, false, false}, vesmora_linux::gpio::kDirOutput, true, {true, false, false}},
        {{true, false, true}, vesmora_linux::gpio::kDirInput, true, {false, false, true}},
        {{true, false, true}, vesmora_linux::gpio::kPolLow, true, {true, true, true}},
        {{false, true, false}, vesmora_linux::gpio::kPolHigh, true, {false, false, false}},
        {{true, true, false}, vesmora_linux::gpio::kDataHigh, true, {true, true, true}},
        {{true, false, true}, vesmora_linux::gpio::kDataLow, true, {true, false, false}},
        {{false, false, false}, vesmora_linux::gpio::kDataHigh, false, {}},
        {{false, false, true}, vesmora_linux::gpio::kDataLow, false, {}},
    };
    for (const Case &c : cases) {
        LineState to{};
        ASSERT_EQ(vesmora_linux::gpio::apply_change(c.from, c.change, &to), c.ok) << int(c.change);
        if (!c.ok) continue;
        EXPECT_EQ(to.output, c.to.output);
        EXPECT_EQ(to.active_low, c.to.active_low);
        EXPECT_EQ(to.value, c.to.value);
    }
    gpio_v2_line_config config;
    vesmora_linux::gpio::line_config({true, true, true}, &config);
    EXPECT_EQ(config.flags, GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_ACTIVE_LOW);
    ASSERT_EQ(config.num_attrs, 1u);
    EXPECT_EQ(config.attrs[0].attr.id, uint32_t(GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES));
    EXPECT_EQ(config.attrs[0].attr.values, 1u);
    EXPECT_EQ(config.attrs[0].mask, 1u);
    vesmora_linux::gpio::line_config({false, false, true}, &config);
    EXPECT_EQ(config.flags, GPIO_V2_LINE_FLAG_INPUT);
    EXPECT_EQ(config.num_attrs, 0u);
}

}  // namespace
