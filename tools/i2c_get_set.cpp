// i2c get and i2c set: one register read or written (i2c_read_reg,
// i2c_write_reg; the other modes i2c_write_read), as i2cget and i2cset,
// with their modes, i2cset's mask and read-back.
#include <memory>

#include "i2c.h"

namespace tool::i2c {

namespace {

// ---- i2c get ---------------------------------------------------------------------

struct GetArgs {
    Target target;
    // Held as typed, empty when the argument was not given, so that check_get can tell a missing
    // REG from register 0.
    std::string reg, mode, length;
    bool word = false;
};

// What i2c get reads, its arguments checked.
struct Read {
    Target target;
    // Stays 0 for a receive byte, which sends no register.
    uint8_t reg = 0;
    Mode mode = Mode::byte;
    size_t length = 0;  // mode i
};

// Settles the mode in steps, each able to override the one before: REG's presence, then MODE, then
// --word. So 0x10 alone gives a byte read, 0x10 with --word a word read, and no REG a receive
// byte, which --word refuses.
Read check_get(GetArgs &a) {
    a.target.parse();
    Read r;
    r.mode = a.reg.empty() ? Mode::receive : Mode::byte;
    r.reg = a.reg.empty() ? 0 : uint8_t(number(a.reg, "REG", 0xff));
    if (!a.mode.empty()) r.mode = parse_mode(a.mode, "bwci", "i2cget");
    if (a.word && r.mode != Mode::byte && r.mode != Mode::word)
        throw UsageError(a.reg.empty() ? "--word: a word is read from a register: give REG"
                                       : "--word: MODE " + a.mode + " is not a word read");
    if (a.word) r.mode = Mode::word;
    // Tested once the mode is final, since LEN has a meaning for a block read only.
    if (!a.length.empty() && r.mode != Mode::block) throw UsageError("LEN: only mode i (I2C block read) takes one");
    // Without LEN the length is the full 32 bytes; it is filled in for the other modes too, but
    // run_get uses it for mode i alone.
    r.length = a.length.empty() ? kMaxBlockBytes : number(a.length, "LEN", 1, uint32_t(kMaxBlockBytes));
    r.target = a.target;
    return r;
}

// Takes its own copy of the checked arguments, because resolve writes the bus number into the
// target while the copy that the command's lambda holds is const.
int run_get(Context &ctx, Read r) {
    r.target.resolve(ctx);
    ctx.confirm(Family::i2c);
    // Taken after resolve: a bus given by name has no number to put in these fields before that.
    json data = r.target.fields();
    if (r.mode != Mode::receive) data["reg"] = r.reg;
    data["mode"] = mode_letter(r.mode);
    if (r.mode == Mode::word) data["word"] = true;
    hw_request req{};
    if (r.mode == Mode::block) {
        std::vector<uint8_t> in;
        const Outcome o = transfer(ctx, r.target, {r.reg}, r.length, in, req);
        // Makes the list exactly LEN bytes long, with zeros for what the transfer did not deliver.
        // The bytes enter the JSON fields only when the transfer succeeded, so such zeros are not
        // presented there as register contents.
        in.resize(r.length);
        if (!failed(o)) data["bytes"] = in;
        return report(ctx, req, o, byte_list(in.data(), in.size()), data);
    }
    unsigned value = 0;
    const Outcome o = read_register(ctx, r.target, r.reg, r.mode, value, req);
    const std::string text = show_value(r.mode, value);
    // After a failure `value` may still be its initial 0, so neither form of it is added to the
    // fields.
    if (!failed(o)) {
        data["value"] = value;
        data["hex"] = text;
    }
    return report(ctx, req, o, text, data);
}

// ---- i2c set ---------------------------------------------------------------------

struct SetArgs {
    Target target;
    std::string reg, mask;
    // One list takes both because the count of values varies; set_mode separates them.
    std::vector<std::string> values;  // and the mode, last, when one is given
    bool word = false, read_back = false;
};

// What i2c set writes, its arguments checked.
struct Write {
    Target target;
    uint8_t reg = 0;
    Mode mode = Mode::byte;
    // For modes b, w and c, the data to write; mode i uses `block` instead.
    unsigned value = 0;          // mode c sends the register
    std::vector<uint8_t> block;  // mode i
    bool masked = false, read_back = false;
    unsigned mask = 0;
};

// The mode that VALUE... [MODE] and --word choose; the mode taken off `values`.
Mode set_mode(const SetArgs &a, std::vector<std::string> &values) {
    // Without any VALUE the default is a send byte. A last word that looks like a mode is taken
    // off the list: "0x12 0x34 i" leaves two values and mode i, while "c" alone leaves none and
    // mode c.
    Mode mode = values.empty() ? Mode::send : Mode::byte;
    if (!values.empty() && looks_like_mode(values.back())) {
        mode = parse_mode(values.back(), "bwci", "i2cset");
        values.pop_back();
    }
    // Must come before the next test, whose message reads the last element of a.values: once this
    // has passed, --word with a mode other than b or w implies that the list was not empty.
    if (a.word && mode == Mode::send && values.empty() && a.values.empty())
        throw UsageError("VALUE is required for mode w");
    if (a.word && mode != Mode::byte && mode != Mode::word)
        throw UsageError("--word: MODE " + a.values.back() + " is not a word write");
    return a.word ? Mode::word : mode;
}

Write check_set(SetArgs &a) {
    a.target.parse();
    Write w;
    w.reg = uint8_t(number(a.reg, "REG", 0xff));
    // A copy, since set_mode removes the mode from it; a.values keeps the full list for the
    // messages.
    std::vector<std::string> values = a.values;
    w.mode = set_mode(a, values);
    if (w.mode == Mode::send && !values.empty()) throw UsageError("VALUE: mode c writes REG alone, no VALUE");
    // Exactly one value from here on for modes b and w, which the read of values[0] below relies
    // on.
    if ((w.mode == Mode::byte || w.mode == Mode::word) && values.size() != 1)
        throw UsageError(values.empty() ? std::string("VALUE is required for mode ") + mode_letter(w.mode)
                                        : "VALUE: only mode i writes several bytes");
    if (w.mode == Mode::block && (values.empty() || values.size() > kMaxBlockBytes))
        throw UsageError("VALUE: mode i writes 1 to " + std::to_string(kMaxBlockBytes) + " bytes");
    if (w.mode == Mode::block && (!a.mask.empty() || a.read_back))
        throw UsageError(std::string(a.mask.empty() ? "--read-back" : "--mask") +
                         ": not for mode i (a block write), as i2cset");
    // In mode c the register is itself the data byte, so a mask or a read-back applies to REG as
    // it would to a VALUE.
    w.value = w.reg;
    const uint32_t max = w.mode == Mode::word ? 0xffff : 0xff;
    if (w.mode == Mode::block) {
        for (size_t k = 0; k < values.size(); ++k)
            w.block.push_back(uint8_t(number(values[k], "VALUE " + std::to_string(k + 1), 0xff)));
    } else if (w.mode != Mode::send) {
        w.value = number(values[0], "VALUE", max);
    }
    w.masked = !a.mask.empty();
    w.mask = w.masked ? number(a.mask, "--mask", max) : max;
    w.read_back = a.read_back;
    w.target = a.target;
    return w;
}

// The write went through but the register holds something else: exit 1.
int report_read_back(Context &ctx, const Outcome &merged, const json &data, const std::string &why) {
    // Reached when every transfer succeeded but the comparison failed, hence "ok" false beside a
    // driver result of 0.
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
}

int run_set(Context &ctx, Write w) {
    w.target.resolve(ctx);
    ctx.confirm(Family::i2c);
    json data = w.target.fields();
    data["reg"] = w.reg;
    data["mode"] = mode_letter(w.mode);
    if (w.mode == Mode::word) data["word"] = true;
    Outcome merged;
    hw_request req{};
    if (w.mode == Mode::block) {
        std::vector<uint8_t> out = w.block, in;
        // The register goes first in the same transfer, so a full block of 32 values makes 33
        // bytes written.
        out.insert(out.begin(), w.reg);
        data["values"] = w.block;
        return report(ctx, req, transfer(ctx, w.target, out, 0, in, req), "", data);
    }
    // A receive byte reads back what a send byte wrote.
    const Mode read_mode = w.mode == Mode::send ? Mode::receive : w.mode;
    unsigned written = w.value;
    if (w.masked) {
        unsigned old = 0;
        merge(merged, read_register(ctx, w.target, w.reg, read_mode, old, req));
        if (failed(merged)) return report(ctx, req, merged, "", data);
        // Bits set in the mask come from the new value, the others from the old one: value 0x05,
        // mask 0x0f and old 0xa3 give 0x05 | 0xa0 = 0xa5. The last term limits ~mask, which is as
        // wide as unsigned, to the register's width.
        written = (w.value & w.mask) | (old & ~w.mask & (w.mode == Mode::word ? 0xffffu : 0xffu));
        data["mask"] = w.mask;
        data["old"] = old;
    }
    data["value"] = written;
    data["hex"] = show_value(w.mode, written);
    merge(merged, write_register(ctx, w.target, w.reg, w.mode, written, req));
    // A failed write ends here, so the register is not read back after it.
    if (!w.read_back || failed(merged)) return report(ctx, req, merged, "", data);
    unsigned back = 0;
    merge(merged, read_register(ctx, w.target, w.reg, read_mode, back, req));
    if (failed(merged)) return report(ctx, req, merged, "", data);
    data["read_back"] = back;
    // Compared with what was sent, not with VALUE: under a mask the kept bits must match too.
    if (back == written) return report(ctx, req, merged, show_value(w.mode, back), data);
    return report_read_back(ctx, merged, data,
                            "wrote " + show_value(w.mode, written) + ", read back " + show_value(w.mode, back));
}

}  // namespace

void add_get(CLI::App *family, Choice &chosen) {
    auto *get = family->add_subcommand(
        "get", "Read a register (i2c_read_reg; the other modes i2c_write_read), as i2cget");
    // Shared with the callback below, because the options store into these fields during parsing,
    // after this function has returned.
    auto a = std::make_shared<GetArgs>();
    add_target(get, a->target);
    get->add_option("REG", a->reg,
                    "register offset (0x00 to 0xff); without it one byte is read and nothing written (a receive "
                    "byte), as i2cget without DATA-ADDRESS")
        ->type_name("NUMBER");
    get->add_option("MODE", a->mode,
                    "as i2cget's: b read byte data (default), w read word data (low byte first), c write the "
                    "register, then read a byte, i read an I2C block of LEN bytes; s (SMBus block read) and the "
                    "p suffix (PEC) are refused, as libvesmora carries neither")
        ->type_name("b|w|c|i");
    get->add_option("LEN", a->length,
                    "mode i: the bytes to read (1 to " + std::to_string(kMaxBlockBytes) + ", default " +
                        std::to_string(kMaxBlockBytes) + "), as i2cget's LENGTH")
        ->type_name("NUMBER");
    get->add_flag("--word,-w", a->word, "read a 16-bit word, low byte first: mode w (SMBus read word data)");
    // Arguments are checked when the callback runs, and the transfer waits in the chosen command,
    // so a usage error is thrown before the bus is touched.
    get->callback([&chosen, a] {
        const Read r = check_get(*a);
        chosen.command = [r](Context &ctx) { return run_get(ctx, r); };
    });
}

void add_set(CLI::App *family, Choice &chosen) {
    auto *set = family->add_subcommand(
        "set", "Write a register (i2c_write_reg; the other modes i2c_write_read), as i2cset");
    auto a = std::make_shared<SetArgs>();
    add_target(set, a->target);
    set->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    // Added last among the positionals, as a list that takes all the remaining words, MODE
    // included.
    set->add_option("VALUE", a->values,
                    "the value to write (0x00 to 0xff; mode w 0x0000 to 0xffff), several bytes for mode i (1 to " +
                        std::to_string(kMaxBlockBytes) +
                        "); none: REG alone is written (a send byte), as i2cset without VALUE; then MODE, as "
                        "i2cset's: b byte (default), w word (low byte first), c send byte, i I2C block; s (SMBus "
                        "block write) and the p suffix (PEC) are refused, as libvesmora carries neither")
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
        const Write w = check_set(*a);
        chosen.command = [w](Context &ctx) { return run_set(ctx, w); };
    });
}

}  // namespace tool::i2c
