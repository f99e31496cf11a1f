// Number checks, running one export and reporting it, shared by every
// command family.
#include "command.h"

#include <cstdio>
#include <iostream>

#include "number.h"

namespace tool {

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

uint32_t number(const std::string &text, const std::string &name, uint32_t max) {
    uint64_t value = 0;
    const std::string why = vesmora_number::parse(text, 0, max, value);
    if (!why.empty()) throw UsageError(name + ": " + why);
    return static_cast<uint32_t>(value);
}

void print_json(const json &j) {
    fflush(stdout);
    std::cout << j.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
}

void print_error(const Options &options, const std::string &text, int exit_code) {
    if (options.json) {
        print_json({{"ok", false},
                    {"result", -1},
                    {"messages", json::array()},
                    {"error", text},
                    {"exit", exit_code}});
        return;
    }
    fflush(stdout);
    fprintf(stderr, "vesmora: %s\n", text.c_str());
}

int report(Context &ctx, const std::string &command, const hw_request &req, const Outcome &outcome,
           const std::string &text, json data) {
    if (!outcome.board_failure.empty()) {
        if (ctx.options.json) {
            json j{{"command", command},         {"ok", false},
                   {"result", outcome.result},   {"messages", outcome.messages},
                   {"error", outcome.board_failure}, {"exit", kExitSetup}};
            if (ctx.options.trace) j["trace"] = outcome.trace;
            print_json(j);
        } else {
            fflush(stdout);
            fprintf(stderr, "vesmora: %s: %s\n", command.c_str(), outcome.board_failure.c_str());
        }
        return kExitSetup;
    }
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

Outcome run(Context &ctx, const char *name, hw_request &req) {
    ctx.host.set_i2c_enabled(!ctx.options.i2c_off);
    req.status = 0;
    return ctx.host.call(name, req);
}

}  // namespace tool
