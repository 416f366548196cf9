/*
 * Turns the three date spellings of HTTP into Unix seconds and returns false for text that fits
 * none of them. The text is trimmed, then each layout is tried in turn with a fresh Reader, a
 * cursor that moves forward only when a step matches. The first layout that matches to the end of
 * the text hands its fields to civil, which checks the day against the month and does the calendar
 * arithmetic. A weekday must be a known name but is not compared with the date.
 */
#include "veltrine/detail/http_date.h"

#include <array>

namespace oru::veltrine::detail {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, int m, int d) {
    // January and February count as the end of the previous year, so a leap day is the last day of
    // its shifted year.
    y -= m <= 2;
    // Floors instead of truncating: y = -1 gives era -1, which keeps yoe within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Days since 1 March. For 6 November the month becomes 8, (153 * 8 + 2) / 5 is 245, and 245 +
    // 6 - 1 gives 250.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int days_in_month(int64_t y, int m) {
    static constexpr int kLength[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kLength[m - 1];
}

// Division is floored here too, so second -1 is day -1 and yields 1969.
int64_t year_of(int64_t seconds) {
    // Civil from days, the year part only.
    int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    // mp counts from March, so 10 and 11 are January and February of the next calendar year.
    return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

// A cursor over the text; every step either matches and advances or fails.
struct Reader {
    std::string_view s;
    size_t i = 0;

    bool literal(std::string_view word) {
        // substr clips at the end of the text, so a remainder that is too short just compares
        // unequal. The position never passes s.size(), which substr requires.
        if (s.substr(i, word.size()) != word) return false;
        i += word.size();
        return true;
    }
    // Exactly `n` digits.
    bool number(size_t n, int64_t& out) {
        if (s.size() - i < n) return false;
        // A failed read can leave a partial value here; each layout rewrites the fields it passes
        // on.
        out = 0;
        for (size_t k = 0; k < n; ++k) {
            const char c = s[i + k];
            if (c < '0' || c > '9') return false;
            out = out * 10 + (c - '0');
        }
        i += n;
        return true;
    }
    template <size_t N>
    bool name(const std::array<std::string_view, N>& names, int& index) {
        for (size_t k = 0; k < N; ++k) {
            if (literal(names[k])) {
                index = static_cast<int>(k);
                return true;
            }
        }
        return false;
    }
    bool time_of_day(int64_t& h, int64_t& m, int64_t& sec) {
        return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, sec) && h <= 23 && m <= 59 &&
               sec <= 60;  // 60: a leap second
    }
    bool at_end() const { return i == s.size(); }
};

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The month is the zero-based index from Reader::name, hence the + 1. On failure out stays
// untouched.
bool civil(int64_t year, int month, int64_t day, int64_t h, int64_t m, int64_t sec, int64_t& out) {
    if (day < 1 || day > days_in_month(year, month + 1)) return false;
    out = days_from_civil(year, month + 1, static_cast<int>(day)) * 86400 + h * 3600 + m * 60 + sec;
    return true;
}

}  // namespace

bool parse_http_date(std::string_view text, int64_t now, int64_t& seconds) {
    text = trimmed(text);
    int weekday = 0, month = 0;
    int64_t day = 0, year = 0, h = 0, m = 0, sec = 0;

    // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Reader imf{text};
    // A full match settles the result: an impossible day such as 31 Feb returns false without
    // trying the other layouts.
    if (imf.name(kDays, weekday) && imf.literal(", ") && imf.number(2, day) && imf.literal(" ") &&
        imf.name(kMonths, month) && imf.literal(" ") && imf.number(4, year) && imf.literal(" ") &&
        imf.time_of_day(h, m, sec) && imf.literal(" GMT") && imf.at_end())
        return civil(year, month, day, h, m, sec, seconds);

    // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Reader rfc850{text};
    if (rfc850.name(kLongDays, weekday) && rfc850.literal(", ") && rfc850.number(2, day) && rfc850.literal("-") &&
        rfc850.name(kMonths, month) && rfc850.literal("-") && rfc850.number(2, year) && rfc850.literal(" ") &&
        rfc850.time_of_day(h, m, sec) && rfc850.literal(" GMT") && rfc850.at_end()) {
        const int64_t current = year_of(now);
        // Puts the two digits in the current century, then steps back if that is over 50 years
        // ahead. In 2024, 94 becomes 2094 and then 1994, while 70 stays 2070.
        int64_t full = current - current % 100 + year;
        if (full > current + 50) full -= 100;
        return civil(full, month, day, h, m, sec, seconds);
    }

    // asctime: Sun Nov  6 08:49:37 1994
    Reader asc{text};
    if (asc.name(kDays, weekday) && asc.literal(" ") && asc.name(kMonths, month) && asc.literal(" ")) {
        // A one-digit day is padded with a second space.
        bool day_ok = asc.literal(" ") ? asc.number(1, day) : asc.number(2, day);
        if (day_ok && asc.literal(" ") && asc.time_of_day(h, m, sec) && asc.literal(" ") && asc.number(4, year) &&
            asc.at_end())
            return civil(year, month, day, h, m, sec, seconds);
    }
    return false;
}

}  // namespace oru::veltrine::detail
