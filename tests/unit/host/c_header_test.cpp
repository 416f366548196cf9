// Runs the C translation unit's checks of "veltrine/c_api.h" and compares
// the records' layout as C and C++ see them.
#include "c_header_test.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "veltrine/c_api.h"

namespace {

// The left side of each comparison was computed in the C unit, the right side is computed here.
// Padding or a field type that differed between the languages would show up as an unequal number.
TEST(CHeader, RecordsHaveOneLayoutInCAndCxx) {
    const c_header_layout c = c_header_measure();
    EXPECT_EQ(c.buffer_size, sizeof(Buffer));
    EXPECT_EQ(c.buffer_data, offsetof(Buffer, data));
    EXPECT_EQ(c.buffer_code, offsetof(Buffer, code));
    EXPECT_EQ(c.buffer_length, offsetof(Buffer, size));
    EXPECT_EQ(c.array_size, sizeof(BufferArray));
    EXPECT_EQ(c.array_data, offsetof(BufferArray, data));
    EXPECT_EQ(c.array_count, offsetof(BufferArray, size));
}

TEST(CHeader, PropertiesFromC) {
    const char* failure = c_header_properties("c_header_test.key");
    // The streamed message is evaluated only when the expectation fails, so a NULL `failure` is
    // not printed.
    EXPECT_EQ(failure, nullptr) << failure;
}

TEST(CHeader, RefusalsFromC) {
    // The capture spans all refusals, so the log is searched for one entry, not compared whole.
    testing::internal::CaptureStderr();
    const char* failure = c_header_refusals();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(failure, nullptr) << failure;
    EXPECT_NE(log.find("[ERROR] Veltrine_QueuedService_Read"), std::string::npos) << log;
}

}  // namespace
