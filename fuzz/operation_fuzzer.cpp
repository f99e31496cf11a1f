// Fuzz target: one exported function per input, run against the replaying
// driver stand-ins, with the driver calls, the result, the status code and
// every byte of the record and of both buffers checked afterwards. Any
// mismatch aborts with a line on standard error naming the operation and
// the check. Built as a libFuzzer binary (clang) and, with any compiler, into
// the corpus replay test.
//
// Input layout (missing bytes read as zero, bytes past the end are ignored):
//
//   offset   size  content
//     0      107   the record in its 32-bit image: little-endian 32-bit words
//                  and single bytes at the offsets of the binary interface,
//                  the gaps included; the pointer words at 8 and 16 are
//                  ignored (read_buf and write_buf point at the harness's
//                  own guarded buffers)
//   107        1   operation selector: the functions of the export list
//                  (drivers/export_list.h) in its order, taken modulo
//                  their number
//   108        4   EnDisI2CBusFlag
//   112       12   the driver's results, three 32-bit words used in call
//                  order (0 for any further call)
//   124        4   the speed value that get_fan_speed writes
//   128        1   bit 0: get_fan_speed writes the speed value at all;
//                  bit 1: issue_peci_cmd leaves block byte 23 as it found it
//   129       48   the PECI command block as issue_peci_cmd leaves it
//   177       64   the bytes an I2C read puts into read_buf
//   241       64   write_buf on entry
//   305        4   the bus number for get_i2c_bus_name
//   309            (end)
//
// Each buffer is sized to what the operation may touch (the room the host
// gives it), with guard bytes before and after; under AddressSanitizer the
// guards are poisoned as well, so a read outside the room is caught too.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "export_list.h"
#include "operation_fuzzer.h"
#include "replay_drivers.h"
#include "vesmora.h"

// Every function of the export list has its case in each switch over Op
// below: a new export that lacks one is a compile error that names it. The
// one exception is run(), which calls only the functions of another
// signature; an export of that kind without its case there fails the
// corpus replay ("no call written").
#pragma GCC diagnostic error "-Wswitch"

#if defined(__SANITIZE_ADDRESS__)
#define VESMORA_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VESMORA_FUZZ_ASAN 1
#endif
#endif
#ifdef VESMORA_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
// Thin names for the AddressSanitizer calls, so that GuardedBuffer is written once for both kinds
// of build.
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
// Without AddressSanitizer the arguments are still evaluated and cast to void, so they count as
// used. The guards then reveal stray writes through GuardedBuffer::verify, but not stray reads.
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

using replay::Driver;

// ---- input ------------------------------------------------------------------

constexpr size_t kRecordImage = 107;
// The selector takes the byte right after the record image, whose last byte is peci_reply_len at
// 106. Moving any of these offsets changes what stored corpus inputs mean.
constexpr size_t kSelector = 107;
constexpr size_t kFlag = 108;
constexpr size_t kResults = 112;
constexpr size_t kSpeedValue = 124;
constexpr size_t kBehaviour = 128;
constexpr size_t kPeciBlock = 129;
constexpr size_t kReadBytes = 177;
constexpr size_t kWriteBytes = 241;
constexpr size_t kBusArgument = 305;
constexpr size_t kInputSize = 309;
static_assert(kSelector == kRecordImage, "the answers follow the record image");

// Upper limit for the room of either buffer; write_buf content comes from the 64 input bytes at
// kWriteBytes, so a larger room would read past that field.
constexpr size_t kBufferCapacity = 64;

// Reads a little-endian word whatever the byte order of the machine. p[3] is widened to unsigned
// before the shift, since a byte of 0x80 or more shifted by 24 would not fit an int. The memcpy
// keeps the bit pattern: FF FF FF FF gives -1.
int32_t word(const uint8_t *p) {
    const uint32_t v = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
    int32_t out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// Fills the native record field by field from the 32-bit image, so that an
// input means the same on every build whatever the native layout.
void fill_record(hw_request &req, const uint8_t *image) {
    std::memset(&req, 0x6B, sizeof req);  // padding and bytes past offset 106
    req.status = word(image + 0);
    req.function = word(image + 4);
    req.read_len = word(image + 12);
    req.write_len = word(image + 20);
    std::memcpy(req.reserved_24, image + 24, sizeof req.reserved_24);
    req.i2c_bus = image[44];
    req.i2c_addr = image[45];
    req.i2c_reg = image[46];
    req.reserved_47 = image[47];
    req.gpio_pin = image[48];
    req.gpio_dir = image[49];
    req.gpio_pol = image[50];
    std::memcpy(req.reserved_51, image + 51, sizeof req.reserved_51);
    req.fan_connect_a = word(image + 68);
    req.fan_connect_b = word(image + 72);
    req.fan_num = word(image + 76);
    req.fan_speed = word(image + 80);
    req.peci_req0 = image[84];
    req.peci_req1 = image[85];
    req.peci_req2 = image[86];
    std::memcpy(req.reserved_87, image + 87, sizeof req.reserved_87);
    req.peci_reply_len = image[106];
}

// ---- operations ---------------------------------------------------------------

// The functions of the export list, in its order; the data object is the
// input's flag word.
#define FUZZ_ENUM_operation(name) name,
#define FUZZ_ENUM_function(name) name,
#define FUZZ_ENUM_object(name)
#define FUZZ_ENUM(kind, name) VESMORA_EXPORT_KIND(FUZZ_ENUM, kind, name)
enum class Op { VESMORA_EXPORTS(FUZZ_ENUM) };

struct Operation {
    Op op;
    const char *name;
    int32_t (*run)(hw_request *);  // null for a function of another signature
};

#define FUZZ_OPERATION_operation(name) {Op::name, #name, name},
#define FUZZ_OPERATION_function(name) {Op::name, #name, nullptr},
#define FUZZ_OPERATION_object(name)
#define FUZZ_OPERATION(kind, name) VESMORA_EXPORT_KIND(FUZZ_OPERATION, kind, name)
const Operation kOperations[] = {VESMORA_EXPORTS(FUZZ_OPERATION)};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

// Inputs run per operation, for the corpus replay's coverage check.
unsigned long runs[kOperationCount];

// Refused while EnDisI2CBusFlag is zero.
bool gated(Op op) {
    switch (op) {
        case Op::i2c_read_reg:
        case Op::i2c_write_reg:
        case Op::i2c_write_read:
            return true;
        case Op::get_i2c_bus_name:
        case Op::gpio_read:
        case Op::gpio_write:
        case Op::fan_set_connect:
        case Op::fan_speed_read:
        case Op::fan_speed_set:
        case Op::peci_read_temp:
        case Op::mmap_read:
        case Op::mmap_write:
        case Op::adc_read:
            return false;
    }
    return false;
}

// Set at the start of each input and read by the failure messages; the empty string keeps it
// printable until then.
const char *current = "";

// Ends the process so that the fuzzer or the replay test sees a crash for this input. The flush
// comes first because abort() need not flush open streams.
[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "%s: %s\n", current, what);
    std::fflush(stderr);
    std::abort();
}

// Used instead of assert so that the checks also run in builds with NDEBUG.
void require(bool ok, const char *what) {
    if (!ok) fail(what);
}

// ---- guarded buffers ----------------------------------------------------------

// `room` bytes the operation may touch, between two guards. The expected
// image starts as a copy of the whole storage and is then adjusted to the
// bytes the operation writes.
class GuardedBuffer {
public:
    // Size of the guard on each side of the room. data(), expect() and entry() all shift by it, so
    // index 0 is the first byte of the room.
    static constexpr size_t kGuard = 16;

    // The whole storage starts as the guard value 0xE7, then the room is filled from content,
    // which must hold at least `room` bytes, or with `fill`. A room of 0 is allowed: data() then
    // points straight at the rear guard, so a single byte touched there counts as a stray access.
    GuardedBuffer(size_t room, const uint8_t *content, uint8_t fill)
        : room_(room), storage_(kGuard + room + kGuard, 0xE7) {
        if (content != nullptr)
            std::memcpy(data(), content, room);
        else
            std::memset(data(), fill, room);
        // The copy has to be taken before the guards are poisoned, because it reads them.
        expected_ = storage_;
        POISON(storage_.data(), kGuard);
        POISON(data() + room_, kGuard);
    }
    // The record and the driver script hold raw pointers into this storage, and a copy would have
    // to read poisoned guards.
    GuardedBuffer(const GuardedBuffer &) = delete;
    GuardedBuffer &operator=(const GuardedBuffer &) = delete;
    // Lifts the poison before the vector gives its memory back, also when no verify() ran.
    ~GuardedBuffer() { unpoison(); }

    uint8_t *data() { return storage_.data() + kGuard; }
    size_t room() const { return room_; }
    // Returns the expected byte for the caller to overwrite. The bound refers to the room, so a
    // check can never declare a changed guard byte to be right.
    uint8_t &expect(size_t index) {
        require(index < room_, "harness: expected write outside the room");
        return expected_[kGuard + index];
    }
    // Reads the expected image, not the live storage, so it still gives the entry bytes after the
    // operation has overwritten the buffer. It must be read before expect() changes the same
    // index.
    const uint8_t *entry() const { return expected_.data() + kGuard; }  // before any change

    void unpoison() { UNPOISON(storage_.data(), storage_.size()); }

    // Every byte, guards included, is as expected.
    void verify(const char *what) {
        // The loop reads the guards too, which would itself be reported while they are poisoned.
        // Repeating the call is harmless.
        unpoison();
        for (size_t i = 0; i < storage_.size(); ++i) {
            if (storage_[i] != expected_[i]) {
                // The printed index is relative to the room: with room 1, storage byte 15 shows as
                // -1, the last byte of the front guard, and byte 17 as 1, the first of the rear
                // guard.
                std::fprintf(stderr, "%s: %s byte %td (room %zu): want 0x%02x got 0x%02x\n",
                             current, what, static_cast<ptrdiff_t>(i) - ptrdiff_t{kGuard},
                             room_, expected_[i], storage_[i]);
                fail("a buffer byte changed that the operation may not write");
            }
        }
    }

private:
    size_t room_;
    std::vector<uint8_t> storage_;
    std::vector<uint8_t> expected_;
};

// ---- the checks -----------------------------------------------------------------

const replay::Call &driver_call(int index, Driver driver) {
    // Must come before calls[index] is read, since that entry is meaningless if the call was not
    // made. Surplus calls are not noticed here but by the count comparison at the end of the run.
    require(replay::call_count > index, "expected driver call missing");
    const replay::Call &call = replay::calls[index];
    if (call.driver != driver) {
        std::fprintf(stderr, "%s: call %d went to %s, expected %s\n", current, index,
                     replay::name(call.driver), replay::name(driver));
        fail("wrong driver function");
    }
    return call;
}

// Termination is tested first, so strcmp does not run off the end of an unterminated recorded
// path.
void require_path(const replay::Call &call, const char *want) {
    require(call.path_terminated && std::strcmp(call.path, want) == 0,
            "driver received a path other than that of i2c_bus");
}

// The count is compared first, so memcmp runs only when the recorded length matches.
void require_bytes(const replay::Call &call, const uint8_t *want, size_t count) {
    require(call.byte_count == count && std::memcmp(call.bytes, want, count) == 0,
            "driver received other bytes to write");
}

// Compares raw bytes, so reserved fields, padding and the two pointers must match as well. That
// works because `want` is copied from the record after its pointers are set.
void verify_record(const hw_request &got, const hw_request &want) {
    const auto *g = reinterpret_cast<const uint8_t *>(&got);
    const auto *w = reinterpret_cast<const uint8_t *>(&want);
    for (size_t i = 0; i < sizeof got; ++i) {
        if (g[i] != w[i]) {
            std::fprintf(stderr, "%s: record byte %zu (native layout): want 0x%02x got 0x%02x\n",
                         current, i, w[i], g[i]);
            fail("a record byte changed that the operation may not write");
        }
    }
}

// Turns a count from the record into a buffer size: -5 gives 0, 10 gives 10, 200 gives 64.
// Negative values are handled before the cast, which would turn them into huge sizes.
size_t clamp_room(int32_t count) {
    if (count <= 0) return 0;
    return static_cast<size_t>(count) < kBufferCapacity ? static_cast<size_t>(count)
                                                        : kBufferCapacity;
}

// GPIO, fan and PECI drivers fail with exactly -1.
bool minus_one(int32_t r) { return r == -1; }

// ---- one input, step by step ------------------------------------------------------

// The drivers' answers, from the input; the reply count that the PECI
// driver leaves in block byte 23.
uint8_t program_drivers(const uint8_t *in, const hw_request &req) {
    replay::Script &script = replay::script;
    for (int i = 0; i < replay::kResults; ++i) script.results[i] = word(in + kResults + 4 * i);
    script.speed_value = word(in + kSpeedValue);
    script.writes_speed = (in[kBehaviour] & 1) != 0;
    script.keeps_reply_count = (in[kBehaviour] & 2) != 0;
    std::memcpy(script.peci_block, in + kPeciBlock, replay::kBlockSize);
    std::memcpy(script.read_bytes, in + kReadBytes, replay::kMaxBytes);
    return script.keeps_reply_count ? req.peci_reply_len : script.peci_block[23];
}

struct Rooms {
    size_t read = 0, write = 0;
};

// The room the host gives each buffer, as the operation states it.
Rooms rooms_for(Op op, const hw_request &req, uint8_t reply_count) {
    Rooms rooms;
    switch (op) {
        case Op::i2c_read_reg: rooms.read = 1; break;
        case Op::i2c_write_reg: rooms.write = 2; break;
        case Op::i2c_write_read:
            rooms.read = clamp_room(req.read_len);
            rooms.write = clamp_room(req.write_len);
            break;
        case Op::gpio_read: rooms.read = 1; break;
        case Op::gpio_write: rooms.write = 1; break;
        case Op::fan_speed_read: rooms.read = 2; break;
        case Op::peci_read_temp:
            // The reply count minus one, within the 23 bytes of the reply area.
            rooms.read = reply_count > 24 ? 23 : reply_count > 1 ? reply_count - 1u : 0;
            break;
        case Op::mmap_read:
        case Op::adc_read: rooms.read = 1; break;
        case Op::get_i2c_bus_name:
        case Op::fan_set_connect:
        case Op::fan_speed_set:
        case Op::mmap_write: break;
    }
    return rooms;
}

// The record points at the guarded buffers, and the drivers touch them
// within their rooms.
void attach_buffers(hw_request &req, GuardedBuffer &read, GuardedBuffer &write) {
    req.read_buf = read.data();
    req.write_buf = write.data();
    replay::script.read_buf = read.data();
    replay::script.read_room = read.room();
    replay::script.write_buf = write.data();
    replay::script.write_room = write.room();
}

// What an operation's expectations read: the record on entry (its buffers
// attached), the buffers, and what the harness passed beside the record.
struct Entry {
    const hw_request &before;
    GuardedBuffer &read;
    GuardedBuffer &write;
    const char *bus_path;     // the path of before.i2c_bus
    int32_t bus_argument;     // get_i2c_bus_name's argument
    char *name_result;        // what get_i2c_bus_name answered
    const char *shared_path;  // the library's path buffer
};

// What the operation must have done.
struct Expected {
    hw_request want;  // every byte of the record afterwards
    int32_t result = 0;
    int calls = 0;

    void fails_with(bool failed, int32_t status) {
        if (failed) {
            result = -1;
            want.status = status;
        }
    }
};

int32_t first_result() { return replay::script.results[0]; }

// Runs the operation; a function of another signature is called as the
// header declares it.
int32_t run(const Operation &operation, hw_request &req, int32_t bus_argument,
            char **name_result) {
    if (operation.run != nullptr) return operation.run(&req);
    switch (operation.op) {
        case Op::get_i2c_bus_name:
            *name_result = get_i2c_bus_name(bus_argument);
            return 0;
        default:
            fail("harness: no call written for this function of the export list");
    }
}

// The convention shared by every operation.
void check_convention(int32_t result, const hw_request &req, const hw_request &before,
                      GuardedBuffer &read, GuardedBuffer &write) {
    require(result == 0 || result == -1, "result other than 0 and -1");
    if (result == 0) require(req.status == before.status, "success wrote status");
    if (result == -1)
        require(req.status == HW_STATUS_FAILED || req.status == HW_STATUS_WRITE_FAILED ||
                    req.status == HW_STATUS_I2C_DISABLED,
                "failure left a status other than 1, 2 and 11");
    require(req.read_buf == read.data() && req.write_buf == write.data(),
            "buffer pointers in the record changed");
}

// ---- each operation's expectations ------------------------------------------------

void expect_i2c_read_reg(const Entry &e, Expected &x) {
    x.calls = 1;
    const replay::Call &c = driver_call(0, Driver::i2c_writeread);
    require_path(c, e.bus_path);
    require(c.args[0] == e.before.i2c_addr >> 1, "7-bit address");
    require(c.args[1] == 1 && c.args[2] == 1, "counts 1 and 1");
    require(c.read_buf == e.read.data(), "read destination is read_buf");
    require(c.write_buf != e.write.data(), "register byte from the operation's own copy");
    require_bytes(c, &e.before.i2c_reg, 1);
    e.read.expect(0) = replay::script.read_bytes[0];
    x.fails_with(first_result() < 0, HW_STATUS_FAILED);
}

void expect_i2c_write_reg(const Entry &e, Expected &x) {
    x.calls = 1;
    const uint8_t sent[2] = {e.before.i2c_reg, e.write.entry()[0]};
    const replay::Call &c = driver_call(0, Driver::i2c_master_write);
    require_path(c, e.bus_path);
    require(c.args[0] == e.before.i2c_addr >> 1, "7-bit address");
    require(c.args[1] == 2, "count 2");
    require(c.write_buf == e.write.data(), "bytes sent from write_buf");
    require_bytes(c, sent, 2);
    e.write.expect(0) = sent[0];
    e.write.expect(1) = sent[1];
    x.fails_with(first_result() < 0, HW_STATUS_WRITE_FAILED);
}

void expect_i2c_write_read(const Entry &e, Expected &x) {
    x.calls = 1;
    const bool reads = e.before.read_len != 0;
    const replay::Call &c =
        driver_call(0, reads ? Driver::i2c_writeread : Driver::i2c_master_write);
    require_path(c, e.bus_path);
    require(c.args[0] == e.before.i2c_addr >> 1, "7-bit address");
    require(c.args[1] == e.before.write_len, "write count unchanged");
    require(c.write_buf == e.write.data(), "bytes sent from write_buf");
    require_bytes(c, e.write.entry(), e.write.room());
    if (reads) {
        require(c.args[2] == e.before.read_len, "read count unchanged");
        require(c.read_buf == e.read.data(), "read destination is read_buf");
        for (size_t i = 0; i < e.read.room(); ++i) e.read.expect(i) = replay::script.read_bytes[i];
    }
    x.fails_with(first_result() < 0, HW_STATUS_FAILED);
}

void expect_gpio_read(const Entry &e, Expected &x) {
    x.calls = 1;
    const int32_t function = e.before.function;
    const Driver d = function == GPIO_FUNC_GET_DIR   ? Driver::get_gpio_dir
                     : function == GPIO_FUNC_GET_POL ? Driver::get_gpio_pol
                                                     : Driver::get_gpio_data;
    const replay::Call &c = driver_call(0, d);
    require(c.args[0] == e.before.gpio_pin, "pin unchanged");
    const int32_t r0 = first_result();
    if (d == Driver::get_gpio_dir) x.want.gpio_dir = static_cast<uint8_t>(r0);
    if (!minus_one(r0)) {
        e.read.expect(0) = static_cast<uint8_t>(r0);
        x.want.read_len = 1;
    }
    x.fails_with(minus_one(r0), HW_STATUS_FAILED);
}

void expect_gpio_write(const Entry &e, Expected &x) {
    x.calls = 1;
    const uint8_t input = e.write.entry()[0];
    Driver d;
    if (e.before.function == GPIO_FUNC_SET_DIR) {
        d = input ? Driver::set_gpio_dir_output : Driver::set_gpio_dir_input;
        x.want.gpio_dir = input;
    } else if (e.before.function == GPIO_FUNC_SET_POL) {
        d = input ? Driver::set_gpio_pol_high : Driver::set_gpio_pol_low;
        x.want.gpio_pol = input;
    } else {
        d = input ? Driver::set_gpio_data_high : Driver::set_gpio_data_low;
    }
    const replay::Call &c = driver_call(0, d);
    require(c.args[0] == e.before.gpio_pin, "pin unchanged");
    x.fails_with(minus_one(first_result()), HW_STATUS_WRITE_FAILED);
}

void expect_fan_set_connect(const Entry &e, Expected &x) {
    const Driver steps[] = {Driver::set_fan_connect, Driver::enable_fan_control,
                            Driver::enable_fan_status_read};
    for (int i = 0; i < 3; ++i) {
        x.calls = i + 1;
        const replay::Call &c = driver_call(i, steps[i]);
        require(c.args[0] == e.before.fan_num, "fan number unchanged");
        if (i == 0)
            require(c.args[1] == e.before.fan_connect_a && c.args[2] == e.before.fan_connect_b,
                    "connection arguments unchanged, in order");
        if (minus_one(replay::script.results[i])) {
            x.fails_with(true, HW_STATUS_FAILED);
            return;
        }
    }
}

void expect_fan_speed_read(const Entry &e, Expected &x) {
    x.calls = 1;
    const replay::Call &c = driver_call(0, Driver::get_fan_speed);
    require(c.args[0] == e.before.fan_num, "fan number unchanged");
    require(c.speed_on_entry == 0, "speed value not zeroed before the call");
    const replay::Script &script = replay::script;
    const uint32_t speed = script.writes_speed ? static_cast<uint32_t>(script.speed_value) : 0;
    e.read.expect(0) = static_cast<uint8_t>(speed);
    e.read.expect(1) = static_cast<uint8_t>(speed >> 8);
    x.fails_with(minus_one(first_result()), HW_STATUS_FAILED);
}

void expect_fan_speed_set(const Entry &e, Expected &x) {
    x.calls = 1;
    const replay::Call &c = driver_call(0, Driver::set_fan_speed);
    require(c.args[0] == e.before.fan_num && c.args[1] == e.before.fan_speed,
            "fan number and speed unchanged");
    x.fails_with(minus_one(first_result()), HW_STATUS_FAILED);
}

void expect_peci_read_temp(const Entry &e, Expected &x) {
    x.calls = 1;
    const replay::Call &c = driver_call(0, Driver::issue_peci_cmd);
    uint8_t block[replay::kBlockSize] = {};  // zeroed, then the four request bytes
    block[1] = e.before.peci_req0;
    block[2] = e.before.peci_req1;
    block[3] = e.before.peci_req2;
    block[23] = e.before.peci_reply_len;
    require(c.byte_count == replay::kBlockSize && std::memcmp(c.bytes, block, sizeof block) == 0,
            "command block as received");
    const bool failed = minus_one(first_result());
    if (!failed)
        for (size_t k = 0; k < e.read.room(); ++k) e.read.expect(k) = replay::script.peci_block[25 + k];
    x.fails_with(failed, HW_STATUS_FAILED);
}

// mmap_read and adc_read: a fixed result, no driver call.
void expect_fixed_read(const Entry &e, Expected &x) {
    e.read.expect(0) = 0;
    x.want.read_len = 1;
}

void expect_get_i2c_bus_name(const Entry &e, Expected &) {
    char want_path[32];
    std::snprintf(want_path, sizeof want_path, "/dev/i2c%d", e.bus_argument);
    require(e.name_result == e.shared_path, "a pointer other than the path buffer");
    require(std::strcmp(e.shared_path, want_path) == 0, "path of the bus argument");
}

void expect(Op op, const Entry &e, Expected &x) {
    switch (op) {
        case Op::get_i2c_bus_name: expect_get_i2c_bus_name(e, x); break;
        case Op::i2c_read_reg: expect_i2c_read_reg(e, x); break;
        case Op::i2c_write_reg: expect_i2c_write_reg(e, x); break;
        case Op::i2c_write_read: expect_i2c_write_read(e, x); break;
        case Op::gpio_read: expect_gpio_read(e, x); break;
        case Op::gpio_write: expect_gpio_write(e, x); break;
        case Op::fan_set_connect: expect_fan_set_connect(e, x); break;
        case Op::fan_speed_read: expect_fan_speed_read(e, x); break;
        case Op::fan_speed_set: expect_fan_speed_set(e, x); break;
        case Op::peci_read_temp: expect_peci_read_temp(e, x); break;
        case Op::mmap_read:
        case Op::adc_read: expect_fixed_read(e, x); break;
        case Op::mmap_write: break;  // does nothing at all
    }
}

// The driver calls, the result, every record byte and every buffer byte.
void check_outcome(const Expected &x, int32_t result, const hw_request &req, GuardedBuffer &read,
                   GuardedBuffer &write) {
    if (replay::call_count != x.calls) {
        std::fprintf(stderr, "%s: %d driver calls, expected %d\n", current, replay::call_count,
                     x.calls);
        fail("wrong number of driver calls");
    }
    require(result == x.result, "result does not follow the driver's answer");
    verify_record(req, x.want);
    read.verify("read_buf");
    write.verify("write_buf");
}

// The shared path buffer holds the last path formed: an operation that
// formed none leaves it as it was.
void check_path_buffer(Op op, bool refused, const char *shared_path, const char *bus_path,
                       const char *path_before) {
    if (gated(op) && !refused)
        require(std::strcmp(shared_path, bus_path) == 0, "path buffer holds the path used");
    else if (op != Op::get_i2c_bus_name)
        require(std::strcmp(shared_path, path_before) == 0, "path buffer changed");
}

}  // namespace

namespace fuzz {

size_t operation_count() { return kOperationCount; }
const char *operation_name(size_t index) { return kOperations[index].name; }
unsigned long operation_runs(size_t index) { return runs[index]; }

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uint8_t in[kInputSize] = {};
    std::memcpy(in, data, size < kInputSize ? size : kInputSize);
    static char *const shared_path = get_i2c_bus_name(0);

    const size_t selected = in[kSelector] % kOperationCount;
    const Operation &operation = kOperations[selected];
    ++runs[selected];
    current = operation.name;
    const int32_t flag = word(in + kFlag);
    const int32_t bus_argument = word(in + kBusArgument);

    hw_request req;
    fill_record(req, in);
    const Rooms rooms = rooms_for(operation.op, req, program_drivers(in, req));
    GuardedBuffer read(rooms.read, nullptr, 0xC3);
    GuardedBuffer write(rooms.write, in + kWriteBytes, 0);
    attach_buffers(req, read, write);
    const hw_request before = req;

    char path_before[64];
    std::snprintf(path_before, sizeof path_before, "%s", shared_path);
    char bus_path[32];
    std::snprintf(bus_path, sizeof bus_path, "/dev/i2c%d", req.i2c_bus);

    __atomic_store_n(&EnDisI2CBusFlag, flag, __ATOMIC_RELAXED);
    replay::begin();
    char *name_result = nullptr;
    const int32_t result = run(operation, req, bus_argument, &name_result);
    read.unpoison();
    write.unpoison();

    check_convention(result, req, before, read, write);
    Expected expected{before};
    const bool refused = gated(operation.op) && flag == 0;
    if (refused)
        expected.fails_with(true, HW_STATUS_I2C_DISABLED);
    else
        expect(operation.op, {before, read, write, bus_path, bus_argument, name_result, shared_path},
               expected);
    check_outcome(expected, result, req, read, write);
    check_path_buffer(operation.op, refused, shared_path, bus_path, path_before);
    return 0;
}
