// fan connect, fan get, fan set: fan_set_connect, fan_speed_read and
// fan_speed_set.
#include <memory>

#include "command.h"

namespace tool {

namespace {

constexpr uint32_t kInt32Max = 0x7fffffff;

struct ConnectArgs {
    std::string fan, a, b;
};

struct GetArgs {
    std::string fan;
};

struct SetArgs {
    std::string fan, speed;
};

void add_connect(CLI::App *fan, Choice &chosen) {
    auto *connect = fan->add_subcommand(
        "connect", "Connect a fan and enable its control and status reading (fan_set_connect)");
    auto a = std::make_shared<ConnectArgs>();
    connect->add_option("FAN", a->fan, "fan number")->type_name("NUMBER")->required();
    connect->add_option("A", a->a, "first connection argument (the PWM channel on the simulated board)")->type_name("NUMBER")
        ->required();
    connect->add_option("B", a->b, "second connection argument (the tachometer channel on the simulated board)")->type_name("NUMBER")
        ->required();
    connect->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        req.fan_connect_a = int32_t(number(a->a, "A", kInt32Max));
        req.fan_connect_b = int32_t(number(a->b, "B", kInt32Max));
        const std::string label = "fan connect " + join({a->fan, a->a, a->b});
        chosen.command = [req, label](Context &ctx) mutable {
            const Outcome o = run(ctx, "fan_set_connect", req);
            return report(ctx, label, req, o, "", json{{"fan", req.fan_num}});
        };
    });
}

void add_get(CLI::App *fan, Choice &chosen) {
    auto *get = fan->add_subcommand("get", "Read a fan's speed (fan_speed_read)");
    auto a = std::make_shared<GetArgs>();
    get->add_option("FAN", a->fan, "fan number")->type_name("NUMBER")->required();
    get->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        const std::string label = "fan get " + a->fan;
        chosen.command = [req, label](Context &ctx) mutable {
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
}

void add_set(CLI::App *fan, Choice &chosen) {
    auto *set = fan->add_subcommand("set", "Set a fan's speed (fan_speed_set)");
    auto a = std::make_shared<SetArgs>();
    set->add_option("FAN", a->fan, "fan number")->type_name("NUMBER")->required();
    set->add_option("SPEED", a->speed, "speed (RPM on the simulated board)")->type_name("NUMBER")->required();
    set->callback([&chosen, a] {
        hw_request req{};
        req.fan_num = int32_t(number(a->fan, "FAN", kInt32Max));
        req.fan_speed = int32_t(number(a->speed, "SPEED", kInt32Max));
        const std::string label = "fan set " + a->fan + " " + a->speed;
        chosen.command = [req, label](Context &ctx) mutable {
            const Outcome o = run(ctx, "fan_speed_set", req);
            return report(ctx, label, req, o, "", json{{"fan", req.fan_num}});
        };
    });
}

}  // namespace

void add_fan(CLI::App &app, Choice &chosen) {
    CLI::App *fan = app.add_subcommand("fan", "Fan connection, speed reading and speed setting");
    add_connect(fan, chosen);
    add_get(fan, chosen);
    add_set(fan, chosen);
}

}  // namespace tool
