// What the I2C commands share, as i2c-tools' i2cbusses.c serves its tools:
// the bus, address and mode arguments, the buses' names, one transfer and
// the register reads and writes of each mode, the grid that i2c detect and
// i2c dump print. Each command is a source of its own: i2c_get_set.cpp,
// i2c_transfer.cpp, i2c_detect.cpp, i2c_dump.cpp; i2c.cpp wires them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "kernel.h"

namespace tool::i2c {

// The most bytes that i2c transfer writes, and the most it reads.
constexpr size_t kMaxTransferBytes = 256;
// An I2C block (mode i): at most 32 bytes, as i2c-tools' (I2C_SMBUS_BLOCK_MAX).
constexpr size_t kMaxBlockBytes = 32;

extern const char *const kBusHelp;

// A bus as given: a number at once (N, i2c-N, /dev/i2c-N), a name once the
// drivers, and so the buses' names, are known.
struct Bus {
    std::string text;
    bool named = false;
    uint8_t number = 0;

    void parse();  // reads `text`; throws UsageError
};

// The buses and their names: the simulated board's, or the Linux I2C
// library's (the kernel's adapters); other drivers name none (UsageError).
std::vector<kernel::I2cAdapter> bus_list(Context &ctx);

// The bus's number, a name looked up now.
uint8_t bus_number(Context &ctx, const Bus &bus);

// One device: a bus and a 7-bit address, as i2c-tools take them.
struct Target {
    Bus bus;
    std::string addr;
    uint8_t address = 0;

    void parse();  // reads the bus and `addr`; throws UsageError
    // The bus number, a name looked up now.
    void resolve(Context &ctx) { bus.number = bus_number(ctx, bus); }
    // A record for this device: the bus, and the 8-bit address the record holds.
    hw_request request() const;
    json fields() const { return {{"bus", bus.number}, {"addr", address}}; }
};

void add_bus(CLI::App *sub, Bus &bus);
void add_target(CLI::App *sub, Target &t);

// One transfer (i2c_write_read): `out` written, then `count` bytes read
// into `in` (write only when 0).
Outcome transfer(Context &ctx, const Target &t, const std::vector<uint8_t> &out, size_t count,
                 std::vector<uint8_t> &in, hw_request &req);

// A register read or write, as i2c-tools' modes choose it.
enum class Mode {
    receive,  // no register: one byte read (SMBus receive byte), as i2cget without DATA-ADDRESS
    byte,     // b: read or write byte data
    word,     // w: read or write word data, low byte first
    send,     // c: i2cget writes the register, then reads a byte; i2cset writes the register alone
    block,    // i: I2C block read or write
};

const char *mode_letter(Mode mode);

// True when `text` is written as a mode of i2c-tools (a letter, maybe with
// the PEC suffix p), whether or not the tool takes it.
bool looks_like_mode(const std::string &text);

// `text` as one of `allowed` (letters), or refused with the reason.
Mode parse_mode(const std::string &text, const char *allowed, const char *tool_name);

// Reads register `reg` by `mode` (not block): one byte (i2c_read_reg), a
// word as SMBus reads it (the register, then two bytes, low byte first), a
// receive byte (nothing written, one byte read), or i2cget's c (the
// register written, then a receive byte: two transfers).
Outcome read_register(Context &ctx, const Target &t, uint8_t reg, Mode mode, unsigned &value, hw_request &req);

// Writes register `reg` by `mode` (not block): one byte (i2c_write_reg), a
// word as SMBus writes it (the register, low byte, high byte), or a send
// byte (`value` alone: i2cset's c, whose value is the register).
Outcome write_register(Context &ctx, const Target &t, uint8_t reg, Mode mode, unsigned value, hw_request &req);

// A value as i2cget prints it: 0x5a, or 0xff5a for a word.
std::string show_value(Mode mode, unsigned value);

// A driver result that means nothing answered at the address: a NACK as
// the various controllers report it.
bool nothing_answered(const Outcome &o);

// The columns' header of the grids of i2cdetect and i2cdump.
extern const char *const kColumns;

// The grid that i2cdetect and i2cdump print: a header of the columns, then
// one row per `step` registers or addresses from the row of `first` to
// that of `last`, each row's cells from `cell(row)`.
template <typename Cell>
std::string grid(unsigned first, unsigned last, unsigned step, const std::string &header, Cell cell) {
    std::string out = header + "\n";
    for (unsigned row = first - first % step; row <= last; row += step) {
        char label[16];
        snprintf(label, sizeof label, "%02x: ", row);
        out += label;
        out += cell(row);
        out += "\n";
    }
    return out;
}

// The commands, each in its own source.
void add_get(CLI::App *family, Choice &chosen);
void add_set(CLI::App *family, Choice &chosen);
void add_transfer(CLI::App *family, Choice &chosen);
void add_detect(CLI::App *family, Choice &chosen);
void add_dump(CLI::App *family, Choice &chosen);

}  // namespace tool::i2c
