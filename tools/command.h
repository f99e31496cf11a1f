// What every command of the vesmora tool shares: the global options, the
// checks of numeric arguments, running one export and reporting it, the
// confirmation that real hardware asks for, and pin names. Each command
// family adds its subcommands in a source of its own (fan.cpp, peci.cpp,
// mmap_adc.cpp, board.cpp, demo.cpp; the GPIO family gpio.cpp, with gpio
// info in gpio_info.cpp, sharing gpio.h; the I2C family one source a
// command, with what they share in i2c.h); main.cpp wires them to the
// command line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host.h"

namespace tool {

using json = nlohmann::json;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;

// An argument that is malformed or out of range, or a command that may not
// run as asked (exit 2).
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex(uint64_t value);
std::string hex_byte(unsigned value);

// A number in decimal or 0x-hex, from `min` (else 0) to `max`, read as the
// board file's numbers are (sim/number.h); the error names the argument and
// the range it enforces.
uint32_t number(const std::string &text, const std::string &name, uint32_t max);
uint32_t number(const std::string &text, const std::string &name, uint32_t min, uint32_t max);

// True when `text` is written as a number (digits, or 0x and hex digits),
// whether or not it is a valid one.
bool looks_like_number(const std::string &text);

// The global options.
struct Options {
    std::string drivers;
    std::string library;
    std::string board;
    std::string state;
    std::string pin_names;
    bool i2c_off = false;
    bool trace = false;
    bool json = false;
    bool yes = false;
    bool force = false;  // -f: I2C past kernel drivers (the Linux I2C library)
};

// Pin names, both ways.
struct PinNames {
    std::map<unsigned, std::string> by_number;
    std::map<std::string, unsigned> by_name;
    int count = -1;  // the board's pin count, when the drivers know it (the simulated board)
};

struct Context {
    Context(Host &h, const Options &o, std::string c) : host(h), options(o), command(std::move(c)) {}

    Host &host;
    const Options &options;
    std::string command;  // the command and its arguments as given, global options left out

    // The pins' names: from --pin-names, else from the simulated board.
    const PinNames &pin_names();
    // Reads --pin-names when it is given, before the command runs, so that
    // a bad file is reported (exit 3) whatever the command.
    void read_pin_names_file() {
        if (!options.pin_names.empty()) pin_names();
    }
    // The simulated board's buses, pin groups, named pins and fans
    // (vesmora_sim_inventory), read once. Throws HostError.
    const json &inventory();
    // A pin given as a NUMBER or a name; throws UsageError for a name that
    // no pin has.
    uint8_t pin(const std::string &text, const std::string &what);

    // Asks before a command touches real hardware through `family`: nothing
    // when the simulated board serves the family or -y was given; a
    // question on a terminal; refused (exit 2) without one.
    void confirm(Family family);

private:
    std::unique_ptr<PinNames> pin_names_;
    std::unique_ptr<json> inventory_;
};

// A command, its arguments checked, ready to run once the libraries are loaded.
using Command = std::function<int(Context &)>;

// What the command line chose: the command, and whether it opens the
// simulated board's state itself (the board commands and the tour).
struct Choice {
    Command command;
    bool own_setup = false;
    // The subcommand the command line names within its family, when the
    // parser is built for that one alone; empty: every subcommand. A family
    // may leave out the others (`if (chosen.builds("get"))`): building the
    // parser is much of a one-shot command's start-up.
    std::string only;
    bool builds(const char *subcommand) const { return only.empty() || only == subcommand; }
};

// ---- reporting --------------------------------------------------------------

// Prints one JSON object on standard output, any byte that is not UTF-8
// replaced (arguments, paths and messages may hold any bytes).
void print_json(const json &j);

// Reports a command that could not run: one line on standard error, or
// with --json an object with ok, result, messages, error and exit.
void print_error(const Options &options, const std::string &text, int exit_code);

// `text` as it may go to a terminal: control characters (C0, DEL, C1) and
// bytes that are not UTF-8 shown as \xNN, so that an argument echoed in a
// message cannot drive the terminal it is shown on.
std::string printable(const std::string &text);

// One line on standard error, "vesmora: " and `text` made printable, once
// standard output is flushed.
void say(const std::string &text);

// The library's own lines of `outcome`: in text mode on standard error,
// each with the prefix "libvesmora: " (under --json they stay in
// `messages`).
void show_library_lines(const Context &ctx, const Outcome &outcome);

// The failed driver calls of `outcome`, each as "NAME returned R (meaning)",
// joined with "; " (empty when none failed).
std::string failure_reasons(const Outcome &outcome);
// Every driver call of `outcome` as JSON: function, result and, for a
// failed I2C call, the meaning of its errno.
json driver_calls_json(const Outcome &outcome);

// Reports one operation (or several run as one command, their outcomes
// merged): its value on success, its status by name and the failed driver
// calls on failure (exit 1), or why the simulated board could not use its
// state (exit 3). `data` holds the command's own JSON fields.
int report(Context &ctx, const hw_request &req, const Outcome &outcome, const std::string &text, json data);

// Appends `next` to `merged`: its result and board failure replace the
// earlier ones, its messages and calls follow theirs.
void merge(Outcome &merged, const Outcome &next);

// The operation failed, or the drivers could not be used at all.
bool failed(const Outcome &o);

std::string join(const std::vector<std::string> &words);
std::string byte_list(const uint8_t *bytes, size_t count);

// Calls export `name` with `req`, the I2C flag set as the options say.
Outcome run(Context &ctx, const char *name, hw_request &req);

// ---- the command families -----------------------------------------------------
//
// Each command checks its arguments and fills its record when the command
// line is parsed, so that a bad argument is refused before any library is
// loaded or the board is touched; the command itself runs later.

void add_i2c(CLI::App &app, Choice &chosen);
void add_gpio(CLI::App &app, Choice &chosen);
void add_fan(CLI::App &app, Choice &chosen);
void add_peci(CLI::App &app, Choice &chosen);
void add_mmap_adc(CLI::App &app, Choice &chosen);
void add_board(CLI::App &app, Choice &chosen);
void add_demo(CLI::App &app, Choice &chosen);

// Parses and runs one command. With `host` null (a fresh process) the
// libraries are loaded first; the tour passes its own host for each step.
int dispatch(const std::vector<std::string> &args, Host *host, Options &options);

}  // namespace tool
