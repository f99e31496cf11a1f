// vesmora(1) from the command line's definitions: `vesmora --man` prints it,
// and the build writes it to vesmora.1 (installed with the tools component).
// The commands, their arguments and options and the global options come
// from the CLI11 definitions that --help prints; the sections below them
// (exit status, files, environment) are written here once.
#include "manual.h"

#include <sstream>

namespace tool {

namespace {

// Text for roff: backslashes and hyphens escaped, and no line that starts
// with a control character.
std::string roff(const std::string &text) {
    // One pass over the input, so the backslashes added here are not escaped again. Callers must
    // pass plain text: a font change such as \fB inside it would come out as literal characters.
    std::string out;
    // The first character counts as a line start, even when the caller puts the text after other
    // output; the \& added then prints nothing. ".lock" becomes "\&.lock", while the dot in
    // "45.50" stays as it is.
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\'')) out += "\\&";
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
        line_start = c == '\n';
    }
    return out;
}

// The usage text that CLI11 builds for `app`, under the full command path and cut down to a single
// line. The result goes inside a quoted macro argument, which a trailing newline would break.
std::string usage_line(const CLI::App &app, const std::string &path) {
    CLI::Formatter formatter;
    std::string text = formatter.make_usage(&app, path);
    const std::string label = "Usage: ";
    // Text that does not start with the label is kept whole.
    if (text.rfind(label, 0) == 0) text = text.substr(label.size());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// One .TP entry per option: the line after .TP is the tag and what follows is its description, so
// the whole tag, the " ..." included, has to be written before the newline.
void option_entries(std::ostringstream &out, const CLI::App &app) {
    for (const CLI::Option *opt : app.get_options()) {
        // --help is left out because the DESCRIPTION section mentions it once for every command.
        // An empty group is how CLI11 hides an option from its help.
        if (opt->get_name() == "--help" || opt->get_group().empty()) continue;
        out << ".TP\n";
        if (opt->get_positional()) {
            out << "\\fI" << roff(opt->get_name(true)) << "\\fR";
        } else {
            // All names of the option, short and long, joined with commas.
            out << "\\fB" << roff(opt->get_name(false, true)) << "\\fR";
            // A type size of 0 is a flag, which takes no value to show.
            if (opt->get_type_size() != 0) out << " \\fI" << roff(opt->get_type_name()) << "\\fR";
        }
        if (opt->get_expected_max() > 1 && opt->get_positional()) out << " ...";
        out << "\n" << roff(opt->get_description()) << "\n";
    }
}

// Walks the command tree depth first and writes entries for the leaves only: "vesmora mmap" gets
// none, "vesmora mmap read" does.
void command_entries(std::ostringstream &out, const CLI::App &app, const std::string &path) {
    // The empty filter selects every defined subcommand; the overload without an argument returns
    // only those parsed from the command line.
    for (const CLI::App *sub : app.get_subcommands({})) {
        const std::string name = path + " " + sub->get_name();
        if (!sub->get_subcommands({}).empty()) {
            command_entries(out, *sub, name);
            continue;
        }
        out << ".SS \"" << roff(usage_line(*sub, name)) << "\"\n";
        out << roff(sub->get_description()) << "\n";
        option_entries(out, *sub);
    }
}

// This is finished roff and never passes through roff(), so hyphens and backslashes are escaped by
// hand and a leading dot is a macro. The @LIBRARY FOLDERS@ marker has to stay: manual_page()
// passes its position to replace() unchecked, and replace() throws when it is not found.
const char *const kSections = R"(.SH EXIT STATUS
.TP
.B 0
success
.TP
.B 1
the operation failed: the library's status is named, and so are the driver calls that
failed with their results (an I2C driver's negative errno with its meaning, and the Linux
driver libraries' own reason: the path, the errno, the device)
.TP
.B 2
bad usage: a malformed or out\-of\-range argument, a number with an ambiguous leading zero,
a pin name that no pin has, or a command on real hardware that was not confirmed
.TP
.B 3
a problem with a file, the lock or the libraries: a driver library that cannot be loaded
or lacks a driver function, a damaged or unusable board, state or pin names file, a
configuration the Linux driver libraries cannot use, the state's lock kept by one holder
for more than 5 s, a state that cannot be written
.SH FILES
.TP
.I $XDG_STATE_HOME/vesmora/state.json
the simulated board's state (else
.IR ~/.local/state/vesmora/state.json );
.B \-\-state
names another; its lock is the same name with
.I .lock
added
.TP
.I /etc/vesmora/linux\-drivers.conf
the Linux driver libraries' configuration: the fans' hwmon devices and any pin mapping
.RB ( VESMORA_LINUX_CONFIG
names another)
@LIBRARY FOLDERS@
.SH ENVIRONMENT
.TP
.B XDG_STATE_HOME, HOME
where the simulated board's state lives
.TP
.B VESMORA_SIM_LOCK_TIMEOUT_MS
how long a command waits for the state's lock while one holder keeps it (default 5000,
in milliseconds); twice it bounds the whole wait, however often the lock changes hands
.TP
.B VESMORA_LINUX_CONFIG, VESMORA_LINUX_ROOT, VESMORA_LINUX_DEBUG
the Linux driver libraries' configuration file, the root of their /dev and /sys paths
(under which the tool also reads the I2C adapters and GPIO chips that i2c detect \-l,
\-F, gpio detect and gpio find list), and their diagnostics on standard error
.TP
.B LC_ALL, LC_CTYPE, LANG
a UTF\-8 character set prints temperatures with the degree sign (45.50 \(deC), any other
with C (45.50 C)
.TP
.B LD_LIBRARY_PATH
searched for the libraries after the directories above
.SH NOTES
On the simulated board nothing asks for confirmation. With other driver libraries every
I2C command, and every command that sets a GPIO pin or a fan, asks on the terminal unless
.B \-y
is given, and refuses without a terminal (i2c detect \-l and \-F, which touch no bus, do
not ask). On the Linux I2C library an address that a kernel driver holds is refused
(\-EBUSY, UU in i2c detect) unless
.B \-f
is given, as with i2c\-tools. Numbers are decimal or 0x\-hex; a decimal
number with a leading zero (050) is refused, since i2c\-tools read it as octal.
.SH SEE ALSO
.BR i2cdetect (8),
.BR i2cdump (8),
.BR i2cget (8),
.BR i2cset (8),
.BR i2ctransfer (8),
.BR gpiodetect (1),
.BR gpiofind (1),
.BR gpioinfo (1),
.BR gpioget (1),
.BR gpioset (1),
.BR gpiomon (1)
)";

// The FILES entry of the folders where the tool looks for the libraries,
// as this build installs them, from the executable's own folder (host.cpp).
std::string library_folders() {
    // .IR alternates italic and roman and joins its arguments without spaces, hence the quoted "
    // and ". A folder name containing a space would shift the fonts. The text ends without a
    // newline because the marker's line keeps its own.
    return ".TP\n.IR " + roff(VESMORA_TOOL_LIB_FROM_BIN) + " \" and \" " + roff(VESMORA_TOOL_PLUGINS_FROM_BIN) +
           "\nfrom the executable's folder: where libvesmora.so.1, and then the simulated board, the trace\n"
           "library and the Linux driver libraries, are looked for when named without a directory";
}

}  // namespace

std::string manual_page(const CLI::App &app) {
    std::ostringstream out;
    const std::string description = app.get_description();
    // Without a newline find() gives npos, and the whole description is the summary.
    const std::string summary = description.substr(0, description.find('\n'));
    // The empty third argument is the date, so the page carries no build day.
    out << ".TH VESMORA 1 \"\" \"vesmora " << VESMORA_VERSION << "\" \"User Commands\"\n";
    // Expects a first line of the form "vesmora: summary": the colon is at 7, so the text is taken
    // from 9.
    out << ".SH NAME\nvesmora \\- " << roff(summary.substr(summary.find(':') + 2)) << "\n";
    out << ".SH SYNOPSIS\n.B vesmora\n[\\fIGLOBAL OPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGUMENTS\\fR]\n";
    // DESCRIPTION keeps all lines, less this prefix if present.
    const std::string prefix = "vesmora: ";
    out << ".SH DESCRIPTION\n"
        << roff(description.rfind(prefix, 0) == 0 ? description.substr(prefix.size()) : description) << "\n";
    out << ".PP\nEvery command takes \\fB\\-\\-help\\fR, and the global options before or after it.\n";
    out << ".SH GLOBAL OPTIONS\n";
    option_entries(out, app);
    out << ".SH COMMANDS\n";
    command_entries(out, app, "vesmora");
    // A copy, since the constant itself cannot take the folders.
    std::string sections = kSections;
    const std::string marker = "@LIBRARY FOLDERS@";
    sections.replace(sections.find(marker), marker.size(), library_folders());
    out << sections;
    return out.str();
}

}  // namespace tool
