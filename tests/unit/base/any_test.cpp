/*
 * Pins how a value held in Any reads back as integer, double, float and string, whichever type it
 * was built from. A table covers the ordinary conversions, and further tests cover NaN,
 * infinities, range ends, copies and the empty value.
 */
#include "veltrine/any.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using oru::veltrine::Any;

namespace {

struct Row {
    Any value;
    int as_int;
    double as_double;
    const char* as_string;
};

TEST(Any, ConversionTable) {
    // Integers keep their low 32 bits as int: 5000000000 - 4294967296 = 705032704, and 4294967295
    // becomes -1. Doubles drop the fraction, give INT_MIN out of range and print six significant
    // digits. Text yields its leading number, so "0x1p4" is 0 as an integer, stopping at the x,
    // but 16 as a double.
    const Row rows[] = {
        {Any(-7), -7, -7.0, "-7"},
        {Any(5000000000L), 705032704, 5000000000.0, "5000000000"},
        {Any(4294967295UL), -1, 4294967295.0, "4294967295"},
        {Any(4294967296UL), 0, 4294967296.0, "4294967296"},
        {Any(18446744073709551615UL), -1, 18446744073709551615.0, "18446744073709551615"},
        {Any(2.75), 2, 2.75, "2.75"},
        {Any(-2.75), -2, -2.75, "-2.75"},
        {Any(0.1), 0, 0.1, "0.1"},
        {Any(1234567.0), 1234567, 1234567.0, "1.23457e+06"},
        {Any(0.00001), 0, 0.00001, "1e-05"},
        {Any(3.0), 3, 3.0, "3"},
        {Any(3e10), INT_MIN, 3e10, "3e+10"},
        {Any(true), 1, 1.0, "1"},
        {Any(false), 0, 0.0, "0"},
        {Any("12abc"), 12, 12.0, "12abc"},
        {Any("abc"), 0, 0.0, "abc"},
        {Any(" 7"), 7, 7.0, " 7"},
        {Any("0x1p4"), 0, 16.0, "0x1p4"},
        {Any("2.5e1"), 2, 25.0, "2.5e1"},
        {Any(std::string("-3")), -3, -3.0, "-3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.as_string);
        EXPECT_EQ(row.value.as_integer(), row.as_int);
        EXPECT_DOUBLE_EQ(row.value.as_double(), row.as_double);
        EXPECT_FLOAT_EQ(row.value.as_float(), static_cast<float>(row.as_double));
        EXPECT_EQ(row.value.as_string(), row.as_string);
    }
}

TEST(Any, SpecialDoubles) {
    double nan = std::numeric_limits<double>::quiet_NaN();
    double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(Any(nan).as_integer(), INT_MIN);
    EXPECT_EQ(Any(inf).as_integer(), INT_MIN);
    EXPECT_EQ(Any(-inf).as_integer(), INT_MIN);
    // Truncation comes before the range matters: 2147483647.9 still fits as INT_MAX, and
    // -2147483648.9 as INT_MIN.
    EXPECT_EQ(Any(2147483647.9).as_integer(), 2147483647);
    EXPECT_EQ(Any(-2147483648.9).as_integer(), INT_MIN);
    EXPECT_EQ(Any(inf).as_string(), "inf");
    EXPECT_EQ(Any(nan).as_string(), "nan");
    EXPECT_TRUE(std::isinf(Any("inf").as_double()));
    EXPECT_TRUE(std::isnan(Any("nan").as_double()));
    // 1e300 is finite as a double but beyond float, so narrowing gives infinity.
    EXPECT_TRUE(std::isinf(Any(1e300).as_float()));
}

TEST(Any, CopiesAreIndependent) {
    Any original(std::string("kept"));
    {
        // The copies die with this block, so the last check would fail if they released storage
        // the original still uses.
        Any copy(original);
        EXPECT_EQ(copy.as_string(), "kept");
        Any assigned;
        assigned = copy;
        EXPECT_EQ(assigned.as_string(), "kept");
    }
    EXPECT_EQ(original.as_string(), "kept");
}

TEST(Any, EmptyIsSafe) {
    Any empty;
    Any copy(empty);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.as_integer(), 0);
    EXPECT_EQ(copy.as_double(), 0.0);
    EXPECT_EQ(copy.as_string(), "");
}

}  // namespace
