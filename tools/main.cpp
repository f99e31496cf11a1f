// vesmora: runs one libvesmora operation from the command line, on the
// simulated board or on real driver libraries.
//
// Exit codes: 0 success, 1 the operation failed (its status is named),
// 2 bad usage or an argument out of range, 3 the libraries could not be
// loaded or the board state cannot be used.
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace tool {

namespace {

std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

void build(CLI::App &app, Options &options, Choice &chosen) {
    // Before the subcommands, which inherit it: global options may also
    // follow the command.
    app.fallthrough();
    // Every other argument is a number (decimal or 0x-hex).
    app.get_formatter()->label("TEXT", "NUMBER");
    app.add_option("--drivers", options.drivers,
                   "driver libraries to load, comma-separated (default: the simulated board)")
        ->type_name("LIB[,LIB...]");
    app.add_option("--library", options.library, "the libvesmora to load (default: libvesmora.so.1)")
        ->type_name("PATH");
    app.add_option("--board", options.board, "simulated board: the board file (default: built in)")
        ->type_name("FILE");
    app.add_option("--state", options.state,
                   "simulated board: the state file (default: $XDG_STATE_HOME/vesmora/state.json)")
        ->type_name("FILE");
    app.add_flag("--i2c-off", options.i2c_off, "leave EnDisI2CBusFlag at 0 (I2C access disabled)");
    app.add_flag("--trace", options.trace, "show every driver call the library makes (on standard error)");
    app.add_flag("--json", options.json, "print results as JSON, one object per command");
    add_i2c(app, chosen);
    add_gpio(app, chosen);
    add_fan(app, chosen);
    add_peci(app, chosen);
    add_mmap_adc(app, chosen);
    add_board(app, chosen);
    add_demo(app, chosen);
    for (CLI::App *family : app.get_subcommands([](CLI::App *sub) { return sub->get_name() != "demo"; }))
        family->require_subcommand(1);
    app.require_subcommand(1);
}

}  // namespace

int dispatch(const std::vector<std::string> &args, Host *host, Options &options) {
    CLI::App app{"vesmora: run libvesmora operations from the command line, on the simulated board "
                 "or on real driver libraries.\nExit codes: 0 success, 1 operation failed, "
                 "2 bad usage, 3 libraries or board state unusable."};
    app.name("vesmora");
    Choice chosen;
    Options parsed = options;
    build(app, parsed, chosen);
    std::vector<std::string> argv_text{"vesmora"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::ParseError &e) {
        // A word that is no command leaves CLI11 missing a subcommand;
        // name the word instead.
        const std::vector<std::string> rest = app.remaining();
        if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && !rest.empty()) {
            print_error(parsed, "unknown command or argument \"" + rest.front() + "\" (see --help)", kExitUsage);
            return kExitUsage;
        }
        const int code = app.exit(e);
        return code == 0 ? 0 : kExitUsage;
    } catch (const UsageError &e) {
        print_error(parsed, e.what(), kExitUsage);
        return kExitUsage;
    }
    try {
        if (host != nullptr) {
            Context ctx{*host, parsed};
            return chosen.command(ctx);
        }
        Host own;
        HostOptions load;
        load.drivers = split_list(parsed.drivers);
        if (!parsed.library.empty()) load.library = parsed.library;
        load.trace = parsed.trace;
        load.capture = parsed.json;
        own.load(load);
        if (!own.simulated() && (!parsed.board.empty() || !parsed.state.empty()))
            throw UsageError("--board and --state need the simulated board among the driver libraries");
        if (!own.simulated() && chosen.own_setup) throw UsageError("this command needs the simulated board");
        // Open the board state up front, so that a damaged state file is
        // reported here, by name, rather than as failing driver calls.
        if (own.simulated() && !chosen.own_setup) own.setup_board(parsed.board, parsed.state, 0);
        Context ctx{own, parsed};
        return chosen.command(ctx);
    } catch (const UsageError &e) {
        print_error(parsed, e.what(), kExitUsage);
        return kExitUsage;
    } catch (const HostError &e) {
        print_error(parsed, e.what(), kExitSetup);
        return kExitSetup;
    }
}

}  // namespace tool

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    tool::Options options;
    return tool::dispatch(args, nullptr, options);
}
