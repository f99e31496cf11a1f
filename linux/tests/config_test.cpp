// The configuration file: what each directive sets, which family a fault
// concerns, and the one line on standard error that names it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "config_syntax.h"
#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "linux_test_env.h"
#include "peci_driver.h"
#include "vesmora_linux.h"

namespace {

using linux_test::LinuxTest;
using vesmora_linux::Family;

// Checks the configuration parser by writing small files into a temporary tree, parsing them into
// `cfg` and comparing the fields set and the fault text kept for each family. Further tests read
// the same rules from the table of forms and the documentation page, so that parser, messages and
// page cannot drift apart. The last group calls the driver functions themselves, to see a fault
// reach return values, standard error and the last-failure text. `cfg` is shared by every parse
// within a test, and several tests parse repeatedly, so they rely on parse_config() starting from
// a clean configuration each time.
class ConfigTest : public LinuxTest {
protected:
    vesmora_linux::Config cfg;
    // The `true` says that the file was named explicitly, so its absence would be a fault too.
    // Each call overwrites the same c.conf, which is why expected messages can be built from
    // tree.at("c.conf") and a line number alone.
    void parse(const std::string &text) {
        tree.write("c.conf", text);
        vesmora_linux::parse_config(tree.at("c.conf").c_str(), true, &cfg);
    }
    // Returned as a std::string so that EXPECT_EQ compares the text and prints it on a mismatch;
    // an empty string means that the family has no fault.
    std::string fault(Family f) const { return cfg.fault[int(f)]; }
};

// One file holds every directive, with comments, a blank line, a quoted name, a leading tab and
// both ends of the number range (0 and 255), so the directives are also shown not to disturb each
// other.
TEST_F(ConfigTest, EveryDirectiveSetsWhatItSays) {
    parse("# BMC board\n"
          "i2c force\n"
          "i2c force 7 0x50 0x51\n"
          "\n"
          "gpio numbering none   # only mapped pins\n"
          "gpio 0 line \"POWER LED\" active-low\n"
          "gpio 1 chip 1e780000.gpio 0x1f\n"
          "gpio 255 active-high\n"
          "\tfan 0 max31785 pwm\n"
          "fan 255 max31785 rpm device /sys/bus/i2c/devices/4-0052 closed-loop 3\n"
          "fan 7 nct7904 rpm channels 2 3\n");
    // Faults are looked at first: if a line was refused, its message appears here and explains the
    // field mismatches that follow.
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "") << f;
    EXPECT_TRUE(cfg.i2c_force);
    // One `i2c force` line with two addresses makes two entries, both with its bus: 7/0x50 at
    // index 0 and 7/0x51 at index 1. The assertion stops the test here if there are fewer, since
    // forced[1] would then hold nothing to compare.
    ASSERT_EQ(cfg.forced_count, 2);
    EXPECT_EQ(cfg.forced[1].bus, 7u);
    EXPECT_EQ(cfg.forced[1].addr, 0x51);
    EXPECT_FALSE(cfg.gpio_numbering);
    EXPECT_EQ(cfg.pins[0].map, vesmora_linux::kByLineName);
    EXPECT_STREQ(cfg.pins[0].name, "POWER LED");
    // The polarity has three states: 1 for active-low, 0 for active-high and -1 when the line
    // gives none, as for pin 1 below. Code that treats it as a boolean would take -1 for
    // active-low.
    EXPECT_EQ(cfg.pins[0].active_low, 1);
    EXPECT_EQ(cfg.pins[1].map, vesmora_linux::kByChipLabel);
    EXPECT_STREQ(cfg.pins[1].name, "1e780000.gpio");
    EXPECT_EQ(cfg.pins[1].offset, 31u);
    EXPECT_EQ(cfg.pins[1].active_low, -1);
    // A pin line with a polarity and neither `line` nor `chip` changes the polarity only; the pin
    // is still found by numbering.
    EXPECT_EQ(cfg.pins[255].map, vesmora_linux::kByNumbering);
    EXPECT_EQ(cfg.pins[255].active_low, 0);
    EXPECT_FALSE(cfg.pins[2].set);
    EXPECT_FALSE(cfg.fans[0].rpm);
    EXPECT_STREQ(cfg.fans[0].hwmon, "max31785");
    EXPECT_TRUE(cfg.fans[255].rpm);
    EXPECT_EQ(cfg.fans[255].closed_loop, 3);
    EXPECT_STREQ(cfg.fans[255].device, "/sys/bus/i2c/devices/4-0052");
    EXPECT_EQ(cfg.fans[7].closed_loop, 2);  // the default closed-loop value
    EXPECT_EQ(cfg.fans[7].pwm, 2);
    EXPECT_EQ(cfg.fans[7].tach, 3);
    // 0 means that no channels were given. It cannot be mistaken for a configured channel, because
    // `channels` accepts numbers from 1 to 255 only.
    EXPECT_EQ(cfg.fans[0].pwm, 0);
}

// The path comes from the build as EXAMPLE_CONFIG, so this parses the example itself and not a
// copy in the tree. A change to that file which the parser refuses, or which moves fans 0 and 1,
// fails here.
TEST_F(ConfigTest, TheEmulatedBmcsExampleParses) {
    vesmora_linux::parse_config(EXAMPLE_CONFIG, true, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "") << f;
    EXPECT_STREQ(cfg.fans[0].hwmon, "max31785");
    EXPECT_STREQ(cfg.fans[0].device, "/sys/bus/i2c/devices/4-0052");
    EXPECT_TRUE(cfg.fans[1].rpm);
}

// The same missing path is parsed twice and only the second argument differs: with false the
// defaults stand and no family has a fault, with true every family gets the reason. That message
// has no line number, as no line was read.
TEST_F(ConfigTest, AbsentDefaultFileMeansDefaultsAndAbsentNamedFileIsAFault) {
    vesmora_linux::parse_config(tree.at("none.conf").c_str(), false, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), "");
    EXPECT_TRUE(cfg.gpio_numbering);
    EXPECT_FALSE(cfg.i2c_force);
    vesmora_linux::parse_config(tree.at("none.conf").c_str(), true, &cfg);
    for (int f = 0; f < vesmora_linux::kFamilies; ++f)
        EXPECT_EQ(fault(Family(f)), tree.at("none.conf") + ": cannot be opened: No such file or directory");
}

// A broken line, the families it breaks and the fault text after "FILE:LINE: ".
struct FaultCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores, as GoogleTest requires.
    const char *name;
    const char *text;
    unsigned families;  // bit per Family
    const char *what;
};

// GoogleTest finds this through the argument's namespace and uses it to print a parameter; without
// it a failing case would be shown as raw bytes.
void PrintTo(const FaultCase &c, std::ostream *out) { *out << c.name; }

// ConfigTest is already a test fixture, so the parameter is added through WithParamInterface and
// parse() and fault() stay usable in TEST_P.
class ConfigFaultTest : public ConfigTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ConfigFaultTest, NamesFileLineAndFaultForTheFamiliesItConcerns) {
    const FaultCase &c = GetParam();
    parse(std::string("# first\nfan 9 ok pwm\n") + c.text + "\nfan 10 ok pwm\n");
    for (int f = 0; f < vesmora_linux::kFamilies; ++f) {
        // Both directions are checked. For a case marked kFan (4) only f == 2 has its bit set,
        // since 1u << 2 is 4, so that family must hold the message and the other three must hold
        // nothing.
        const std::string want = c.families & (1u << f) ? tree.at("c.conf") + ":3: " + c.what : "";
        EXPECT_EQ(fault(Family(f)), want) << f;
    }
    EXPECT_TRUE(cfg.fans[10].set);  // parsing goes on after a fault
}

// Each value is 1 shifted by the number of its Family, so the order of that enum matters here.
// kAll is 15, the bits of all four families; the bit 8 has no name because no case concerns that
// family alone.
constexpr unsigned kI2c = 1, kGpio = 2, kFan = 4, kAll = 15;

// The messages are compared whole, so a change of wording in the parser needs the same change
// here. Cases marked kAll fail while the line is split into words, before its directive counts,
// which is why even a line that begins with `gpio` breaks every family. Most limits are passed
// closely: pin 256 for 255, 17 words for 16, address 0x80 for 0x7f.
INSTANTIATE_TEST_SUITE_P(Lines, ConfigFaultTest, ::testing::Values(
    FaultCase{"i2c_force_bus_word", "i2c force on 0x50", kI2c, "i2c force: bus 'on' is not a number from 0 to 65535"},
    FaultCase{"i2c_force_ten_bit", "i2c force 7 0x80", kI2c, "i2c force 7: address '0x80' is not a 7-bit address (0 to 0x7f)"},
    FaultCase{"gpio_numbering_word", "gpio numbering sometimes", kGpio, "gpio numbering: expected chips or none"},
    FaultCase{"pin_too_large", "gpio 256 active-low", kGpio, "gpio: pin '256' is not a number from 0 to 255"},
    FaultCase{"pin_negative", "gpio -1 active-low", kGpio, "gpio: pin '-1' is not a number from 0 to 255"},
    FaultCase{"pin_not_a_number", "gpio x line A", kGpio, "gpio: pin 'x' is not a number from 0 to 255"},
    FaultCase{"line_name_missing", "gpio 3 line", kGpio, "gpio 3 line: the line name is missing"},
    FaultCase{"polarity_misspelt", "gpio 3 line A active-lo", kGpio, "gpio 3: 'active-lo' is not active-low or active-high"},
    FaultCase{"word_after_polarity", "gpio 3 line A active-low extra", kGpio, "gpio 3: unexpected 'extra'"},
    FaultCase{"line_name_too_long", "gpio 3 line 0123456789012345678901234567890123", kGpio,
              "line name '0123456789012345678901234567890123' must have 1 to 31 characters"},
    FaultCase{"chip_offset_missing", "gpio 3 chip gpio0", kGpio, "gpio 3 chip: expected a chip label and a line offset"},
    FaultCase{"chip_offset_too_large", "gpio 3 chip gpio0 70000", kGpio, "gpio 3 chip gpio0: offset '70000' is not a number from 0 to 65535"},
    FaultCase{"pin_word_unknown", "gpio 3 sideways", kGpio, "gpio 3: 'sideways' is not active-low or active-high"},
    FaultCase{"channels_from_one", "fan 0 max31785 pwm channels 0 1", kFan,
              "fan 0: channels needs two numbers from 1 to 255 (pwm{a}, fan{b}_input)"},
    FaultCase{"channels_both", "fan 0 max31785 pwm channels 1", kFan,
              "fan 0: channels needs two numbers from 1 to 255 (pwm{a}, fan{b}_input)"},
    FaultCase{"fan_too_large", "fan 256 max31785 pwm", kFan, "fan: fan '256' is not a number from 0 to 255"},
    FaultCase{"fan_mode_misspelt", "fan 0 max31785 pmw", kFan, "fan 0: mode 'pmw' is not pwm or rpm"},
    FaultCase{"hwmon_name_with_slash", "fan 0 ../hwmon1 pwm", kFan, "fan 0: hwmon name '../hwmon1' must have 1 to 63 characters and no '/'"},
    FaultCase{"closed_loop_in_pwm_mode", "fan 0 max31785 pwm closed-loop 2", kFan, "fan 0: closed-loop applies to rpm mode only"},
    FaultCase{"closed_loop_too_large", "fan 0 max31785 rpm closed-loop 999", kFan, "fan 0: closed-loop '999' is not a number from 0 to 255"},
    FaultCase{"device_without_path", "fan 0 max31785 rpm device", kFan, "fan 0: 'device' needs a value"},
    FaultCase{"device_relative", "fan 0 max31785 rpm device sys/x", kFan,
              "fan 0: device 'sys/x' must be an absolute path below 256 characters"},
    FaultCase{"fan_twice", "fan 9 ok pwm", kFan, "fan 9 is configured again (first at line 2)"},
    FaultCase{"channels_twice", "fan 0 a pwm channels 1 1 channels 2 2", kFan, "fan 0: 'channels' is given twice"},
    FaultCase{"device_twice", "fan 0 a pwm device /x device /y", kFan, "fan 0: 'device' is given twice"},
    // A leading zero is ambiguous (i2c-tools read 050 as octal 0x28), as on the tool's command line.
    FaultCase{"fan_leading_zero", "fan 010 max31785 pwm", kFan,
              "fan: fan '010' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"forced_address_leading_zero", "i2c force 0 050", kI2c,
              "i2c force: address '050' has a leading zero, which is ambiguous (octal or decimal?): write it "
              "without the zero, or in 0x-hex"},
    FaultCase{"forced_bus_leading_zero", "i2c force 07 0x50", kI2c,
              "i2c force: bus '07' has a leading zero, which is ambiguous (octal or decimal?): write it without "
              "the zero, or in 0x-hex"},
    FaultCase{"pin_leading_zero", "gpio 08 active-low", kGpio,
              "gpio: pin '08' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"channel_leading_zero", "fan 0 max31785 pwm channels 01 1", kFan,
              "fan: channel '01' has a leading zero, which is ambiguous (octal or decimal?): write it without the "
              "zero, or in 0x-hex"},
    FaultCase{"quote_open", "gpio 1 line \"open", kAll, "a quote is not closed"},
    FaultCase{"quote_glued", "gpio 1 line \"a\"b", kAll, "a closing quote must end the word"},
    FaultCase{"too_many_words", "a b c d e f g h i j k l m n o p q", kAll, "more than 16 words"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the syntax: config_syntax.h, the parser and the page agree -------------------

// "A", "A or B", "A, B or C", each word between `quote`s.
std::string joined(const std::vector<std::string> &words, const std::string &quote) {
    std::string out;
    // The first word is tested before the last, so a single word gets no " or " in front. Three
    // words a, b, c take "", ", " and " or " in turn and give "a, b or c".
    for (size_t k = 0; k < words.size(); ++k)
        out += (k == 0 ? "" : k + 1 == words.size() ? " or " : ", ") + quote + words[k] + quote;
    return out;
}

// What a wrong line of the family's directive is told: its forms, each
// brief once.
std::string forms_of(Family family) {
    std::vector<std::string> briefs;
    for (const vesmora_linux::ConfigForm &form : vesmora_linux::kConfigForms) {
        // A form without a brief stands for itself in the message.
        const std::string brief = form.brief != nullptr ? form.brief : form.form;
        // Only the brief added last is compared, so forms of one family that share a brief must
        // follow each other in kConfigForms; with another brief of that family between them the
        // text would be listed twice.
        if (form.family == family && (briefs.empty() || briefs.back() != brief)) briefs.push_back(brief);
    }
    return joined(briefs, "`");
}

// The expected texts are built from kConfigForms and kFanOptions, not written out, so a form or
// option added to those tables is expected in the messages at once. What is tested is that the
// parser tells the user exactly what the tables hold, in their order.
TEST_F(ConfigTest, AWrongLineIsToldTheFormsAndWordsItCouldHaveHad) {
    std::vector<std::string> directives, options;
    for (const vesmora_linux::ConfigForm &form : vesmora_linux::kConfigForms)
        if (directives.empty() || directives.back() != vesmora_linux::family_name(form.family))
            directives.push_back(vesmora_linux::family_name(form.family));
    for (const vesmora_linux::FanOption &option : vesmora_linux::kFanOptions) options.push_back(option.word);
    const std::string unknown = "(expected " + joined(directives, "") + ")";
    struct Case {
        const char *text;
        Family family;  // whose fault; every family's for an unknown directive
        std::string what;
    } cases[] = {
        {"i2c", Family::i2c, "i2c: expected " + forms_of(Family::i2c)},
        {"i2c force 7", Family::i2c, "i2c: expected " + forms_of(Family::i2c)},
        {"gpio 3", Family::gpio, "gpio: expected " + forms_of(Family::gpio)},
        {"fan 0 max31785", Family::fan, "fan: expected " + forms_of(Family::fan)},
        {"fan 0 max31785 rpm speed 3", Family::fan, "fan 0: unexpected 'speed' (expected " + joined(options, "") + ")"},
        {"fan 0 max31785 rpm extra", Family::fan, "fan 0: unexpected 'extra' (expected " + joined(options, "") + ")"},
        {"fna 0 max31785 pwm", Family::peci, "unknown directive 'fna' " + unknown},
        {"peci 0", Family::peci, "unknown directive 'peci' " + unknown},  // PECI takes no settings
    };
    for (const Case &c : cases) {
        parse(std::string(c.text) + "\n");
        // In this table Family::peci marks a fault of every family. It is free for that use
        // because PECI has no directive whose fault could be its alone.
        const bool every = c.family == Family::peci;
        for (int f = 0; f < vesmora_linux::kFamilies; ++f)
            EXPECT_EQ(fault(Family(f)), every || Family(f) == c.family ? tree.at("c.conf") + ":1: " + c.what : "")
                << c.text;
    }
}

// A form as a tree: a word (its alternatives, a|b), or a group that may be
// left out ([ … ]). "ADDR…" (one or more) is taken once.
struct Part {
    std::vector<std::string> words;  // empty for a group
    // A Part holds Parts, so groups can nest to any depth. A vector of the type still being
    // defined is allowed from C++17 on.
    std::vector<Part> group;
};

// Reads parts from position *at until the form ends or a `]` closes the group. The position is
// shared with the recursive calls, so after a group the caller goes on just behind its bracket.
// For "x A|B [y C]" the result is the word x, the alternatives A and B, and a group of y and C.
// Brackets must be balanced: a stray `]` at the outer level would end the form there.
std::vector<Part> parts_of(const std::string &form, size_t *at) {
    std::vector<Part> parts;
    while (*at < form.size()) {
        const char c = form[*at];
        if (c == ' ') {
            ++*at;
        } else if (c == ']') {
            ++*at;
            break;
        } else if (c == '[') {
            ++*at;
            parts.push_back(Part{{}, parts_of(form, at)});
        } else {
            // The last word has no space or bracket behind it; find_first_of() then answers npos,
            // which min() turns into the end of the form.
            const size_t end = std::min(form.find_first_of(" []", *at), form.size());
            std::string word = form.substr(*at, end - *at);
            *at = end;
            // Kept as a string because the character takes several bytes in UTF-8. The size test
            // below is a strict one, so a word is never cut down to nothing.
            const std::string more = "…";
            if (word.size() > more.size() && word.compare(word.size() - more.size(), more.size(), more) == 0)
                word.resize(word.size() - more.size());
            Part part;
            // Splits the word at each bar: "pwm|rpm" gives "pwm" from 0 to 3, then "rpm" from 4 to
            // the end. When no bar is left, the count passed to substr() is larger than the rest,
            // and substr() takes just the rest. A word without a bar becomes a single alternative.
            for (size_t from = 0, bar;; from = bar + 1) {
                bar = word.find('|', from);
                part.words.push_back(word.substr(from, bar - from));
                if (bar == std::string::npos) break;
            }
            parts.push_back(part);
        }
    }
    return parts;
}

// Every line the parts allow, as words.
std::vector<std::vector<std::string>> lines_of(const std::vector<Part> &parts) {
    // Starts from one empty line, not from no line: each part extends the lines there are, so an
    // empty list would stay empty. A word multiplies the lines by its alternatives, and a group
    // adds its own lines to the case without it. "x [y|z] A|B" gives 1, then 3 (x, x y, x z), then
    // 6 lines.
    std::vector<std::vector<std::string>> lines{{}};
    for (const Part &part : parts) {
        std::vector<std::vector<std::string>> longer;
        for (const std::vector<std::string> &line : lines) {
            // Having no words is what marks a group. The line is first kept as it is, for the
            // group left out, and then once with each line the group allows; the loop over words
            // below does nothing for a group.
            if (part.words.empty()) {
                longer.push_back(line);
                for (const std::vector<std::string> &tail : lines_of(part.group)) {
                    longer.push_back(line);
                    longer.back().insert(longer.back().end(), tail.begin(), tail.end());
                }
            }
            for (const std::string &word : part.words) {
                longer.push_back(line);
                longer.back().push_back(word);
            }
        }
        lines = longer;
    }
    return lines;
}

// Tells a placeholder from a literal word by its case: "HWMON-NAME" is a value, "closed-loop" is
// not. The forms must keep to this, since a value written in lower case would reach the parser
// unreplaced.
bool is_value(const std::string &word) {
    return std::any_of(word.begin(), word.end(), ::isupper) && std::none_of(word.begin(), word.end(), ::islower);
}

// Each line that a form allows (every choice of its alternatives and of
// what may be left out, each value a sample) parses without a fault: a
// word the table and the page name is a word the parser takes.
TEST_F(ConfigTest, EveryLineAFormAllowsParses) {
    // A sample of each value, the second for a value that comes again.
    const std::map<std::string, std::vector<std::string>> samples = {
        {"BUS", {"7"}}, {"ADDR", {"0x50", "0x51"}}, {"PIN", {"3"}}, {"NAME", {"POWER_LED"}},
        {"LABEL", {"1e780000.gpio"}}, {"OFFSET", {"5"}}, {"FAN", {"4"}}, {"HWMON-NAME", {"max31785"}},
        {"PATH", {"/sys/bus/i2c/devices/4-0052"}}, {"VALUE", {"3"}}, {"A", {"1"}}, {"B", {"2"}},
    };
    // Lines that the forms allow and a rule beyond them refuses: all the
    // words given, and the fault's end.
    const struct {
        // The rule applies when all these words are in the line, in any order and with others
        // between them.
        std::vector<std::string> words;
        std::string what;
    } refused[] = {{{"pwm", "closed-loop"}, "closed-loop applies to rpm mode only"}};
    int lines = 0;
    for (const vesmora_linux::ConfigForm &form : vesmora_linux::kConfigForms) {
        size_t at = 0;
        // Each line is taken as a copy, because its placeholders are replaced in place below.
        for (std::vector<std::string> words : lines_of(parts_of(form.form, &at))) {
            std::string what;
            for (const auto &rule : refused)
                if (std::all_of(rule.words.begin(), rule.words.end(), [&](const std::string &word) {
                        return std::find(words.begin(), words.end(), word) != words.end();
                    }))
                    what = rule.what;
            std::string line;
            std::map<std::string, size_t> seen;
            for (std::string &word : words) {
                if (is_value(word)) {
                    const auto sample = samples.find(word);
                    // Counts how often this placeholder has come in the line, from 0, and picks
                    // the sample of that number: a first ADDR becomes 0x50, a second 0x51, so one
                    // line need not name the same address twice.
                    const size_t nth = seen[word]++;
                    if (sample == samples.end() || nth >= sample->second.size()) {
                        // A new placeholder in the table ends the test here with a request for a
                        // sample. Parsing the bare placeholder instead would give a fault that
                        // points at the parser.
                        ADD_FAILURE() << "no sample for " << word << " (" << nth + 1 << ". in `" << form.form
                                      << "`): add one here";
                        return;
                    }
                    word = sample->second[nth];
                }
                line += (line.empty() ? "" : " ") + word;
            }
            // Every line gets a file of its own; together they would configure pin 3 and fan 4
            // again and again and fail as repeats.
            parse(line + "\n");
            ++lines;
            for (int f = 0; f < vesmora_linux::kFamilies; ++f) {
                const std::string got = fault(Family(f));
                // A refused line must fault its own family, with a message that ends in the rule's
                // text; the other families must stay without a fault. The sizes are compared first
                // because the subtraction is unsigned and would wrap for a shorter message.
                if (!what.empty() && Family(f) == form.family)
                    EXPECT_TRUE(got.size() >= what.size() && got.compare(got.size() - what.size(), what.size(), what) == 0)
                        << line << ": " << got;
                else
                    EXPECT_EQ(got, "") << line << " (`" << form.form << "`)";
            }
        }
    }
    // Keeps the test from passing without having parsed anything, should the table or the
    // expansion come out empty.
    EXPECT_GE(lines, int(std::size(vesmora_linux::kConfigForms)));  // each form allows a line at least
}

// The block of forms in docs/linux-drivers.md, "Configuration": each line's
// form, its comment left out.
std::vector<std::string> documented_forms() {
    // If the page cannot be opened, the first getline() fails and the result is empty, which the
    // comparison with the table then reports.
    std::ifstream page(LINUX_DRIVERS_DOC);
    std::vector<std::string> forms;
    bool section = false, block = false;
    for (std::string line; std::getline(page, line);) {
        if (!section) {
            // The heading must match the whole line. From there the first line that starts with a
            // fence opens the block, whatever follows the fence, and the next one ends the
            // reading.
            section = line == "## Configuration";
        } else if (line.rfind("```", 0) == 0) {
            if (block) break;
            block = true;
        } else if (block) {
            line = line.substr(0, line.find('#'));
            // For a line that is blank or only a comment, find_last_not_of() answers npos; adding
            // 1 wraps to 0, the whole line is erased, and the test below drops it.
            line.erase(line.find_last_not_of(' ') + 1);
            if (!line.empty()) forms.push_back(line);
        }
    }
    return forms;
}

TEST(ConfigSyntax, ThePageListsEveryFormAndNoOther) {
    std::vector<std::string> forms;
    std::string block;
    for (const vesmora_linux::ConfigForm &form : vesmora_linux::kConfigForms) {
        forms.push_back(form.form);
        block += std::string("  ") + form.form + "\n";
    }
    // The two lists are compared as a whole, so order and repeats count as well. `block` is there
    // only for the failure message, ready to be copied into the page.
    EXPECT_EQ(documented_forms(), forms) << LINUX_DRIVERS_DOC << ", \"Configuration\": its first block must list "
                                         << "these forms, one a line, in this order (each may have a # comment):\n"
                                         << block;
}

TEST_F(ConfigTest, TheLineLimitInTheMessageIsTheLimitEnforced) {
    const std::string fan = "fan 0 max31785 pwm channels 1 1";
    // The 3 is the length of " # ". The directive has 31 characters, so with a limit of 1024 the
    // padding takes 990 and the line comes to exactly 1024. The excess sits in a comment, which
    // shows that the limit counts the raw line, not what is left of it.
    const std::string padding = " # " + std::string(vesmora_linux::kMaxLineLength - fan.size() - 3, 'x');
    parse(fan + padding + "\nfan 1 b pwm\n");  // exactly the limit
    EXPECT_EQ(fault(Family::fan), "");
    EXPECT_TRUE(cfg.fans[0].set);
    parse(fan + padding + "x\nfan 1 b pwm\n");  // one more
    EXPECT_EQ(fault(Family::fan), tree.at("c.conf") + ":1: line longer than 1024 characters");
    EXPECT_FALSE(cfg.fans[0].set);
    EXPECT_TRUE(cfg.fans[1].set);  // the next line is read as a line of its own
    parse("fan 0 a pwm\n" + std::string(100000, 'x') + "\nfan 1 b pwm");
    EXPECT_EQ(fault(Family::fan), tree.at("c.conf") + ":2: line longer than 1024 characters");
    EXPECT_TRUE(cfg.fans[1].set);  // a last line without a newline counts
}

TEST_F(ConfigTest, ANulByteIsAFaultOfItsLineAndHidesNothing) {
    // A comment, a NUL, then enough to pass the line limit were the line
    // read only up to the NUL; the directive after it must not take effect.
    std::string line = "#";
    // Appended as a character, since a string literal would end at the NUL. With the '#' and 1021
    // fillers, 1023 characters stand before the directive. The whole line is also longer than the
    // limit, yet the message expected is the one about the NUL byte.
    line += '\0';
    line += std::string(1021, 'x') + "fan 0 max31785 pwm channels 1 1";
    parse("fan 1 b pwm\n" + line + "\n");
    for (int f = 0; f < vesmora_linux::kFamilies; ++f)
        EXPECT_EQ(fault(Family(f)), tree.at("c.conf") + ":2: the line holds a NUL byte") << f;
    EXPECT_FALSE(cfg.fans[0].set);
}

// A repeat is judged by what is configured, not by the text: `gpio 4` with a polarity and then
// with a line name is a repeat, and so is a second force line that shares just one address, 0x51,
// with the first.
TEST_F(ConfigTest, ARepeatedDirectiveNamesBothLines) {
    struct Case {
        const char *text;
        Family family;
        const char *what;  // after "FILE:2: "
    } cases[] = {
        {"gpio numbering chips\ngpio numbering none\n", Family::gpio, "gpio numbering is given again (first at line 1)"},
        {"i2c force\ni2c force\n", Family::i2c, "i2c force is given again (first at line 1)"},
        {"i2c force 7 0x50 0x51\ni2c force 7 0x51\n", Family::i2c, "i2c force 7 0x51 is given again (first at line 1)"},
        {"gpio 4 active-low\ngpio 4 line X\n", Family::gpio, "gpio 4 is configured again (first at line 1)"},
        {"fan 0 a pwm\nfan 0 b rpm\n", Family::fan, "fan 0 is configured again (first at line 1)"},
    };
    for (const Case &c : cases) {
        parse(c.text);
        EXPECT_EQ(fault(c.family), tree.at("c.conf") + ":2: " + c.what) << c.text;
    }
    parse("i2c force 7 0x50\ni2c force 8 0x50\ni2c force\n");  // other pairs, and all addresses: no repeat
    EXPECT_EQ(fault(Family::i2c), "");
}

// A file that must cost a message, never a wait or a long read.
TEST_F(ConfigTest, OnlyARegularFileWithinTheSizeLimitIsRead) {
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test
    // instead of failing it.
    ASSERT_EQ(mkfifo(tree.at("fifo").c_str(), 0600), 0);
    ::mkdir(tree.at("dir").c_str(), 0700);
    {
        // A sparse file past the limit: refused by its size, not read.
        tree.write("sparse", "");
        // 4LL << 30 is 4294967296, the number in the message below; the LL is needed because the
        // value does not fit an int. No data is written, so the file takes hardly any disk space.
        ASSERT_EQ(truncate(tree.at("sparse").c_str(), 4LL << 30), 0);
    }
    tree.write("real.conf", "fan 3 x pwm\n");
    tree.link(tree.at("real.conf"), "link.conf");
    struct Case {
        std::string path;
        std::string what;  // "" for a file that parses
    } cases[] = {
        {"/dev/zero", "/dev/zero: is a character device, not a regular file"},
        {tree.at("fifo"), tree.at("fifo") + ": is a FIFO, not a regular file"},
        {tree.at("dir"), tree.at("dir") + ": is a directory, not a regular file"},
        {tree.at("sparse"), tree.at("sparse") + ": is 4294967296 bytes long, more than the 262144 bytes a "
                                               "configuration may have"},
        {tree.at("link.conf"), ""},
    };
    // The link must stay the last case: `cfg` keeps only the latest parse, and the check after the
    // loop looks for the fan which that file configures. A configuration may be reached through a
    // link, unlike a sysfs attribute, which open_attribute() refuses.
    for (const Case &c : cases) {
        vesmora_linux::parse_config(c.path.c_str(), true, &cfg);
        for (int f = 0; f < vesmora_linux::kFamilies; ++f) EXPECT_EQ(fault(Family(f)), c.what) << c.path;
    }
    EXPECT_TRUE(cfg.fans[3].set);  // through the link
}

// Values too long to use fail every family, with the reason kept for the
// host: never the file at a shorter path, never no root at all.
TEST_F(ConfigTest, OverlongEnvironmentPathsFailEveryCall) {
    const std::string deep = tree.path() + "/" + std::string(300, 'd');
    for (const char *variable : {"VESMORA_LINUX_CONFIG", "VESMORA_LINUX_ROOT"}) {
        const bool config = strcmp(variable, "VESMORA_LINUX_CONFIG") == 0;
        // Only one of the two variables is too long in each round, the other is usable, so the
        // message must come from the one under test.
        linux_test::use_environment(config ? tree.path() : deep, config ? deep : tree.at("etc/linux-drivers.conf"));
        ::testing::internal::CaptureStderr();
        int32_t speed = 0;
        EXPECT_EQ(get_fan_speed(0, &speed), -1) << variable;
        char text[512];
        int error = 0;
        EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, &error), VESMORA_LINUX_UNCONFIGURED);
        EXPECT_EQ(error, EINVAL);
        // rfind() with position 0 matches at the start only, so the text has to begin with the
        // variable's name and the absolute path in brackets.
        EXPECT_EQ(std::string(text).rfind(std::string(variable) + " (/", 0), 0u) << text;
        EXPECT_NE(std::string(text).find("longer than 255 characters"), std::string::npos) << text;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string("vesmora-linux-fan: ") + text + "\n");
    }
}

TEST_F(ConfigTest, ABrokenFileIsReportedOnceOnStandardErrorAndFailsTheCallsItConcerns) {
    // A working temperature device for PECI, so that the PECI call below can succeed while the fan
    // calls fail on the same configuration file.
    tree.write("sys/class/hwmon/hwmon1/name", "peci_cputemp.cpu0\n");
    tree.write("sys/class/hwmon/hwmon1/temp1_input", "40000\n");
    tree.write("etc/linux-drivers.conf", "gpio numbering chips\nfan 0 max31785 turbo\n");
    linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
    ::testing::internal::CaptureStderr();
    int32_t speed = 0;
    EXPECT_EQ(set_fan_connect(0, 1, 1), -1);
    EXPECT_EQ(get_fan_speed(0, &speed), -1);
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {0, 0x30, 0x01, 0x01};
    block[PECI_BLOCK_REPLY_COUNT] = 3;
    EXPECT_EQ(issue_peci_cmd(block), 0);  // PECI is not concerned
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string fault = tree.at("etc/linux-drivers.conf") + ":2: fan 0: mode 'turbo' is not pwm or rpm";
    // Two fan calls have failed by now, and the captured output must equal one single line: the
    // fault is printed the first time and fails the later call silently.
    EXPECT_EQ(err, "vesmora-linux-fan: " + fault + "\n");
    // The host learns that it is the configuration, not the fan.
    char text[512];
    EXPECT_EQ(vesmora_linux_fan_last_failure(text, sizeof text, nullptr), VESMORA_LINUX_UNCONFIGURED);
    EXPECT_EQ(text, fault);
}

TEST_F(ConfigTest, AnUnknownDirectiveFailsEveryFamily) {
    tree.write("etc/linux-drivers.conf", "bogus\n");
    linux_test::use_environment(tree.path(), tree.at("etc/linux-drivers.conf"));
    ::testing::internal::CaptureStderr();
    const uint8_t byte = 0;
    uint8_t block[PECI_CMD_BLOCK_SIZE] = {0, 0x30, 0x01, 0x01};
    // One call into each library, as each reads the configuration and reports for itself. The I2C
    // function answers with a negative errno, the other three with -1.
    EXPECT_EQ(i2c_master_write("/dev/i2c0", 0x50, &byte, 1), -EINVAL);
    EXPECT_EQ(get_gpio_dir(0), -1);
    EXPECT_EQ(enable_fan_control(0), -1);
    EXPECT_EQ(issue_peci_cmd(block), -1);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line per family: each library reports for itself, under the name
    // its messages have always carried (stated here, not taken from the list).
    for (const char *family : {"i2c", "gpio", "fan", "peci"})
        EXPECT_NE(err.find(std::string("vesmora-linux-") + family + ": " + tree.at("etc/linux-drivers.conf") +
                           ":1: unknown directive 'bogus'"),
                  std::string::npos)
            << err;
    // The searches above would also pass if a library reported twice; the count of newlines limits
    // it to one line each.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4);
}

TEST_F(ConfigTest, TheFileIsReadOnce) {
    tree.write("sys/class/hwmon/hwmon1/name", "max31785\n");
    tree.write("sys/class/hwmon/hwmon1/pwm1", "0\n");
    tree.write("sys/class/hwmon/hwmon1/fan1_input", "0\n");
    configure("fan 0 max31785 pwm\n");
    // This first call makes the library read the good file, so it has to come before the file is
    // replaced. The new text has a bad mode, so a second reading would turn the next call into a
    // failure.
    ASSERT_EQ(set_fan_connect(0, 1, 1), 0);
    tree.write("etc/linux-drivers.conf", "fan 0 max31785 turbo\n");
    EXPECT_EQ(set_fan_connect(0, 1, 1), 0);
}

// The two values at the edge differ by sign only: 9223372036854775808 is 2^63, which
// parse_integer() accepts as a magnitude but refuses without a minus, while with one it is
// INT64_MIN. "-" and "0x" fail for having no digit after the prefix.
TEST(ParseInteger, AcceptsDecimalAndHexWithTrailingWhiteSpaceOnly) {
    struct Case { const char *text; bool ok; long long value; } cases[] = {
        {"0", true, 0}, {"42\n", true, 42}, {"-7", true, -7}, {"0x1F", true, 31},
        {"9223372036854775807", true, 9223372036854775807LL}, {"-9223372036854775808", true, INT64_MIN},
        {"9223372036854775808", false, 0}, {"", false, 0}, {"-", false, 0}, {"0x", false, 0},
        {" 1", false, 0}, {"1 2", false, 0}, {"1.5", false, 0}, {"+1", false, 0}, {"12abc", false, 0},
    };
    for (const Case &c : cases) {
        long long v = -1;
        EXPECT_EQ(vesmora_linux::parse_integer(c.text, INT64_MIN, INT64_MAX, &v), c.ok) << c.text;
        // On a refusal parse_integer() leaves its output alone, so there is no value to compare.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    long long v;
    // A proper number outside the range given is refused just like text that is no number; a
    // caller that must tell the two apart has to parse with the full range first and compare
    // afterwards.
    EXPECT_FALSE(vesmora_linux::parse_integer("256", 0, 255, &v));
}

}  // namespace
