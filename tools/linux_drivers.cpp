// The open Linux driver libraries' own functions (linux/vesmora_linux.h),
// as the tool uses them: failure reasons and forcing; and what every
// command checks at start.
#include "linux_drivers.h"

#include <cerrno>
#include <cstring>

#include "command.h"
#include "vesmora_linux.h"

namespace tool {

namespace {

using LastFailure = int (*)(char *, size_t, int *);
using I2cForce = int (*)(int);

const char *family_name(Family family) {
    switch (family) {
        case Family::i2c: return "i2c";
        case Family::gpio: return "gpio";
        case Family::fan: return "fan";
        case Family::peci: return "peci";
    }
    return "?";
}

LastFailure last_failure_of(const Host &host, Family family) {
    const std::string name = std::string("vesmora_linux_") + family_name(family) + "_last_failure";
    return reinterpret_cast<LastFailure>(host.family_symbol(family, name.c_str()));
}

std::string unusable(Family family, const std::string &reason) {
    return std::string("the Linux ") + family_name(family) + " driver library cannot be used: " + reason;
}

}  // namespace

void add_driver_reasons(const Host &host, Outcome &outcome) {
    bool asked[4] = {false, false, false, false};
    for (auto call = outcome.calls.rbegin(); call != outcome.calls.rend(); ++call) {
        // Only a family's last failed call: the library keeps its last reason.
        if (!call->failed() || !call->defined || asked[int(call->family)]) continue;
        asked[int(call->family)] = true;
        const LastFailure last = last_failure_of(host, call->family);
        char text[1024] = "";
        const int kind = last != nullptr ? last(text, sizeof text, nullptr) : VESMORA_LINUX_NO_FAILURE;
        if (kind == VESMORA_LINUX_NO_FAILURE) continue;
        if (kind == VESMORA_LINUX_UNCONFIGURED && outcome.board_failure.empty())
            outcome.board_failure = unusable(call->family, text);
        call->detail = text;
        if (call->family == Family::i2c && call->result < 0 && call->result > -4096) {
            const char *name = strerrorname_np(-call->result);
            if (name != nullptr) call->detail = std::string("-") + name + ": " + call->detail;
            if (call->result == -EBUSY) call->detail += "; -f forces the transfer past the driver";
        }
    }
}

void prepare(Context &ctx) {
    if (!ctx.options.pin_names.empty()) ctx.pin_names();
    if (!ctx.options.force || ctx.host.simulated(Family::i2c)) return;
    const auto force = reinterpret_cast<I2cForce>(ctx.host.family_symbol(Family::i2c, "vesmora_linux_i2c_force"));
    if (force == nullptr)
        throw UsageError("-f, --force: these I2C drivers offer no way past a kernel driver (the Linux I2C "
                         "library does)");
    force(1);
}

}  // namespace tool
