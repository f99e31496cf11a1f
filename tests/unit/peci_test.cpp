// PECI: the command block as the driver receives it, the reply count read
// back after the call, and the copy bounded by the block's reply area.
#include <climits>

#include "peci_driver.h"
#include "record_fixture.h"

namespace {

class PeciTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        req.peci_req0 = 0x30;
        req.peci_req1 = 0x01;
        req.peci_req2 = 0x02;
        req.peci_reply_len = 5;
        req.status = 42;
        req.read_len = 9;
    }

    // A driver answer that leaves `count` in byte 23 and 100, 101, ... in
    // the reply area, with a marker in byte 24 that must never be copied.
    static standin::Answer reply(int32_t result, uint8_t count) {
        standin::Answer answer{result};
        answer.offset = PECI_BLOCK_REPLY_COUNT;
        answer.bytes.push_back(count);
        answer.bytes.push_back(0xEE);
        for (int i = 0; i < PECI_REPLY_AREA_SIZE; ++i) answer.bytes.push_back(uint8_t(100 + i));
        return answer;
    }
};

TEST_F(PeciTest, BlockHoldsTheFourRequestBytesAndZeroElsewhere) {
    req.peci_req0 = 0xFF;
    req.peci_req2 = 0x80;
    req.peci_reply_len = 0xAB;
    ASSERT_EQ(0, peci_read_temp(&req));
    auto calls = standin::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("issue_peci_cmd", calls[0].function);
    std::vector<uint8_t> want(PECI_CMD_BLOCK_SIZE, 0);
    want[1] = 0xFF;
    want[2] = 0x01;
    want[3] = 0x80;
    want[23] = 0xAB;
    EXPECT_EQ(want, calls[0].bytes);
}

struct ReplyCase {
    int32_t count;
    int32_t copied;
};

// Readable test names and failure messages.
void PrintTo(const ReplyCase &c, std::ostream *os) { *os << "reply count " << c.count; }

class PeciReplyTest : public PeciTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(PeciReplyTest, CopiesCountMinusOneBytesFromByte25WithinTheBlock) {
    standin::queue("issue_peci_cmd", reply(0, static_cast<uint8_t>(GetParam().count)));
    snapshot();
    EXPECT_EQ(0, peci_read_temp(&req));
    for (int k = 0; k < GetParam().copied; ++k) expected_read[k] = uint8_t(100 + k);
    expect_only_expected_changes();  // status, read_len and read_buf past the copy
}

INSTANTIATE_TEST_SUITE_P(Counts, PeciReplyTest,
                         ::testing::Values(ReplyCase{0, 0}, ReplyCase{1, 0}, ReplyCase{2, 1},
                                           ReplyCase{5, 4}, ReplyCase{23, 22},
                                           ReplyCase{24, 23}, ReplyCase{25, 23},
                                           ReplyCase{48, 23}, ReplyCase{255, 23}));

TEST_F(PeciTest, DriverSettingByte24And29KeepsThemOut) {
    // Bytes 24 to 29 left as 9, 1, 2, 3, 4, 8 with count 5: 1, 2, 3, 4.
    standin::Answer answer{0, {5, 9, 1, 2, 3, 4, 8}, PECI_BLOCK_REPLY_COUNT};
    standin::queue("issue_peci_cmd", answer);
    snapshot();
    EXPECT_EQ(0, peci_read_temp(&req));
    for (int k = 0; k < 4; ++k) expected_read[k] = uint8_t(k + 1);
    expect_only_expected_changes();
}

TEST_F(PeciTest, ReplyCountIsWhatTheDriverLeftNotWhatWasSent) {
    req.peci_reply_len = 5;
    standin::queue("issue_peci_cmd", reply(0, 3));
    snapshot();
    EXPECT_EQ(0, peci_read_temp(&req));
    expected_read[0] = 100;
    expected_read[1] = 101;
    expect_only_expected_changes();
}

TEST_F(PeciTest, UntouchedReplyCountIsTheLengthSent) {
    // A driver that leaves byte 23 alone: the host's reply length counts,
    // and the reply area it left zero is copied.
    req.peci_reply_len = 4;
    snapshot();
    EXPECT_EQ(0, peci_read_temp(&req));
    for (int k = 0; k < 3; ++k) expected_read[k] = 0;
    expect_only_expected_changes();
}

class PeciResultTest : public PeciTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PeciResultTest, OnlyMinusOneFailsAndThenNothingIsCopied) {
    const int32_t driver_result = GetParam();
    standin::queue("issue_peci_cmd", reply(driver_result, 5));
    snapshot();
    const int32_t result = peci_read_temp(&req);
    EXPECT_EQ(1u, standin::calls().size());
    if (driver_result == -1) {
        EXPECT_EQ(-1, result);
        expected.status = HW_STATUS_FAILED;
    } else {
        EXPECT_EQ(0, result);
        for (int k = 0; k < 4; ++k) expected_read[k] = uint8_t(100 + k);
    }
    expect_only_expected_changes();
}

INSTANTIATE_TEST_SUITE_P(Results, PeciResultTest,
                         ::testing::Values(0, 1, 5, -2, INT32_MIN, INT32_MAX, -1));

}  // namespace
