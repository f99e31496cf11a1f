// i2c get, i2c set, i2c transfer, i2c detect, i2c dump: i2c_read_reg,
// i2c_write_reg and i2c_write_read, as i2c-tools' i2cget, i2cset,
// i2ctransfer, i2cdetect and i2cdump use the bus.
#include <cerrno>
#include <memory>

#include "command.h"

namespace tool {

namespace {

struct I2cTarget {
    std::string bus, addr;
    uint8_t bus_number = 0, address = 0;
    // i2c-tools take the 7-bit address; the record holds the 8-bit form.
    void check() {
        bus_number = uint8_t(number(bus, "BUS", 255));
        address = uint8_t(number(addr, "ADDR", 0x7f));
    }
    hw_request request() const {
        hw_request req{};
        req.i2c_bus = bus_number;
        req.i2c_addr = uint8_t(address << 1);
        return req;
    }
    json fields() const { return {{"bus", bus_number}, {"addr", address}}; }
};

void add_i2c_target(CLI::App *sub, I2cTarget &t) {
    sub->add_option("BUS", t.bus, "I2C bus number (0 to 255)")->type_name("NUMBER")->required();
    sub->add_option("ADDR", t.addr, "7-bit slave address (0x00 to 0x7f)")->type_name("NUMBER")->required();
}

std::string hex_word(unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%04x", value & 0xffffu);
    return buffer;
}

// Reads register `reg`: one byte (i2c_read_reg), or a word as SMBus reads
// it (i2c_write_read: the register, then two bytes, low byte first).
Outcome read_register(Context &ctx, const I2cTarget &t, uint8_t reg, bool word, unsigned &value, hw_request &req) {
    req = t.request();
    uint8_t bytes[2] = {0, 0};
    uint8_t out[1] = {reg};
    Outcome o;
    if (word) {
        req.write_buf = out;
        req.write_len = 1;
        req.read_buf = bytes;
        req.read_len = 2;
        o = run(ctx, "i2c_write_read", req);
        value = unsigned(bytes[0] | bytes[1] << 8);
    } else {
        req.i2c_reg = reg;
        req.read_buf = bytes;
        o = run(ctx, "i2c_read_reg", req);
        value = bytes[0];
    }
    return o;
}

// Writes register `reg`: one byte (i2c_write_reg), or a word as SMBus
// writes it (i2c_write_read, write only: the register, low byte, high byte).
Outcome write_register(Context &ctx, const I2cTarget &t, uint8_t reg, bool word, unsigned value, hw_request &req) {
    req = t.request();
    if (word) {
        uint8_t out[3] = {reg, uint8_t(value & 0xff), uint8_t(value >> 8)};
        req.write_buf = out;
        req.write_len = 3;
        req.read_len = 0;
        return run(ctx, "i2c_write_read", req);
    }
    // The library rewrites the buffer in place into register, data.
    uint8_t bytes[2] = {uint8_t(value), 0};
    req.i2c_reg = reg;
    req.write_buf = bytes;
    return run(ctx, "i2c_write_reg", req);
}

struct GetArgs {
    I2cTarget target;
    std::string reg;
    bool word = false;
};

struct SetArgs {
    I2cTarget target;
    std::string reg, value, mask;
    bool word = false, read_back = false;
};

struct TransferArgs {
    I2cTarget target;
    std::vector<std::string> write;
    std::string read = "0";
};

struct DetectArgs {
    std::string bus;
    bool all = false;
};

struct DumpArgs {
    I2cTarget target;
    std::string range = "0x00-0xff";
};

void add_get(CLI::App *i2c, Choice &chosen) {
    auto *get = i2c->add_subcommand("get", "Read one register (i2c_read_reg; a word: i2c_write_read), as i2cget");
    auto a = std::make_shared<GetArgs>();
    add_i2c_target(get, a->target);
    get->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    get->add_flag("--word,-w", a->word, "read a 16-bit word, low byte first (SMBus read word data, as i2cget ... w)");
    get->callback([&chosen, a] {
        a->target.check();
        const uint8_t reg = uint8_t(number(a->reg, "REG", 0xff));
        chosen.command = [a, reg](Context &ctx) {
            ctx.confirm(Family::i2c);
            unsigned value = 0;
            hw_request req{};
            const Outcome o = read_register(ctx, a->target, reg, a->word, value, req);
            json data = a->target.fields();
            data["reg"] = reg;
            if (a->word) data["word"] = true;
            const std::string text = a->word ? hex_word(value) : hex_byte(value);
            if (o.result == 0) {
                data["value"] = value;
                data["hex"] = text;
            }
            return report(ctx, req, o, text, data);
        };
    });
}

void add_set(CLI::App *i2c, Choice &chosen) {
    auto *set = i2c->add_subcommand("set", "Write one register (i2c_write_reg; a word: i2c_write_read), as i2cset");
    auto a = std::make_shared<SetArgs>();
    add_i2c_target(set, a->target);
    set->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    set->add_option("VALUE", a->value, "the value to write (0x00 to 0xff; with --word 0x0000 to 0xffff)")
        ->type_name("NUMBER")
        ->required();
    set->add_flag("--word,-w", a->word, "write a 16-bit word, low byte first (SMBus write word data, as i2cset ... w)");
    set->add_option("--mask,-m", a->mask,
                    "read the register first and change only the bits set in MASK (0x00 to 0xff; with --word "
                    "0x0000 to 0xffff), as i2cset -m")
        ->type_name("MASK");
    set->add_flag("--read-back,-r", a->read_back,
                  "read the register back after writing, print it, and fail (exit 1) if it differs, as i2cset -r");
    set->callback([&chosen, a] {
        a->target.check();
        const uint8_t reg = uint8_t(number(a->reg, "REG", 0xff));
        const uint32_t max = a->word ? 0xffff : 0xff;
        const unsigned value = number(a->value, "VALUE", max);
        const bool masked = !a->mask.empty();
        const unsigned mask = masked ? number(a->mask, "--mask", max) : max;
        chosen.command = [a, reg, value, masked, mask](Context &ctx) {
            ctx.confirm(Family::i2c);
            const auto show = [&](unsigned v) { return a->word ? hex_word(v) : hex_byte(v); };
            json data = a->target.fields();
            data["reg"] = reg;
            if (a->word) data["word"] = true;
            Outcome merged;
            hw_request req{};
            unsigned written = value;
            if (masked) {
                unsigned old = 0;
                merge(merged, read_register(ctx, a->target, reg, a->word, old, req));
                if (merged.result != 0 || !merged.board_failure.empty()) return report(ctx, req, merged, "", data);
                written = (value & mask) | (old & ~mask & (a->word ? 0xffffu : 0xffu));
                data["mask"] = mask;
                data["old"] = old;
            }
            data["value"] = written;
            data["hex"] = show(written);
            merge(merged, write_register(ctx, a->target, reg, a->word, written, req));
            if (!a->read_back || merged.result != 0 || !merged.board_failure.empty())
                return report(ctx, req, merged, "", data);
            unsigned back = 0;
            merge(merged, read_register(ctx, a->target, reg, a->word, back, req));
            if (merged.result != 0 || !merged.board_failure.empty()) return report(ctx, req, merged, "", data);
            data["read_back"] = back;
            if (back == written) return report(ctx, req, merged, show(back), data);
            // The write went through but the register holds something else.
            const std::string why = "wrote " + show(written) + ", read back " + show(back);
            show_library_lines(ctx, merged);
            if (ctx.options.json) {
                json j{{"command", ctx.command}, {"ok", false}, {"result", 0}, {"error", why}};
                for (auto &[key, v] : data.items()) j[key] = v;
                j["messages"] = merged.messages;
                print_json(j);
            } else {
                fflush(stdout);
                fprintf(stderr, "vesmora: %s: %s\n", ctx.command.c_str(), why.c_str());
            }
            return kExitFailed;
        };
    });
}

void add_transfer(CLI::App *i2c, Choice &chosen) {
    auto *transfer = i2c->add_subcommand(
        "transfer", "Write bytes, then read bytes back, as one transfer (i2c_write_read), as i2ctransfer");
    auto a = std::make_shared<TransferArgs>();
    add_i2c_target(transfer, a->target);
    transfer->add_option("--write,-w", a->write, "bytes to write (each 0x00 to 0xff, at most 256)")->type_name("NUMBER");
    transfer->add_option("--read,-r", a->read, "number of bytes to read afterwards (0 to 256)")->type_name("NUMBER");
    transfer->callback([&chosen, a] {
        a->target.check();
        if (a->write.size() > 256) throw UsageError("--write: at most 256 bytes");
        std::vector<uint8_t> out;
        for (size_t k = 0; k < a->write.size(); ++k)
            out.push_back(uint8_t(number(a->write[k], "--write byte " + std::to_string(k + 1), 0xff)));
        const uint32_t count = number(a->read, "--read", 256);
        if (out.empty() && count == 0) throw UsageError("i2c transfer: give --write bytes, --read N or both");
        chosen.command = [a, out, count](Context &ctx) mutable {
            ctx.confirm(Family::i2c);
            hw_request req = a->target.request();
            std::vector<uint8_t> in(count ? count : 1, 0);
            req.write_len = int32_t(out.size());
            req.read_len = int32_t(count);
            req.write_buf = out.data();
            req.read_buf = in.data();
            const Outcome o = run(ctx, "i2c_write_read", req);
            json data = a->target.fields();
            data["write"] = out;
            data["read_count"] = count;
            if (o.result == 0 && count) data["read"] = std::vector<uint8_t>(in.begin(), in.begin() + count);
            return report(ctx, req, o, count ? byte_list(in.data(), count) : "", data);
        };
    });
}

// A driver result that means nothing answered at the address: a NACK as
// the various controllers report it.
bool nothing_answered(const Outcome &o) {
    for (const DriverCall &call : o.calls)
        if (call.failed() && call.result != -ENXIO && call.result != -ENODEV && call.result != -EREMOTEIO &&
            call.result != -EIO && call.result != -ETIMEDOUT && call.result != -EAGAIN)
            return false;
    return !o.calls.empty();
}

// The grid that i2cdetect and i2cdump print: a header of the 16 columns,
// then one row per 16 addresses from the row of `first` to that of `last`.
template <typename Cell>
std::string grid(unsigned first, unsigned last, const char *header_tail, Cell cell) {
    std::string out = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f";
    out += header_tail;
    out += "\n";
    for (unsigned row = first & ~0xfu; row <= last; row += 16) {
        char label[16];
        snprintf(label, sizeof label, "%02x: ", row);
        out += label;
        out += cell(row);
        out += "\n";
    }
    return out;
}

void add_detect(CLI::App *i2c, Choice &chosen) {
    auto *detect = i2c->add_subcommand(
        "detect", "Scan a bus for devices, as i2cdetect: a read of one byte at 0x30-0x37 and 0x50-0x5f, a "
                  "zero-length write elsewhere (i2c_write_read)");
    auto a = std::make_shared<DetectArgs>();
    detect->add_option("BUS", a->bus, "I2C bus number (0 to 255)")->type_name("NUMBER")->required();
    detect->add_flag("--all,-a", a->all, "scan 0x00 to 0x7f (default: 0x08 to 0x77)");
    detect->callback([&chosen, a] {
        const uint8_t bus = uint8_t(number(a->bus, "BUS", 255));
        const unsigned first = a->all ? 0x00 : 0x08, last = a->all ? 0x7f : 0x77;
        chosen.command = [bus, first, last](Context &ctx) {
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
                const bool read = (addr >= 0x30 && addr <= 0x37) || (addr >= 0x50 && addr <= 0x5f);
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
            std::cout << grid(first, last, "", [&](unsigned row) {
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

// "FIRST-LAST", each 0x00 to 0xff, FIRST not above LAST.
void parse_range(const std::string &text, unsigned &first, unsigned &last) {
    const size_t dash = text.find('-');
    if (dash == std::string::npos) throw UsageError("--range: \"" + text + "\" is not FIRST-LAST");
    first = number(text.substr(0, dash), "--range FIRST", 0xff);
    last = number(text.substr(dash + 1), "--range LAST", 0xff);
    if (first > last) throw UsageError("--range: FIRST " + hex_byte(first) + " is above LAST " + hex_byte(last));
}

void add_dump(CLI::App *i2c, Choice &chosen) {
    auto *dump = i2c->add_subcommand(
        "dump", "Read a device's registers one byte at a time (i2c_read_reg), printed as i2cdump prints them");
    auto a = std::make_shared<DumpArgs>();
    add_i2c_target(dump, a->target);
    dump->add_option("--range,-r", a->range, "the registers to read (each 0x00 to 0xff; default 0x00-0xff)")
        ->type_name("FIRST-LAST");
    dump->callback([&chosen, a] {
        a->target.check();
        unsigned first = 0, last = 0;
        parse_range(a->range, first, last);
        chosen.command = [a, first, last](Context &ctx) {
            ctx.confirm(Family::i2c);
            std::vector<int> bytes(256, -1);  // -1: the read failed
            Outcome merged;
            bool any = false;
            for (unsigned reg = first; reg <= last; ++reg) {
                unsigned value = 0;
                hw_request req{};
                Outcome o = read_register(ctx, a->target, uint8_t(reg), false, value, req);
                merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
                if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
                if (o.result == 0) {
                    bytes[reg] = int(value);
                    any = true;
                } else if (!any && (reg == last || !nothing_answered(o))) {
                    // Nothing could be read: no such bus, no device, I2C off.
                    o.messages = merged.messages;
                    return report(ctx, req, o, "", a->target.fields());
                }
            }
            show_library_lines(ctx, merged);
            if (ctx.options.json) {
                json values = json::array();
                for (unsigned reg = first; reg <= last; ++reg)
                    values.push_back(bytes[reg] < 0 ? json(nullptr) : json(bytes[reg]));
                json j{{"command", ctx.command}, {"ok", true}, {"result", 0}, {"first", first}, {"last", last},
                       {"bytes", values},        {"messages", merged.messages}};
                const json fields = a->target.fields();
                for (auto &[key, v] : fields.items()) j[key] = v;
                print_json(j);
                return 0;
            }
            std::cout << grid(first, last, "    0123456789abcdef", [&](unsigned row) {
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
            }) << std::flush;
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
