// vesmora: runs one libvesmora operation from the command line, on the
// simulated board or on real driver libraries.
//
// Exit codes: 0 success, 1 the operation failed (its status is named),
// 2 bad usage or an argument out of range, 3 the libraries could not be
// loaded or the board state cannot be used.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "host.h"
#include "vesmora_sim.h"

namespace tool {

using json = nlohmann::json;

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitSetup = 3;

// An argument that is malformed or out of range.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::string hex(uint64_t value) {
    char buffer[24];
    snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string hex_byte(unsigned value) {
    char buffer[8];
    snprintf(buffer, sizeof buffer, "0x%02x", value & 0xffu);
    return buffer;
}

// A number in decimal or 0x-hex, from 0 to `max`; the error names the argument.
uint32_t number(const std::string &text, const std::string &name, uint32_t max) {
    const bool is_hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = is_hex ? text.substr(2) : text;
    const char *allowed = is_hex ? "0123456789abcdefABCDEF" : "0123456789";
    if (digits.empty() || digits.find_first_not_of(allowed) != std::string::npos)
        throw UsageError(name + ": \"" + text + "\" is not a number (decimal or 0x-hex)");
    errno = 0;
    const unsigned long long value = std::strtoull(digits.c_str(), nullptr, is_hex ? 16 : 10);
    if (errno == ERANGE || value > max)
        throw UsageError(name + ": " + text + " is out of range (0 to " + (is_hex ? hex(max) : std::to_string(max)) +
                         ")");
    return static_cast<uint32_t>(value);
}

// The global options, and the per-invocation choice of command.
struct Options {
    std::string drivers;
    std::string library;
    std::string board;
    std::string state;
    bool i2c_off = false;
    bool trace = false;
    bool json = false;
};

struct Context {
    Host &host;
    const Options &options;
};

using Command = std::function<int(Context &)>;

// ---- reporting --------------------------------------------------------------

void print_json(const json &j) {
    fflush(stdout);
    std::cout << j.dump() << std::endl;
}

void print_error(const Options &options, const std::string &text, int exit_code) {
    if (options.json) {
        print_json({{"ok", false}, {"error", text}, {"exit", exit_code}});
        return;
    }
    fflush(stdout);
    fprintf(stderr, "vesmora: %s\n", text.c_str());
}

// Reports one operation: its value on success, its status by name on
// failure. `data` holds the command's own JSON fields.
int report(Context &ctx, const std::string &command, const hw_request &req, const Outcome &outcome,
           const std::string &text, json data) {
    const bool ok = outcome.result == 0;
    if (ctx.options.json) {
        json j{{"command", command}, {"ok", ok}, {"result", outcome.result}};
        if (!ok) j["status"] = {{"code", req.status}, {"name", status_name(req.status)}};
        for (auto &[key, value] : data.items()) j[key] = value;
        j["messages"] = outcome.messages;
        if (ctx.options.trace) j["trace"] = outcome.trace;
        print_json(j);
    } else if (ok) {
        if (!text.empty()) std::cout << text << std::endl;
    } else {
        fflush(stdout);
        fprintf(stderr, "vesmora: %s: %s (status %d)\n", command.c_str(), status_name(req.status).c_str(),
                req.status);
    }
    return ok ? 0 : kExitFailed;
}

std::string join(const std::vector<std::string> &words) {
    std::string out;
    for (const std::string &w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

std::string byte_list(const uint8_t *bytes, size_t count) {
    std::string out;
    for (size_t k = 0; k < count; ++k) out += (k ? " " : "") + hex_byte(bytes[k]);
    return out;
}

// ---- commands ---------------------------------------------------------------

Outcome run(Context &ctx, const char *name, hw_request &req) {
    ctx.host.set_i2c_enabled(!ctx.options.i2c_off);
    req.status = 0;
    return ctx.host.call(name, req);
}

// Each command checks its arguments and fills its record when the command
// line is parsed, so that a bad argument is refused before any library is
// loaded or the board is touched; the command itself runs later.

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
    sub->add_option("BUS", t.bus, "I2C bus number (0 to 255)")->required();
    sub->add_option("ADDR", t.addr, "7-bit slave address (0x00 to 0x7f)")->required();
}

void add_i2c(CLI::App &app, Command &chosen) {
    CLI::App *i2c = app.add_subcommand("i2c", "I2C register access and raw transfers");

    auto *get = i2c->add_subcommand("get", "Read one register (i2c_read_reg)");
    auto get_args = std::make_shared<std::pair<I2cTarget, std::string>>();
    add_i2c_target(get, get_args->first);
    get->add_option("REG", get_args->second, "register offset (0x00 to 0xff)")->required();
    get->callback([&chosen, get_args] {
        hw_request req{};
        get_args->first.fill(req);
        req.i2c_reg = uint8_t(number(get_args->second, "REG", 0xff));
        const std::string label = "i2c get " + get_args->first.text() + " " + get_args->second;
        chosen = [req, label](Context &ctx) mutable {
            uint8_t value[1] = {0};
            req.read_buf = value;
            const Outcome o = run(ctx, "i2c_read_reg", req);
            return report(ctx, label, req, o, hex_byte(value[0]),
                          o.result == 0 ? json{{"value", value[0]}, {"hex", hex_byte(value[0])}} : json::object());
        };
    });

    auto *set = i2c->add_subcommand("set", "Write one register (i2c_write_reg)");
    auto set_args = std::make_shared<std::tuple<I2cTarget, std::string, std::string>>();
    add_i2c_target(set, std::get<0>(*set_args));
    set->add_option("REG", std::get<1>(*set_args), "register offset (0x00 to 0xff)")->required();
    set->add_option("VALUE", std::get<2>(*set_args), "byte to write (0x00 to 0xff)")->required();
    set->callback([&chosen, set_args] {
        const auto &[target, reg, value] = *set_args;
        hw_request req{};
        target.fill(req);
        req.i2c_reg = uint8_t(number(reg, "REG", 0xff));
        const uint8_t data = uint8_t(number(value, "VALUE", 0xff));
        const std::string label = "i2c set " + target.text() + " " + reg + " " + value;
        chosen = [req, data, label](Context &ctx) mutable {
            // The library rewrites the buffer in place into register, data.
            uint8_t bytes[2] = {data, 0};
            req.write_buf = bytes;
            const Outcome o = run(ctx, "i2c_write_reg", req);
            return report(ctx, label, req, o, "", json::object());
        };
    });

    auto *transfer = i2c->add_subcommand(
        "transfer", "Write bytes, then read bytes back, as one transfer (i2c_write_read)");
    struct TransferArgs {
        I2cTarget target;
        std::vector<std::string> write;
        std::string read = "0";
    };
    auto t_args = std::make_shared<TransferArgs>();
    add_i2c_target(transfer, t_args->target);
    transfer->add_option("--write,-w", t_args->write, "bytes to write (each 0x00 to 0xff)");
    transfer->add_option("--read,-r", t_args->read, "number of bytes to read afterwards (0 to 256)");
    transfer->callback([&chosen, t_args] {
        const TransferArgs &a = *t_args;
        if (a.write.size() > 256) throw UsageError("--write: at most 256 bytes");
        std::vector<uint8_t> out;
        for (size_t k = 0; k < a.write.size(); ++k)
            out.push_back(uint8_t(number(a.write[k], "--write byte " + std::to_string(k + 1), 0xff)));
        const uint32_t count = number(a.read, "--read", 256);
        if (out.empty() && count == 0) throw UsageError("i2c transfer: give --write bytes, --read N or both");
        hw_request req{};
        a.target.fill(req);
        req.write_len = int32_t(out.size());
        req.read_len = int32_t(count);
        const std::string label = "i2c transfer " + a.target.text();
        chosen = [req, out, count, label](Context &ctx) mutable {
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

// Words a firmware engineer may type for a pin value.
uint8_t pin_value(const std::string &text) {
    if (text == "high" || text == "out" || text == "output") return 1;
    if (text == "low" || text == "in" || text == "input") return 0;
    return uint8_t(number(text, "VALUE", 0xff));
}

void add_gpio(CLI::App &app, Command &chosen) {
    CLI::App *gpio = app.add_subcommand("gpio", "GPIO pin level, direction and polarity");

    struct PinArgs {
        std::string pin, value;
        bool direction = false, polarity = false;
        const char *flag() const { return direction ? " --direction" : polarity ? " --polarity" : ""; }
    };
    auto add_flags = [](CLI::App *sub, PinArgs &a, const char *dir_help, const char *pol_help) {
        auto *d = sub->add_flag("--direction,-d", a.direction, dir_help);
        auto *p = sub->add_flag("--polarity,-p", a.polarity, pol_help);
        d->excludes(p);
    };

    auto *get = gpio->add_subcommand("get", "Read a pin's level, or its direction or polarity (gpio_read)");
    auto g = std::make_shared<PinArgs>();
    get->add_option("PIN", g->pin, "pin number (0 to 255)")->required();
    add_flags(get, *g, "read the direction (1 output, 0 input on the simulated board)",
              "read the polarity (1 high, 0 low on the simulated board)");
    get->callback([&chosen, g] {
        hw_request req{};
        req.gpio_pin = uint8_t(number(g->pin, "PIN", 255));
        // Any code but 5 and 7 reads the level; 0 is the plain choice.
        req.function = g->direction ? GPIO_FUNC_GET_DIR : g->polarity ? GPIO_FUNC_GET_POL : 0;
        const char *what = g->direction ? "direction" : g->polarity ? "polarity" : "level";
        const std::string label = "gpio get " + g->pin + g->flag();
        chosen = [req, what, label](Context &ctx) mutable {
            uint8_t value[1] = {0};
            req.read_buf = value;
            const Outcome o = run(ctx, "gpio_read", req);
            json data{{"pin", req.gpio_pin}, {"property", what}};
            if (o.result == 0) data["value"] = value[0];
            return report(ctx, label, req, o, std::to_string(value[0]), data);
        };
    });

    auto *set = gpio->add_subcommand("set", "Set a pin's level, or its direction or polarity (gpio_write)");
    auto s = std::make_shared<PinArgs>();
    set->add_option("PIN", s->pin, "pin number (0 to 255)")->required();
    set->add_option("VALUE", s->value,
                    "0 to 255 (nonzero: high level, output, high polarity); also high/low, in/out")
        ->required();
    add_flags(set, *s, "set the direction (VALUE nonzero: output)", "set the polarity (VALUE nonzero: high)");
    set->callback([&chosen, s] {
        hw_request req{};
        req.gpio_pin = uint8_t(number(s->pin, "PIN", 255));
        req.function = s->direction ? GPIO_FUNC_SET_DIR : s->polarity ? GPIO_FUNC_SET_POL : 0;
        const uint8_t input = pin_value(s->value);
        const std::string label = "gpio set " + s->pin + " " + s->value + s->flag();
        chosen = [req, input, label](Context &ctx) mutable {
            uint8_t value[1] = {input};
            req.write_buf = value;
            const Outcome o = run(ctx, "gpio_write", req);
            return report(ctx, label, req, o, "", json{{"pin", req.gpio_pin}});
        };
    });
}

constexpr uint32_t kInt32Max = 0x7fffffff;

void add_fan(CLI::App &app, Command &chosen) {
    CLI::App *fan = app.add_subcommand("fan", "Fan connection, speed reading and speed setting");

    auto *connect = fan->add_subcommand(
        "connect", "Connect a fan and enable its control and status reading (fan_set_connect)");
    auto c = std::make_shared<std::array<std::string, 3>>();
    connect->add_option("FAN", (*c)[0], "fan number")->required();
    connect->add_option("A", (*c)[1], "first connection argument (the PWM channel on the simulated board)")
        ->required();
    connect->add_option("B", (*c)[2], "second connection argument (the tachometer channel on the simulated board)")
        ->required();
    connect->callback([&chosen, c] {
        hw_request req{};
        req.fan_num = int32_t(number((*c)[0], "FAN", kInt32Max));
        req.fan_connect_a = int32_t(number((*c)[1], "A", kInt32Max));
        req.fan_connect_b = int32_t(number((*c)[2], "B", kInt32Max));
        const std::string label = "fan connect " + join({(*c)[0], (*c)[1], (*c)[2]});
        chosen = [req, label](Context &ctx) mutable {
            const Outcome o = run(ctx, "fan_set_connect", req);
            return report(ctx, label, req, o, "", json{{"fan", req.fan_num}});
        };
    });

    auto *get = fan->add_subcommand("get", "Read a fan's speed (fan_speed_read)");
    auto g = std::make_shared<std::string>();
    get->add_option("FAN", *g, "fan number")->required();
    get->callback([&chosen, g] {
        hw_request req{};
        req.fan_num = int32_t(number(*g, "FAN", kInt32Max));
        const std::string label = "fan get " + *g;
        chosen = [req, label](Context &ctx) mutable {
            uint8_t bytes[2] = {0, 0};
            req.read_buf = bytes;
            const Outcome o = run(ctx, "fan_speed_read", req);
            // The low 16 bits of the speed, low byte first.
            const unsigned speed = unsigned(bytes[0] | bytes[1] << 8);
            json data{{"fan", req.fan_num}};
            if (o.result == 0) data["speed"] = speed;
            return report(ctx, label, req, o, std::to_string(speed), data);
        };
    });

    auto *set = fan->add_subcommand("set", "Set a fan's speed (fan_speed_set)");
    auto s = std::make_shared<std::pair<std::string, std::string>>();
    set->add_option("FAN", s->first, "fan number")->required();
    set->add_option("SPEED", s->second, "speed (RPM on the simulated board)")->required();
    set->callback([&chosen, s] {
        hw_request req{};
        req.fan_num = int32_t(number(s->first, "FAN", kInt32Max));
        req.fan_speed = int32_t(number(s->second, "SPEED", kInt32Max));
        const std::string label = "fan set " + s->first + " " + s->second;
        chosen = [req, label](Context &ctx) mutable {
            const Outcome o = run(ctx, "fan_speed_set", req);
            return report(ctx, label, req, o, "", json{{"fan", req.fan_num}});
        };
    });
}

// PECI GetTemp as the simulated board defines it: client address, command
// 0x01, write length 1; the reply is a completion code and two data bytes,
// the temperature in 1/64 degree C, signed, low byte first.
constexpr uint8_t kPeciGetTemp = 0x01;
constexpr uint8_t kPeciGetTempWriteLength = 1;
constexpr uint8_t kPeciGetTempReplyLength = 3;

void add_peci(CLI::App &app, Command &chosen) {
    CLI::App *peci = app.add_subcommand("peci", "PECI temperature read");
    auto *temp = peci->add_subcommand("temp", "Read a CPU's temperature with GetTemp (peci_read_temp)");
    auto client = std::make_shared<std::string>("0x30");
    temp->add_option("CLIENT", *client, "PECI client address (0x30 is the first CPU)")->capture_default_str();
    temp->callback([&chosen, client] {
        hw_request req{};
        req.peci_req0 = uint8_t(number(*client, "CLIENT", 0xff));
        req.peci_req1 = kPeciGetTemp;
        req.peci_req2 = kPeciGetTempWriteLength;
        req.peci_reply_len = kPeciGetTempReplyLength;
        const std::string label = "peci temp " + *client;
        chosen = [req, label](Context &ctx) mutable {
            uint8_t reply[23] = {};
            req.read_buf = reply;
            const Outcome o = run(ctx, "peci_read_temp", req);
            const int16_t raw = int16_t(reply[0] | reply[1] << 8);
            const double celsius = raw / 64.0;
            char text[32];
            snprintf(text, sizeof text, "%.2f \u00b0C", celsius);
            json data{{"client", hex_byte(req.peci_req0)}};
            if (o.result == 0) {
                data["temperature_c"] = celsius;
                data["reply"] = std::vector<uint8_t>(reply, reply + 2);
            }
            return report(ctx, label, req, o, text, data);
        };
    });
}

// mmap read and adc read: the export puts one byte into read_buf and sets
// read_len.
Command one_byte_read(const char *symbol, const char *label) {
    return [symbol, label](Context &ctx) {
        hw_request req{};
        uint8_t value[1] = {0xff};
        req.read_buf = value;
        const Outcome o = run(ctx, symbol, req);
        return report(ctx, label, req, o, hex_byte(value[0]),
                      json{{"value", value[0]}, {"read_len", req.read_len}});
    };
}

void add_fixed(CLI::App &app, Command &chosen) {
    CLI::App *mmap = app.add_subcommand("mmap", "Memory-map accessors (fixed results, no hardware)");
    mmap->add_subcommand("read", "Read the memory map (mmap_read): one byte")
        ->callback([&chosen] { chosen = one_byte_read("mmap_read", "mmap read"); });
    mmap->add_subcommand("write", "Write the memory map (mmap_write): accepted, no effect")->callback([&chosen] {
        chosen = [](Context &ctx) {
            hw_request req{};
            const Outcome o = run(ctx, "mmap_write", req);
            return report(ctx, "mmap write", req, o, "", json::object());
        };
    });
    CLI::App *adc = app.add_subcommand("adc", "ADC accessor (fixed result, no hardware)");
    adc->add_subcommand("read", "Read the ADC (adc_read): one byte")
        ->callback([&chosen] { chosen = one_byte_read("adc_read", "adc read"); });
    mmap->require_subcommand(1);
    adc->require_subcommand(1);
}

// ---- board state ------------------------------------------------------------

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw HostError("cannot read state file " + path + ": " + strerror(errno));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A summary of the state a person can read; --json gives the whole file.
void show_state(const json &state, const std::string &path) {
    const json &board = state.at("board");
    std::cout << "board " << board.value("name", "") << " (state " << path << ")\n";
    for (const json &bus : board.at("i2c"))
        for (const json &device : bus.at("devices")) {
            const std::string key = std::to_string(bus.at("bus").get<int>()) + ":" +
                                    device.at("address").get<std::string>();
            const json &live = state.at("i2c").at(key);
            std::cout << "i2c " << bus.at("bus") << " " << device.at("address").get<std::string>() << "  "
                      << device.at("type").get<std::string>() << "  " << device.value("name", "") << "\n";
            if (device.at("type") == "eeprom") {
                const std::string data = live.at("data");
                std::cout << "  pointer " << hex_byte(live.at("pointer").get<unsigned>()) << "\n";
                const size_t size = data.size() / 2;
                for (size_t row = 0; row < size && row < 4096; row += 16) {
                    char label[16];
                    snprintf(label, sizeof label, "  %04zx:", row);
                    std::cout << label;
                    for (size_t k = row; k < row + 16 && k < size; ++k) std::cout << " " << data.substr(2 * k, 2);
                    std::cout << "\n";
                }
            } else {
                std::cout << "  temperature " << device.at("temperature_c").get<double>() << " C, pointer "
                          << live.at("pointer") << ", config " << hex_byte(live.at("config").get<unsigned>())
                          << ", thyst " << hex(live.at("thyst").get<unsigned>()) << ", tos "
                          << hex(live.at("tos").get<unsigned>()) << "\n";
            }
        }
    const json &pins = state.at("gpio");
    std::map<int, json> named;
    for (const json &pin : board.at("gpio").at("pins")) named[pin.at("pin").get<int>()] = pin;
    std::cout << "gpio " << pins.size() << " pins (others: input, polarity high, input level 0)\n";
    for (size_t p = 0; p < pins.size(); ++p) {
        const json &pin = pins[p];
        const bool is_default = pin.at("direction") == "input" && pin.at("polarity") == "high";
        auto it = named.find(int(p));
        if (it == named.end() && is_default) continue;
        std::cout << "  pin " << p << "  " << pin.at("direction").get<std::string>() << ", polarity "
                  << pin.at("polarity").get<std::string>();
        if (pin.at("direction") == "output") std::cout << ", level " << pin.at("level");
        else std::cout << ", input " << (it != named.end() ? it->second.value("input", 0) : 0);
        if (it != named.end()) std::cout << "  " << it->second.value("name", "");
        std::cout << "\n";
    }
    for (const json &fan : board.at("fans").at("fans")) {
        const json &live = state.at("fans").at(std::to_string(fan.at("fan").get<int>()));
        std::cout << "fan " << fan.at("fan") << "  " << fan.value("name", "") << " (pwm " << fan.at("pwm")
                  << ", tach " << fan.at("tach") << ", max " << fan.at("max_rpm") << " rpm)\n  "
                  << (live.at("connected").get<bool>() ? "connected to pwm " + live.at("pwm").dump() + ", tach " +
                                                             live.at("tach").dump()
                                                       : std::string("not connected"))
                  << ", control " << (live.at("control").get<bool>() ? "on" : "off") << ", status read "
                  << (live.at("status_read").get<bool>() ? "on" : "off") << ", speed set " << live.at("speed")
                  << "\n";
    }
    for (const json &client : board.at("peci"))
        std::cout << "peci " << client.at("address").get<std::string>() << "  " << client.value("name", "")
                  << ", " << client.at("temperature_c").get<double>() << " C\n";
}

void add_board(CLI::App &app, Command &chosen) {
    CLI::App *board = app.add_subcommand("board", "Show or reset the simulated board's state");
    board->add_subcommand("show", "Show the board and its state")->callback([&chosen] {
        chosen = [](Context &ctx) {
            const std::string path = ctx.host.setup_board(ctx.options.board, ctx.options.state, 0);
            json state;
            try {
                state = json::parse(read_text(path));
                if (ctx.options.json) {
                    print_json({{"ok", true}, {"state_file", path}, {"state", state}});
                } else {
                    show_state(state, path);
                }
            } catch (const json::exception &e) {
                throw HostError("state file " + path + " is damaged: " + e.what());
            }
            return 0;
        };
    });
    board->add_subcommand("reset", "Return the board to its power-on state")->callback([&chosen] {
        chosen = [](Context &ctx) {
            const std::string path = ctx.host.setup_board(ctx.options.board, ctx.options.state, VESMORA_SIM_RESET);
            if (ctx.options.json)
                print_json({{"ok", true}, {"state_file", path}});
            else
                std::cout << "board reset to its power-on state (" << path << ")" << std::endl;
            return 0;
        };
    });
    board->require_subcommand(1);
}

// ---- the tour ---------------------------------------------------------------

int dispatch(const std::vector<std::string> &args, Host *host, Options &options);

// One step of the tour and what it must give on the default board: its
// exit code and, where the step prints a value, the line it prints
// (nullptr: not compared).
struct DemoStep {
    const char *comment;
    std::vector<std::string> args;
    int exit_code = 0;
    const char *output = nullptr;
};

const std::vector<DemoStep> &demo_steps() {
    static const std::vector<DemoStep> steps = {
        {"A 256-byte EEPROM answers at 0x50 on bus 0: write a register, read it back.",
         {"i2c", "set", "0", "0x50", "0x10", "0x5a"}, 0, ""},
        {nullptr, {"i2c", "get", "0", "0x50", "0x10"}, 0, "0x5a"},
        {"A raw transfer: the first byte sets the EEPROM's address, the rest are stored from there.",
         {"i2c", "transfer", "0", "0x50", "--write", "0x20", "0xde", "0xad", "0xbe", "0xef"}, 0, ""},
        {"Write the address only, then read four bytes back in one transfer.",
         {"i2c", "transfer", "0", "0x50", "--write", "0x20", "--read", "4"}, 0, "0xde 0xad 0xbe 0xef"},
        {"An LM75 temperature sensor at 0x48 on bus 1: register 0 is the temperature (whole degrees in the "
         "first byte), register 1 the configuration.",
         {"i2c", "transfer", "1", "0x48", "--write", "0x00", "--read", "2"}, 0, "0x1b 0x80"},
        {nullptr, {"i2c", "set", "1", "0x48", "0x01", "0x02"}, 0, ""},
        {nullptr, {"i2c", "get", "1", "0x48", "0x01"}, 0, "0x02"},
        {"Nothing answers at 0x51: the driver NACKs and the operation fails with status 1.",
         {"i2c", "get", "0", "0x51", "0x00"}, 1, ""},
        {"With I2C access switched off (EnDisI2CBusFlag 0) no driver is called: status 11.",
         {"--i2c-off", "i2c", "get", "0", "0x50", "0x10"}, 1, ""},
        {"GPIO pin 0 (POWER_LED) is an output: switch it on and read it back.", {"gpio", "set", "0", "1"}, 0, ""},
        {nullptr, {"gpio", "get", "0"}, 0, "1"},
        {nullptr, {"gpio", "get", "0", "--direction"}, 0, "1"},
        {"Pin 6 (POWER_BUTTON) is an input the board drives high; a low polarity inverts what it reads.",
         {"gpio", "get", "6"}, 0, "1"},
        {nullptr, {"gpio", "set", "6", "low", "--polarity"}, 0, ""},
        {nullptr, {"gpio", "get", "6"}, 0, "0"},
        {"An input's level belongs to the board: setting it fails with status 2.", {"gpio", "set", "6", "1"}, 1, ""},
        {"Fan 0 must be connected (PWM channel 0, tachometer channel 0) before its speed can be read or set.",
         {"fan", "get", "0"}, 1, ""},
        {nullptr, {"fan", "connect", "0", "0", "0"}, 0, ""},
        {nullptr, {"fan", "set", "0", "3000"}, 0, ""},
        {nullptr, {"fan", "get", "0"}, 0, "3000"},
        {"The tachometer never reads more than the fan's maximum (12000 rpm).", {"fan", "set", "0", "20000"}, 0, ""},
        {nullptr, {"fan", "get", "0"}, 0, "12000"},
        {"Fan 2's tachometer is broken: enabling its status reading fails, and the library says so.",
         {"fan", "connect", "2", "2", "2"}, 1, ""},
        {"PECI GetTemp from the CPU at 0x30, and from an address where no CPU answers.", {"peci", "temp"}, 0},
        {nullptr, {"peci", "temp", "0x31"}, 1, ""},
        {"The memory-map and ADC accessors answer a fixed 0 without touching hardware.", {"mmap", "read"}, 0,
         "0x00"},
        {nullptr, {"mmap", "write"}, 0, ""},
        {nullptr, {"adc", "read"}, 0, "0x00"},
    };
    return steps;
}

// Copies what is written to a stream into a string while it still reaches
// the stream, for as long as it lives.
class TeeBuffer : public std::streambuf {
public:
    explicit TeeBuffer(std::ostream &stream) : stream_(stream), target_(stream.rdbuf(this)) {}
    ~TeeBuffer() override { finish(); }
    TeeBuffer(const TeeBuffer &) = delete;
    TeeBuffer &operator=(const TeeBuffer &) = delete;

    // Restores the stream and returns what passed through.
    std::string finish() {
        if (target_ != nullptr) {
            stream_.rdbuf(target_);
            target_ = nullptr;
        }
        return copy_;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        copy_.push_back(char(c));
        return target_->sputc(char(c));
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        copy_.append(s, size_t(n));
        return target_->sputn(s, n);
    }
    int sync() override { return target_->pubsync(); }

private:
    std::ostream &stream_;
    std::streambuf *target_;
    std::string copy_;
};

// A private directory for a throwaway state, beside the user's own state.
std::string make_demo_directory() {
    std::string base;
    const char *xdg = std::getenv("XDG_STATE_HOME");
    const char *home = std::getenv("HOME");
    if (xdg != nullptr && xdg[0] == '/') base = std::string(xdg) + "/vesmora";
    else if (home != nullptr && home[0] == '/') base = std::string(home) + "/.local/state/vesmora";
    else throw HostError("no state directory: set XDG_STATE_HOME or HOME, or name a state file with --state");
    std::string path;
    for (size_t slash = 1; slash != std::string::npos;) {
        slash = base.find('/', slash + 1);
        path = base.substr(0, slash);
        if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw HostError("cannot create " + path + ": " + strerror(errno));
    }
    std::string dir = base + "/demo-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) throw HostError("cannot create a directory in " + base + ": " + strerror(errno));
    return dir;
}

int run_demo(Context &ctx) {
    // With --json only the steps' own objects are printed, one per line.
    const bool narrate = !ctx.options.json;
    std::string dir;
    std::string state = ctx.options.state;
    if (state.empty()) {
        dir = make_demo_directory();
        state = dir + "/state.json";
        if (narrate)
            std::cout << "# The tour runs on a throwaway board state in " << dir
                      << " (removed afterwards); your own board state is not touched.\n";
    } else if (narrate) {
        std::cout << "# The tour runs on the state file " << state << ", which it resets first.\n";
    }
    ctx.host.setup_board(ctx.options.board, state, VESMORA_SIM_RESET);
    Options step_options = ctx.options;
    std::vector<std::string> surprises;
    for (const DemoStep &step : demo_steps()) {
        if (narrate && step.comment) std::cout << "\n# " << step.comment << "\n";
        if (narrate) std::cout << "$ vesmora " << join(step.args) << std::endl;
        // What the step prints goes to the terminal as usual and is kept for
        // the comparison (in --json the objects differ, so only exit codes).
        TeeBuffer tee(std::cout);
        const int code = dispatch(step.args, &ctx.host, step_options);
        const std::string printed = tee.finish();
        std::string trimmed = printed;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        if (code != step.exit_code)
            surprises.push_back("`vesmora " + join(step.args) + "` exited " + std::to_string(code) + ", expected " +
                                std::to_string(step.exit_code));
        else if (narrate && step.output != nullptr && trimmed != step.output)
            surprises.push_back("`vesmora " + join(step.args) + "` printed \"" + trimmed + "\", expected \"" +
                                step.output + "\"");
    }
    fflush(stdout);
    if (!dir.empty()) {
        unlink(state.c_str());
        unlink((state + ".lock").c_str());
        rmdir(dir.c_str());
    }
    if (surprises.empty()) return 0;
    for (const std::string &surprise : surprises) fprintf(stderr, "vesmora: demo: %s\n", surprise.c_str());
    fprintf(stderr, "vesmora: demo: %zu of %zu steps did not give what the tour expects of the default board\n",
            surprises.size(), demo_steps().size());
    return kExitFailed;
}

// ---- the command line -------------------------------------------------------

std::vector<std::string> split_list(const std::string &text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

void build(CLI::App &app, Options &options, Command &chosen, bool &own_setup) {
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
    add_fixed(app, chosen);
    add_board(app, chosen);
    app.add_subcommand("demo", "A short tour of every family on a throwaway simulated board")->callback([&] {
        own_setup = true;
        chosen = run_demo;
    });
    for (CLI::App *board : app.get_subcommands([](CLI::App *sub) { return sub->get_name() == "board"; }))
        board->parse_complete_callback([&] { own_setup = true; });
    for (CLI::App *family : app.get_subcommands([](CLI::App *sub) { return sub->get_name() != "demo"; }))
        family->require_subcommand(1);
    app.require_subcommand(1);
}

// Parses and runs one command. With `host` null (a fresh process) the
// libraries are loaded first; the tour passes its own host for each step.
int dispatch(const std::vector<std::string> &args, Host *host, Options &options) {
    CLI::App app{"vesmora: run libvesmora operations from the command line, on the simulated board "
                 "or on real driver libraries.\nExit codes: 0 success, 1 operation failed, "
                 "2 bad usage, 3 libraries or board state unusable."};
    app.name("vesmora");
    Command chosen;
    bool own_setup = false;  // board commands and the tour open the state themselves
    Options parsed = options;
    build(app, parsed, chosen, own_setup);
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
            return chosen(ctx);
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
        if (!own.simulated() && own_setup) throw UsageError("this command needs the simulated board");
        // Open the board state up front, so that a damaged state file is
        // reported here, by name, rather than as failing driver calls.
        if (own.simulated() && !own_setup) own.setup_board(parsed.board, parsed.state, 0);
        Context ctx{own, parsed};
        return chosen(ctx);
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
