// board show, board reset: the simulated board's state, through the
// functions the simulated board exports for hosts. The tool knows nothing
// of the state file's format: the board describes itself.
#include <iostream>

#include "command.h"
#include "vesmora_sim.h"

namespace tool {

namespace {

int show(Context &ctx) {
    const std::string path = ctx.host.setup_board(ctx.options.board, ctx.options.state, 0);
    const std::string text = ctx.host.show_board(ctx.options.json);
    if (ctx.options.json) {
        json state;
        try {
            state = json::parse(text);
        } catch (const json::exception &e) {
            throw HostError(std::string("the simulated board described its state in text that is not JSON: ") +
                            e.what());
        }
        print_json({{"command", ctx.command},
                    {"ok", true},
                    {"result", 0},
                    {"messages", json::array()},
                    {"state_file", path},
                    {"state", state}});
    } else {
        std::cout << text << std::flush;
    }
    return 0;
}

int reset(Context &ctx) {
    const std::string path = ctx.host.setup_board(ctx.options.board, ctx.options.state, VESMORA_SIM_RESET);
    if (ctx.options.json)
        print_json({{"command", ctx.command},
                    {"ok", true},
                    {"result", 0},
                    {"messages", json::array()},
                    {"state_file", path}});
    else
        std::cout << "board reset to its power-on state (" << path << ")" << std::endl;
    return 0;
}

}  // namespace

void add_board(CLI::App &app, Choice &chosen) {
    CLI::App *board = app.add_subcommand("board", "Show or reset the simulated board's state");
    board->add_subcommand("show", "Show the board and its state")->callback([&chosen] { chosen.command = show; });
    board->add_subcommand("reset", "Return the board to its power-on state")->callback([&chosen] {
        chosen.command = reset;
    });
    board->require_subcommand(1);
    // The board commands open the state themselves.
    board->parse_complete_callback([&chosen] { chosen.own_setup = true; });
}

}  // namespace tool
