// Number checks, pin names, confirmations, running one export and
// reporting it, shared by every command family.
#include "command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "number.h"

namespace tool {

// The longest result, "0x" with sixteen digits and the terminating NUL, takes 19 bytes, so the
// buffer of 24 holds any 64-bit value. There is no padding: 10 gives 0xa.
std::string hex(uint64_t value) {
    char buffer[24];
    snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Only the low eight bits are printed, so 0x1ff gives 0xff, and the width is fixed at two digits:
// 5 gives 0x05.
std::string hex_byte(unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%02x", value & 0xffu);
    return buffer;
}

uint32_t number(const std::string &text, const std::string &name, uint32_t max) { return number(text, name, 0, max); }

uint32_t number(const std::string &text, const std::string &name, uint32_t min, uint32_t max) {
    uint64_t value = 0;
    // An empty string from the parser means success; anything else is the reason for the refusal,
    // which goes to the user behind the name of the argument.
    const std::string why = vesmora_number::parse(text, min, max, value);
    if (!why.empty()) throw UsageError(name + ": " + why);
    return static_cast<uint32_t>(value);
}

// A test of form only, with no range check: "999" passes, and pin() then hands it to the parser
// instead of looking for a name. "0x" with no digits passes too, while "-1" and "" do not.
bool looks_like_number(const std::string &text) {
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// ---- pin names ----------------------------------------------------------------

namespace {

constexpr size_t kMaxPinNamesBytes = 64 * 1024;
constexpr size_t kMaxPinNameBytes = 64;

// Keeps the two maps exact inverses of each other. Both checks come before either insertion, so a
// duplicate leaves the maps as they were; `place` tells the user where the clash is.
void add_name(PinNames &names, unsigned pin, const std::string &name, const std::string &place) {
    if (names.by_number.count(pin)) throw HostError(place + ": pin " + std::to_string(pin) + " is named twice");
    if (names.by_name.count(name)) throw HostError(place + ": the name \"" + name + "\" is given twice");
    names.by_number[pin] = name;
    names.by_name[name] = pin;
}

// A names file: one "NUMBER NAME" a line; blank lines and lines starting
// with # are skipped. Only a regular file is read (a FIFO is never waited
// on), and at most 64 KiB of it.
PinNames read_pin_names(const std::string &path) {
    const std::string file = "pin names file " + path;
    // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer; the check
    // on the open descriptor then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw HostError(file + ": " + strerror(errno));
    struct stat st {};
    // Asking the descriptor and not the path means the file checked is the same one that is read
    // below, even if the path is replaced in between.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw HostError(file + " is not a regular file");
    }
    if (size_t(st.st_size) > kMaxPinNamesBytes) {
        close(fd);
        throw HostError(file + " is too large (" + std::to_string(st.st_size) + " bytes; at most " +
                        std::to_string(kMaxPinNamesBytes) + ")");
    }
    std::string text;
    char buffer[4096];
    // The file can grow after its size was checked, so the loop has its own bound: once the text
    // is past the limit, nothing more is appended. The text can exceed the limit by at most one
    // buffer.
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxPinNamesBytes;)
        text.append(buffer, size_t(n));
    close(fd);
    PinNames names;
    std::istringstream in(text);
    int line_number = 0;
    for (std::string line; std::getline(in, line);) {
        // Counted before any line is skipped, so blank and comment lines count and the number in a
        // message matches the one an editor shows.
        ++line_number;
        const std::string place = file + ":" + std::to_string(line_number);
        // A NUL would end the name wherever a C string carries it.
        if (line.find('\0') != std::string::npos) throw HostError(place + ": the line holds a NUL byte");
        // Splitting at white space drops indentation and the carriage return of a CRLF file: "12
        // FAN_OK\r" gives "12" and "FAN_OK". It also means that a name cannot contain a space.
        std::istringstream words(line);
        std::string pin_text, name, extra;
        if (!(words >> pin_text) || pin_text[0] == '#') continue;
        if (!(words >> name)) throw HostError(place + ": expected NUMBER NAME, found only \"" + pin_text + "\"");
        // A trailing comment is refused here as well, since # is recognised only at the start of
        // the first word.
        if (words >> extra) throw HostError(place + ": expected NUMBER NAME, found more after \"" + name + "\"");
        uint64_t pin = 0;
        // The limit of 255 matches Context::pin(), which returns the number as a uint8_t.
        const std::string why = vesmora_number::parse(pin_text, 0, 255, pin);
        if (!why.empty()) throw HostError(place + ": " + why);
        // Context::pin() tries text as a number before it looks for a name, so a pin named "12"
        // could never be reached by that name.
        if (looks_like_number(name)) throw HostError(place + ": the name \"" + name + "\" reads as a number");
        if (name.size() > kMaxPinNameBytes)
            throw HostError(place + ": the name is longer than " + std::to_string(kMaxPinNameBytes) + " bytes");
        add_name(names, unsigned(pin), name, place);
    }
    return names;
}

// Relies on the checks in Context::inventory(): indexing a const json object with a key it lacks
// is undefined, so "gpio" and "pins" must be known to exist.
PinNames board_pin_names(const json &inventory) {
    PinNames names;
    names.count = inventory["gpio"].value("count", 0);
    for (const json &pin : inventory["gpio"]["pins"])
        add_name(names, pin.value("pin", 0u), pin.value("name", ""), "the simulated board");
    return names;
}

}  // namespace

const json &Context::inventory() {
    if (!inventory_) {
        // The false argument turns parse exceptions off: malformed text comes back as a discarded
        // value, which the next test reports as a HostError.
        json parsed = json::parse(host.board_inventory(), nullptr, false);
        if (parsed.is_discarded() || !parsed.contains("gpio") || !parsed["gpio"].contains("pins") ||
            !parsed.contains("i2c"))
            throw HostError("the simulated board listed its buses and pins in text that is not the expected JSON");
        // Cached only after the checks pass, so a failed attempt leaves nothing behind and later
        // calls reuse the parsed copy without asking the host again.
        inventory_ = std::make_unique<json>(std::move(parsed));
    }
    return *inventory_;
}

// A names file wins over the simulated board's own names, and with neither the table is empty. The
// choice is made once, at the first call, and kept for the life of the context.
const PinNames &Context::pin_names() {
    if (!pin_names_) {
        if (!options.pin_names.empty())
            pin_names_ = std::make_unique<PinNames>(read_pin_names(options.pin_names));
        else if (host.simulated())
            pin_names_ = std::make_unique<PinNames>(board_pin_names(inventory()));
        else
            pin_names_ = std::make_unique<PinNames>();
        // A names file gives names but no pin count, so on a simulated board a count still
        // negative is taken from the inventory.
        if (host.simulated() && pin_names_->count < 0) pin_names_->count = board_pin_names(inventory()).count;
    }
    return *pin_names_;
}

uint8_t Context::pin(const std::string &text, const std::string &what) {
    // Numbers are settled before pin_names() is called, so a numeric pin works without the names
    // file being opened. "256" ends in a usage error here and is never tried as a name.
    if (looks_like_number(text)) return uint8_t(number(text, what, 255));
    const PinNames &names = pin_names();
    auto it = names.by_name.find(text);
    if (it != names.by_name.end()) return uint8_t(it->second);
    // An empty table means that no name could have matched, so the message tells how to supply
    // names instead of pointing at a list.
    if (names.by_name.empty())
        throw UsageError(what + ": no pin is named \"" + text + "\": the drivers name no pins (--pin-names FILE names them)");
    throw UsageError(what + ": no pin is named \"" + text + "\" (see gpio info)");
}

// ---- confirmation ----------------------------------------------------------------

void Context::confirm(Family family) {
    if (options.yes || host.simulated(family)) return;
    const char *what = family == Family::i2c ? "I2C" : family == Family::gpio ? "GPIO" : "fan";
    // Without a terminal the answer is never read from standard input, so piped data cannot be
    // taken for consent.
    if (!isatty(STDIN_FILENO))
        throw UsageError(command + ": not run: the " + what +
                         " drivers are real hardware, and there is no terminal to confirm on (-y, --yes runs it "
                         "without asking)");
    fflush(stdout);
    const bool forced = family == Family::i2c && options.force;
    fprintf(stderr,
            "vesmora: %s goes to real hardware through the %s drivers%s; it can confuse a bus or a device, "
            "or lose data.\nContinue? [y/N] ",
            printable(command).c_str(), what,
            forced ? ", forced past any kernel driver that holds the address (-f): that driver's view of the "
                     "device may go wrong"
                   : "");
    fflush(stderr);
    char answer[64] = "";
    // End of input, a read error or any other answer falls through to the throw, so only an
    // explicit yes goes on. "YES \n" is trimmed and lowered to "yes"; " y" is refused, because
    // leading spaces stay.
    if (fgets(answer, sizeof answer, stdin) != nullptr) {
        std::string word = answer;
        while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.pop_back();
        // The cast is needed because tolower() is undefined for negative values, which a plain
        // char above 0x7f can have.
        for (char &c : word) c = char(tolower(static_cast<unsigned char>(c)));
        if (word == "y" || word == "yes") return;
    }
    throw UsageError(command + ": not confirmed; nothing was done");
}

// ---- reporting -------------------------------------------------------------------

void print_json(const json &j) {
    fflush(stdout);
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw while a result or an error is being reported. The indent of -1 keeps the object
    // on one line.
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

// In JSON mode the error goes to standard output as an object, so a script finds it where it reads
// results; otherwise it goes to standard error through say().
void print_error(const Options &options, const std::string &text, int exit_code) {
    if (options.json) {
        print_json({{"ok", false},
                    {"result", -1},
                    {"messages", json::array()},
                    {"error", text},
                    {"exit", exit_code}});
        return;
    }
    say(text);
}

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 where none
// does (a stray byte, an overlong form, a surrogate, past U+10FFFF).
size_t utf8_length(const std::string &text, size_t at) {
    // Reading past the end gives 0, which is no continuation byte, so a sequence cut off by the
    // end of the text fails the checks below without an access out of bounds.
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
    const unsigned lead = byte(at);
    if (lead < 0x80) return 1;
    // The sequence's length, and the range of its second byte.
    size_t length = 0;
    unsigned low = 0x80, high = 0xbf;
    // Leads 0xc0 and 0xc1 are left out because they could only start overlong forms; 0x80 to 0xbf
    // are continuation bytes and start nothing.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0) low = 0xa0;   // below: overlong
        if (lead == 0xed) high = 0x9f;  // above: a surrogate
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;   // below: overlong
        if (lead == 0xf4) high = 0x8f;  // above: past U+10FFFF
    } else {
        return 0;
    }
    // Only the second byte has a range that depends on the lead. For example, 0xe0 0x80 0x80 is
    // refused here because 0x80 is below 0xa0.
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k)
        if ((byte(at + k) & 0xc0) != 0x80) return 0;
    return length;
}

}  // namespace

// Makes text fit for a terminal: valid UTF-8 passes unchanged, while control characters and
// invalid bytes become \xNN. Newlines and tabs are escaped too, so the result stays on one line; a
// backslash already in the text is not doubled.
std::string printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        const size_t length = utf8_length(text, at);
        // C1 controls are U+0080 to U+009F: 0xc2, then 0x80 to 0x9f.
        const bool c1 = length == 2 && c == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
        const bool control = c < 0x20 || c == 0x7f || c1;
        if (length == 0 || control) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            // Moves on by one byte, not by the sequence: for U+0085 the 0xc2 is escaped first,
            // then 0x85 is met as a stray byte, giving \xc2\x85.
            ++at;
            continue;
        }
        out.append(text, at, length);
        at += length;
    }
    return out;
}

void say(const std::string &text) {
    fflush(stdout);
    // The newline is added after printable(), which would otherwise escape it.
    const std::string line = "vesmora: " + printable(text) + "\n";
    fputs(line.c_str(), stderr);
}

void show_library_lines(const Context &ctx, const Outcome &outcome) {
    // Nothing is printed in JSON mode, where report() carries the same messages inside its object.
    if (ctx.options.json) return;
    fflush(stdout);
    for (const std::string &line : outcome.messages) fprintf(stderr, "libvesmora: %s\n", printable(line).c_str());
}

std::string failure_reasons(const Outcome &outcome) {
    std::string out;
    for (const DriverCall &call : outcome.calls)
        if (call.failed()) out += (out.empty() ? "" : "; ") + call.reason();
    return out;
}

// "defined" appears only when it is false and "reason" only for a failed call, so a reader must
// take a missing "defined" as true.
json driver_calls_json(const Outcome &outcome) {
    json calls = json::array();
    for (const DriverCall &call : outcome.calls) {
        json c{{"function", call.function}, {"result", call.result}, {"failed", call.failed()}};
        if (!call.defined) c["defined"] = false;
        if (call.failed()) c["reason"] = call.reason();
        calls.push_back(c);
    }
    return calls;
}

static std::vector<std::string> trace_lines(const Outcome &outcome) {
    std::vector<std::string> lines;
    for (const DriverCall &call : outcome.calls) lines.push_back(call.line);
    return lines;
}

// Messages and calls accumulate over the steps, but the result and board failure are those of the
// latest step. A later success therefore hides an earlier failure unless the caller tests failed()
// before going on.
void merge(Outcome &merged, const Outcome &next) {
    merged.result = next.result;
    merged.board_failure = next.board_failure;
    merged.messages.insert(merged.messages.end(), next.messages.begin(), next.messages.end());
    merged.calls.insert(merged.calls.end(), next.calls.begin(), next.calls.end());
}

// A board failure counts even when the operation itself returned 0.
bool failed(const Outcome &o) { return o.result != 0 || !o.board_failure.empty(); }

int report(Context &ctx, const hw_request &req, const Outcome &outcome, const std::string &text, json data) {
    show_library_lines(ctx, outcome);
    // A board failure outranks the operation's result: even with a result of 0 the command reports
    // an error and exits with kExitSetup, and neither `text` nor `data` is shown.
    if (!outcome.board_failure.empty()) {
        if (ctx.options.json) {
            json j{{"command", ctx.command},         {"ok", false},
                   {"result", outcome.result},       {"messages", outcome.messages},
                   {"error", outcome.board_failure}, {"exit", kExitSetup}};
            if (ctx.options.trace) j["trace"] = trace_lines(outcome);
            print_json(j);
        } else {
            say(ctx.command + ": " + outcome.board_failure);
        }
        return kExitSetup;
    }
    const bool ok = outcome.result == 0;
    const std::string reasons = ok ? "" : failure_reasons(outcome);
    if (ctx.options.json) {
        json j{{"command", ctx.command}, {"ok", ok}, {"result", outcome.result}};
        if (!ok) {
            j["status"] = {{"code", req.status}, {"name", status_name(req.status)}};
            j["driver_calls"] = driver_calls_json(outcome);
        }
        // The command's own data goes in after the common keys and before "messages" and "trace",
        // so a key of the same name replaces the former and is replaced by the latter.
        for (auto &[key, value] : data.items()) j[key] = value;
        j["messages"] = outcome.messages;
        if (ctx.options.trace) j["trace"] = trace_lines(outcome);
        print_json(j);
    } else if (ok) {
        if (!text.empty()) std::cout << text << std::endl;
    } else {
        say(ctx.command + ": " + status_name(req.status) + " (status " + std::to_string(req.status) + ")" +
            (reasons.empty() ? "" : ": " + reasons));
    }
    return ok ? 0 : kExitFailed;
}

std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

// Bytes 1 and 171 give "0x01 0xab"; a count of zero gives an empty string and reads nothing.
std::string byte_list(const uint8_t *bytes, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) out += (k ? " " : "") + hex_byte(bytes[k]);
    return out;
}

Outcome run(Context &ctx, const char *name, hw_request &req) {
    // Set again before each call, so the host's I2C switch follows the options of this context
    // whatever an earlier call left.
    ctx.host.set_i2c_enabled(!ctx.options.i2c_off);
    // Cleared so that a record used for several calls does not carry the status of an earlier one
    // into report().
    req.status = 0;
    return ctx.host.call(name, req);
}

}  // namespace tool
