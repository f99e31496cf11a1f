// i2c get, i2c set, i2c transfer: i2c_read_reg, i2c_write_reg and
// i2c_write_read.
#include <memory>

#include "command.h"

namespace tool {

namespace {

struct I2cTarget {
    std::string bus, addr;
    // i2c-tools take the 7-bit address; the record holds the 8-bit form.
    void fill(hw_request &req) const {
        req.i2c_bus = uint8_t(number(bus, "BUS", 255));
        req.i2c_addr = uint8_t(number(addr, "ADDR", 0x7f) << 1);
    }
    std::string text() const { return bus + " " + addr; }
};

void add_i2c_target(CLI::App *sub, I2cTarget &t) {
    sub->add_option("BUS", t.bus, "I2C bus number (0 to 255)")->type_name("NUMBER")->required();
    sub->add_option("ADDR", t.addr, "7-bit slave address (0x00 to 0x7f)")->type_name("NUMBER")->required();
}

struct GetArgs {
    I2cTarget target;
    std::string reg;
};

struct SetArgs {
    I2cTarget target;
    std::string reg, value;
};

struct TransferArgs {
    I2cTarget target;
    std::vector<std::string> write;
    std::string read = "0";
};

void add_get(CLI::App *i2c, Choice &chosen) {
    auto *get = i2c->add_subcommand("get", "Read one register (i2c_read_reg)");
    auto a = std::make_shared<GetArgs>();
    add_i2c_target(get, a->target);
    get->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    get->callback([&chosen, a] {
        hw_request req{};
        a->target.fill(req);
        req.i2c_reg = uint8_t(number(a->reg, "REG", 0xff));
        const std::string label = "i2c get " + a->target.text() + " " + a->reg;
        chosen.command = [req, label](Context &ctx) mutable {
            uint8_t value[1] = {0};
            req.read_buf = value;
            const Outcome o = run(ctx, "i2c_read_reg", req);
            return report(ctx, label, req, o, hex_byte(value[0]),
                          o.result == 0 ? json{{"value", value[0]}, {"hex", hex_byte(value[0])}} : json::object());
        };
    });
}

void add_set(CLI::App *i2c, Choice &chosen) {
    auto *set = i2c->add_subcommand("set", "Write one register (i2c_write_reg)");
    auto a = std::make_shared<SetArgs>();
    add_i2c_target(set, a->target);
    set->add_option("REG", a->reg, "register offset (0x00 to 0xff)")->type_name("NUMBER")->required();
    set->add_option("VALUE", a->value, "byte to write (0x00 to 0xff)")->type_name("NUMBER")->required();
    set->callback([&chosen, a] {
        hw_request req{};
        a->target.fill(req);
        req.i2c_reg = uint8_t(number(a->reg, "REG", 0xff));
        const uint8_t data = uint8_t(number(a->value, "VALUE", 0xff));
        const std::string label = "i2c set " + a->target.text() + " " + a->reg + " " + a->value;
        chosen.command = [req, data, label](Context &ctx) mutable {
            // The library rewrites the buffer in place into register, data.
            uint8_t bytes[2] = {data, 0};
            req.write_buf = bytes;
            const Outcome o = run(ctx, "i2c_write_reg", req);
            return report(ctx, label, req, o, "", json::object());
        };
    });
}

void add_transfer(CLI::App *i2c, Choice &chosen) {
    auto *transfer = i2c->add_subcommand(
        "transfer", "Write bytes, then read bytes back, as one transfer (i2c_write_read)");
    auto a = std::make_shared<TransferArgs>();
    add_i2c_target(transfer, a->target);
    transfer->add_option("--write,-w", a->write, "bytes to write (each 0x00 to 0xff)")->type_name("NUMBER");
    transfer->add_option("--read,-r", a->read, "number of bytes to read afterwards (0 to 256)")->type_name("NUMBER");
    transfer->callback([&chosen, a] {
        if (a->write.size() > 256) throw UsageError("--write: at most 256 bytes");
        std::vector<uint8_t> out;
        for (size_t k = 0; k < a->write.size(); ++k)
            out.push_back(uint8_t(number(a->write[k], "--write byte " + std::to_string(k + 1), 0xff)));
        const uint32_t count = number(a->read, "--read", 256);
        if (out.empty() && count == 0) throw UsageError("i2c transfer: give --write bytes, --read N or both");
        hw_request req{};
        a->target.fill(req);
        req.write_len = int32_t(out.size());
        req.read_len = int32_t(count);
        const std::string label = "i2c transfer " + a->target.text();
        chosen.command = [req, out, count, label](Context &ctx) mutable {
            std::vector<uint8_t> in(count ? count : 1, 0);
            req.write_buf = out.data();
            req.read_buf = in.data();
            const Outcome o = run(ctx, "i2c_write_read", req);
            json data = json::object();
            if (o.result == 0 && count) data["read"] = std::vector<uint8_t>(in.begin(), in.begin() + count);
            return report(ctx, label, req, o, count ? byte_list(in.data(), count) : "", data);
        };
    });
}

}  // namespace

void add_i2c(CLI::App &app, Choice &chosen) {
    CLI::App *i2c = app.add_subcommand("i2c", "I2C register access and raw transfers");
    add_get(i2c, chosen);
    add_set(i2c, chosen);
    add_transfer(i2c, chosen);
}

}  // namespace tool
