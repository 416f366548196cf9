#pragma once

#include <time.h>

#include <string>

// The local clock as an HTTP date (IMF-fixdate), `offset` seconds away from now.
inline std::string http_date_now(long offset = 0) {
    const time_t t = ::time(nullptr) + offset;
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    char text[64];
    ::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}
