// The tool as i2c-tools and libgpiod users reach for it, beyond the command
// sessions of tool_test.cpp: what its JSON carries, the pin list and pin
// names, the degree sign, gpio watch, --version and the manual page. (On
// the Linux driver libraries: linux_drivers_test.cpp.)
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using tool_test::read_file;
using tool_test::parse;
using tool_test::Result;
using tool_test::show;
using tool_test::ToolTest;
using tool_test::words;
using tool_test::write_file;

namespace {

// ---- JSON: the driver's result, the command as given, the I2C fields ---------

TEST_F(ToolTest, JsonOfAFailureCarriesTheDriverCalls) {
    const Result r = run("--json i2c get 0 0x51 0x00");
    EXPECT_EQ(1, r.exit) << show(r);
    EXPECT_EQ("", r.err);
    const json j = parse(r);
    EXPECT_EQ(false, j["ok"]);
    EXPECT_EQ("i2c get 0 0x51 0x00", j["command"]);
    ASSERT_EQ(1u, j["driver_calls"].size()) << r.out;
    EXPECT_EQ("i2c_writeread", j["driver_calls"][0]["function"]);
    EXPECT_EQ(-6, j["driver_calls"][0]["result"]);
    EXPECT_EQ("i2c_writeread returned -6 (No such device or address)", j["driver_calls"][0]["reason"]);
    // Every call of the operation, the ones that succeeded included.
    const json fan = parse(run("--json fan connect 2 2 2"));
    ASSERT_EQ(3u, fan["driver_calls"].size()) << fan;
    EXPECT_EQ(json::array({false, false, true}),
              json::array({fan["driver_calls"][0]["failed"], fan["driver_calls"][1]["failed"],
                           fan["driver_calls"][2]["failed"]}));
    EXPECT_EQ(json::array({"EnableStatusRead returned -1"}), fan["messages"]);
}

TEST_F(ToolTest, JsonNamesTheCommandAsGivenAndItsI2cFields) {
    struct Case {
        const char *line;
        const char *command;
        json fields;
    };
    for (const Case &c : {
             Case{"--json i2c set 0 0x50 0x10 0x5a --trace", "i2c set 0 0x50 0x10 0x5a",
                  {{"bus", 0}, {"addr", 0x50}, {"reg", 0x10}, {"value", 0x5a}}},
             Case{"i2c get 0 80 16 --json -y", "i2c get 0 80 16",
                  {{"bus", 0}, {"addr", 0x50}, {"reg", 0x10}, {"value", 0x5a}, {"hex", "0x5a"}}},
             Case{"--json i2c get 0 0x50 0x10 --word", "i2c get 0 0x50 0x10 --word",
                  {{"reg", 0x10}, {"word", true}, {"value", 0xff5a}, {"hex", "0xff5a"}}},
             Case{"--drivers=libvesmora_sim.so --json i2c transfer 0 0x50 -w 0x10 --read 2",
                  "i2c transfer 0 0x50 -w 0x10 --read 2",
                  {{"bus", 0}, {"addr", 0x50}, {"write", {0x10}}, {"read_count", 2}, {"read", {0x5a, 0xff}}}},
             Case{"--json i2c dump 0 0x50 --range 0x10-0x11", "i2c dump 0 0x50 --range 0x10-0x11",
                  {{"bus", 0}, {"addr", 0x50}, {"first", 0x10}, {"last", 0x11}, {"bytes", {0x5a, 0xff}}}},
             Case{"--json i2c detect 1", "i2c detect 1", {{"bus", 1}, {"found", {0x48}}, {"busy", json::array()}}},
             Case{"--json gpio get POWER_LED 6", "gpio get POWER_LED 6", {{"pins", {0, 6}}, {"values", {0, 1}}}},
         }) {
        const Result r = run(c.line);
        EXPECT_EQ(0, r.exit) << c.line << "\n" << show(r);
        const json j = parse(r);
        EXPECT_EQ(c.command, j["command"]) << c.line;
        for (const auto &[key, value] : c.fields.items()) EXPECT_EQ(value, j[key]) << c.line << ": " << key;
        for (const char *key : {"ok", "result", "messages"}) EXPECT_TRUE(j.contains(key)) << c.line << ": " << key;
    }
}

// x=$(vesmora fan get 1 2>/dev/null) is empty on failure.
TEST_F(ToolTest, StandardOutputHoldsOnlyTheResult) {
    for (const char *line : {"fan get 1", "fan connect 2 2 2", "i2c get 0 0x51 0", "gpio get 0 32"}) {
        const Result r = run(line);
        EXPECT_EQ(1, r.exit) << line << "\n" << show(r);
        EXPECT_EQ("", r.out) << line;
    }
}

// ---- GPIO: the pin list and names -------------------------------------------------

TEST_F(ToolTest, GpioInfoListsEveryPinWithTheBoardFilesNames) {
    const json board = json::parse(read_file(fs::path(VESMORA_SOURCE_DIR) / "sim" / "default-board.json"));
    std::map<int, std::string> names;
    for (const json &pin : board["gpio"]["pins"]) names[pin["pin"].get<int>()] = pin["name"].get<std::string>();
    const Result r = run("gpio info");
    ASSERT_EQ(0, r.exit) << show(r);
    std::istringstream lines(r.out);
    const std::regex row(R"(pin +(\d+):  (\S+) +(input|output) +(active-high|active-low) +([01]))");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, row)) << line;
        EXPECT_EQ(count, std::stoi(m[1])) << line;
        EXPECT_EQ(names.count(count) ? names[count] : "-", m[2].str()) << line;
        // The same as gpio get reads, by number and by name.
        EXPECT_EQ(m[5].str() + "\n", run("gpio get " + m[1].str()).out) << line;
        if (names.count(count)) EXPECT_EQ(m[5].str() + "\n", run("gpio get " + names[count]).out) << line;
    }
    EXPECT_EQ(board["gpio"]["count"].get<int>(), count);
    EXPECT_NE(std::string::npos, r.out.find("pin   1:  FAULT_LED_N        output  active-low   0\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("pin   6:  POWER_BUTTON       input   active-high  1\n")) << r.out;

    const json j = parse(run("--json gpio info POWER_BUTTON 2"));
    EXPECT_EQ(json::parse(R"([{"pin": 6, "name": "POWER_BUTTON", "direction": "input", "polarity": "active-high",
                              "level": 1},
                             {"pin": 2, "name": null, "direction": "input", "polarity": "active-high", "level": 0}])"),
              j["pins"]);
    const Result beyond = run("gpio info 40");
    EXPECT_EQ(1, beyond.exit) << show(beyond);
    EXPECT_EQ("pin  40:  -  ?       ?            ?\n", beyond.out);
    EXPECT_NE(std::string::npos, beyond.err.find("gpio info 40: pin 40 direction: get_gpio_dir returned -1"))
        << show(beyond);
}

TEST_F(ToolTest, PinNamesFile) {
    write_file(dir / "names", "# pin names\n0 LED_A\n\n0x1f   LAST\n");
    const std::string names = "--pin-names " + (dir / "names").string() + " ";
    expect_out(names + "gpio set LED_A 1", "");
    expect_out(names + "gpio get LED_A LAST 0", "1 0 1\n");
    EXPECT_NE(std::string::npos, run(names + "gpio info 0 31").out.find("pin  31:  LAST   input"));
    // The file's names take the place of the board's.
    EXPECT_EQ(2, run(names + "gpio get POWER_LED").exit);

    struct Bad {
        const char *text;
        const char *says;
    };
    for (const Bad &bad : {Bad{"3\n", ":1: expected NUMBER NAME"}, Bad{"3 A B\n", ":1: expected NUMBER NAME, found more"},
                           Bad{"1 A\n1 B\n", ":2: pin 1 is named twice"}, Bad{"1 A\n2 A\n", ":2: the name \"A\" is given twice"},
                           Bad{"01 A\n", ":1: \"01\" has a leading zero"}, Bad{"256 A\n", ":1: 256 is out of range"},
                           Bad{"4 12\n", ":1: the name \"12\" reads as a number"}}) {
        write_file(dir / "bad", bad.text);
        const Result r = run("--pin-names " + (dir / "bad").string() + " gpio get A");
        EXPECT_EQ(3, r.exit) << bad.text << show(r);
        EXPECT_NE(std::string::npos, r.err.find("pin names file " + (dir / "bad").string() + bad.says))
            << bad.text << show(r);
    }
    mkfifo((dir / "fifo").c_str(), 0600);
    const Result fifo = run("--pin-names " + (dir / "fifo").string() + " gpio info");
    EXPECT_EQ(3, fifo.exit) << show(fifo);
    EXPECT_NE(std::string::npos, fifo.err.find("is not a regular file")) << show(fifo);
}

// ---- PECI: the degree sign where the character set has it ------------------------

TEST_F(ToolTest, DegreeSignOnlyInAUtf8Locale) {
    expect_out("peci temp", "45.50 \u00b0C\n");
    runner->set_env("LC_ALL", "C");
    expect_out("peci temp", "45.50 C\n");
}

// ---- gpio watch: changes as gpiomon prints edges -----------------------------------

// Whether the process has ended, without reaping it (finish() does).
bool ended(const tool_test::Running &running) {
    siginfo_t info{};
    return waitid(P_PID, id_t(running.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == running.pid;
}

// Toggles pin 0 (an output) from other processes until `done` says so. A
// level is held twice as long each time, up to a second, so that a watch
// reading every millisecond sees changes however slow the machine is; no
// step depends on how long anything takes.
template <typename Done>
void toggle_until(const tool_test::ToolRunner &runner, const std::vector<std::string> &state_args, Done done) {
    int level = 0;
    for (int hold_ms = 1; !done(); hold_ms = std::min(hold_ms * 2, 1000)) {
        level ^= 1;
        std::vector<std::string> args = state_args;
        for (const char *word : {"gpio", "set", "0"}) args.push_back(word);
        args.push_back(std::to_string(level));
        ASSERT_EQ(0, runner.run(args).exit);
        usleep(useconds_t(hold_ms) * 1000);
    }
}

TEST_F(ToolTest, GpioWatchPrintsEachChangeAsGpiomonPrintsEdges) {
    const std::regex event(R"(event: ( RISING EDGE|FALLING EDGE) pin: 0 timestamp: \[ *\d+\.\d{9}\]\n)");
    const std::vector<std::string> state_args{"--state", state.string()};
    expect_out("gpio set 0 0", "");
    // --count: the second change ends it, exit 0; pin 6 stays as it is.
    tool_test::Running counted = runner->start(with_state("gpio watch 0 POWER_BUTTON --count 2 --period 1"));
    toggle_until(*runner, state_args, [&] { return ended(counted); });
    const Result r = tool_test::ToolRunner::finish(counted);
    EXPECT_EQ(0, r.exit) << show(r);
    EXPECT_EQ("", r.err);
    std::istringstream lines(r.out);
    std::vector<std::string> edges;
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        const std::string text = line + "\n";
        EXPECT_TRUE(std::regex_match(text, m, event)) << line;
        if (m.size() > 1) edges.push_back(m[1]);
    }
    ASSERT_EQ(2u, edges.size()) << r.out;
    EXPECT_NE(edges[0], edges[1]) << "one pin's edges alternate: " << r.out;

    // Without --count it runs until stopped: SIGINT, once it has shown a change.
    tool_test::Running watching = runner->start(with_state("gpio watch 0 --period 1"));
    std::string seen;
    toggle_until(*runner, state_args, [&] {
        pollfd fd{watching.out_fd, POLLIN, 0};
        char buffer[256];
        if (poll(&fd, 1, 0) > 0) {
            const ssize_t n = read(watching.out_fd, buffer, sizeof buffer);
            if (n > 0) seen.append(buffer, size_t(n));
        }
        return seen.find('\n') != std::string::npos || ended(watching);
    });
    ASSERT_FALSE(ended(watching)) << "the watch ended before it was stopped";
    kill(watching.pid, SIGINT);
    const Result stopped = tool_test::ToolRunner::finish(watching);
    EXPECT_EQ(0, stopped.exit) << show(stopped);
    EXPECT_TRUE(std::regex_search(seen + stopped.out, event)) << seen << stopped.out;

    // A pin that cannot be read ends the watch, saying why.
    const Result refused = run("--json gpio watch 40 --count 1");
    EXPECT_EQ(1, refused.exit) << show(refused);
    EXPECT_EQ("get_gpio_data returned -1", parse(refused)["driver_calls"][0]["reason"]) << refused.out;
}

// ---- version, help and the manual page ---------------------------------------------

TEST_F(ToolTest, VersionNamesTheToolAndTheLoadedLibrary) {
    const Result r = run("--version");
    EXPECT_EQ(0, r.exit) << show(r);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("vesmora [0-9]+\\.[0-9]+\\.[0-9]+\nlibvesmora\\.so\\.1 \\(/.*\\)\n")))
        << r.out;
    const Result other = run(std::string("--library ") + VESMORA_LIBRARY + " --version");
    EXPECT_NE(std::string::npos, other.out.find(std::string("libvesmora.so.1 (") + VESMORA_LIBRARY + ")")) << show(other);
    EXPECT_EQ(3, run("--library /nonexistent/libvesmora.so.1 --version").exit);
    const json j = parse(run("--version --json"));
    EXPECT_EQ(true, j["ok"]);
    EXPECT_EQ("libvesmora.so.1", j["library"]["soname"]);
}

// The page is rendered from the definitions --help prints: every command's
// usage line and every argument's description appear in it as in --help.
TEST_F(ToolTest, ManualPageFollowsTheHelp) {
    const Result page = runner->run({"--man"});
    ASSERT_EQ(0, page.exit) << show(page);
    auto unroff = [](std::string text) {
        std::string out;
        for (size_t k = 0; k < text.size(); ++k) {
            if (text.compare(k, 2, "\\-") == 0) out += '-', ++k;
            else if (text.compare(k, 2, "\\e") == 0) out += '\\', ++k;
            else if (text.compare(k, 2, "\\&") == 0) ++k;
            else out += text[k];
        }
        return out;
    };
    const std::string text = unroff(page.out);
    EXPECT_EQ(0u, text.rfind(".TH VESMORA 1", 0));
    for (const char *section : {".SH EXIT STATUS", ".SH FILES", ".SH ENVIRONMENT", "state.json", "-y,--yes",
                                "/etc/vesmora/linux-drivers.conf", ".BR i2ctransfer (8)"})
        EXPECT_NE(std::string::npos, text.find(section)) << section;
    // --man is in --help, and so in the page.
    const std::string man_line = "print this manual page, vesmora(1), as roff";
    EXPECT_NE(std::string::npos, run("--help").out.find("--man                       " + man_line));
    EXPECT_NE(std::string::npos, text.find(man_line));
    // The temperature as the tool prints it, the degree sign written as roff's \(de.
    std::string temperature = run("peci temp").out;
    ASSERT_EQ("45.50 \u00b0C\n", temperature);
    temperature.replace(temperature.find("\u00b0"), 2, "\\(de");
    EXPECT_NE(std::string::npos, text.find("(" + temperature.substr(0, temperature.size() - 1) + ")")) << temperature;
    for (const char *command :
         {"i2c get", "i2c set", "i2c transfer", "i2c detect", "i2c dump", "gpio get", "gpio set", "gpio info",
          "gpio detect", "gpio find", "gpio watch", "fan connect", "fan get", "fan set", "fan info", "peci temp",
          "mmap read", "mmap write", "adc read", "board show", "board reset", "demo"}) {
        const Result help = run(std::string(command) + " --help");
        const std::string usage = help.out.substr(help.out.find("Usage: ") + 7);
        EXPECT_NE(std::string::npos, text.find(".SS \"" + usage.substr(0, usage.find('\n')) + "\""))
            << command << "\n" << help.out;
        // Each description of --help, as the page gives it.
        std::istringstream lines(help.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.size() < 31 || line.compare(0, 2, "  ") != 0 || line[29] != ' ' || line[30] == ' ' ||
                line.find("--help") != std::string::npos)
                continue;
            EXPECT_NE(std::string::npos, text.find(line.substr(30))) << command << ": " << line;
        }
    }
}

}  // namespace
