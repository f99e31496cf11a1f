// board show, board reset: the simulated board's state.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>

#include "command.h"
#include "vesmora_sim.h"

namespace tool {

namespace {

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

}  // namespace

void add_board(CLI::App &app, Choice &chosen) {
    CLI::App *board = app.add_subcommand("board", "Show or reset the simulated board's state");
    board->add_subcommand("show", "Show the board and its state")->callback([&chosen] {
        chosen.command = [](Context &ctx) {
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
        chosen.command = [](Context &ctx) {
            const std::string path = ctx.host.setup_board(ctx.options.board, ctx.options.state, VESMORA_SIM_RESET);
            if (ctx.options.json)
                print_json({{"ok", true}, {"state_file", path}});
            else
                std::cout << "board reset to its power-on state (" << path << ")" << std::endl;
            return 0;
        };
    });
    board->require_subcommand(1);
    // The board commands open the state themselves.
    board->parse_complete_callback([&chosen] { chosen.own_setup = true; });
}

}  // namespace tool
