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
//   107        1   operation selector, taken modulo 13 (order of kOperations)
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

#include "replay_drivers.h"
#include "vesmora.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a predefined macro, Clang through __has_feature. The Clang
// test is nested rather than joined with &&, because a preprocessor without __has_feature could
// not parse the call even behind a defined() check.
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
    // verify_record compares the whole native struct, padding included, so those bytes need a
    // known value. The two pointers also hold this pattern until the caller sets them.
    std::memset(&req, 0x6B, sizeof req);  // padding and bytes past offset 106
    req.status = word(image + 0);
    req.function = word(image + 4);
    // Offsets 8 and 16 are skipped around here: they are the 32-bit pointer words, which mean
    // nothing in a native record.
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

enum class Op {
    // The enumerators repeat the names of the exported functions; being scoped, they do not clash
    // with them.
    i2c_read_reg,
    i2c_write_reg,
    i2c_write_read,
    gpio_read,
    gpio_write,
    fan_set_connect,
    fan_speed_read,
    fan_speed_set,
    peci_read_temp,
    mmap_read,
    mmap_write,
    adc_read,
    get_i2c_bus_name,
};

struct Operation {
    Op op;
    const char *name;
    int32_t (*run)(hw_request *);  // null for get_i2c_bus_name
    bool gated;                    // refused while EnDisI2CBusFlag is zero
};

// The position in this table, not the enum value, is what the selector byte picks: 20 % 13 = 7
// runs fan_speed_set. Reordering or inserting rows makes existing corpus inputs run other
// operations.
const Operation kOperations[] = {
    {Op::i2c_read_reg, "i2c_read_reg", i2c_read_reg, true},
    {Op::i2c_write_reg, "i2c_write_reg", i2c_write_reg, true},
    {Op::i2c_write_read, "i2c_write_read", i2c_write_read, true},
    {Op::gpio_read, "gpio_read", gpio_read, false},
    {Op::gpio_write, "gpio_write", gpio_write, false},
    {Op::fan_set_connect, "fan_set_connect", fan_set_connect, false},
    {Op::fan_speed_read, "fan_speed_read", fan_speed_read, false},
    {Op::fan_speed_set, "fan_speed_set", fan_speed_set, false},
    {Op::peci_read_temp, "peci_read_temp", peci_read_temp, false},
    {Op::mmap_read, "mmap_read", mmap_read, false},
    {Op::mmap_write, "mmap_write", mmap_write, false},
    {Op::adc_read, "adc_read", adc_read, false},
    {Op::get_i2c_bus_name, "get_i2c_bus_name", nullptr, false},
};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The zeroed copy is what makes missing input bytes read as zero; the rest of the function can
    // then use fixed offsets without looking at `size`.
    uint8_t in[kInputSize] = {};
    std::memcpy(in, data, size < kInputSize ? size : kInputSize);

    // Runs once per process, on the first input, and keeps the pointer. Later checks compare
    // against it to see that the operations go on using one path buffer.
    static char *const shared_path = get_i2c_bus_name(0);

    const Operation &operation = kOperations[in[kSelector] % kOperationCount];
    current = operation.name;
    const int32_t flag = word(in + kFlag);
    // Any nonzero flag opens the gate, negative values included, not just 1.
    const bool gate_open = flag != 0;

    hw_request req;
    fill_record(req, in);
    // Entry values for the checks, since the operation may change fields in `req`. The copy
    // predates the buffer pointers, so its read_buf and write_buf must not be used.
    const hw_request before = req;

    // The drivers' answers.
    replay::Script &script = replay::script;
    // Three results are enough for the longest operation, fan_set_connect, which makes up to three
    // driver calls.
    for (int i = 0; i < replay::kResults; ++i) script.results[i] = word(in + kResults + 4 * i);
    script.speed_value = word(in + kSpeedValue);
    script.writes_speed = (in[kBehaviour] & 1) != 0;
    script.keeps_reply_count = (in[kBehaviour] & 2) != 0;
    std::memcpy(script.peci_block, in + kPeciBlock, replay::kBlockSize);
    std::memcpy(script.read_bytes, in + kReadBytes, replay::kMaxBytes);
    const uint8_t reply_count = script.keeps_reply_count ? req.peci_reply_len
                                                         : script.peci_block[23];
    const int32_t r0 = script.results[0];

    // The room the host gives each buffer, as the operation states it.
    size_t read_room = 0, write_room = 0;
    switch (operation.op) {
        case Op::i2c_read_reg: read_room = 1; break;
        // Two bytes although the host supplies one: the operation puts the register number in
        // front of the data byte within the same buffer.
        case Op::i2c_write_reg: write_room = 2; break;
        case Op::i2c_write_read:
            read_room = clamp_room(req.read_len);
            write_room = clamp_room(req.write_len);
            break;
        case Op::gpio_read: read_room = 1; break;
        case Op::gpio_write: write_room = 1; break;
        case Op::fan_speed_read: read_room = 2; break;
        case Op::peci_read_temp:
            // The reply count minus one, within the 23 bytes of the reply area.
            read_room = reply_count > 24 ? 23 : reply_count > 1 ? reply_count - 1u : 0;
            break;
        case Op::mmap_read:
        case Op::adc_read: read_room = 1; break;
        // The remaining operations get no room at all in either buffer, so a write to one of them
        // lands in a guard.
        default: break;
    }
    // The read room holds a fixed pattern, so bytes that the operation leaves alone can be
    // recognised; the write room holds input bytes.
    GuardedBuffer read(read_room, nullptr, 0xC3);
    GuardedBuffer write(write_room, in + kWriteBytes, 0);
    req.read_buf = read.data();
    req.write_buf = write.data();
    script.read_buf = read.data();
    script.read_room = read_room;
    script.write_buf = write.data();
    script.write_room = write_room;

    // Starts as the exact record handed over, pointers included. The checks below change just the
    // fields that the operation is expected to write, and verify_record then demands equality.
    hw_request want = req;

    // A copy of the text, not the pointer, because the operation may rewrite the shared buffer in
    // place.
    char path_before[64];
    std::snprintf(path_before, sizeof path_before, "%s", shared_path);
    char bus_path[32];
    std::snprintf(bus_path, sizeof bus_path, "/dev/i2c%d", req.i2c_bus);

    // ---- run ----
    __atomic_store_n(&EnDisI2CBusFlag, flag, __ATOMIC_RELAXED);
    // Comes after the script is complete and right before the operation, so the calls counted at
    // the end belong to this input alone.
    replay::begin();
    int32_t result = 0;
    char *name_result = nullptr;
    // Unlike i2c_bus, which is one byte, this is a full signed word, so negative bus numbers are
    // tried too. The longest path, with -2147483648, has 19 characters and fits want_path.
    int32_t bus_argument = word(in + kBusArgument);
    // get_i2c_bus_name has another signature and no failure code, so `result` stays 0 and meets
    // the default want_result.
    if (operation.run != nullptr)
        result = operation.run(&req);
    else
        name_result = get_i2c_bus_name(bus_argument);
    read.unpoison();
    write.unpoison();

    // ---- the convention shared by every operation ----
    require(result == 0 || result == -1, "result other than 0 and -1");
    // verify_record would also find this, but the check here gives a message that names the broken
    // convention.
    if (result == 0) require(req.status == before.status, "success wrote status");
    if (result == -1)
        require(req.status == HW_STATUS_FAILED || req.status == HW_STATUS_WRITE_FAILED ||
                    req.status == HW_STATUS_I2C_DISABLED,
                "failure left a status other than 1, 2 and 11");
    require(req.read_buf == read.data() && req.write_buf == write.data(),
            "buffer pointers in the record changed");

    // ---- what this operation must have done ----
    int32_t want_result = 0;
    // The defaults describe success without a driver call; each case below states where its
    // operation differs.
    int want_calls = 0;
    // Records the expected failure, or does nothing if `failed` is false, so each case can pass
    // its driver's failure test directly.
    auto fails_with = [&](bool failed, int32_t status) {
        if (failed) {
            want_result = -1;
            want.status = status;
        }
    };

    // A refused operation must leave no other trace: no driver call, and record and buffers
    // untouched apart from status.
    if (operation.gated && !gate_open) {
        fails_with(true, HW_STATUS_I2C_DISABLED);
    } else {
        switch (operation.op) {
            case Op::i2c_read_reg: {
                want_calls = 1;
                const replay::Call &c = driver_call(0, Driver::i2c_writeread);
                require_path(c, bus_path);
                // The record holds the 8-bit address form and the driver takes the 7-bit one: 0xA0
                // becomes 0x50, and the lowest bit is dropped.
                require(c.args[0] == req.i2c_addr >> 1, "7-bit address");
                require(c.args[1] == 1 && c.args[2] == 1, "counts 1 and 1");
                require(c.read_buf == read.data(), "read destination is read_buf");
                require(c.write_buf != write.data(), "register byte from the operation's own copy");
                require_bytes(c, &before.i2c_reg, 1);
                // Expected even when the driver then reports failure, because the driver is given
                // read_buf itself and its bytes are already there.
                read.expect(0) = script.read_bytes[0];
                fails_with(r0 < 0, HW_STATUS_FAILED);
                break;
            }
            case Op::i2c_write_reg: {
                want_calls = 1;
                // Captured before the expect() calls below overwrite entry()[0].
                const uint8_t sent[2] = {before.i2c_reg, write.entry()[0]};
                const replay::Call &c = driver_call(0, Driver::i2c_master_write);
                require_path(c, bus_path);
                require(c.args[0] == req.i2c_addr >> 1, "7-bit address");
                require(c.args[1] == 2, "count 2");
                require(c.write_buf == write.data(), "bytes sent from write_buf");
                require_bytes(c, sent, 2);
                // The buffer is rewritten in place whatever the driver answers: with register 0x10
                // and data 0xAB, write_buf ends as 10 AB.
                write.expect(0) = sent[0];
                write.expect(1) = sent[1];
                fails_with(r0 < 0, HW_STATUS_WRITE_FAILED);
                break;
            }
            case Op::i2c_write_read: {
                want_calls = 1;
                // The test is for nonzero, not positive: a read_len of -1 still selects
                // i2c_writeread and reaches it as -1, with a read room of 0.
                const bool reads = before.read_len != 0;
                const replay::Call &c =
                    driver_call(0, reads ? Driver::i2c_writeread : Driver::i2c_master_write);
                require_path(c, bus_path);
                require(c.args[0] == req.i2c_addr >> 1, "7-bit address");
                require(c.args[1] == before.write_len, "write count unchanged");
                require(c.write_buf == write.data(), "bytes sent from write_buf");
                // Compared over the limited room, not write_len, which may be negative or beyond
                // 64.
                require_bytes(c, write.entry(), write_room);
                if (reads) {
                    require(c.args[2] == before.read_len, "read count unchanged");
                    require(c.read_buf == read.data(), "read destination is read_buf");
                    for (size_t i = 0; i < read_room; ++i) read.expect(i) = script.read_bytes[i];
                }
                fails_with(r0 < 0, HW_STATUS_FAILED);
                break;
            }
            case Op::gpio_read: {
                want_calls = 1;
                // A function code other than the direction and polarity ones falls through to
                // reading the data level.
                const Driver d = before.function == GPIO_FUNC_GET_DIR   ? Driver::get_gpio_dir
                                 : before.function == GPIO_FUNC_GET_POL ? Driver::get_gpio_pol
                                                                        : Driver::get_gpio_data;
                const replay::Call &c = driver_call(0, d);
                require(c.args[0] == before.gpio_pin, "pin unchanged");
                // The direction is stored before failure is judged, so a driver result of -1
                // leaves 0xFF in gpio_dir. The polarity and data getters change no such field.
                if (d == Driver::get_gpio_dir) want.gpio_dir = static_cast<uint8_t>(r0);
                if (!minus_one(r0)) {
                    // Just the low byte of the answer is delivered: 0x101 gives 0x01. Since -1
                    // alone means failure, -2 is a success that gives 0xFE.
                    read.expect(0) = static_cast<uint8_t>(r0);
                    want.read_len = 1;
                }
                fails_with(minus_one(r0), HW_STATUS_FAILED);
                break;
            }
            case Op::gpio_write: {
                want_calls = 1;
                const uint8_t input = write.entry()[0];
                Driver d;
                // Any nonzero byte selects output or high, but the record receives the byte
                // itself: 2 calls set_gpio_dir_output and leaves gpio_dir at 2, also when the
                // driver fails.
                if (before.function == GPIO_FUNC_SET_DIR) {
                    d = input ? Driver::set_gpio_dir_output : Driver::set_gpio_dir_input;
                    want.gpio_dir = input;
                } else if (before.function == GPIO_FUNC_SET_POL) {
                    d = input ? Driver::set_gpio_pol_high : Driver::set_gpio_pol_low;
                    want.gpio_pol = input;
                } else {
                    d = input ? Driver::set_gpio_data_high : Driver::set_gpio_data_low;
                }
                const replay::Call &c = driver_call(0, d);
                require(c.args[0] == before.gpio_pin, "pin unchanged");
                fails_with(minus_one(r0), HW_STATUS_WRITE_FAILED);
                break;
            }
            case Op::fan_set_connect: {
                const Driver steps[] = {Driver::set_fan_connect, Driver::enable_fan_control,
                                        Driver::enable_fan_status_read};
                // The three calls must come in this order and stop at the first -1. With results
                // 0, -1, 0 the loop ends with want_calls at 2 and a failure expected, so a third
                // call would be reported.
                for (int i = 0; i < 3; ++i) {
                    want_calls = i + 1;
                    const replay::Call &c = driver_call(i, steps[i]);
                    require(c.args[0] == before.fan_num, "fan number unchanged");
                    if (i == 0)
                        require(c.args[1] == before.fan_connect_a &&
                                    c.args[2] == before.fan_connect_b,
                                "connection arguments unchanged, in order");
                    if (minus_one(script.results[i])) {
                        fails_with(true, HW_STATUS_FAILED);
                        break;
                    }
                }
                break;
            }
            case Op::fan_speed_read: {
                want_calls = 1;
                const replay::Call &c = driver_call(0, Driver::get_fan_speed);
                require(c.args[0] == before.fan_num, "fan number unchanged");
                require(c.speed_on_entry == 0, "speed value not zeroed before the call");
                const uint32_t speed =
                    script.writes_speed ? static_cast<uint32_t>(script.speed_value) : 0;
                // The low 16 bits are delivered, low byte first: 0x12345 gives 45 23. This holds
                // on failure as well, so it does not depend on r0.
                read.expect(0) = static_cast<uint8_t>(speed);
                read.expect(1) = static_cast<uint8_t>(speed >> 8);
                fails_with(minus_one(r0), HW_STATUS_FAILED);
                break;
            }
            case Op::fan_speed_set: {
                want_calls = 1;
                const replay::Call &c = driver_call(0, Driver::set_fan_speed);
                require(c.args[0] == before.fan_num && c.args[1] == before.fan_speed,
                        "fan number and speed unchanged");
                fails_with(minus_one(r0), HW_STATUS_FAILED);
                break;
            }
            case Op::peci_read_temp: {
                want_calls = 1;
                const replay::Call &c = driver_call(0, Driver::issue_peci_cmd);
                // The whole 48 bytes are compared, so a stray value outside the four request bytes
                // is reported too.
                uint8_t block[replay::kBlockSize] = {};  // zeroed, then the four request bytes
                block[1] = before.peci_req0;
                block[2] = before.peci_req1;
                block[3] = before.peci_req2;
                block[23] = before.peci_reply_len;
                require(c.byte_count == replay::kBlockSize &&
                            std::memcmp(c.bytes, block, sizeof block) == 0,
                        "command block as received");
                // Unlike the fan speed, reply bytes are copied on success alone. With the room
                // limited to 23, the last index is 25 + 22 = 47, the end of the block.
                if (!minus_one(r0))
                    for (size_t k = 0; k < read_room; ++k)
                        read.expect(k) = script.peci_block[25 + k];
                fails_with(minus_one(r0), HW_STATUS_FAILED);
                break;
            }
            case Op::mmap_read:
            case Op::adc_read:
                // These two make no driver call and succeed with a single zero byte and a read_len
                // of 1.
                read.expect(0) = 0;
                want.read_len = 1;
                break;
            case Op::mmap_write:
                break;
            case Op::get_i2c_bus_name: {
                char want_path[32];
                std::snprintf(want_path, sizeof want_path, "/dev/i2c%d", bus_argument);
                // Compares pointers, not text: the result must be the same buffer that the first
                // call of the process returned.
                require(name_result == shared_path, "a pointer other than the path buffer");
                require(std::strcmp(shared_path, want_path) == 0, "path of the bus argument");
                break;
            }
        }
    }

    // driver_call finds missing calls; this also finds surplus ones, and calls made by operations
    // that should make none.
    if (replay::call_count != want_calls) {
        std::fprintf(stderr, "%s: %d driver calls, expected %d\n", current, replay::call_count,
                     want_calls);
        fail("wrong number of driver calls");
    }
    require(result == want_result, "result does not follow the driver's answer");
    verify_record(req, want);
    read.verify("read_buf");
    write.verify("write_buf");

    // The shared path buffer holds the last path formed: an operation that
    // formed none leaves it as it was.
    if (operation.gated && gate_open)
        require(std::strcmp(shared_path, bus_path) == 0, "path buffer holds the path used");
    else if (operation.op != Op::get_i2c_bus_name)
        require(std::strcmp(shared_path, path_before) == 0, "path buffer changed");
    // libFuzzer expects 0 from a target that has processed its input; mismatches do not get here,
    // since they abort.
    return 0;
}
