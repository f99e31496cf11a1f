// The record as the 32-bit target's host lays it out: raw bytes at the
// offsets of the record table, written with memcpy at literal offsets and
// never through the header's struct. Every byte of the record and of both
// buffers starts with a pattern; after each operation exactly the bytes the
// operation may write must differ, holding the values it must leave. The
// drivers' arguments are checked against the bytes at the same offsets.
//
// Each case runs a second time on a record of the documented minimum size
// that ends flush against a page the process may not touch, so that a read
// or write past the record's end faults.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "export_cases.h"
#include "recorder.h"
#include "vesmora.h"

namespace {

// Larger than the documented minimum of 107 bytes, so bytes 107 to 127 hold pattern too and show a
// write that runs past the record.
constexpr size_t kRecordBytes = 128;
constexpr size_t kBufferBytes = 32;

// A host's view of one request: the record and the two buffers it points to.
// The operations run on `live`, the record itself unless a test places a copy
// elsewhere.
struct Raw {
    // The bytes are used as an hw_request with 32-bit fields, so the array needs four-byte
    // alignment.
    alignas(4) std::array<unsigned char, kRecordBytes> rec;
    unsigned char *live = nullptr;
    std::array<unsigned char, kBufferBytes> read_buf;
    std::array<unsigned char, kBufferBytes> write_buf;

    // Call this on the object the operation will use: the pointers stored at offsets 8 and 16 lead
    // to this object's own buffers, and a copy of Raw still leads to the original's.
    void fill() {
        // 7 is odd, so the pattern never repeats a byte within the record.
        for (size_t i = 0; i < kRecordBytes; ++i) rec[i] = static_cast<unsigned char>(0x31 + 7 * i);
        for (size_t i = 0; i < kBufferBytes; ++i) {
            read_buf[i] = static_cast<unsigned char>(0xC0 + i);
            write_buf[i] = static_cast<unsigned char>(0x80 + i);
        }
        // Stored after the pattern loop, which would otherwise overwrite them.
        put_pointer(8, read_buf.data());
        put_pointer(16, write_buf.data());
    }
    void put32(size_t offset, uint32_t value) { std::memcpy(&rec[offset], &value, 4); }
    void put8(size_t offset, uint8_t value) { rec[offset] = value; }
    void put_pointer(size_t offset, void *pointer) {
        // The record has four bytes for a pointer, so the cast keeps the whole address only where
        // uintptr_t is 32 bits wide.
        const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
        put32(offset, value);
    }
    int32_t get32(size_t offset) const {
        int32_t value;
        std::memcpy(&value, &rec[offset], 4);
        return value;
    }
    // Looks at `live` on each call, so a case built long before follows the record to wherever the
    // test has placed it.
    hw_request *request() { return reinterpret_cast<hw_request *>(live ? live : rec.data()); }
};

// Answers of the stand-ins used below.
constexpr int32_t kGpioAnswer = 0x1A5;  // low byte 0xA5 reaches the host
// Its two bytes differ, so a swapped byte order in read_buf would show.
constexpr int32_t kFanSpeed = 0x1234;

// One operation with one expected outcome. A test calls `arrange`, copies the Raw, lets `writes`
// turn the copy into the expected bytes, and only then calls `run` on the original. `writes`
// therefore describes the operation's effect alone, not the arranged fields.
struct Case {
    std::string name;
    std::function<void(Raw &)> arrange;     // fields and stand-in answers
    std::function<int32_t(Raw &)> run;
    int32_t result;
    std::function<void(Raw &)> writes;      // applied to a copy of the filled bytes
    // May be null, and is then skipped. It sees the Raw after the operation, so it can only
    // compare arguments with bytes the operation leaves alone, such as pin byte 48 where byte 49
    // is rewritten.
    std::function<void(const Raw &, const std::vector<standin::Call> &)> inputs;
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

int32_t call(int32_t (*op)(hw_request *), Raw &raw) { return op(raw.request()); }

// Turns a library function into a `run` member; the record's address is taken when the case runs,
// not when it is built.
std::function<int32_t(Raw &)> op(int32_t (*operation)(hw_request *)) {
    return [operation](Raw &raw) { return call(operation, raw); };
}

// Expects all four bytes at offset 0 to be replaced, the upper three by zeros. Success cases don't
// use it, so there the status must keep its pattern.
void status(Raw &raw, uint32_t code) { raw.put32(0, code); }
// As `arrange` it leaves the filled bytes as they are; as `writes` it demands that no byte
// changes.
void nothing(Raw &) {}

// The bus is written in decimal without padding: the pattern gives byte 44 the value 0x31 + 7 * 44
// = 357, cut to 101, so the path is "/dev/i2c101".
std::string i2c_path(const Raw &raw) { return "/dev/i2c" + std::to_string(raw.rec[44]); }

// The I2C driver received the path of byte 44 and the address of byte 45.
void i2c_target(const Raw &raw, const standin::Call &c) {
    EXPECT_EQ(c.path, i2c_path(raw));
    // The record's address byte carries one extra low bit that the driver must not get: the
    // pattern's 0x6C arrives as 0x36.
    EXPECT_EQ(c.args[0], raw.rec[45] >> 1);
}

void i2c_on(Raw &) { EnDisI2CBusFlag = 1; }

std::vector<Case> cases() {
    std::vector<Case> list;

    // This function takes a bus number instead of a record, so the comparison happens in `run`,
    // with 0 for a match.
    list.push_back({"get_i2c_bus_name", nothing,
                    [](Raw &raw) {
                        return std::string(get_i2c_bus_name(raw.rec[44])) == i2c_path(raw) ? 0 : 1;
                    },
                    0, nothing, nullptr});
    list.push_back({"i2c_read_reg", [](Raw &raw) {
                        i2c_on(raw);
                        standin::queue("i2c_writeread", {0, {0x5C}});
                    },
                    op(i2c_read_reg), 0, [](Raw &e) { e.read_buf[0] = 0x5C; },
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        i2c_target(raw, calls[0]);
                        EXPECT_EQ(calls[0].bytes, std::vector<uint8_t>{raw.rec[46]});
                    }});
    // The driver's own code, -2, must not reach the caller: the result is -1 and the status 1, and
    // read_buf stays untouched.
    list.push_back({"i2c_read_reg fails", [](Raw &raw) {
                        i2c_on(raw);
                        standin::queue("i2c_writeread", {-2});
                    },
                    op(i2c_read_reg), -1, [](Raw &e) { status(e, 1); }, nullptr});
    // A closed gate must be noticed before the driver is reached, hence the check for an empty
    // call log.
    list.push_back({"i2c_read_reg disabled", [](Raw &) { EnDisI2CBusFlag = 0; },
                    op(i2c_read_reg), -1, [](Raw &e) { status(e, 11); },
                    [](const Raw &, const std::vector<standin::Call> &calls) {
                        EXPECT_TRUE(calls.empty());
                    }});
    list.push_back({"i2c_write_reg", i2c_on, op(i2c_write_reg), 0,
                    [](Raw &e) {
                        // The data byte moves up one place before the register number takes its
                        // place, so this order matters: 0x80 goes to index 1, then 0x73 from byte
                        // 46 goes to index 0. The driver gets both as one two-byte write.
                        e.write_buf[1] = e.write_buf[0];
                        e.write_buf[0] = e.rec[46];
                    },
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        i2c_target(raw, calls[0]);
                        EXPECT_EQ(calls[0].args[1], 2);
                    }});
    list.push_back({"i2c_write_reg fails", [](Raw &raw) {
                        i2c_on(raw);
                        standin::queue("i2c_master_write", {-1});
                    },
                    op(i2c_write_reg), -1,
                    [](Raw &e) {
                        // The rewritten buffer is not restored when the driver fails.
                        e.write_buf[1] = e.write_buf[0];
                        e.write_buf[0] = e.rec[46];
                        status(e, 2);
                    },
                    nullptr});
    list.push_back({"i2c_write_read", [](Raw &raw) {
                        i2c_on(raw);
                        // The lengths at 12 (read) and 20 (write) must be set, as the pattern
                        // there is no usable count. They differ so that swapped lengths would show
                        // in the driver's arguments.
                        raw.put32(12, 4);
                        raw.put32(20, 3);
                        standin::queue("i2c_writeread", {0, {1, 2, 3, 4}});
                    },
                    op(i2c_write_read), 0,
                    [](Raw &e) {
                        for (int k = 0; k < 4; ++k) e.read_buf[k] = static_cast<unsigned char>(k + 1);
                    },
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        i2c_target(raw, calls[0]);
                        EXPECT_EQ(calls[0].args[1], 3);
                        EXPECT_EQ(calls[0].args[2], 4);
                        EXPECT_EQ(calls[0].bytes,
                                  std::vector<uint8_t>(raw.write_buf.begin(), raw.write_buf.begin() + 3));
                    }});
    list.push_back({"i2c_write_read write-only fails", [](Raw &raw) {
                        i2c_on(raw);
                        // A read length of 0 selects i2c_master_write instead of i2c_writeread. A
                        // failure here gives status 1, while i2c_write_reg gives 2 for the same
                        // driver function.
                        raw.put32(12, 0);
                        raw.put32(20, 2);
                        standin::queue("i2c_master_write", {-1});
                    },
                    op(i2c_write_read), -1, [](Raw &e) { status(e, 1); },
                    [](const Raw &, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        EXPECT_EQ(calls[0].function, "i2c_master_write");
                        EXPECT_EQ(calls[0].args[1], 2);
                    }});

    // Shared by the GPIO cases: exactly one driver call, for the pin in byte 48, whether or not it
    // succeeds.
    const auto gpio_pin = [](const Raw &raw, const std::vector<standin::Call> &calls) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args[0], raw.rec[48]);
    };
    list.push_back({"gpio_read direction", [](Raw &raw) {
                        raw.put32(4, GPIO_FUNC_GET_DIR);
                        standin::queue("get_gpio_dir", {kGpioAnswer});
                    },
                    op(gpio_read), 0,
                    [](Raw &e) {
                        // The answer 0x1A5 is cut to its low byte, which goes both into the record
                        // and into the buffer; the read length becomes 1.
                        e.rec[49] = 0xA5;
                        e.read_buf[0] = 0xA5;
                        e.put32(12, 1);
                    },
                    gpio_pin});
    list.push_back({"gpio_read direction fails", [](Raw &raw) {
                        raw.put32(4, GPIO_FUNC_GET_DIR);
                        standin::queue("get_gpio_dir", {-1});
                    },
                    op(gpio_read), -1,
                    [](Raw &e) {
                        // The failed answer -1 is still stored, as 0xFF, but read_buf and the read
                        // length keep their old values.
                        e.rec[49] = 0xFF;
                        status(e, 1);
                    },
                    gpio_pin});
    list.push_back({"gpio_read polarity", [](Raw &raw) {
                        raw.put32(4, GPIO_FUNC_GET_POL);
                        standin::queue("get_gpio_pol", {kGpioAnswer});
                    },
                    op(gpio_read), 0,
                    [](Raw &e) {
                        // Unlike the direction, the polarity is not kept in the record: byte 50
                        // must hold its pattern.
                        e.read_buf[0] = 0xA5;
                        e.put32(12, 1);
                    },
                    gpio_pin});
    list.push_back({"gpio_write direction", [](Raw &raw) { raw.put32(4, GPIO_FUNC_SET_DIR); },
                    op(gpio_write), 0, [](Raw &e) { e.rec[49] = e.write_buf[0]; }, gpio_pin});
    list.push_back({"gpio_write polarity fails", [](Raw &raw) {
                        raw.put32(4, GPIO_FUNC_SET_POL);
                        // Queued under this one name, so the -1 arrives only if write_buf[0],
                        // which is 0x80, leads to the call that sets the pin high.
                        standin::queue("set_gpio_pol_high", {-1});
                    },
                    op(gpio_write), -1,
                    [](Raw &e) {
                        // The requested polarity is stored even though the driver refuses it.
                        e.rec[50] = e.write_buf[0];
                        status(e, 2);
                    },
                    gpio_pin});
    list.push_back({"gpio_write level", [](Raw &raw) { raw.put32(4, 0); }, op(gpio_write), 0,
                    nothing, gpio_pin});

    list.push_back({"fan_set_connect", nothing, op(fan_set_connect), 0, nothing,
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 3u);
                        // The driver takes the fan number from offset 76 first, then the fields at
                        // 68 and 72, so the argument order differs from the order in the record.
                        EXPECT_EQ(calls[0].args,
                                  (std::vector<int64_t>{raw.get32(76), raw.get32(68), raw.get32(72)}));
                        EXPECT_EQ(calls[2].args[0], raw.get32(76));
                    }});
    list.push_back({"fan_set_connect fails", [](Raw &) { standin::queue("enable_fan_control", {-1}); },
                    op(fan_set_connect), -1, [](Raw &e) { status(e, 1); }, nullptr});
    list.push_back({"fan_speed_read", [](Raw &) { standin::queue("get_fan_speed", {0, {}, 0, kFanSpeed}); },
                    op(fan_speed_read), 0,
                    [](Raw &e) {
                        // Low byte first, and only two bytes: read_buf[2] must keep its pattern.
                        e.read_buf[0] = 0x34;
                        e.read_buf[1] = 0x12;
                    },
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        EXPECT_EQ(calls[0].args[0], raw.get32(76));
                    }});
    list.push_back({"fan_speed_read fails", [](Raw &) { standin::queue("get_fan_speed", {-1}); },
                    op(fan_speed_read), -1,
                    [](Raw &e) {
                        e.read_buf[0] = 0;
                        e.read_buf[1] = 0;
                        status(e, 1);
                    },
                    nullptr});
    list.push_back({"fan_speed_set", nothing, op(fan_speed_set), 0, nothing,
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        EXPECT_EQ(calls[0].args, (std::vector<int64_t>{raw.get32(76), raw.get32(80)}));
                    }});
    list.push_back({"fan_speed_set fails", [](Raw &) { standin::queue("set_fan_speed", {-1}); },
                    op(fan_speed_set), -1, [](Raw &e) { status(e, 1); }, nullptr});

    list.push_back({"peci_read_temp", [](Raw &raw) {
                        // Byte 106 is the last one of a 107-byte record, so the page-end run also
                        // proves that reading it stays inside.
                        raw.put8(106, 5);
                        // The answer fills block bytes 24 to 29. Only 25 to 28 may reach read_buf:
                        // 0x99 before them and 0x65 after them would reveal a copy that starts too
                        // early or runs too long.
                        standin::queue("issue_peci_cmd", {0, {0x99, 0x61, 0x62, 0x63, 0x64, 0x65}, 24});
                    },
                    op(peci_read_temp), 0,
                    [](Raw &e) {
                        for (int k = 0; k < 4; ++k) e.read_buf[k] = static_cast<unsigned char>(0x61 + k);
                    },
                    [](const Raw &raw, const std::vector<standin::Call> &calls) {
                        ASSERT_EQ(calls.size(), 1u);
                        const std::vector<uint8_t> &block = calls[0].bytes;
                        ASSERT_EQ(block.size(), 48u);
                        EXPECT_EQ(block[1], raw.rec[84]);
                        EXPECT_EQ(block[2], raw.rec[85]);
                        EXPECT_EQ(block[3], raw.rec[86]);
                        EXPECT_EQ(block[23], raw.rec[106]);
                    }});
    list.push_back({"peci_read_temp fails", [](Raw &) { standin::queue("issue_peci_cmd", {-1}); },
                    op(peci_read_temp), -1, [](Raw &e) { status(e, 1); }, nullptr});

    // For the two reads that deliver a constant: one zero byte, with the read length set to 1.
    const auto zero_byte = [](Raw &e) {
        e.read_buf[0] = 0;
        e.put32(12, 1);
    };
    list.push_back({"mmap_read", nothing, op(mmap_read), 0, zero_byte, nullptr});
    list.push_back({"adc_read", nothing, op(adc_read), 0, zero_byte, nullptr});
    list.push_back({"mmap_write", nothing, op(mmap_write), 0, nothing, nullptr});
    return list;
}

// Lists every byte that differs, with its place, so a wrong offset shows.
void expect_bytes(const char *where, const unsigned char *actual, const unsigned char *expected,
                  size_t size) {
    // Compared as int so that a failure prints numbers, not characters.
    for (size_t i = 0; i < size; ++i)
        EXPECT_EQ(static_cast<int>(actual[i]), static_cast<int>(expected[i]))
            << where << " byte " << i;
}

class RawLayout : public testing::TestWithParam<Case> {
protected:
    void SetUp() override { standin::reset(); }
    // The flag is global to the process. Clearing it makes an I2C case that forgets i2c_on fail
    // instead of passing on its predecessor's setting.
    void TearDown() override { EnDisI2CBusFlag = 0; }
};

TEST_P(RawLayout, WritesExactlyItsBytes) {
    const Case &c = GetParam();
    Raw raw;
    raw.fill();
    c.arrange(raw);
    // Copied after `arrange`, so arranged fields count as expected, and before `run`. The copied
    // pointers still name raw's buffers, which is right, as the record must keep them.
    Raw expected = raw;
    c.writes(expected);
    EXPECT_EQ(c.run(raw), c.result);
    expect_bytes("record", raw.rec.data(), expected.rec.data(), kRecordBytes);
    expect_bytes("read_buf", raw.read_buf.data(), expected.read_buf.data(), kBufferBytes);
    expect_bytes("write_buf", raw.write_buf.data(), expected.write_buf.data(), kBufferBytes);
    if (c.inputs) c.inputs(raw, standin::calls());
}

// Two pages, the second made inaccessible; the record of HW_REQUEST_MIN_SIZE
// (107) bytes starts 108 bytes before the boundary, so its 32-bit fields stay
// 4-byte aligned and byte 107, the one byte left before the boundary, is not
// the record's: it must come back as it was.
class PageEndRecord {
public:
    // Rounds the size up to a multiple of four: (107 + 3) / 4 is 27, times 4 is 108.
    static constexpr size_t kStart = (HW_REQUEST_MIN_SIZE + 3) / 4 * 4;

    PageEndRecord() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void *map = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        base_ = static_cast<unsigned char *>(map);
        // Without the guard page an overrun would go unnoticed, so a failure here gives up the
        // mapping and record() returns null.
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
            munmap(base_, 2 * page_);
            base_ = nullptr;
        }
    }
    ~PageEndRecord() {
        if (base_ != nullptr) munmap(base_, 2 * page_);
    }
    // A copy would unmap the same pages twice.
    PageEndRecord(const PageEndRecord &) = delete;
    PageEndRecord &operator=(const PageEndRecord &) = delete;

    unsigned char *record() const { return base_ ? base_ + page_ - kStart : nullptr; }

private:
    size_t page_ = 0;
    unsigned char *base_ = nullptr;
};

static_assert(PageEndRecord::kStart == 108, "the record starts 108 bytes before the boundary");

TEST_P(RawLayout, WritesExactlyItsBytesInARecordAtAPageEnd) {
    const Case &c = GetParam();
    PageEndRecord page_end;
    unsigned char *record = page_end.record();
    ASSERT_NE(record, nullptr) << "cannot map a guard page";
    Raw raw;
    raw.fill();
    c.arrange(raw);
    Raw expected = raw;
    c.writes(expected);
    // Comes after `arrange`, which writes to raw.rec and not to this copy. It takes 108 bytes, so
    // byte 107 gets its pattern value as well.
    std::memcpy(record, raw.rec.data(), PageEndRecord::kStart);
    raw.live = record;
    EXPECT_EQ(c.run(raw), c.result);
    // raw.rec still holds the bytes from before the call, as the operation worked on the copy.
    EXPECT_EQ(static_cast<int>(record[HW_REQUEST_MIN_SIZE]), static_cast<int>(raw.rec[HW_REQUEST_MIN_SIZE]))
        << "byte 107, past the record's minimum size, changed";
    // Brings the result back for the comparison and for `inputs`, which reads raw.rec. It has to
    // follow the check of byte 107.
    std::memcpy(raw.rec.data(), record, HW_REQUEST_MIN_SIZE);
    expect_bytes("record", raw.rec.data(), expected.rec.data(), HW_REQUEST_MIN_SIZE);
    expect_bytes("read_buf", raw.read_buf.data(), expected.read_buf.data(), kBufferBytes);
    expect_bytes("write_buf", raw.write_buf.data(), expected.write_buf.data(), kBufferBytes);
    if (c.inputs) c.inputs(raw, standin::calls());
}

TEST(EveryOperationTable, HoldsEachFunctionOfTheExportList) {
    std::vector<std::string> names;
    for (const Case &c : cases()) names.push_back(c.name);
    export_cases::expect_a_case_for_each(export_cases::of_kinds({"operation", "function"}), names,
                                         "cases() of raw_layout_test.cpp");
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them unique, so
// two cases must not differ in punctuation alone: "i2c_read_reg fails" becomes
// "i2c_read_reg_fails".
INSTANTIATE_TEST_SUITE_P(EveryOperation, RawLayout, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::string name = info.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
