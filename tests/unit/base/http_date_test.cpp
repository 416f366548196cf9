/*
 * Pins which texts parse_http_date accepts and the Unix seconds it yields. The result comes in two
 * parts, a bool for success and an output argument for the seconds, with the caller passing the
 * current time to settle two-digit years. Accepted forms, calendar limits, the century choice and
 * rejected texts are tested in turn.
 */
#include "veltrine/detail/http_date.h"

#include <gtest/gtest.h>

#include <string>

using oru::veltrine::detail::parse_http_date;

namespace {

// 2024-10-01 10:00:00 UTC: the "now" of the two-digit years below.
constexpr int64_t kNow = 1727776800;
// RFC 9110's example instant, Sun, 06 Nov 1994 08:49:37 GMT.
constexpr int64_t kExample = 784111777;

TEST(HttpDate, ThreeFormsOfOneInstant) {
    // These are the RFC 1123, RFC 850 and asctime forms, then the first one again with blanks
    // before it and a tab after it, which are skipped.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", "  Sun, 06 Nov 1994 08:49:37 GMT\t"}) {
        int64_t seconds = 0;
        EXPECT_TRUE(parse_http_date(text, kNow, seconds)) << text;
        EXPECT_EQ(seconds, kExample) << text;
    }
}

TEST(HttpDate, CalendarEdges) {
    struct Case {
        const char* text;
        int64_t seconds;
    };
    // 2000 is a leap year because 400 divides it. The leap second of 2016 reads as 2017-01-01
    // 00:00:00. The date in 1969 gives -1 as a real result, so success has to be judged by the
    // return value and not by the sign of the seconds. The last case has a two-digit day in the
    // asctime form, which needs no padding.
    const Case cases[] = {
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second reads as the next second
        {"Wed Dec 31 23:59:59 1969", -1},
        {"Tue Oct 15 10:00:00 2024", 1728986400},
    };
    for (const Case& c : cases) {
        int64_t seconds = 0;
        EXPECT_TRUE(parse_http_date(c.text, kNow, seconds)) << c.text;
        EXPECT_EQ(seconds, c.seconds) << c.text;
    }
}

TEST(HttpDate, TwoDigitYearsStayWithinFiftyYearsAhead) {
    int64_t seconds = 0;
    // The year is first taken in the century of kNow: 74 becomes 2074 and stays, while 75 would
    // become 2075, too far ahead, and falls back a hundred years to 1975.
    ASSERT_TRUE(parse_http_date("Monday, 01-Jan-74 00:00:00 GMT", kNow, seconds));
    EXPECT_EQ(seconds, 3281990400);  // 2074: exactly 50 years ahead
    ASSERT_TRUE(parse_http_date("Wednesday, 01-Jan-75 00:00:00 GMT", kNow, seconds));
    EXPECT_EQ(seconds, 157766400);  // 1975, not 2075
    ASSERT_TRUE(parse_http_date("Tuesday, 01-Oct-24 10:00:00 GMT", kNow, seconds));
    EXPECT_EQ(seconds, kNow);
}

TEST(HttpDate, TextsThatAreNoDate) {
    // The whole text has to match one form: mixing the short day name with the dashed date fails,
    // and so does anything left after GMT. A trailing newline is refused although a trailing tab
    // is accepted. Seconds go up to 60 for the leap second, so 61 fails, and 1900 had no 29
    // February because 100 divides it but 400 does not.
    for (const char* text : {"",
                             "yesterday",
                             "Sun, 06 Nov 1994 08:49:37",        // no zone
                             "Sun, 06 Nov 1994 08:49:37 UTC",    // another zone
                             "Sun, 06 Nov 1994 08:49:37 +0000",  // an offset
                             "sun, 06 Nov 1994 08:49:37 GMT",    // names are case-sensitive
                             "Sun, 06 nov 1994 08:49:37 GMT",
                             "Sun, 6 Nov 1994 08:49:37 GMT",  // two digits for the day
                             "Sun, 06 Nov 94 08:49:37 GMT",   // four for the year
                             "Sun, 31 Feb 1994 08:49:37 GMT",
                             "Sun, 29 Feb 1900 08:49:37 GMT",
                             "Sun, 00 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 24:00:00 GMT",
                             "Sun, 06 Nov 1994 08:60:00 GMT",
                             "Sun, 06 Nov 1994 08:49:61 GMT",
                             "Sun, 06 Nov 1994 8:49:37 GMT",
                             "Sun,06 Nov 1994 08:49:37 GMT",
                             "Sun, 06 Nov 1994 08:49:37 GMT x",
                             "Sun, 06 Nov 1994 08:49:37 GMTGMT",
                             "Sunday, 06-Nov-1994 08:49:37 GMT",
                             "Sun, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov 6 08:49:37 1994",  // asctime pads the day with a blank
                             "Sun Nov  6 08:49:37 94",
                             "Sun Nov 06 08:49:37 1994 GMT",
                             "Sun, 06 Nov 1994 08:49:37 GMT\n",
                             "Sun, 06 Nov 19a4 08:49:37 GMT"}) {
        int64_t seconds = 7;
        EXPECT_FALSE(parse_http_date(text, kNow, seconds)) << text;
    }
}

}  // namespace
