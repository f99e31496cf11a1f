// The I2C commands' shared parts (i2c.h), and the family's wiring: i2c
// get, i2c set, i2c transfer, i2c detect and i2c dump use the bus as
// i2c-tools' i2cget, i2cset, i2ctransfer, i2cdetect and i2cdump do, with
// their modes and forms; those that libvesmora cannot carry are refused,
// saying why.
#include "i2c.h"

#include <cerrno>
#include <cstring>

namespace tool {

namespace i2c {

// ---- buses ---------------------------------------------------------------------

const char *const kBusHelp =
    "I2C bus: its number, 0 to 255 (libvesmora's /dev/i2cN, which the Linux I2C library opens as "
    "/dev/i2c-N), i2c-N, /dev/i2c-N, or its name as i2c detect -l lists it";

// Sorts the argument into a number or a name. "/dev/i2c-3" and "i2c-3" both leave "3" and set
// number. A bare "i2c-" keeps its whole text, since a prefix is cut only when something follows
// it, and so becomes a name.
void Bus::parse() {
    if (text.empty()) throw UsageError("BUS: empty");
    std::string digits = text;
    for (const char *prefix : {"/dev/i2c-", "i2c-"})
        if (text.compare(0, strlen(prefix), prefix) == 0 && text.size() > strlen(prefix)) {
            digits = text.substr(strlen(prefix));
            break;
        }
    // A sign is no part of a name: "-1" is a bus number out of range.
    if (looks_like_number(digits) || text[0] == '-' || text[0] == '+') {
        // The member number hides the function of the same name, hence the tool:: qualifier. The
        // limit of 255 is what lets the result fit the cast.
        number = uint8_t(tool::number(digits, "BUS", 255));
    } else {
        // Only marks the bus: number stays as it was until bus_number() has looked the name up.
        named = true;
    }
}

// The list comes from whatever serves the I2C family: the simulated board's inventory or the
// kernel's adapters. Other drivers give a UsageError, not an empty list.
std::vector<kernel::I2cAdapter> bus_list(Context &ctx) {
    std::vector<kernel::I2cAdapter> buses;
    if (ctx.host.simulated(Family::i2c)) {
        for (const json &bus : ctx.inventory()["i2c"]) {
            kernel::I2cAdapter adapter;
            // A bus entry lacking a key gets bus 0 or an empty name instead of an exception.
            adapter.number = bus.value("bus", 0u);
            adapter.name = bus.value("name", "");
            adapter.type = "i2c";
            adapter.algorithm = "I2C adapter";
            buses.push_back(adapter);
        }
    } else if (ctx.host.linux_driver(Family::i2c)) {
        buses = kernel::i2c_adapters();
    } else {
        throw UsageError("the I2C drivers (" + ctx.host.family_library(Family::i2c) +
                         ") do not list their buses; the simulated board and the Linux I2C library do");
    }
    return buses;
}

uint8_t bus_number(Context &ctx, const Bus &bus) {
    // A numbered bus returns before any listing, so it also works with drivers that cannot list
    // their buses.
    if (!bus.named) return bus.number;
    int found = -1;
    for (const kernel::I2cAdapter &adapter : bus_list(ctx)) {
        if (adapter.name != bus.text) continue;
        // The loop runs on after a match to catch a second bus of the same name; picking the first
        // could address the wrong device.
        if (found >= 0) throw UsageError("BUS: \"" + bus.text + "\" names more than one bus (give its number)");
        found = int(adapter.number);
    }
    // The request holds the bus in one byte, so an adapter numbered above 255 is refused too.
    if (found < 0 || found > 255) throw UsageError("BUS: no bus is named \"" + bus.text + "\" (see i2c detect -l)");
    return uint8_t(found);
}

// ---- one device ----------------------------------------------------------------

// i2c-tools take the 7-bit address; the record holds the 8-bit form.
void Target::parse() {
    bus.parse();
    // Seven bits at most, so that the shift in request() loses nothing.
    address = uint8_t(number(addr, "ADDR", 0x7f));
}

// Address 0x50 goes out as 0xa0; all fields not set here are zero or null. For a bus given by
// name, bus.number must already hold what bus_number() found.
hw_request Target::request() const {
    hw_request req{};
    req.i2c_bus = bus.number;
    req.i2c_addr = uint8_t(address << 1);
    return req;
}

void add_bus(CLI::App *sub, Bus &bus) {
    // CLI11 writes into bus.text while parsing the command line, so the Bus must outlive that;
    // parse() interprets the text afterwards.
    sub->add_option("BUS", bus.text, kBusHelp)->type_name("NUMBER|NAME")->required();
}

void add_target(CLI::App *sub, Target &t) {
    add_bus(sub, t.bus);
    sub->add_option("ADDR", t.addr, "7-bit slave address (0x00 to 0x7f)")->type_name("NUMBER")->required();
}

Outcome transfer(Context &ctx, const Target &t, const std::vector<uint8_t> &out, size_t count,
                 std::vector<uint8_t> &in, hw_request &req) {
    req = t.request();
    // At least one byte even when count is 0, so that data() is a real address and callers may
    // read in[0].
    in.assign(count ? count : 1, 0);
    std::vector<uint8_t> bytes = out;
    bytes.push_back(0);  // never an empty buffer to point at; write_len says how many count
    req.write_buf = bytes.data();
    req.write_len = int32_t(out.size());
    req.read_buf = in.data();
    req.read_len = int32_t(count);
    // write_buf points into a local vector, so it must not be followed once this returns; the
    // bytes read are in the caller's vector.
    return run(ctx, "i2c_write_read", req);
}

// ---- modes ---------------------------------------------------------------------

const char *mode_letter(Mode mode) {
    switch (mode) {
        case Mode::receive: return "receive";
        case Mode::byte: return "b";
        case Mode::word: return "w";
        case Mode::send: return "c";
        case Mode::block: return "i";
    }
    return "";
}

// Accepts more than parse_mode() does, so that "s" or "bp" is taken for a mode and gets its own
// explanation there.
bool looks_like_mode(const std::string &text) {
    const size_t n = text.size();
    return (n == 1 || (n == 2 && text[1] == 'p')) && strchr("bwcsiW", text[0]) != nullptr;
}

Mode parse_mode(const std::string &text, const char *allowed, const char *tool_name) {
    const std::string what = std::string("MODE: \"") + text + "\"";
    if (text.size() == 2 && text[1] == 'p' && looks_like_mode(text))
        throw UsageError(what + ": PEC (the p suffix) is not carried: libvesmora's transfers have no packet error code");
    if (text == "s")
        throw UsageError(what + ": an SMBus block transfer is not carried: its byte count travels on the bus, "
                                "chosen by the device on a read, and libvesmora transfers the counts its caller "
                                "gives (mode i carries a block of a given length)");
    // A letter of allowed that the switch does not know falls through to the general error below.
    if (text.size() == 1 && strchr(allowed, text[0]) != nullptr) {
        switch (text[0]) {
            case 'b': return Mode::byte;
            case 'w': return Mode::word;
            case 'c': return Mode::send;
            case 'i': return Mode::block;
        }
    }
    std::string list;
    for (const char *p = allowed; *p; ++p) list += std::string(list.empty() ? "" : ", ") + *p;
    throw UsageError(what + " is not a mode of " + tool_name + " that the tool takes (" + list + ")");
}

Outcome read_register(Context &ctx, const Target &t, uint8_t reg, Mode mode, unsigned &value, hw_request &req) {
    std::vector<uint8_t> in;
    Outcome o;
    switch (mode) {
        case Mode::byte: {
            req = t.request();
            uint8_t byte[1] = {0};
            req.i2c_reg = reg;
            req.read_buf = byte;
            o = run(ctx, "i2c_read_reg", req);
            value = byte[0];
            return o;
        }
        case Mode::word:
            o = transfer(ctx, t, {reg}, 2, in, req);
            // Low byte first: 0x34 then 0x12 gives 0x1234.
            value = unsigned(in[0] | in[1] << 8);
            return o;
        case Mode::send:
            // Two separate transfers: the register number alone, then a one-byte read without one.
            // If the first fails, value is left untouched.
            o = transfer(ctx, t, {reg}, 0, in, req);
            if (failed(o)) return o;
            merge(o, transfer(ctx, t, {}, 1, in, req));
            value = in[0];
            return o;
        // Reads one byte without sending a register number; reg is ignored.
        default:
            o = transfer(ctx, t, {}, 1, in, req);
            value = in[0];
            return o;
    }
}

Outcome write_register(Context &ctx, const Target &t, uint8_t reg, Mode mode, unsigned value, hw_request &req) {
    std::vector<uint8_t> in;
    // Low byte first as well: 0x1234 to register 0x10 sends 10 34 12.
    if (mode == Mode::word) return transfer(ctx, t, {reg, uint8_t(value & 0xff), uint8_t(value >> 8)}, 0, in, req);
    // The value is the only byte sent, and reg is unused.
    if (mode == Mode::send) return transfer(ctx, t, {uint8_t(value)}, 0, in, req);
    // The library rewrites the buffer in place into register, data.
    req = t.request();
    // The second byte is room for that rewrite: 5a 00 for register 0x10 becomes 10 5a.
    uint8_t bytes[2] = {uint8_t(value), 0};
    req.i2c_reg = reg;
    req.write_buf = bytes;
    return run(ctx, "i2c_write_reg", req);
}

std::string show_value(Mode mode, unsigned value) {
    if (mode != Mode::word) return hex_byte(value);
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%04x", value & 0xffffu);
    return buffer;
}

// ---- scans ----------------------------------------------------------------------

bool nothing_answered(const Outcome &o) {
    // Successful calls are passed over, so the answer means something only for an outcome that
    // failed. One other error, such as -EACCES, makes it false.
    for (const DriverCall &call : o.calls)
        if (call.failed() && call.result != -ENXIO && call.result != -ENODEV && call.result != -EREMOTEIO &&
            call.result != -EIO && call.result != -ETIMEDOUT && call.result != -EAGAIN)
            return false;
    // With no driver call made, the bus was never asked, so silence cannot be concluded.
    return !o.calls.empty();
}

// The digit of column k stands at offset 5 + 3k, which fits rows of a three-character label and
// three-character cells.
const char *const kColumns = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f";

}  // namespace i2c

void add_i2c(CLI::App &app, Choice &chosen) {
    CLI::App *family = app.add_subcommand("i2c", "I2C register access, raw transfers, bus scans and register dumps");
    if (chosen.builds("get")) i2c::add_get(family, chosen);
    if (chosen.builds("set")) i2c::add_set(family, chosen);
    if (chosen.builds("transfer")) i2c::add_transfer(family, chosen);
    if (chosen.builds("detect")) i2c::add_detect(family, chosen);
    if (chosen.builds("dump")) i2c::add_dump(family, chosen);
}

}  // namespace tool
