// i2c transfer: bytes written, then bytes read, as one transfer
// (i2c_write_read), given as --write and --read or as i2ctransfer's
// message descriptors.
#include <cstring>
#include <memory>

#include "i2c.h"

namespace tool::i2c {

namespace {

struct TransferArgs {
    Bus bus;
    std::vector<std::string> words;  // ADDR, or i2ctransfer's descriptors and data
    std::vector<std::string> write;
    std::string read;
};

// What i2c transfer writes and reads, its arguments checked.
struct Exchange {
    Target target;
    std::vector<uint8_t> out;
    uint32_t count = 0;
};

// One message of i2ctransfer: {r|w}LENGTH[@ADDRESS], then LENGTH data
// bytes for a write, the last one given maybe with a suffix that fills the
// rest: = the same, + one more, - one less, p a pseudo-random sequence
// seeded with it.
struct Message {
    bool read = false;
    size_t length = 0;
    int address = -1;  // -1: the previous message's
    std::vector<uint8_t> data;
};

// {r|w}LENGTH..., maybe after i2ctransfer's message flags.
bool looks_like_descriptor(const std::string &word) {
    const size_t at = word.find_first_not_of("inpst");
    return at != std::string::npos && word.size() >= at + 2 && (word[at] == 'r' || word[at] == 'w') &&
           (isdigit(static_cast<unsigned char>(word[at + 1])) || word[at + 1] == '?');
}

// The next byte of a suffix's sequence after `byte`.
uint8_t next_byte(uint8_t byte, char suffix) {
    switch (suffix) {
        case '+': return uint8_t(byte + 1);
        case '-': return uint8_t(byte - 1);
        case 'p': {
            // i2ctransfer's 8-bit pseudo-random sequence (xor 27, add 13, rotate left by one).
            const uint8_t mixed = uint8_t((byte ^ 27) + 13);
            return uint8_t(mixed << 1 | mixed >> 7);
        }
        default: return byte;
    }
}

// The descriptor `desc` of a message, its data not yet read.
Message parse_descriptor(const std::string &desc) {
    const std::string what = "DESC \"" + desc + "\"";
    if (desc.empty() || (desc[0] != 'r' && desc[0] != 'w')) {
        if (!desc.empty() && strchr("inpst", desc[0]) != nullptr)
            throw UsageError(what + ": message flags (i, n, p, s, t) are not carried: libvesmora's transfer "
                                    "is a plain write and read");
        throw UsageError(what + " is not {r|w}LENGTH[@ADDR]");
    }
    Message m;
    m.read = desc[0] == 'r';
    const size_t at = desc.find('@');
    const std::string length = desc.substr(1, at == std::string::npos ? std::string::npos : at - 1);
    if (length == "?")
        throw UsageError(what + ": a read whose length the device gives (SMBus block) is not carried: "
                                "libvesmora reads the count its caller gives");
    m.length = number(length, what + " LENGTH", uint32_t(kMaxTransferBytes));
    if (at != std::string::npos) m.address = int(number(desc.substr(at + 1), what + " ADDR", 0x7f));
    return m;
}

// A write's LENGTH data bytes from words[k] on; k is left past them.
void read_data(Message &m, const std::string &desc, const std::vector<std::string> &words, size_t &k) {
    const std::string what = "DESC \"" + desc + "\"";
    while (m.data.size() < m.length) {
        if (k >= words.size() || looks_like_descriptor(words[k]))
            throw UsageError(what + ": " + std::to_string(m.length) + " data bytes expected, " +
                             std::to_string(m.data.size()) + " given");
        std::string byte_text = words[k];
        char suffix = 0;
        if (!byte_text.empty() && strchr("=+-p", byte_text.back()) != nullptr && !(byte_text.size() == 1)) {
            suffix = byte_text.back();
            byte_text.pop_back();
        }
        uint8_t byte = uint8_t(number(byte_text, what + " data byte " + std::to_string(m.data.size() + 1), 0xff));
        m.data.push_back(byte);
        if (suffix != 0)
            while (m.data.size() < m.length) m.data.push_back(byte = next_byte(byte, suffix));
        ++k;
    }
}

std::vector<Message> parse_messages(const std::vector<std::string> &words) {
    std::vector<Message> messages;
    for (size_t k = 0; k < words.size();) {
        const std::string &desc = words[k];
        Message m = parse_descriptor(desc);
        ++k;
        if (!m.read) read_data(m, desc, words, k);
        messages.push_back(m);
    }
    return messages;
}

// i2ctransfer's form: the one transfer libvesmora carries, a write, then a
// read, to one address.
void check_messages(const TransferArgs &a, Exchange &x) {
    if (!a.write.empty() || !a.read.empty())
        throw UsageError("--write and --read: not with message descriptors, which say what to write and read");
    const std::vector<Message> messages = parse_messages(a.words);
    const std::string shape = "i2c transfer: libvesmora's transfer is one write, then one read, to one "
                              "address: ";
    if (messages.size() > 2) throw UsageError(shape + std::to_string(messages.size()) + " messages given");
    if (messages.size() == 2 && messages[0].read == messages[1].read)
        throw UsageError(shape + "two " + (messages[0].read ? "reads" : "writes") + " given");
    if (messages.size() == 2 && messages[0].read) throw UsageError(shape + "a read before a write given");
    if (messages[0].address < 0) throw UsageError("DESC \"" + a.words[0] + "\": no address (@ADDR) given");
    if (messages.size() == 2 && messages[1].address >= 0 && messages[1].address != messages[0].address)
        throw UsageError(shape + "messages to " + hex_byte(unsigned(messages[0].address)) + " and " +
                         hex_byte(unsigned(messages[1].address)) + " given");
    x.target.bus = a.bus;
    x.target.bus.parse();
    x.target.address = uint8_t(messages[0].address);
    for (const Message &m : messages) {
        if (m.read) x.count = uint32_t(m.length);
        else x.out = m.data;
    }
}

// The tool's own form: ADDR, --write bytes, --read N.
void check_options(const TransferArgs &a, Exchange &x) {
    if (a.words.size() > 1) {
        std::vector<std::string> rest(a.words.begin() + 1, a.words.end());
        throw UsageError(std::string(rest.size() == 1 ? "this argument was" : "these arguments were") +
                         " not expected: " + join(rest) + " (see --help)");
    }
    x.target.bus = a.bus;
    x.target.addr = a.words[0];
    x.target.parse();
    if (a.write.size() > kMaxTransferBytes)
        throw UsageError("--write: at most " + std::to_string(kMaxTransferBytes) + " bytes");
    for (size_t k = 0; k < a.write.size(); ++k)
        x.out.push_back(uint8_t(number(a.write[k], "--write byte " + std::to_string(k + 1), 0xff)));
    x.count = a.read.empty() ? 0 : number(a.read, "--read", uint32_t(kMaxTransferBytes));
    if (x.out.empty() && x.count == 0) throw UsageError("i2c transfer: give --write bytes, --read N or both");
}

Exchange check_transfer(const TransferArgs &a) {
    Exchange x;
    if (looks_like_descriptor(a.words[0])) check_messages(a, x);
    else check_options(a, x);
    // A write of 0 bytes alone (the SMBus quick command) carries no data:
    // it is a probe, which i2c detect -q sends.
    if (x.out.empty() && x.count == 0)
        throw UsageError("i2c transfer: nothing to write or read (a write of 0 bytes alone is a probe: i2c "
                         "detect -q sends it)");
    return x;
}

int run_transfer(Context &ctx, Exchange x) {
    x.target.resolve(ctx);
    ctx.confirm(Family::i2c);
    hw_request req{};
    std::vector<uint8_t> in;
    const Outcome o = transfer(ctx, x.target, x.out, x.count, in, req);
    json data = x.target.fields();
    data["write"] = x.out;
    data["read_count"] = x.count;
    in.resize(x.count);
    if (!failed(o) && x.count) data["read"] = in;
    return report(ctx, req, o, x.count ? byte_list(in.data(), x.count) : "", data);
}

}  // namespace

void add_transfer(CLI::App *family, Choice &chosen) {
    auto *command = family->add_subcommand(
        "transfer", "Write bytes, then read bytes back, as one transfer (i2c_write_read), as i2ctransfer");
    auto a = std::make_shared<TransferArgs>();
    const std::string most = std::to_string(kMaxTransferBytes);
    add_bus(command, a->bus);
    command
        ->add_option("ADDR|DESC", a->words,
                     "the 7-bit slave address (0x00 to 0x7f), with --write and --read; or i2ctransfer's message "
                     "descriptors {r|w}LENGTH[@ADDR], each write followed by its LENGTH data bytes (the last one "
                     "given may end in =, + , - or p to fill the rest of the message, as i2ctransfer's): one write, "
                     "one read or a write and then a read, to one address, the transfer libvesmora carries "
                     "(LENGTH 0 to " + most + ")")
        ->type_name("NUMBER|DESC...")
        ->required();
    command->add_option("--write,-w", a->write, "bytes to write (each 0x00 to 0xff, at most " + most + ")")
        ->type_name("NUMBER");
    command->add_option("--read,-r", a->read, "number of bytes to read afterwards (0 to " + most + ")")
        ->type_name("NUMBER");
    command->callback([&chosen, a] {
        const Exchange x = check_transfer(*a);
        chosen.command = [x](Context &ctx) { return run_transfer(ctx, x); };
    });
}

}  // namespace tool::i2c
