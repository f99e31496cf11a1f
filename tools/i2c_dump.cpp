// i2c dump: a device's registers read one after another (i2c_read_reg;
// the other modes i2c_write_read) and printed as i2cdump prints them.
#include <algorithm>
#include <iostream>
#include <memory>

#include "i2c.h"

namespace tool::i2c {

namespace {

struct DumpArgs {
    Target target;
    std::string mode;
    std::string range = "0x00-0xff";
};

// What i2c dump reads, its arguments checked.
struct Dump {
    Target target;
    unsigned first = 0, last = 0;
    Mode mode = Mode::byte;
    bool even_words = false;  // i2cdump's W: words at even registers only
};

// "FIRST-LAST", each 0x00 to 0xff, FIRST not above LAST.
void parse_range(const std::string &text, unsigned &first, unsigned &last) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) throw UsageError("--range: \"" + text + "\" is not FIRST-LAST");
    first = number(text.substr(0, dash), "--range FIRST", 0xff);
    last = number(text.substr(dash + 1), "--range LAST", 0xff);
    if (first > last) throw UsageError("--range: FIRST " + hex_byte(first) + " is above LAST " + hex_byte(last));
}

Dump check_dump(DumpArgs &a) {
    a.target.parse();
    Dump d;
    parse_range(a.range, d.first, d.last);
    // 'W' is i2cdump's even-register word mode; the others are parse_mode's.
    d.even_words = a.mode == "W";
    d.mode = a.mode.empty() || d.even_words ? (d.even_words ? Mode::word : Mode::byte)
                                            : parse_mode(a.mode, "bwci", "i2cdump");
    if (d.even_words && (d.first % 2 != 0 || d.last % 2 != 1))
        throw UsageError("--range: mode W reads words at even registers: FIRST even, LAST odd");
    d.target = a.target;
    return d;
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

// One read at `reg` by the dump's mode: the values read into `read`, and
// the registers it covers in `step`.
Outcome read_step(Context &ctx, const Dump &d, unsigned reg, std::vector<int> &read, unsigned &step,
                  hw_request &req) {
    step = 1;
    std::vector<uint8_t> in;
    Outcome o;
    if (d.mode == Mode::block) {
        step = std::min(unsigned(kMaxBlockBytes), d.last - reg + 1);
        o = transfer(ctx, d.target, {uint8_t(reg)}, step, in, req);
        read.assign(in.begin(), in.begin() + step);
    } else if (d.mode == Mode::send) {
        o = transfer(ctx, d.target, {}, 1, in, req);
        read = {in[0]};
    } else {
        unsigned value = 0;
        o = read_register(ctx, d.target, uint8_t(reg), d.mode, value, req);
        if (d.even_words) {
            read = {int(value & 0xff), int(value >> 8)};
            step = 2;
        } else {
            read = {int(value)};
        }
    }
    return o;
}

// The registers read, as i2cdump prints them, or as JSON.
int print_dump(Context &ctx, const Dump &d, const std::vector<int> &values, const Outcome &merged) {
    const bool words_grid = d.mode == Mode::word && !d.even_words;
    show_library_lines(ctx, merged);
    if (ctx.options.json) {
        json list = json::array();
        for (unsigned reg = d.first; reg <= d.last; ++reg)
            list.push_back(values[reg] < 0 ? json(nullptr) : json(values[reg]));
        json j{{"command", ctx.command},  {"ok", true},    {"result", 0},
               {"mode", d.even_words ? "W" : mode_letter(d.mode)},
               {"first", d.first},        {"last", d.last}, {words_grid ? "words" : "bytes", list},
               {"messages", merged.messages}};
        const json fields = d.target.fields();
        for (auto &[key, v] : fields.items()) j[key] = v;
        print_json(j);
        return 0;
    }
    std::cout << (words_grid ? word_grid(values, d.first, d.last) : byte_grid(values, d.first, d.last)) << std::flush;
    return 0;
}

int run_dump(Context &ctx, Dump d) {
    d.target.resolve(ctx);
    ctx.confirm(Family::i2c);
    hw_request req{};
    if (d.mode == Mode::send) {
        // i2cdump c: the first register written, then a receive byte for each.
        std::vector<uint8_t> in;
        const Outcome o = transfer(ctx, d.target, {uint8_t(d.first)}, 0, in, req);
        if (failed(o)) return report(ctx, req, o, "", d.target.fields());
    }
    std::vector<int> values(256, -1);  // bytes, or words for mode w; -1: the read failed
    Outcome merged, last_failure;
    hw_request last_req{};
    bool any = false;
    for (unsigned reg = d.first, step = 1; reg <= d.last; reg += step) {
        std::vector<int> read;
        const Outcome o = read_step(ctx, d, reg, read, step, req);
        if (failed(o)) last_failure = o, last_req = req;
        merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
        if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
        if (!failed(o)) {
            for (size_t k = 0; k < read.size() && reg + k <= 0xff; ++k) values[reg + k] = read[k];
            any = true;
        }
        // Before anything was read, a failure that is no NACK (no such
        // bus, I2C switched off), or the last register, ends the dump.
        if (failed(o) && !any && (reg + step > d.last || !nothing_answered(o))) break;
    }
    if (!any) {
        last_failure.messages = merged.messages;
        return report(ctx, last_req, last_failure, "", d.target.fields());
    }
    return print_dump(ctx, d, values, merged);
}

}  // namespace

void add_dump(CLI::App *family, Choice &chosen) {
    auto *dump = family->add_subcommand(
        "dump", "Read a device's registers (i2c_read_reg; the other modes i2c_write_read), printed as i2cdump "
                "prints them");
    auto a = std::make_shared<DumpArgs>();
    add_target(dump, a->target);
    dump->add_option("MODE", a->mode,
                     "as i2cdump's: b byte data (default), w word data (a word read at every register, 8 a row), W "
                     "word data at even registers only, c consecutive bytes (FIRST written, then one byte read "
                     "after another), i I2C block reads of up to " + std::to_string(kMaxBlockBytes) +
                         " bytes; s (SMBus block) and the p suffix (PEC) are refused, as libvesmora carries neither")
        ->type_name("b|w|W|c|i");
    dump->add_option("--range,-r", a->range,
                     "the registers to read (each 0x00 to 0xff; default 0x00-0xff; mode W: FIRST even, LAST odd)")
        ->type_name("FIRST-LAST");
    dump->callback([&chosen, a] {
        const Dump d = check_dump(*a);
        chosen.command = [d](Context &ctx) { return run_dump(ctx, d); };
    });
}

}  // namespace tool::i2c
