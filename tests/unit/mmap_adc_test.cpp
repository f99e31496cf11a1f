// Memory-map and ADC accessors: fixed results whatever the record holds.
#include <climits>

#include "record_fixture.h"

namespace {

using Operation = int32_t (*)(hw_request *);

// Runs mmap_read, adc_read and mmap_write on a patterned record and checks that they change no
// more than the bytes each test lists and make no driver call.
struct ReadCase {
    const char *name;
    Operation run;
    int32_t read_len;  // on entry: not read, replaced by 1
};

// Readable test names and failure messages.
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ZeroByteReadTest : public RecordTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ZeroByteReadTest, OneZeroByteThenCountOne) {
    req.read_len = GetParam().read_len;
    req.status = 42;
    snapshot();
    EXPECT_EQ(0, GetParam().run(&req));
    // The buffer starts out as 0xC3 throughout, so a zero here must have been written by the
    // accessor.
    expected_read[0] = 0;
    expected.read_len = 1;
    expect_only_expected_changes();
    EXPECT_TRUE(standin::calls().empty());
}

// Entry counts of 0, 7 and below zero must all end as 1.
INSTANTIATE_TEST_SUITE_P(
    Accessors, ZeroByteReadTest,
    ::testing::Values(ReadCase{"mmap_len0", mmap_read, 0}, ReadCase{"mmap_len7", mmap_read, 7},
                      ReadCase{"mmap_negative", mmap_read, INT32_MIN},
                      ReadCase{"adc_len0", adc_read, 0}, ReadCase{"adc_len7", adc_read, 7},
                      ReadCase{"adc_negative", adc_read, -1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RecordTest, MmapWriteLooksAtNothing) {
    req.write_len = 16;
    req.status = 42;
    snapshot();
    EXPECT_EQ(0, mmap_write(&req));
    // Nothing in the expected record was adjusted, so write_len and status must also stay.
    expect_only_expected_changes();
    EXPECT_EQ(0, mmap_write(nullptr)) << "the record is not even read";
    EXPECT_TRUE(standin::calls().empty());
}

}  // namespace
