// i2c get, i2c set, i2c transfer, i2c detect, i2c dump: i2c_read_reg,
// i2c_write_reg and i2c_write_read, as i2c-tools' i2cget, i2cset,
// i2ctransfer, i2cdetect and i2cdump use the bus, with their modes and
// forms; those that libvesmora cannot carry are refused, saying why.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "command.h"
#include "kernel.h"
#include "number.h"

namespace tool {

namespace {

// ---- buses ---------------------------------------------------------------------

constexpr const char *kBusHelp =
    "I2C bus: its number, 0 to 255 (libvesmora's /dev/i2cN, which the Linux I2C library opens as "
    "/dev/i2c-N), i2c-N, /dev/i2c-N, or its name as i2c detect -l lists it";

// A bus as given: a number at once (N, i2c-N, /dev/i2c-N), a name once the
// drivers, and so the buses' names, are known.
struct Bus {
    std::string text;
    bool named = false;
    uint8_t number = 0;

    void check() {
        if (text.empty()) throw UsageError("BUS: empty");
        std::string digits = text;
        for (const char *prefix : {"/dev/i2c-", "i2c-"})
            if (text.compare(0, strlen(prefix), prefix) == 0 && text.size() > strlen(prefix)) {
                digits = text.substr(strlen(prefix));
                break;
            }
        // A sign is no part of a name: "-1" is a bus number out of range.
        if (looks_like_number(digits) || text[0] == '-' || text[0] == '+') {
            number = uint8_t(tool::number(digits, "BUS", 255));
        } else {
            named = true;
        }
    }
};

// The buses and their names: the simulated board's, or the Linux I2C
// library's (the kernel's adapters); other drivers name none.
std::vector<kernel::I2cAdapter> bus_list(Context &ctx) {
    std::vector<kernel::I2cAdapter> buses;
    if (ctx.host.simulated(Family::i2c)) {
        for (const json &bus : ctx.inventory()["i2c"]) {
            kernel::I2cAdapter adapter;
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
    if (!bus.named) return bus.number;
    int found = -1;
    for (const kernel::I2cAdapter &adapter : bus_list(ctx)) {
        if (adapter.name != bus.text) continue;
        if (found >= 0) throw UsageError("BUS: \"" + bus.text + "\" names more than one bus (give its number)");
        found = int(adapter.number);
    }
    if (found < 0 || found > 255) throw UsageError("BUS: no bus is named \"" + bus.text + "\" (see i2c detect -l)");
    return uint8_t(found);
}

// ---- one device ----------------------------------------------------------------

struct I2cTarget {
    Bus bus;
    std::string addr;
    uint8_t address = 0;
    // i2c-tools take the 7-bit address; the record holds the 8-bit form.
    void check() {
        bus.check();
        address = uint8_t(number(addr, "ADDR", 0x7f));
    }
    // The bus number, a name looked up now.
    void resolve(Context &ctx) { bus.number = bus_number(ctx, bus); }
    hw_request request() const {
        hw_request req{};
        req.i2c_bus = bus.number;
        req.i2c_addr = uint8_t(address << 1);
        return req;
    }
    json fields() const { return {{"bus", bus.number}, {"addr", address}}; }
};

void add_bus(CLI::App *sub, Bus &bus) {
    sub->add_option("BUS", bus.text, kBusHelp)->type_name("NUMBER|NAME")->required();
}

void add_i2c_target(CLI::App *sub, I2cTarget &t) {
    add_bus(sub, t.bus);
    sub->add_option("ADDR", t.addr, "7-bit slave address (0x00 to 0x7f)")->type_name("NUMBER")->required();
}

std::string hex_word(unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%04x", value & 0xffffu);
    return buffer;
}

// One transfer (i2c_write_read): `out` written, then `count` bytes read
// into `in` (write only when 0).
Outcome transfer(Context &ctx, const I2cTarget &t, const std::vector<uint8_t> &out, size_t count,
                 std::vector<uint8_t> &in, hw_request &req) {
    req = t.request();
    in.assign(count ? count : 1, 0);
    std::vector<uint8_t> bytes = out;
    bytes.push_back(0);  // never an empty buffer to point at; write_len says how many count
    req.write_buf = bytes.data();
    req.write_len = int32_t(out.size());
    req.read_buf = in.data();
    req.read_len = int32_t(count);
    return run(ctx, "i2c_write_read", req);
}

// ---- modes ---------------------------------------------------------------------

// A register read or write, as i2c-tools' modes choose it.
enum class Mode {
    receive,  // no register: one byte read (SMBus receive byte), as i2cget without DATA-ADDRESS
    byte,     // b: read or write byte data
    word,     // w: read or write word data, low byte first
    send,     // c: i2cget writes the register, then reads a byte; i2cset writes the register alone
    block,    // i: I2C block read or write
};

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

// True when `text` is written as a mode of i2c-tools (a letter, maybe with
// the PEC suffix p), whether or not the tool takes it.
bool looks_like_mode(const std::string &text) {
    const size_t n = text.size();
    return (n == 1 || (n == 2 && text[1] == 'p')) && strchr("bwcsiW", text[0]) != nullptr;
}

// `text` as one of `allowed` (letters), or refused with the reason.
Mode parse_mode(const std::string &text, const char *allowed, const char *tool_name) {
    const std::string what = std::string("MODE: \"") + text + "\"";
    if (text.size() == 2 && text[1] == 'p' && looks_like_mode(text))
        throw UsageError(what + ": PEC (the p suffix) is not carried: libvesmora's transfers have no packet error code");
    if (text == "s")
        throw UsageError(what + ": an SMBus block transfer is not carried: its byte count travels on the bus, "
                                "chosen by the device on a read, and libvesmora transfers the counts its caller "
                                "gives (mode i carries a block of a given length)");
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

// Reads register `reg` by `mode` (not block): one byte (i2c_read_reg), a
// word as SMBus reads it (the register, then two bytes, low byte first), a
// receive byte (nothing written, one byte read), or i2cget's c (the
// register written, then a receive byte: two transfers).
Outcome read_register(Context &ctx, const I2cTarget &t, uint8_t reg, Mode mode, unsigned &value, hw_request &req) {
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
            value = unsigned(in[0] | in[1] << 8);
            return o;
        case Mode::send:
            o = transfer(ctx, t, {reg}, 0, in, req);
            if (failed(o)) return o;
            merge(o, transfer(ctx, t, {}, 1, in, req));
            value = in[0];
            return o;
        default:
            o = transfer(ctx, t, {}, 1, in, req);
            value = in[0];
            return o;
    }
}

// Writes register `reg` by `mode` (not block): one byte (i2c_write_reg), a
// word as SMBus writes it (the register, low byte, high byte), or a send
// byte (`value` alone: i2cset's c, whose value is the register).
Outcome write_register(Context &ctx, const I2cTarget &t, uint8_t reg, Mode mode, unsigned value, hw_request &req) {
    std::vector<uint8_t> in;
    if (mode == Mode::word) return transfer(ctx, t, {reg, uint8_t(value & 0xff), uint8_t(value >> 8)}, 0, in, req);
    if (mode == Mode::send) return transfer(ctx, t, {uint8_t(value)}, 0, in, req);
    // The library rewrites the buffer in place into register, data.
    req = t.request();
    uint8_t bytes[2] = {uint8_t(value), 0};
    req.i2c_reg = reg;
    req.write_buf = bytes;
    return run(ctx, "i2c_write_reg", req);
}

std::string show_value(Mode mode, unsigned value) { return mode == Mode::word ? hex_word(value) : hex_byte(value); }

// ---- i2c get ---------------------------------------------------------------------

struct GetArgs {
    I2cTarget target;
    std::string reg, mode, length;
    bool word = false;
};

void add_get(CLI::App *i2c, Choice &chosen) {
    auto *get = i2c->add_subcommand(
        "get", "Read a register (i2c_read_reg; the other modes i2c_write_read), as i2cget");
    auto a = std::make_shared<GetArgs>();
    add_i2c_target(get, a->target);
    get->add_option("REG", a->reg,
                    "register offset (0x00 to 0xff); without it one byte is read and nothing written (a receive "
                    "byte), as i2cget without DATA-ADDRESS")
        ->type_name("NUMBER");
    get->add_option("MODE", a->mode,
                    "as i2cget's: b read byte data (default), w read word data (low byte first), c write the "
                    "register, then read a byte, i read an I2C block of LEN bytes; s (SMBus block read) and the "
                    "p suffix (PEC) are refused, as libvesmora carries neither")
        ->type_name("b|w|c|i");
    get->add_option("LEN", a->length, "mode i: the bytes to read (1 to 32, default 32), as i2cget's LENGTH")
        ->type_name("NUMBER");
    get->add_flag("--word,-w", a->word, "read a 16-bit word, low byte first: mode w (SMBus read word data)");
    get->callback([&chosen, a] {
        a->target.check();
        Mode mode = a->reg.empty() ? Mode::receive : Mode::byte;
        const uint8_t reg = a->reg.empty() ? 0 : uint8_t(number(a->reg, "REG", 0xff));
        if (!a->mode.empty()) mode = parse_mode(a->mode, "bwci", "i2cget");
        if (a->word && mode != Mode::byte && mode != Mode::word)
            throw UsageError(a->reg.empty() ? "--word: a word is read from a register: give REG"
                                            : "--word: MODE " + a->mode + " is not a word read");
        if (a->word) mode = Mode::word;
        if (!a->length.empty() && mode != Mode::block) throw UsageError("LEN: only mode i (I2C block read) takes one");
        const size_t length = a->length.empty() ? 32 : number(a->length, "LEN", 1, 32);
        chosen.command = [a, reg, mode, length](Context &ctx) {
            a->target.resolve(ctx);
            ctx.confirm(Family::i2c);
            json data = a->target.fields();
            if (mode != Mode::receive) data["reg"] = reg;
            data["mode"] = mode_letter(mode);
            if (mode == Mode::word) data["word"] = true;
            hw_request req{};
            if (mode == Mode::block) {
                std::vector<uint8_t> in;
                const Outcome o = transfer(ctx, a->target, {reg}, length, in, req);
                in.resize(length);
                if (!failed(o)) data["bytes"] = in;
                return report(ctx, req, o, byte_list(in.data(), in.size()), data);
            }
            unsigned value = 0;
            const Outcome o = read_register(ctx, a->target, reg, mode, value, req);
            const std::string text = show_value(mode, value);
            if (!failed(o)) {
                data["value"] = value;
                data["hex"] = text;
            }
            return report(ctx, req, o, text, data);
        };
    });
}

// ---- i2c set ---------------------------------------------------------------------

struct SetArgs {
    I2cTarget target;
    std::string reg, mask;
    std::vector<std::string> values;  // and the mode, last, when one is given
    bool word = false, read_back = false;
};

void add_set(CLI::App *i2c, Choice &chosen) {
    auto *set = i2c->add_subcommand(
        "set", "Write a register (i2c_write_reg; the other modes i2c_write_read), as i2cset");
    auto a = std::make_shared<SetArgs>();
    add_i2c_target(set, a->target);
    set->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    set->add_option("VALUE", a->values,
                    "the value to write (0x00 to 0xff; mode w 0x0000 to 0xffff), several bytes for mode i (1 to "
                    "32); none: REG alone is written (a send byte), as i2cset without VALUE; then MODE, as "
                    "i2cset's: b byte (default), w word (low byte first), c send byte, i I2C block; s (SMBus block "
                    "write) and the p suffix (PEC) are refused, as libvesmora carries neither")
        ->type_name("NUMBER... [MODE]");
    set->add_flag("--word,-w", a->word, "write a 16-bit word, low byte first: mode w (SMBus write word data)");
    set->add_option("--mask,-m", a->mask,
                    "read the register first and change only the bits set in MASK (0x00 to 0xff; mode w 0x0000 to "
                    "0xffff), as i2cset -m; mode c reads a receive byte")
        ->type_name("MASK");
    set->add_flag("--read-back,-r", a->read_back,
                  "read the register back after writing, print it, and fail (exit 1) if it differs, as i2cset -r; "
                  "mode c reads a receive byte");
    set->callback([&chosen, a] {
        a->target.check();
        const uint8_t reg = uint8_t(number(a->reg, "REG", 0xff));
        std::vector<std::string> values = a->values;
        Mode mode = values.empty() ? Mode::send : Mode::byte;
        if (!values.empty() && looks_like_mode(values.back())) {
            mode = parse_mode(values.back(), "bwci", "i2cset");
            values.pop_back();
        }
        if (a->word && mode == Mode::send && values.empty() && a->values.empty())
            throw UsageError("VALUE is required for mode w");
        if (a->word && mode != Mode::byte && mode != Mode::word)
            throw UsageError("--word: MODE " + a->values.back() + " is not a word write");
        if (a->word) mode = Mode::word;
        if (mode == Mode::send && !values.empty()) throw UsageError("VALUE: mode c writes REG alone, no VALUE");
        if ((mode == Mode::byte || mode == Mode::word) && values.size() != 1)
            throw UsageError(values.empty() ? std::string("VALUE is required for mode ") + mode_letter(mode)
                                            : "VALUE: only mode i writes several bytes");
        if (mode == Mode::block && (values.empty() || values.size() > 32))
            throw UsageError("VALUE: mode i writes 1 to 32 bytes");
        if (mode == Mode::block && (!a->mask.empty() || a->read_back))
            throw UsageError(std::string(a->mask.empty() ? "--read-back" : "--mask") +
                             ": not for mode i (a block write), as i2cset");
        std::vector<uint8_t> block;
        unsigned value = reg;  // mode c sends the register
        const uint32_t max = mode == Mode::word ? 0xffff : 0xff;
        if (mode == Mode::block) {
            for (size_t k = 0; k < values.size(); ++k)
                block.push_back(uint8_t(number(values[k], "VALUE " + std::to_string(k + 1), 0xff)));
        } else if (mode != Mode::send) {
            value = number(values[0], "VALUE", max);
        }
        const bool masked = !a->mask.empty();
        const unsigned mask = masked ? number(a->mask, "--mask", max) : max;
        chosen.command = [a, reg, mode, value, block, masked, mask](Context &ctx) {
            a->target.resolve(ctx);
            ctx.confirm(Family::i2c);
            json data = a->target.fields();
            data["reg"] = reg;
            data["mode"] = mode_letter(mode);
            if (mode == Mode::word) data["word"] = true;
            Outcome merged;
            hw_request req{};
            if (mode == Mode::block) {
                std::vector<uint8_t> out{reg}, in;
                out.insert(out.end(), block.begin(), block.end());
                data["values"] = block;
                return report(ctx, req, transfer(ctx, a->target, out, 0, in, req), "", data);
            }
            // A receive byte reads back what a send byte wrote.
            const Mode read_mode = mode == Mode::send ? Mode::receive : mode;
            unsigned written = value;
            if (masked) {
                unsigned old = 0;
                merge(merged, read_register(ctx, a->target, reg, read_mode, old, req));
                if (failed(merged)) return report(ctx, req, merged, "", data);
                written = (value & mask) | (old & ~mask & (mode == Mode::word ? 0xffffu : 0xffu));
                data["mask"] = mask;
                data["old"] = old;
            }
            data["value"] = written;
            data["hex"] = show_value(mode, written);
            merge(merged, write_register(ctx, a->target, reg, mode, written, req));
            if (!a->read_back || failed(merged)) return report(ctx, req, merged, "", data);
            unsigned back = 0;
            merge(merged, read_register(ctx, a->target, reg, read_mode, back, req));
            if (failed(merged)) return report(ctx, req, merged, "", data);
            data["read_back"] = back;
            if (back == written) return report(ctx, req, merged, show_value(mode, back), data);
            // The write went through but the register holds something else.
            const std::string why = "wrote " + show_value(mode, written) + ", read back " + show_value(mode, back);
            show_library_lines(ctx, merged);
            if (ctx.options.json) {
                json j{{"command", ctx.command}, {"ok", false}, {"result", 0}, {"error", why}};
                for (auto &[key, v] : data.items()) j[key] = v;
                j["messages"] = merged.messages;
                print_json(j);
            } else {
                say(ctx.command + ": " + why);
            }
            return kExitFailed;
        };
    });
}

// ---- i2c transfer ------------------------------------------------------------------

constexpr size_t kMaxTransferBytes = 256;

struct TransferArgs {
    Bus bus;
    std::vector<std::string> words;  // ADDR, or i2ctransfer's descriptors and data
    std::vector<std::string> write;
    std::string read;
};

// One message of i2ctransfer: {r|w}LENGTH[@ADDRESS], then LENGTH data
// bytes for a write, the last one given maybe with a suffix that fills the
// rest: = the same, + one more, - one less, p a pseudo-random sequence
// seeded with it.
struct Message {
    bool read = false;
    size_t length = 0;
    int address = -1;  // -1: the previous message's
    std::vector<uint8_t> data;
};

// {r|w}LENGTH..., maybe after i2ctransfer's message flags.
bool looks_like_descriptor(const std::string &word) {
    const size_t at = word.find_first_not_of("inpst");
    return at != std::string::npos && word.size() >= at + 2 && (word[at] == 'r' || word[at] == 'w') &&
           (isdigit(static_cast<unsigned char>(word[at + 1])) || word[at + 1] == '?');
}

// The next byte of a suffix's sequence after `byte`.
uint8_t next_byte(uint8_t byte, char suffix) {
    switch (suffix) {
        case '+': return uint8_t(byte + 1);
        case '-': return uint8_t(byte - 1);
        case 'p': {
            // i2ctransfer's 8-bit pseudo-random sequence (xor 27, add 13, rotate left by one).
            const uint8_t mixed = uint8_t((byte ^ 27) + 13);
            return uint8_t(mixed << 1 | mixed >> 7);
        }
        default: return byte;
    }
}

std::vector<Message> parse_messages(const std::vector<std::string> &words) {
    std::vector<Message> messages;
    for (size_t k = 0; k < words.size();) {
        const std::string &desc = words[k];
        const std::string what = "DESC \"" + desc + "\"";
        if (desc.empty() || (desc[0] != 'r' && desc[0] != 'w')) {
            if (!desc.empty() && strchr("inpst", desc[0]) != nullptr)
                throw UsageError(what + ": message flags (i, n, p, s, t) are not carried: libvesmora's transfer "
                                        "is a plain write and read");
            throw UsageError(what + " is not {r|w}LENGTH[@ADDR]");
        }
        Message m;
        m.read = desc[0] == 'r';
        const size_t at = desc.find('@');
        const std::string length = desc.substr(1, at == std::string::npos ? std::string::npos : at - 1);
        if (length == "?")
            throw UsageError(what + ": a read whose length the device gives (SMBus block) is not carried: "
                                    "libvesmora reads the count its caller gives");
        m.length = number(length, what + " LENGTH", uint32_t(kMaxTransferBytes));
        if (at != std::string::npos) m.address = int(number(desc.substr(at + 1), what + " ADDR", 0x7f));
        ++k;
        if (!m.read) {
            while (m.data.size() < m.length) {
                if (k >= words.size() || looks_like_descriptor(words[k]))
                    throw UsageError(what + ": " + std::to_string(m.length) + " data bytes expected, " +
                                     std::to_string(m.data.size()) + " given");
                std::string byte_text = words[k];
                char suffix = 0;
                if (!byte_text.empty() && strchr("=+-p", byte_text.back()) != nullptr &&
                    !(byte_text.size() == 1)) {
                    suffix = byte_text.back();
                    byte_text.pop_back();
                }
                uint8_t byte = uint8_t(number(byte_text, what + " data byte " + std::to_string(m.data.size() + 1), 0xff));
                m.data.push_back(byte);
                if (suffix != 0)
                    while (m.data.size() < m.length) m.data.push_back(byte = next_byte(byte, suffix));
                ++k;
            }
        }
        messages.push_back(m);
    }
    return messages;
}

void add_transfer(CLI::App *i2c, Choice &chosen) {
    auto *transfer_command = i2c->add_subcommand(
        "transfer", "Write bytes, then read bytes back, as one transfer (i2c_write_read), as i2ctransfer");
    auto a = std::make_shared<TransferArgs>();
    add_bus(transfer_command, a->bus);
    transfer_command
        ->add_option("ADDR|DESC", a->words,
                     "the 7-bit slave address (0x00 to 0x7f), with --write and --read; or i2ctransfer's message "
                     "descriptors {r|w}LENGTH[@ADDR], each write followed by its LENGTH data bytes (the last one "
                     "given may end in =, + , - or p to fill the rest of the message, as i2ctransfer's): one write, "
                     "one read or a write and then a read, to one address, the transfer libvesmora carries "
                     "(LENGTH 0 to 256)")
        ->type_name("NUMBER|DESC...")
        ->required();
    transfer_command->add_option("--write,-w", a->write, "bytes to write (each 0x00 to 0xff, at most 256)")
        ->type_name("NUMBER");
    transfer_command->add_option("--read,-r", a->read, "number of bytes to read afterwards (0 to 256)")
        ->type_name("NUMBER");
    transfer_command->callback([&chosen, a] {
        I2cTarget target;
        target.bus = a->bus;
        std::vector<uint8_t> out;
        uint32_t count = 0;
        if (looks_like_descriptor(a->words[0])) {
            if (!a->write.empty() || !a->read.empty())
                throw UsageError("--write and --read: not with message descriptors, which say what to write and read");
            const std::vector<Message> messages = parse_messages(a->words);
            // The one transfer libvesmora carries: a write, then a read.
            const std::string shape = "i2c transfer: libvesmora's transfer is one write, then one read, to one "
                                      "address: ";
            if (messages.size() > 2) throw UsageError(shape + std::to_string(messages.size()) + " messages given");
            if (messages.size() == 2 && messages[0].read == messages[1].read)
                throw UsageError(shape + "two " + (messages[0].read ? "reads" : "writes") + " given");
            if (messages.size() == 2 && messages[0].read) throw UsageError(shape + "a read before a write given");
            if (messages[0].address < 0) throw UsageError("DESC \"" + a->words[0] + "\": no address (@ADDR) given");
            if (messages.size() == 2 && messages[1].address >= 0 && messages[1].address != messages[0].address)
                throw UsageError(shape + "messages to " + hex_byte(unsigned(messages[0].address)) + " and " +
                                 hex_byte(unsigned(messages[1].address)) + " given");
            a->bus.check();
            target.bus = a->bus;
            target.address = uint8_t(messages[0].address);
            for (const Message &m : messages) {
                if (m.read) count = uint32_t(m.length);
                else out = m.data;
            }
        } else {
            if (a->words.size() > 1) {
                std::vector<std::string> rest(a->words.begin() + 1, a->words.end());
                throw UsageError(std::string(rest.size() == 1 ? "this argument was" : "these arguments were") +
                                 " not expected: " + join(rest) + " (see --help)");
            }
            target.addr = a->words[0];
            target.check();
            if (a->write.size() > kMaxTransferBytes) throw UsageError("--write: at most 256 bytes");
            for (size_t k = 0; k < a->write.size(); ++k)
                out.push_back(uint8_t(number(a->write[k], "--write byte " + std::to_string(k + 1), 0xff)));
            count = a->read.empty() ? 0 : number(a->read, "--read", uint32_t(kMaxTransferBytes));
            if (out.empty() && count == 0) throw UsageError("i2c transfer: give --write bytes, --read N or both");
        }
        if (out.empty() && count == 0)
            throw UsageError("i2c transfer: nothing to write or read (a write of 0 bytes alone is not carried)");
        chosen.command = [target, out, count](Context &ctx) mutable {
            target.resolve(ctx);
            ctx.confirm(Family::i2c);
            hw_request req{};
            std::vector<uint8_t> in;
            const Outcome o = transfer(ctx, target, out, count, in, req);
            json data = target.fields();
            data["write"] = out;
            data["read_count"] = count;
            in.resize(count);
            if (!failed(o) && count) data["read"] = in;
            return report(ctx, req, o, count ? byte_list(in.data(), count) : "", data);
        };
    });
}

// ---- i2c detect ------------------------------------------------------------------

struct DetectArgs {
    Bus bus;
    std::string first, last;
    bool all = false, quick = false, read = false, list = false, functions = false;
};

// A driver result that means nothing answered at the address: a NACK as
// the various controllers report it.
bool nothing_answered(const Outcome &o) {
    for (const DriverCall &call : o.calls)
        if (call.failed() && call.result != -ENXIO && call.result != -ENODEV && call.result != -EREMOTEIO &&
            call.result != -EIO && call.result != -ETIMEDOUT && call.result != -EAGAIN)
            return false;
    return !o.calls.empty();
}

// The grid that i2cdetect and i2cdump print: a header of the columns, then
// one row per `step` registers or addresses from the row of `first` to
// that of `last`.
template <typename Cell>
std::string grid(unsigned first, unsigned last, unsigned step, const std::string &header, Cell cell) {
    std::string out = header + "\n";
    for (unsigned row = first - first % step; row <= last; row += step) {
        char label[16];
        snprintf(label, sizeof label, "%02x: ", row);
        out += label;
        out += cell(row);
        out += "\n";
    }
    return out;
}

const char *const kColumns = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f";

// i2cdetect -l: each bus, its type, its adapter's name and what it is.
int list_buses(Context &ctx) {
    const std::vector<kernel::I2cAdapter> buses = bus_list(ctx);
    if (ctx.options.json) {
        json list = json::array();
        for (const kernel::I2cAdapter &bus : buses)
            list.push_back({{"bus", bus.number},
                            {"name", bus.name},
                            {"type", bus.type},
                            {"path", "/dev/i2c" + std::to_string(bus.number)}});
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"buses", list}, {"messages", json::array()}});
        return 0;
    }
    std::string out;
    for (const kernel::I2cAdapter &bus : buses) {
        char line[512];
        snprintf(line, sizeof line, "i2c-%u\t%-10s\t%-32s\t%s\n", bus.number, bus.type.c_str(), bus.name.c_str(),
                 bus.algorithm.c_str());
        out += line;
    }
    std::cout << out << std::flush;
    return 0;
}

// i2cdetect -F: what the adapter of the bus can do.
int list_functions(Context &ctx, uint8_t bus) {
    unsigned long functions = 0;
    std::string path;
    if (ctx.host.simulated(Family::i2c)) {
        bool present = false;
        for (const json &b : ctx.inventory()["i2c"]) present = present || b.value("bus", -1) == int(bus);
        if (!present) throw UsageError("i2c detect -F: the simulated board has no bus " + std::to_string(bus));
        // What the board's transfers carry: any write, then any read, in one
        // transfer; no count that the device gives, no PEC.
        for (const kernel::I2cFunction &f : kernel::i2c_function_names())
            if (strcmp(f.name, "SMBus Block Read") != 0 && strcmp(f.name, "SMBus Block Process Call") != 0 &&
                strcmp(f.name, "SMBus PEC") != 0)
                functions |= f.bit;
        path = "/dev/i2c" + std::to_string(bus);
    } else if (ctx.host.linux_driver(Family::i2c)) {
        const int error = kernel::i2c_functionality(bus, functions, path);
        if (error < 0) {
            const std::string why = "i2c detect -F: " + path + ": " + strerror(-error);
            print_error(ctx.options, why, kExitFailed);
            return kExitFailed;
        }
    } else {
        throw UsageError("i2c detect -F: the I2C drivers (" + ctx.host.family_library(Family::i2c) +
                         ") do not say what an adapter can do; the simulated board and the Linux I2C library do");
    }
    if (ctx.options.json) {
        json list = json::object();
        for (const kernel::I2cFunction &f : kernel::i2c_function_names()) list[f.name] = (functions & f.bit) != 0;
        print_json({{"command", ctx.command}, {"ok", true},        {"result", 0}, {"bus", bus},
                    {"path", path},           {"functions", list}, {"messages", json::array()}});
        return 0;
    }
    std::string out = "Functionalities implemented by " + path + ":\n";
    for (const kernel::I2cFunction &f : kernel::i2c_function_names()) {
        char line[80];
        snprintf(line, sizeof line, "%-32s %s\n", f.name, (functions & f.bit) ? "yes" : "no");
        out += line;
    }
    std::cout << out << std::flush;
    return 0;
}

// FIRST or LAST of i2c detect, from `lo` to `hi`: a number out of that
// range is refused naming it, with `hint`.
unsigned detect_bound(const std::string &text, const char *name, unsigned lo, unsigned hi, const char *hint) {
    uint64_t value = 0;
    std::string why = vesmora_number::parse(text, lo, hi, value);
    if (why.empty()) return unsigned(value);
    if (vesmora_number::parse(text, 0, UINT64_MAX, value).empty()) why += hint;
    throw UsageError(std::string(name) + ": " + why);
}

void add_detect(CLI::App *i2c, Choice &chosen) {
    auto *detect = i2c->add_subcommand(
        "detect", "Scan a bus for devices, as i2cdetect: by default a read of one byte at 0x30-0x37 and 0x50-0x5f "
                  "and a zero-length write elsewhere (i2c_write_read); list the buses (-l) or what an adapter can "
                  "do (-F)");
    auto a = std::make_shared<DetectArgs>();
    detect->add_option("BUS", a->bus.text, kBusHelp)->type_name("NUMBER|NAME");
    detect->add_option("FIRST", a->first, "the first address to probe (default 0x08; with --all 0x00)")
        ->type_name("NUMBER");
    detect->add_option("LAST", a->last, "the last address to probe (default 0x77; with --all 0x7f), as i2cdetect")
        ->type_name("NUMBER");
    detect->add_flag("--all,-a", a->all, "scan 0x00 to 0x7f (default: 0x08 to 0x77)");
    auto *quick = detect->add_flag("--quick,-q", a->quick, "probe every address with a zero-length write (SMBus quick "
                                                           "command), as i2cdetect -q");
    auto *read = detect->add_flag("--read,-r", a->read,
                                  "probe every address with a one-byte read (SMBus receive byte), as i2cdetect -r");
    quick->excludes(read);
    detect->add_flag("--list,-l", a->list,
                     "list the buses with their adapters' names, as i2cdetect -l: the simulated board's, or the "
                     "kernel's with the Linux I2C library (i2c-N is libvesmora's bus N); no bus is touched");
    detect->add_flag("--functions,-F", a->functions,
                     "list what the adapter of BUS can do, as i2cdetect -F: the simulated board's, or the kernel's "
                     "with the Linux I2C library; no bus is touched");
    detect->callback([&chosen, a] {
        if (a->list) {
            if (!a->bus.text.empty() || a->functions || a->quick || a->read || a->all)
                throw UsageError("--list: takes no BUS and no other option");
            chosen.command = [](Context &ctx) { return list_buses(ctx); };
            return;
        }
        if (a->bus.text.empty()) throw UsageError("BUS is required (see --help)");
        a->bus.check();
        if (a->functions) {
            if (!a->first.empty() || a->quick || a->read || a->all)
                throw UsageError("--functions: takes BUS alone");
            chosen.command = [a](Context &ctx) { return list_functions(ctx, bus_number(ctx, a->bus)); };
            return;
        }
        unsigned first = a->all ? 0x00 : 0x08, last = a->all ? 0x7f : 0x77;
        if (!a->first.empty() && a->last.empty()) throw UsageError("LAST is required with FIRST (see --help)");
        if (!a->first.empty()) {
            // As i2cdetect: within the default range, LAST not below FIRST.
            const unsigned hi = last;
            first = detect_bound(a->first, "FIRST", first, hi, a->all ? "" : "; --all widens it");
            last = detect_bound(a->last, "LAST", first, hi, "");
        }
        // 0: each address as i2cdetect chooses, 1 zero-length write, 2 one-byte read.
        const int method = a->quick ? 1 : a->read ? 2 : 0;
        chosen.command = [a, first, last, method](Context &ctx) {
            const uint8_t bus = bus_number(ctx, a->bus);
            ctx.confirm(Family::i2c);
            // Per address: 1 answered, 0 nothing answered, 2 busy (a kernel driver holds it).
            std::vector<int> seen(128, 0);
            Outcome merged;
            bool any = false;
            for (unsigned addr = first; addr <= last; ++addr) {
                hw_request req{};
                req.i2c_bus = bus;
                req.i2c_addr = uint8_t(addr << 1);
                // A write could move an EEPROM's pointer or change a device's
                // state at these addresses: read there instead.
                const bool read = method == 2 || (method == 0 && ((addr >= 0x30 && addr <= 0x37) ||
                                                                  (addr >= 0x50 && addr <= 0x5f)));
                uint8_t out[1] = {0}, in[1] = {0};
                req.write_buf = out;
                req.read_buf = in;
                req.write_len = 0;
                req.read_len = read ? 1 : 0;
                Outcome o = run(ctx, "i2c_write_read", req);
                merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
                if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
                if (o.result == 0) {
                    seen[addr] = 1;
                    any = true;
                    continue;
                }
                for (const DriverCall &call : o.calls)
                    if (call.result == -EBUSY) seen[addr] = 2, any = true;
                // Before anything answered, a failure that is no NACK (no
                // such bus, I2C switched off) means the scan says nothing.
                if (!any && !nothing_answered(o)) {
                    o.messages = merged.messages;
                    return report(ctx, req, o, "", json{{"bus", bus}});
                }
            }
            json found = json::array(), busy = json::array();
            for (unsigned addr = first; addr <= last; ++addr) {
                if (seen[addr] == 1) found.push_back(addr);
                if (seen[addr] == 2) busy.push_back(addr);
            }
            show_library_lines(ctx, merged);
            if (ctx.options.json) {
                print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"bus", bus}, {"first", first},
                            {"last", last}, {"found", found}, {"busy", busy}, {"messages", merged.messages}});
                return 0;
            }
            // As i2cdetect: every row, blank outside the range.
            std::cout << grid(0x00, 0x7f, 16, kColumns, [&](unsigned row) {
                std::string cells;
                for (unsigned addr = row; addr < row + 16; ++addr) {
                    char cell[16];
                    if (addr < first || addr > last) snprintf(cell, sizeof cell, "   ");
                    else if (seen[addr] == 1) snprintf(cell, sizeof cell, "%02x ", addr);
                    else if (seen[addr] == 2) snprintf(cell, sizeof cell, "UU ");
                    else snprintf(cell, sizeof cell, "-- ");
                    cells += cell;
                }
                return cells;
            }) << std::flush;
            return 0;
        };
    });
}

// ---- i2c dump --------------------------------------------------------------------

struct DumpArgs {
    I2cTarget target;
    std::string mode;
    std::string range = "0x00-0xff";
};

// "FIRST-LAST", each 0x00 to 0xff, FIRST not above LAST.
void parse_range(const std::string &text, unsigned &first, unsigned &last) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) throw UsageError("--range: \"" + text + "\" is not FIRST-LAST");
    first = number(text.substr(0, dash), "--range FIRST", 0xff);
    last = number(text.substr(dash + 1), "--range LAST", 0xff);
    if (first > last) throw UsageError("--range: FIRST " + hex_byte(first) + " is above LAST " + hex_byte(last));
}

// The byte grid of i2cdump: 16 a row and the bytes as text (-1: unread).
std::string byte_grid(const std::vector<int> &bytes, unsigned first, unsigned last) {
    return grid(first, last, 16, std::string(kColumns) + "    0123456789abcdef", [&](unsigned row) {
        std::string cells, ascii;
        for (unsigned reg = row; reg < row + 16; ++reg) {
            char cell[16];
            const int b = reg <= 0xff ? bytes[reg] : -1;
            if (reg < first || reg > last) {
                snprintf(cell, sizeof cell, "   ");
                ascii += ' ';
            } else if (b < 0) {
                snprintf(cell, sizeof cell, "XX ");
                ascii += 'X';
            } else {
                snprintf(cell, sizeof cell, "%02x ", unsigned(b));
                ascii += b == 0x00 || b == 0xff ? '.' : b < 32 || b >= 127 ? '?' : char(b);
            }
            cells += cell;
        }
        return cells + "   " + ascii;
    });
}

// The word grid of i2cdump w: 8 words a row, each read at its register.
std::string word_grid(const std::vector<int> &words, unsigned first, unsigned last) {
    return grid(first, last, 8, "     0,8  1,9  2,a  3,b  4,c  5,d  6,e  7,f", [&](unsigned row) {
        std::string cells;
        for (unsigned reg = row; reg < row + 8; ++reg) {
            char cell[16];
            if (reg < first || reg > last) snprintf(cell, sizeof cell, "     ");
            else if (words[reg] < 0) snprintf(cell, sizeof cell, "XXXX ");
            else snprintf(cell, sizeof cell, "%04x ", unsigned(words[reg]));
            cells += cell;
        }
        return cells;
    });
}

void add_dump(CLI::App *i2c, Choice &chosen) {
    auto *dump = i2c->add_subcommand(
        "dump", "Read a device's registers (i2c_read_reg; the other modes i2c_write_read), printed as i2cdump "
                "prints them");
    auto a = std::make_shared<DumpArgs>();
    add_i2c_target(dump, a->target);
    dump->add_option("MODE", a->mode,
                     "as i2cdump's: b byte data (default), w word data (a word read at every register, 8 a row), W "
                     "word data at even registers only, c consecutive bytes (FIRST written, then one byte read "
                     "after another), i I2C block reads of up to 32 bytes; s (SMBus block) and the p suffix (PEC) "
                     "are refused, as libvesmora carries neither")
        ->type_name("b|w|W|c|i");
    dump->add_option("--range,-r", a->range,
                     "the registers to read (each 0x00 to 0xff; default 0x00-0xff; mode W: FIRST even, LAST odd)")
        ->type_name("FIRST-LAST");
    dump->callback([&chosen, a] {
        a->target.check();
        unsigned first = 0, last = 0;
        parse_range(a->range, first, last);
        // 'W' is i2cdump's even-register word mode; the others are parse_mode's.
        const bool even_words = a->mode == "W";
        const Mode mode = a->mode.empty() || even_words ? (even_words ? Mode::word : Mode::byte)
                                                        : parse_mode(a->mode, "bwci", "i2cdump");
        if (even_words && (first % 2 != 0 || last % 2 != 1))
            throw UsageError("--range: mode W reads words at even registers: FIRST even, LAST odd");
        chosen.command = [a, first, last, mode, even_words](Context &ctx) {
            a->target.resolve(ctx);
            ctx.confirm(Family::i2c);
            const bool words_grid = mode == Mode::word && !even_words;
            std::vector<int> values(256, -1);  // bytes, or words for mode w; -1: the read failed
            Outcome merged;
            bool any = false;
            // One read: `count` values at `reg` from `bytes` (-1: failed). False ends the dump.
            const auto read_at = [&](unsigned reg, const Outcome &o, hw_request &req,
                                     const std::vector<int> &read) -> bool {
                merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
                if (!o.board_failure.empty()) {
                    report(ctx, req, o, "", json::object());
                    return false;
                }
                if (!failed(o)) {
                    for (size_t k = 0; k < read.size() && reg + k <= 0xff; ++k) values[reg + k] = read[k];
                    any = true;
                }
                return true;
            };
            hw_request req{};
            Outcome last_failure;
            hw_request last_req{};
            bool stopped = false;
            const auto note_failure = [&](const Outcome &o) {
                if (failed(o)) last_failure = o, last_req = req;
            };
            if (mode == Mode::send) {
                // i2cdump c: the first register written, then a receive byte for each.
                std::vector<uint8_t> in;
                Outcome o = transfer(ctx, a->target, {uint8_t(first)}, 0, in, req);
                if (failed(o)) {
                    o.messages.insert(o.messages.begin(), merged.messages.begin(), merged.messages.end());
                    return report(ctx, req, o, "", a->target.fields());
                }
            }
            for (unsigned reg = first; reg <= last && !stopped;) {
                Outcome o;
                std::vector<int> read;
                unsigned step = 1;
                if (mode == Mode::block) {
                    step = std::min(32u, last - reg + 1);
                    std::vector<uint8_t> in;
                    o = transfer(ctx, a->target, {uint8_t(reg)}, step, in, req);
                    read.assign(in.begin(), in.begin() + step);
                } else if (mode == Mode::send) {
                    std::vector<uint8_t> in;
                    o = transfer(ctx, a->target, {}, 1, in, req);
                    read = {in[0]};
                } else {
                    unsigned value = 0;
                    o = read_register(ctx, a->target, uint8_t(reg), mode, value, req);
                    if (even_words) {
                        read = {int(value & 0xff), int(value >> 8)};
                        step = 2;
                    } else {
                        read = {int(value)};
                    }
                }
                note_failure(o);
                if (!read_at(reg, o, req, read)) return kExitSetup;
                // Before anything was read, a failure that is no NACK (no such
                // bus, I2C switched off), or the last register, ends the dump.
                if (failed(o) && !any && (reg + step > last || !nothing_answered(o))) stopped = true;
                reg += step;
            }
            if (!any) {
                last_failure.messages = merged.messages;
                return report(ctx, last_req, last_failure, "", a->target.fields());
            }
            show_library_lines(ctx, merged);
            if (ctx.options.json) {
                json list = json::array();
                for (unsigned reg = first; reg <= last; ++reg)
                    list.push_back(values[reg] < 0 ? json(nullptr) : json(values[reg]));
                json j{{"command", ctx.command},  {"ok", true},  {"result", 0},
                       {"mode", even_words ? "W" : mode_letter(mode)},
                       {"first", first},          {"last", last}, {words_grid ? "words" : "bytes", list},
                       {"messages", merged.messages}};
                const json fields = a->target.fields();
                for (auto &[key, v] : fields.items()) j[key] = v;
                print_json(j);
                return 0;
            }
            std::cout << (words_grid ? word_grid(values, first, last) : byte_grid(values, first, last)) << std::flush;
            return 0;
        };
    });
}

}  // namespace

void add_i2c(CLI::App &app, Choice &chosen) {
    CLI::App *i2c = app.add_subcommand("i2c", "I2C register access, raw transfers, bus scans and register dumps");
    if (chosen.builds("get")) add_get(i2c, chosen);
    if (chosen.builds("set")) add_set(i2c, chosen);
    if (chosen.builds("transfer")) add_transfer(i2c, chosen);
    if (chosen.builds("detect")) add_detect(i2c, chosen);
    if (chosen.builds("dump")) add_dump(i2c, chosen);
}

}  // namespace tool
