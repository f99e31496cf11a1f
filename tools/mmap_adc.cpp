// mmap read, mmap write, adc read: the fixed-value accessors. They take no
// arguments.
#include "command.h"

namespace tool {

namespace {

// mmap read and adc read: the export puts one byte into read_buf and sets
// read_len.
Command one_byte_read(const char *symbol) {
    return [symbol](Context &ctx) {
        hw_request req{};
        uint8_t value[1] = {0xff};
        req.read_buf = value;
        const Outcome o = run(ctx, symbol, req);
        return report(ctx, req, o, hex_byte(value[0]),
                      json{{"value", value[0]}, {"read_len", req.read_len}});
    };
}

int mmap_write(Context &ctx) {
    hw_request req{};
    const Outcome o = run(ctx, "mmap_write", req);
    return report(ctx, req, o, "", json::object());
}

}  // namespace

void add_mmap_adc(CLI::App &app, Choice &chosen) {
    CLI::App *mmap = app.add_subcommand("mmap", "Memory-map accessors (fixed results, no hardware)");
    mmap->add_subcommand("read", "Read the memory map (mmap_read): one byte")
        ->callback([&chosen] { chosen.command = one_byte_read("mmap_read"); });
    mmap->add_subcommand("write", "Write the memory map (mmap_write): accepted, no effect")
        ->callback([&chosen] { chosen.command = mmap_write; });
    CLI::App *adc = app.add_subcommand("adc", "ADC accessor (fixed result, no hardware)");
    adc->add_subcommand("read", "Read the ADC (adc_read): one byte")
        ->callback([&chosen] { chosen.command = one_byte_read("adc_read"); });
    mmap->require_subcommand(1);
    adc->require_subcommand(1);
}

}  // namespace tool
