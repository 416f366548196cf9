#include "veltrine/utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace oru::veltrine;

namespace {

TEST(Utils, DecimalTextAtEveryBranchBoundary) {
    const uint64_t values[] = {0,
                               9,
                               10,
                               99,
                               100,
                               999,
                               1000,
                               9999,
                               10000,
                               99999,
                               100000,
                               999999,
                               1000000,
                               9999999,
                               10000000,
                               99999999,
                               100000000,
                               999999999,
                               1000000000,
                               4294967295,
                               4294967296,
                               9999999999999999ULL,
                               10000000000000000ULL,
                               123456789012345678ULL,
                               18446744073709551615ULL};
    for (uint64_t v : values) {
        char buf[21];
        u64toa_branchlut2(v, buf);
        EXPECT_EQ(std::string(buf), std::to_string(v));
        EXPECT_EQ(ToString<unsigned long>(v), std::to_string(v));
        if (v <= 0xffffffffULL) {
            char b32[11];
            u32toa_branchlut2(static_cast<uint32_t>(v), b32);
            EXPECT_EQ(std::string(b32), std::to_string(v));
        }
    }
}

TEST(Utils, SignedExtremes) {
    EXPECT_EQ(ToString<int>(std::numeric_limits<int>::min()), "-2147483648");
    EXPECT_EQ(ToString<int>(std::numeric_limits<int>::max()), "2147483647");
    EXPECT_EQ(ToString<int>(-1), "-1");
    EXPECT_EQ(ToString<int>(0), "0");
    EXPECT_EQ(ToString<long>(std::numeric_limits<long>::min()), "-9223372036854775808");
    EXPECT_EQ(ToString<long>(-100000000L), "-100000000");
    // Every value around the 32-bit branch points round-trips.
    for (int64_t base : {0LL, 10000LL, 100000000LL, 1000000000LL}) {
        for (int64_t d = -3; d <= 3; ++d) {
            int64_t v = base + d;
            EXPECT_EQ(ToString<long>(v), std::to_string(v));
            if (v >= INT32_MIN && v <= INT32_MAX) {
                EXPECT_EQ(ToString<int>(static_cast<int>(v)), std::to_string(v));
            }
        }
    }
}

TEST(Utils, StringToNum) {
    EXPECT_EQ(StringToNum<int>("408"), 408);
    EXPECT_EQ(StringToNum<int>("  12ab"), 12);
    EXPECT_EQ(StringToNum<int>("abc"), 0);
    EXPECT_EQ(StringToNum<int>(""), 0);
    EXPECT_EQ(StringToNum<int>("99999999999"), std::numeric_limits<int>::max());
    EXPECT_EQ(StringToNum<int>("-99999999999"), std::numeric_limits<int>::min());
}

TEST(Utils, BigEndianFields) {
    std::string data;
    BigEndian::WriteUint8(data, 0xAB);
    BigEndian::WriteUint16(data, 0xFF01);
    BigEndian::WriteUint24(data, 0x12345678);  // only the low three bytes
    BigEndian::WriteUint32(data, 0x80000001);
    ASSERT_EQ(data.size(), 10u);
    EXPECT_EQ(data.substr(3, 3), std::string("\x34\x56\x78", 3));
    EXPECT_EQ(BigEndian::ReadUint8(data, 0), 0xAB);
    EXPECT_EQ(BigEndian::ReadUint16(data, 1), 65281);
    EXPECT_EQ(BigEndian::ReadUint24(data, 3), 0x345678u);
    EXPECT_EQ(BigEndian::ReadUint32(data, 6), 0x80000001u);
}

TEST(Utils, TimestampIsWallClockMicroseconds) {
    size_t a = get_timestamp_us();
    size_t b = get_timestamp_us();
    EXPECT_LE(a, b);
    EXPECT_GT(a, 1600000000ULL * 1000000ULL);
}

}  // namespace
