// PECI at the edges: every reply count a driver can leave, every request
// value, and the result test around -1. The copy never leaves the block's
// reply area and never reaches past read_buf[22].
#include <climits>
#include <string>
#include <vector>

#include "peci_driver.h"
#include "record_fixture.h"

namespace {

class PeciBoundaryTest : public RecordTest {
protected:
    void SetUp() override {
        RecordTest::SetUp();
        req.status = 42;
        req.read_len = 9;
    }

    // What the driver leaves from byte 23 on: the count, a marker in byte 24
    // that is never passed on, and 100, 101, ... in the reply area.
    static standin::Answer reply(int32_t result, int count) {
        standin::Answer answer{result};
        answer.offset = PECI_BLOCK_REPLY_COUNT;
        answer.bytes.push_back(static_cast<uint8_t>(count));
        answer.bytes.push_back(0xEE);
        for (int i = 0; i < PECI_REPLY_AREA_SIZE; ++i) answer.bytes.push_back(uint8_t(100 + i));
        return answer;
    }

    // The bytes of the reply area that a reply count passes on: for counts
    // 0 to 24 as listed, for every count above 24 the whole area, 23 bytes.
    static int copied_for(int count) {
        static const int kUpTo24[] = {0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                      12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
        return count < 25 ? kUpTo24[count] : 23;
    }
};

// The length sent is the complement of the count left, so that only the
// count read back after the call can give the right number of bytes.
TEST_F(PeciBoundaryTest, EveryReplyCountTheDriverLeavesCopiesCountMinusOneWithinTheArea) {
    for (int count = 0; count < 256; ++count) {
        SCOPED_TRACE("reply count " + std::to_string(count));
        standin::reset();
        req.peci_reply_len = static_cast<uint8_t>(255 - count);
        standin::queue("issue_peci_cmd", reply(0, count));
        snapshot();
        ASSERT_EQ(0, peci_read_temp(&req));
        for (int k = 0; k < copied_for(count); ++k) expected_read[k] = uint8_t(100 + k);
        expect_only_expected_changes();
    }
}

TEST_F(PeciBoundaryTest, FailureWithEveryReplyCountCopiesNothing) {
    for (int count = 0; count < 256; ++count) {
        SCOPED_TRACE("reply count " + std::to_string(count));
        standin::reset();
        req.peci_reply_len = static_cast<uint8_t>(count);
        standin::queue("issue_peci_cmd", reply(-1, count));
        snapshot();
        ASSERT_EQ(-1, peci_read_temp(&req));
        expected.status = HW_STATUS_FAILED;
        expect_only_expected_changes();
    }
}

// A driver that changes nothing: the block it receives holds the four
// request bytes and zeros, and the length sent is the count read back, so
// that many zero bytes less one are copied.
TEST_F(PeciBoundaryTest, EveryRequestValueReachesTheBlockAndAnUntouchedCountIsTheLengthSent) {
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE("step " + std::to_string(v));
        standin::reset();
        req.peci_req0 = static_cast<uint8_t>(v);
        req.peci_req1 = static_cast<uint8_t>(255 - v);
        req.peci_req2 = static_cast<uint8_t>(v ^ 0x5A);
        req.peci_reply_len = static_cast<uint8_t>(v * 3);
        snapshot();
        ASSERT_EQ(0, peci_read_temp(&req));

        std::vector<uint8_t> block(PECI_CMD_BLOCK_SIZE, 0);
        block[1] = req.peci_req0;
        block[2] = req.peci_req1;
        block[3] = req.peci_req2;
        block[PECI_BLOCK_REPLY_COUNT] = req.peci_reply_len;
        const auto calls = standin::calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(block, calls[0].bytes);
        EXPECT_TRUE(calls[0].args.empty());

        for (int k = 0; k < copied_for(req.peci_reply_len); ++k) expected_read[k] = 0;
        expect_only_expected_changes();
    }
}

TEST_F(PeciBoundaryTest, OnlyMinusOneFailsAmongResultsAroundIt) {
    std::vector<int32_t> results;
    for (int b = 0; b < 256; ++b) results.push_back(static_cast<int32_t>(0xFFFFFF00u | b));
    for (int32_t r : {0xFF, INT32_MAX, static_cast<int32_t>(0x800000FFu)}) results.push_back(r);
    for (int32_t r : results) {
        SCOPED_TRACE("driver answering " + std::to_string(r));
        standin::reset();
        standin::queue("issue_peci_cmd", reply(r, 3));
        snapshot();
        const int32_t result = peci_read_temp(&req);
        if (r == -1) {
            EXPECT_EQ(-1, result);
            expected.status = HW_STATUS_FAILED;
        } else {
            EXPECT_EQ(0, result);
            expected_read[0] = 100;
            expected_read[1] = 101;
        }
        expect_only_expected_changes();
    }
}

}  // namespace
