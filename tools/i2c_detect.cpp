// i2c detect: a bus scanned for devices (i2c_write_read), as i2cdetect;
// the buses listed (-l) and what an adapter can do (-F), as i2cdetect -l
// and -F, from the simulated board or the kernel.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <memory>

#include "i2c.h"
#include "number.h"

namespace tool::i2c {

namespace {

struct DetectArgs {
    Bus bus;
    std::string first, last;
    bool all = false, quick = false, read = false, list = false, functions = false;
};

// How each address is probed.
enum class Probe {
    chosen,  // as i2cdetect chooses: a read where a write could change a device, else a zero-length write
    quick,   // a zero-length write everywhere (-q)
    read,    // a one-byte read everywhere (-r)
};

// What a scan probes, its arguments checked.
struct Scan {
    Bus bus;
    unsigned first = 0, last = 0;
    Probe probe = Probe::chosen;
};

// What a scan found at each address.
enum class Seen { nothing, answered, busy };

// i2cdetect -l: each bus, its type, its adapter's name and what it is.
int list_buses(Context &ctx) {
    const std::vector<kernel::I2cAdapter> buses = bus_list(ctx);
    if (ctx.options.json) {
        json list = json::array();
        for (const kernel::I2cAdapter &bus : buses)
            list.push_back({{"bus", bus.number},
                            {"name", bus.name},
                            {"type", bus.type},
                            {"path", "/dev/i2c" + std::to_string(bus.number)}});
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"buses", list}, {"messages", json::array()}});
        return 0;
    }
    std::string out;
    for (const kernel::I2cAdapter &bus : buses) {
        char line[512];
        snprintf(line, sizeof line, "i2c-%u\t%-10s\t%-32s\t%s\n", bus.number, bus.type.c_str(), bus.name.c_str(),
                 bus.algorithm.c_str());
        out += line;
    }
    std::cout << out << std::flush;
    return 0;
}

// What the simulated board's adapter of `bus` can do: any write, then any
// read, in one transfer; no count that the device gives, no PEC.
unsigned long simulated_functions(Context &ctx, uint8_t bus) {
    bool present = false;
    for (const json &b : ctx.inventory()["i2c"]) present = present || b.value("bus", -1) == int(bus);
    if (!present) throw UsageError("i2c detect -F: the simulated board has no bus " + std::to_string(bus));
    unsigned long functions = 0;
    for (const kernel::I2cFunction &f : kernel::i2c_function_names())
        if (strcmp(f.name, "SMBus Block Read") != 0 && strcmp(f.name, "SMBus Block Process Call") != 0 &&
            strcmp(f.name, "SMBus PEC") != 0)
            functions |= f.bit;
    return functions;
}

// i2cdetect -F: what the adapter of the bus can do.
int list_functions(Context &ctx, uint8_t bus) {
    unsigned long functions = 0;
    std::string path;
    if (ctx.host.simulated(Family::i2c)) {
        functions = simulated_functions(ctx, bus);
        path = "/dev/i2c" + std::to_string(bus);
    } else if (ctx.host.linux_driver(Family::i2c)) {
        const int error = kernel::i2c_functionality(bus, functions, path);
        if (error < 0) {
            const std::string why = "i2c detect -F: " + path + ": " + strerror(-error);
            print_error(ctx.options, why, kExitFailed);
            return kExitFailed;
        }
    } else {
        throw UsageError("i2c detect -F: the I2C drivers (" + ctx.host.family_library(Family::i2c) +
                         ") do not say what an adapter can do; the simulated board and the Linux I2C library do");
    }
    if (ctx.options.json) {
        json list = json::object();
        for (const kernel::I2cFunction &f : kernel::i2c_function_names()) list[f.name] = (functions & f.bit) != 0;
        print_json({{"command", ctx.command}, {"ok", true},        {"result", 0}, {"bus", bus},
                    {"path", path},           {"functions", list}, {"messages", json::array()}});
        return 0;
    }
    std::string out = "Functionalities implemented by " + path + ":\n";
    for (const kernel::I2cFunction &f : kernel::i2c_function_names()) {
        char line[80];
        snprintf(line, sizeof line, "%-32s %s\n", f.name, (functions & f.bit) ? "yes" : "no");
        out += line;
    }
    std::cout << out << std::flush;
    return 0;
}

// FIRST or LAST of i2c detect, from `lo` to `hi`: a number out of that
// range is refused naming it, with `hint`.
unsigned detect_bound(const std::string &text, const char *name, unsigned lo, unsigned hi, const char *hint) {
    uint64_t value = 0;
    std::string why = vesmora_number::parse(text, lo, hi, value);
    if (why.empty()) return unsigned(value);
    if (vesmora_number::parse(text, 0, UINT64_MAX, value).empty()) why += hint;
    throw UsageError(std::string(name) + ": " + why);
}

Scan check_scan(DetectArgs &a) {
    Scan s;
    s.first = a.all ? 0x00 : 0x08;
    s.last = a.all ? 0x7f : 0x77;
    if (!a.first.empty() && a.last.empty()) throw UsageError("LAST is required with FIRST (see --help)");
    if (!a.first.empty()) {
        // As i2cdetect: within the default range, LAST not below FIRST.
        const unsigned hi = s.last;
        s.first = detect_bound(a.first, "FIRST", s.first, hi, a.all ? "" : "; --all widens it");
        s.last = detect_bound(a.last, "LAST", s.first, hi, "");
    }
    s.probe = a.quick ? Probe::quick : a.read ? Probe::read : Probe::chosen;
    s.bus = a.bus;
    return s;
}

// One probe of the scan's device `t`, its address set to `addr`: a read of
// one byte, or a write of nothing.
Outcome probe_address(Context &ctx, Target &t, unsigned addr, Probe probe, hw_request &req) {
    t.address = uint8_t(addr);
    // A write could move an EEPROM's pointer or change a device's state at
    // these addresses: read there instead.
    const bool read = probe == Probe::read ||
                      (probe == Probe::chosen && ((addr >= 0x30 && addr <= 0x37) || (addr >= 0x50 && addr <= 0x5f)));
    std::vector<uint8_t> in;
    return transfer(ctx, t, {}, read ? 1 : 0, in, req);
}

// The scan's result, as i2cdetect prints it: every row, blank outside the range.
int print_scan(Context &ctx, const Scan &s, uint8_t bus, const std::vector<Seen> &seen, const Outcome &merged) {
    json found = json::array(), held = json::array();
    for (unsigned addr = s.first; addr <= s.last; ++addr) {
        if (seen[addr] == Seen::answered) found.push_back(addr);
        if (seen[addr] == Seen::busy) held.push_back(addr);
    }
    show_library_lines(ctx, merged);
    if (ctx.options.json) {
        print_json({{"command", ctx.command}, {"ok", true}, {"result", 0}, {"bus", bus}, {"first", s.first},
                    {"last", s.last}, {"found", found}, {"busy", held}, {"messages", merged.messages}});
        return 0;
    }
    std::cout << grid(0x00, 0x7f, 16, kColumns, [&](unsigned row) {
        std::string cells;
        for (unsigned addr = row; addr < row + 16; ++addr) {
            char cell[16];
            if (addr < s.first || addr > s.last) snprintf(cell, sizeof cell, "   ");
            else if (seen[addr] == Seen::answered) snprintf(cell, sizeof cell, "%02x ", addr);
            else if (seen[addr] == Seen::busy) snprintf(cell, sizeof cell, "UU ");
            else snprintf(cell, sizeof cell, "-- ");
            cells += cell;
        }
        return cells;
    }) << std::flush;
    return 0;
}

int run_scan(Context &ctx, const Scan &s) {
    const uint8_t bus = bus_number(ctx, s.bus);
    ctx.confirm(Family::i2c);
    std::vector<Seen> seen(128, Seen::nothing);
    Outcome merged;
    bool any = false;
    Target t;
    t.bus.number = bus;
    for (unsigned addr = s.first; addr <= s.last; ++addr) {
        hw_request req{};
        Outcome o = probe_address(ctx, t, addr, s.probe, req);
        merged.messages.insert(merged.messages.end(), o.messages.begin(), o.messages.end());
        if (!o.board_failure.empty()) return report(ctx, req, o, "", json::object());
        if (o.result == 0) {
            seen[addr] = Seen::answered;
            any = true;
            continue;
        }
        // A kernel driver holds the address.
        for (const DriverCall &call : o.calls)
            if (call.result == -EBUSY) seen[addr] = Seen::busy, any = true;
        // Before anything answered, a failure that is no NACK (no such bus,
        // I2C switched off) means the scan says nothing.
        if (!any && !nothing_answered(o)) {
            o.messages = merged.messages;
            return report(ctx, req, o, "", json{{"bus", bus}});
        }
    }
    return print_scan(ctx, s, bus, seen, merged);
}

// The command that the options choose: -l, -F or a scan.
void choose_detect(DetectArgs &a, Choice &chosen) {
    if (a.list) {
        if (!a.bus.text.empty() || a.functions || a.quick || a.read || a.all)
            throw UsageError("--list: takes no BUS and no other option");
        chosen.command = [](Context &ctx) { return list_buses(ctx); };
        return;
    }
    if (a.bus.text.empty()) throw UsageError("BUS is required (see --help)");
    a.bus.parse();
    if (a.functions) {
        if (!a.first.empty() || a.quick || a.read || a.all) throw UsageError("--functions: takes BUS alone");
        const Bus bus = a.bus;
        chosen.command = [bus](Context &ctx) { return list_functions(ctx, bus_number(ctx, bus)); };
        return;
    }
    const Scan s = check_scan(a);
    chosen.command = [s](Context &ctx) { return run_scan(ctx, s); };
}

}  // namespace

void add_detect(CLI::App *family, Choice &chosen) {
    auto *detect = family->add_subcommand(
        "detect", "Scan a bus for devices, as i2cdetect: by default a read of one byte at 0x30-0x37 and 0x50-0x5f "
                  "and a zero-length write elsewhere (i2c_write_read); list the buses (-l) or what an adapter can "
                  "do (-F)");
    auto a = std::make_shared<DetectArgs>();
    detect->add_option("BUS", a->bus.text, kBusHelp)->type_name("NUMBER|NAME");
    detect->add_option("FIRST", a->first, "the first address to probe (default 0x08; with --all 0x00)")
        ->type_name("NUMBER");
    detect->add_option("LAST", a->last, "the last address to probe (default 0x77; with --all 0x7f), as i2cdetect")
        ->type_name("NUMBER");
    detect->add_flag("--all,-a", a->all, "scan 0x00 to 0x7f (default: 0x08 to 0x77)");
    auto *quick = detect->add_flag("--quick,-q", a->quick, "probe every address with a zero-length write (SMBus quick "
                                                           "command), as i2cdetect -q");
    auto *read = detect->add_flag("--read,-r", a->read,
                                  "probe every address with a one-byte read (SMBus receive byte), as i2cdetect -r");
    quick->excludes(read);
    detect->add_flag("--list,-l", a->list,
                     "list the buses with their adapters' names, as i2cdetect -l: the simulated board's, or the "
                     "kernel's with the Linux I2C library (i2c-N is libvesmora's bus N); no bus is touched");
    detect->add_flag("--functions,-F", a->functions,
                     "list what the adapter of BUS can do, as i2cdetect -F: the simulated board's, or the kernel's "
                     "with the Linux I2C library; no bus is touched");
    detect->callback([&chosen, a] { choose_detect(*a, chosen); });
}

}  // namespace tool::i2c
