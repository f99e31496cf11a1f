// vesmora: runs one libvesmora operation from the command line, on the
// simulated board or on real driver libraries.
//
// Exit codes: 0 success, 1 the operation failed (its status is named),
// 2 bad usage or an argument out of range, 3 the libraries could not be
// loaded or the board state cannot be used.
#include <cstdio>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"
#include "linux_drivers.h"
#include "manual.h"

namespace tool {

namespace {

// Thrown by --man's callback, as CLI11 throws CallForVersion for --version.
struct CallForManual {};

// `--drivers linux`: the open Linux driver libraries (linux/), one for each
// family of the driver list, in its order; the tool's command of each
// family has the family's name.
#define TOOL_LINUX_DRIVER(family) "libvesmora_linux_" #family ".so",
const std::vector<std::string> kLinuxDrivers = {VESMORA_DRIVER_FAMILIES(TOOL_LINUX_DRIVER)};
#undef TOOL_LINUX_DRIVER

std::vector<std::string> driver_list(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        if (item == "linux")
            out.insert(out.end(), kLinuxDrivers.begin(), kLinuxDrivers.end());
        else if (!item.empty())
            out.push_back(item);
    }
    return out;
}

// Every subcommand's --help ends with the global options, which it accepts
// too, taken from the top-level command itself so that the two never differ.
class ToolFormatter : public CLI::Formatter {
public:
    std::string make_footer(const CLI::App *app) const override {
        std::string footer = CLI::Formatter::make_footer(app);
        const CLI::App *root = app;
        while (root->get_parent() != nullptr) root = root->get_parent();
        if (root == app) return footer;
        std::string text = "\nGlobal options (before or after the command):\n";
        for (const CLI::Option *opt : root->get_options())
            if (opt->get_name() != "--help" && !opt->get_group().empty()) text += make_option(opt, false);
        return text + footer;
    }
};

// The global options are the top-level command's own, as the parser holds
// them (the subcommands pass what they do not know up to it): what
// command_text() leaves out and what the command family is looked for past,
// so that an option added there needs no list of its own here. --help,
// --version and --man are among them, and end the parse before any command
// runs. The option that `arg` names by any of its names, or null.
const CLI::Option *global_option(const CLI::App &app, const std::string &arg) {
    for (const CLI::Option *opt : app.get_options()) {
        for (const std::string &name : opt->get_lnames())
            if (arg == "--" + name) return opt;
        for (const std::string &name : opt->get_snames())
            if (arg == "-" + name) return opt;
    }
    return nullptr;
}

// Whether the option takes a value (a flag takes none), as the parser reads it.
bool takes_value(const CLI::Option *opt) { return opt->get_expected_min() > 0; }

bool is_global_with_value(const CLI::App &app, const std::string &arg) {
    const CLI::Option *opt = global_option(app, arg);
    return opt != nullptr && takes_value(opt);
}

// A global option with its value in the same word: "--board=FILE".
bool is_global_with_joined_value(const CLI::App &app, const std::string &arg) {
    for (const CLI::Option *opt : app.get_options())
        if (takes_value(opt))
            for (const std::string &name : opt->get_lnames())
                if (arg.rfind("--" + name + "=", 0) == 0) return true;
    return false;
}

// The command families, in the order of --help.
struct FamilyAdder {
    const char *name;
    void (*add)(CLI::App &, Choice &);
};
constexpr FamilyAdder kFamilies[] = {{"i2c", add_i2c},   {"gpio", add_gpio},         {"fan", add_fan},
                                     {"peci", add_peci}, {"mmap", add_mmap_adc},     {"adc", add_mmap_adc},
                                     {"board", add_board}, {"demo", add_demo}};

// What a command line names: its family and the subcommand within it, the
// first two words that are neither options nor an option's value.
struct Named {
    std::string family, subcommand;
};

// Empty parts where the line names none, or asks for help or the manual
// before it: then the parser is built for every family (or every subcommand
// of the family), for the help and for the parser's own errors. A parser of
// the one command that runs is most of what a one-shot command's start-up
// saves (docs/performance.md).
Named command_named(const CLI::App &app, const std::vector<std::string> &args) {
    Named named;
    // The manual page, wherever --man stands, is of the whole parser.
    for (const std::string &arg : args) {
        if (arg == "--") break;
        if (arg == "--man") return named;
    }
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string &arg = args[k];
        if (arg == "--" || arg == "-h" || arg == "--help") break;
        if (is_global_with_value(app, arg)) {
            ++k;
            continue;
        }
        if (!arg.empty() && arg[0] == '-') continue;
        if (!named.family.empty()) {
            named.subcommand = arg;
            break;
        }
        named.family = arg;
    }
    bool known = false;
    for (const FamilyAdder &family : kFamilies) known = known || named.family == family.name;
    if (!known) named = Named{};
    return named;
}

void add_families(CLI::App &app, Choice &chosen, const std::string &family) {
    void (*added)(CLI::App &, Choice &) = nullptr;
    for (const FamilyAdder &adder : kFamilies)
        if ((family.empty() || family == adder.name) && adder.add != added) {
            adder.add(app, chosen);
            added = adder.add;
        }
}

// The top-level command and its global options, which command_named()
// reads before the families are added.
void add_globals(CLI::App &app, Options &options) {
    app.formatter(std::make_shared<ToolFormatter>());
    // Before the subcommands, which inherit it: global options may also
    // follow the command.
    app.fallthrough();
    app.add_option("--drivers", options.drivers,
                   "driver libraries to load, comma-separated, in this order (default: the simulated board); "
                   "\"linux\" names the four open Linux driver libraries")
        ->type_name("LIB[,LIB...]");
    app.add_option("--library", options.library, "the libvesmora to load (default: libvesmora.so.1)")
        ->type_name("PATH");
    app.add_option("--board", options.board, "simulated board: the board file (default: built in)")
        ->type_name("FILE");
    app.add_option("--state", options.state,
                   "simulated board: the state file (default: $XDG_STATE_HOME/vesmora/state.json)")
        ->type_name("FILE");
    app.add_option("--pin-names", options.pin_names,
                   "names of the GPIO pins, one \"NUMBER NAME\" a line (default: the simulated board's names)")
        ->type_name("FILE");
    app.add_flag("-y,--yes", options.yes,
                 "do not ask before a command goes to real hardware (I2C; setting a pin or a fan)");
    app.add_flag("-f,--force", options.force,
                 "I2C: go past a kernel driver that holds the address, as i2c-tools' -f (the Linux I2C "
                 "library; it can confuse that driver)");
    app.add_flag("--i2c-off", options.i2c_off, "leave EnDisI2CBusFlag at 0 (I2C access disabled)");
    app.add_flag("--trace", options.trace, "show every driver call the library makes (on standard error)");
    app.add_flag("--json", options.json, "print results as JSON, one object per command");
    app.set_version_flag("--version", std::string(VESMORA_VERSION),
                         "print the tool's version and the loaded library's soname");
    // Like --version, ends the parse before the command is required.
    app.add_flag_callback(
        "--man", [] { throw CallForManual{}; },
        "print this manual page, vesmora(1), as roff (man -l <(vesmora --man) shows it)");
}

// The families that the command line needs, under the global options.
void build(CLI::App &app, Choice &chosen, const Named &named) {
    chosen.only = named.subcommand;
    add_families(app, chosen, named.family);
    // A word that is no subcommand of the family: the whole family, so that
    // the parser names it as it names any unknown word.
    for (CLI::App *family : app.get_subcommands({}))
        if (!chosen.only.empty() && family->get_name() == named.family && family->get_subcommands({}).empty()) {
            app.remove_subcommand(family);
            chosen.only.clear();
            add_families(app, chosen, named.family);
            break;
        }
    for (CLI::App *family : app.get_subcommands([](CLI::App *sub) { return sub->get_name() != "demo"; }))
        family->require_subcommand(1);
    app.require_subcommand(1);
}

// The command and its arguments as given, without the global options.
std::string command_text(const CLI::App &app, const std::vector<std::string> &args) {
    std::vector<std::string> kept;
    bool rest = false;
    for (size_t k = 0; k < args.size(); ++k) {
        const std::string &arg = args[k];
        if (rest || arg == "--") {
            rest = true;
            kept.push_back(arg);
            continue;
        }
        if (const CLI::Option *opt = global_option(app, arg)) {
            if (takes_value(opt)) ++k;
            continue;
        }
        if (!is_global_with_joined_value(app, arg)) kept.push_back(arg);
    }
    return join(kept);
}

// The command-line parser's own error as one line: its reason, in the
// order the arguments were given, and where to look.
std::string parse_error_text(CLI::App &app, const CLI::ParseError &e) {
    const std::vector<std::string> rest = app.remaining(true);
    // A word that is no command leaves CLI11 missing a subcommand; name the
    // word instead.
    if (dynamic_cast<const CLI::RequiredError *>(&e) != nullptr && !rest.empty())
        return "unknown command or argument \"" + rest.front() + "\" (see --help)";
    if (dynamic_cast<const CLI::ExtrasError *>(&e) != nullptr && !rest.empty())
        return std::string(rest.size() == 1 ? "this argument was" : "these arguments were") +
               " not expected: " + join(rest) + " (see --help)";
    std::string text = e.what();
    for (char &c : text)
        if (c == '\n') c = ' ';
    return text + " (see --help)";
}

// An empty argument would silently mean its default (an empty MODE reads
// as b, an empty REG as none, an empty --state as the default state):
// refused, whichever argument it is, before the command reads its
// arguments.
void refuse_empty(const CLI::App &app) {
    for (const CLI::Option *opt : app.get_options())
        if (takes_value(opt))
            for (const std::string &value : opt->results())
                if (value.empty()) throw UsageError(opt->get_name() + ": empty");
    for (const CLI::App *sub : app.get_subcommands()) refuse_empty(*sub);
}

void refuse_empty_drivers(const Options &options) {
    if (!options.drivers.empty()) {
        const std::string &list = options.drivers;
        if (list.front() == ',' || list.back() == ',' || list.find(",,") != std::string::npos)
            throw UsageError("--drivers: an empty library name in \"" + list + "\"");
    }
}

// `--drivers linux` for a command of one driver family loads only that
// family's library: each of them serves one family, and loading the
// others would cost a one-shot command more than its operation. The trace
// library stands in for the functions of the others, which the command
// never calls.
Host &load_libraries(Host &own, const Options &parsed, const std::string &family = "") {
    HostOptions load;
    load.drivers = driver_list(parsed.drivers);
    if (parsed.drivers == "linux")
        for (int k = 0; k < kFamilyCount; ++k)
            if (family == family_name(Family(k))) {
                load.drivers = {kLinuxDrivers[size_t(k)]};
                load.families = {Family(k)};
            }
    if (!parsed.library.empty()) load.library = parsed.library;
    load.trace = parsed.trace && !parsed.json;
    own.load(load);
    return own;
}

// --version: the tool's version, then the libvesmora that the options load
// (with its driver libraries, as any command loads it).
int print_version(const Options &parsed) {
    if (!parsed.json) std::cout << "vesmora " << VESMORA_VERSION << std::endl;
    Host own;
    load_libraries(own, parsed);
    if (parsed.json)
        print_json({{"ok", true},
                    {"result", 0},
                    {"messages", json::array()},
                    {"version", VESMORA_VERSION},
                    {"library", {{"soname", own.library_soname()}, {"path", own.library_path()}}}});
    else
        std::cout << own.library_soname() << " (" << own.library_path() << ")" << std::endl;
    return 0;
}

// Runs the command that the line chose, once its libraries are loaded.
int run_chosen(const Choice &chosen, Context &ctx) {
    ctx.read_pin_names_file();
    apply_i2c_force(ctx);
    return chosen.command(ctx);
}

// Runs the parsed line's command `command`: on `host` (the tour's), or on
// the libraries loaded for its `family`, the simulated board's state
// opened first.
int run_line(const Choice &chosen, const Options &parsed, const std::string &family, const std::string &command,
             Host *host) {
    if (host != nullptr) {
        Context ctx{*host, parsed, command};
        return run_chosen(chosen, ctx);
    }
    Host own;
    load_libraries(own, parsed, family);
    if (!own.simulated() && (!parsed.board.empty() || !parsed.state.empty()))
        throw UsageError("--board and --state need the simulated board among the driver libraries");
    if (!own.simulated() && chosen.own_setup) throw UsageError("this command needs the simulated board");
    // Open the board state up front, so that a damaged state file is
    // reported here, by name, rather than as failing driver calls.
    if (own.simulated() && !chosen.own_setup) own.setup_board(parsed.board, parsed.state, 0);
    Context ctx{own, parsed, command};
    return run_chosen(chosen, ctx);
}

}  // namespace

int dispatch(const std::vector<std::string> &args, Host *host, Options &options) {
    // --json anywhere on the line chooses JSON for the parser's own errors
    // too, even those found before the parser reaches it.
    for (const std::string &arg : args) {
        if (arg == "--") break;
        if (arg == "--json") options.json = true;
    }
    CLI::App app{"vesmora: run libvesmora operations from the command line, on the simulated board "
                 "or on real driver libraries.\nExit codes: 0 success, 1 operation failed, "
                 "2 bad usage, 3 libraries, files or board state unusable."};
    app.name("vesmora");
    Choice chosen;
    Options parsed = options;
    add_globals(app, parsed);
    const Named named = command_named(app, args);
    build(app, chosen, named);
    std::vector<std::string> argv_text{"vesmora"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : argv_text) argv.push_back(a.data());
    // Runs once every argument is read, before the commands' own checks.
    app.parse_complete_callback([&app, &parsed] {
        refuse_empty(app);
        refuse_empty_drivers(parsed);
    });
    bool version = false;
    try {
        app.parse(int(argv.size()), argv.data());
    } catch (const CLI::CallForVersion &) {
        version = true;
    } catch (const CallForManual &) {
        std::cout << manual_page(app);
        return 0;
    } catch (const CLI::ParseError &e) {
        // --help: CLI11 prints it, exit 0.
        if (e.get_exit_code() == 0) return app.exit(e);
        print_error(parsed, parse_error_text(app, e), kExitUsage);
        return kExitUsage;
    } catch (const UsageError &e) {
        print_error(parsed, e.what(), kExitUsage);
        return kExitUsage;
    }
    try {
        if (version) return print_version(parsed);
        return run_line(chosen, parsed, named.family, command_text(app, args), host);
    } catch (const UsageError &e) {
        print_error(parsed, e.what(), kExitUsage);
        return kExitUsage;
    } catch (const HostError &e) {
        print_error(parsed, e.what(), kExitSetup);
        return kExitSetup;
    } catch (const std::bad_alloc &) {
        print_error(parsed, "out of memory", kExitSetup);
        return kExitSetup;
    }
}

}  // namespace tool

int main(int argc, char **argv) {
    try {
        std::vector<std::string> args(argv + 1, argv + argc);
        tool::Options options;
        return tool::dispatch(args, nullptr, options);
    } catch (const std::bad_alloc &) {
        // Reporting may itself need memory; this line needs none.
        fputs("vesmora: out of memory\n", stderr);
        return tool::kExitSetup;
    }
}
