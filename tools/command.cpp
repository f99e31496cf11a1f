// Number checks, running one export and reporting it, shared by every
// command family.
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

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

Outcome run(Context &ctx, const char *name, hw_request &req) {
    ctx.host.set_i2c_enabled(!ctx.options.i2c_off);
    req.status = 0;
    return ctx.host.call(name, req);
}

}  // namespace tool
