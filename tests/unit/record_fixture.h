// A record and its two buffers filled with patterns, and a check that an
// operation changed exactly the bytes the test expects it to change.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "recorder.h"
#include "vesmora.h"

class RecordTest : public ::testing::Test {
protected:
    static constexpr size_t kBufferSize = 64;

    hw_request req{};
    uint8_t read_buf[kBufferSize];
    uint8_t write_buf[kBufferSize];

    // What the record and buffers must hold after the operation: taken by
    // snapshot(), then adjusted by the test to the bytes it may write.
    hw_request expected{};
    uint8_t expected_read[kBufferSize];
    uint8_t expected_write[kBufferSize];

    void SetUp() override {
        standin::reset();
        std::memset(&req, 0xA5, sizeof req);  // gaps and stale fields included
        std::memset(read_buf, 0xC3, sizeof read_buf);
        std::memset(write_buf, 0x3C, sizeof write_buf);
        req.read_buf = read_buf;
        req.write_buf = write_buf;
        __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);
    }

    void TearDown() override { __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED); }

    void snapshot() {
        std::memcpy(&expected, &req, sizeof req);
        std::memcpy(expected_read, read_buf, sizeof read_buf);
        std::memcpy(expected_write, write_buf, sizeof write_buf);
    }

    static std::string differences(const void *want, const void *got, size_t size) {
        const auto *w = static_cast<const uint8_t *>(want);
        const auto *g = static_cast<const uint8_t *>(got);
        std::ostringstream out;
        for (size_t i = 0; i < size; ++i)
            if (w[i] != g[i])
                out << " [" << i << "] want " << int(w[i]) << " got " << int(g[i]) << ";";
        return out.str();
    }

    // Runs `operation` on the record with standard output captured (the fan
    // operations print a line on some failures); returns what it printed.
    std::string run_capturing_stdout(int32_t (*operation)(hw_request *), int32_t *result) {
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        *result = operation(&req);
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }

    // Every byte of the record and of both buffers is as `expected` says.
    void expect_only_expected_changes() {
        EXPECT_EQ("", differences(&expected, &req, sizeof req)) << "record (native offsets)";
        EXPECT_EQ("", differences(expected_read, read_buf, sizeof read_buf)) << "read_buf";
        EXPECT_EQ("", differences(expected_write, write_buf, sizeof write_buf)) << "write_buf";
    }
};
