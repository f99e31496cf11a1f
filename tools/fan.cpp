// fan connect, fan get, fan set: fan_set_connect, fan_speed_read and
// fan_speed_set; fan info: the simulated board's fans, or the Linux fan
// library's configured ones.
#include <iostream>
#include <memory>

#include "command.h"
#include "linux_drivers.h"

namespace tool {

namespace {

// Upper bound given to number() for each fan argument, so its uint32_t result fits the signed
// request fields. 2147483647 passes, while 2147483648 is refused instead of turning negative in
// the int32_t cast.
constexpr uint32_t kInt32Max = 0x7fffffff;

// Raw argument text, filled in by the parser. The options keep references to these strings, and
// parsing happens after add_connect has returned, so the struct lives in a shared_ptr that the
// callback also holds.
struct ConnectArgs {
    std::string fan, a, b;
};

struct GetArgs {
    std::string fan;
};

struct SetArgs {
    std::string fan, speed;
};

// Works in two phases, as add_get and add_set do: the parse callback turns text into a checked
// hw_request and stores a command in `chosen`; that command later makes the driver call and
// reports it.
void add_connect(CLI::App *fan, Choice &chosen) {
    auto *connect = fan->add_subcommand(
        "connect", "Connect a fan and enable its control and status reading (fan_set_connect)");
    auto a = std::make_shared<ConnectArgs>();
    connect->add_option("FAN", a->fan, "fan number (0 to 2147483647)")->type_name("NUMBER")->required();
    connect->add_option("A", a->a, "first connection argument, 0 to 2147483647 (the PWM channel on the simulated board)")->type_name("NUMBER")
        ->required();
    connect->add_option("B", a->b, "second connection argument, 0 to 2147483647 (the tachometer channel on the simulated board)")->type_name("NUMBER")
        ->required();
    // `chosen` is captured by reference and must outlive parsing. If number() throws, no command
    // is stored.
    connect->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        req.fan_connect_a = int32_t(number(a->a, "A", kInt32Max));
        req.fan_connect_b = int32_t(number(a->b, "B", kInt32Max));
        // The request is copied into the command because the callback's local is gone by the time
        // it runs; `mutable` is needed since run() takes the request by non-const reference.
        chosen.command = [req](Context &ctx) mutable {
            // Must come before run(): a refusal here has to leave the fan untouched.
            ctx.confirm(Family::fan);
            const Outcome o = run(ctx, "fan_set_connect", req);
            return report(ctx, req, o, "", json{{"fan", req.fan_num}});
        };
    });
}

// The speed comes back through a two-byte buffer, so it is limited to 0 to 65535. For 3000
// (0x0bb8) the bytes are 0xb8 and 0x0b: 184 + 11 * 256 = 3000.
void add_get(CLI::App *fan, Choice &chosen) {
    auto *get = fan->add_subcommand("get", "Read a fan's speed (fan_speed_read)");
    auto a = std::make_shared<GetArgs>();
    get->add_option("FAN", a->fan, "fan number (0 to 2147483647)")->type_name("NUMBER")->required();
    get->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        chosen.command = [req](Context &ctx) mutable {
            // The buffer belongs to the running command, not the parse callback, so the pointer in
            // `req` stays valid through run() and report(). Zeroing it keeps the decoding below
            // defined if the call fails without writing.
            uint8_t bytes[2] = {0, 0};
            req.read_buf = bytes;
            const Outcome o = run(ctx, "fan_speed_read", req);
            // The low 16 bits of the speed, low byte first.
            const unsigned speed = unsigned(bytes[0] | bytes[1] << 8);
            json data{{"fan", req.fan_num}};
            // Left out on failure, where the zeroed bytes would pass for a fan standing still.
            if (o.result == 0) data["speed"] = speed;
            return report(ctx, req, o, std::to_string(speed), data);
        };
    });
}

void add_set(CLI::App *fan, Choice &chosen) {
    auto *set = fan->add_subcommand("set", "Set a fan's speed (fan_speed_set)");
    auto a = std::make_shared<SetArgs>();
    set->add_option("FAN", a->fan, "fan number (0 to 2147483647)")->type_name("NUMBER")->required();
    set->add_option("SPEED", a->speed, "speed, 0 to 2147483647 (RPM on the simulated board)")->type_name("NUMBER")->required();
    set->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        req.fan_speed = int32_t(number(a->speed, "SPEED", kInt32Max));
        chosen.command = [req](Context &ctx) mutable {
            ctx.confirm(Family::fan);
            const Outcome o = run(ctx, "fan_speed_set", req);
            return report(ctx, req, o, "", json{{"fan", req.fan_num}});
        };
    });
}

// The simulated board's fans, as the board describes them: what no driver
// function reads back (the connection, the enables, the speed set).
int info(Context &ctx) {
    // The Linux fan library says what each configured fan is bound to.
    if (const int linux_exit = linux_fan_info(ctx); linux_exit >= 0) return linux_exit;
    // Reached when linux_fan_info returned a negative value; zero or above is already the exit
    // code. The inventory describes only the simulated board, so other drivers are turned away
    // before it is read.
    if (!ctx.host.simulated(Family::fan))
        throw UsageError("fan info lists the simulated board's fans, or the Linux fan library's; these drivers "
                         "do not say what a fan is connected to (fan get reads a speed)");
    const json &inventory = ctx.inventory();
    // Checked first because operator[] on a const json object has undefined behaviour for a
    // missing key.
    if (!inventory.contains("fans"))
        throw HostError("the simulated board listed its fans in text that is not the expected JSON");
    const json &fans = inventory["fans"];
    if (ctx.options.json) {
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"fans", fans}, {"messages", json::array()}});
        return 0;
    }
    auto on = [](const json &flag) { return flag.get<bool>() ? "on" : "off"; };
    // The headings are row 0 of the same table, so they count towards the column widths, and
    // table[0] exists even when there are no fans.
    std::vector<std::vector<std::string>> table = {
        {"FAN", "CONNECTED", "CONTROL", "STATUS READ", "SPEED SET", "TACHOMETER", "NAME"}};
    for (const json &fan : fans) {
        const std::string connected =
            fan["connected"].get<bool>() ? "pwm " + std::to_string(fan["connected_pwm"].get<int>()) + ", tach " +
                                               std::to_string(fan["connected_tach"].get<int>())
                                         : "no";
        // The cells follow the order of the headings above; a new column needs a change in both
        // places.
        table.push_back({std::to_string(fan["fan"].get<int>()), connected, on(fan["control"]), on(fan["status_read"]),
                         std::to_string(fan["speed"].get<long long>()),
                         std::to_string(fan["tachometer"].get<long long>()) + " rpm", fan["name"].get<std::string>()});
    }
    // Each column is as wide as its longest cell, plus two spaces. Under "FAN" (3 characters), "0"
    // gets 3 - 1 + 2 = 4 spaces. The last cell is not padded, so lines carry no trailing blanks.
    std::vector<size_t> width(table[0].size(), 0);
    for (const auto &row : table)
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    for (const auto &row : table) {
        std::string line;
        for (size_t k = 0; k < row.size(); ++k)
            line += k + 1 < row.size() ? row[k] + std::string(width[k] - row[k].size() + 2, ' ') : row[k];
        std::cout << line << "\n";
    }
    std::cout << std::flush;
    return 0;
}

}  // namespace

// Registers all four subcommands, whatever `chosen.only` names. Their callbacks keep a reference
// to `chosen`, and the one that is parsed fills in its command.
void add_fan(CLI::App &app, Choice &chosen) {
    CLI::App *fan = app.add_subcommand("fan", "Fan connection, speed reading and setting, and the list of fans");
    add_connect(fan, chosen);
    add_get(fan, chosen);
    add_set(fan, chosen);
    fan->add_subcommand("info",
                        "List the fans: on the simulated board their connection, control and status reading, "
                        "speed set and tachometer; on the Linux fan library each configured fan's hwmon device, "
                        "channels, mode and readings")
        ->callback([&chosen] { chosen.command = info; });
}

}  // namespace tool
