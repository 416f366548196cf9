#pragma once

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

#include "veltrine/export.h"

namespace oru::veltrine {

// "00".."99" back to back: the pair of n starts at 2n.
extern "C" VELTRINE_API const char gDigitsLut[200];

namespace detail {
inline char* write_pair(char* p, uint32_t pair) {
    *p++ = gDigitsLut[2 * pair];
    *p++ = gDigitsLut[2 * pair + 1];
    return p;
}

// One to four digits without leading zeros.
inline char* write_upto4(char* p, uint32_t v) {
    if (v < 10) {
        *p++ = static_cast<char>('0' + v);
    } else if (v < 100) {
        p = write_pair(p, v);
    } else if (v < 1000) {
        *p++ = static_cast<char>('0' + v / 100);
        p = write_pair(p, v % 100);
    } else {
        p = write_pair(p, v / 100);
        p = write_pair(p, v % 100);
    }
    return p;
}

inline char* write_exact4(char* p, uint32_t v) {
    p = write_pair(p, v / 100);
    return write_pair(p, v % 100);
}

inline char* write_exact8(char* p, uint32_t v) {
    p = write_exact4(p, v / 10000);
    return write_exact4(p, v % 10000);
}

// Below 10^8, without leading zeros.
inline char* write_upto8(char* p, uint32_t v) {
    if (v < 10000) return write_upto4(p, v);
    p = write_upto4(p, v / 10000);
    return write_exact4(p, v % 10000);
}
}  // namespace detail

inline void u32toa_branchlut2(uint32_t value, char* buffer) {
    char* p = buffer;
    if (value < 100000000) {
        p = detail::write_upto8(p, value);
    } else {
        p = detail::write_upto4(p, value / 100000000);
        p = detail::write_exact8(p, value % 100000000);
    }
    *p = '\0';
}

inline void i32toa_branchlut2(int32_t value, char* buffer) {
    uint32_t u = static_cast<uint32_t>(value);
    if (value < 0) {
        *buffer++ = '-';
        u = ~u + 1;
    }
    u32toa_branchlut2(u, buffer);
}

inline void u64toa_branchlut2(uint64_t value, char* buffer) {
    char* p = buffer;
    if (value < 100000000) {
        p = detail::write_upto8(p, static_cast<uint32_t>(value));
    } else if (value < 10000000000000000ULL) {
        p = detail::write_upto8(p, static_cast<uint32_t>(value / 100000000));
        p = detail::write_exact8(p, static_cast<uint32_t>(value % 100000000));
    } else {
        p = detail::write_upto4(p, static_cast<uint32_t>(value / 10000000000000000ULL));
        uint64_t low = value % 10000000000000000ULL;
        p = detail::write_exact8(p, static_cast<uint32_t>(low / 100000000));
        p = detail::write_exact8(p, static_cast<uint32_t>(low % 100000000));
    }
    *p = '\0';
}

inline void i64toa_branchlut2(int64_t value, char* buffer) {
    uint64_t u = static_cast<uint64_t>(value);
    if (value < 0) {
        *buffer++ = '-';
        u = ~u + 1;
    }
    u64toa_branchlut2(u, buffer);
}

template <typename T>
std::string ToString(T value);

template <>
inline std::string ToString<int>(int value) {
    char buf[12];
    i32toa_branchlut2(value, buf);
    return buf;
}

template <>
inline std::string ToString<long>(long value) {
    char buf[21];
    i64toa_branchlut2(value, buf);
    return buf;
}

template <>
inline std::string ToString<unsigned long>(unsigned long value) {
    char buf[21];
    u64toa_branchlut2(value, buf);
    return buf;
}

template <typename T>
T StringToNum(const std::string& text);

// One stream extraction: leading blanks skipped, stops at the first
// non-digit, 0 without a number, the nearest limit when out of range.
template <>
inline int StringToNum<int>(const std::string& text) {
    std::istringstream in(text);
    int v = 0;
    in >> v;
    return v;
}

class BigEndian {
public:
    static uint8_t ReadUint8(const std::string& data, int offset) { return byte(data, offset); }
    static uint16_t ReadUint16(const std::string& data, int offset) {
        return static_cast<uint16_t>((byte(data, offset) << 8) | byte(data, offset + 1));
    }
    static uint32_t ReadUint24(const std::string& data, int offset) { return ReadUint24(data.data() + offset); }
    static uint32_t ReadUint32(const std::string& data, int offset) { return ReadUint32(data.data() + offset); }
    // The same on raw bytes (a frame's payload in place).
    static uint32_t ReadUint24(const char* p) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        return (uint32_t{u[0]} << 16) | (uint32_t{u[1]} << 8) | u[2];
    }
    static uint32_t ReadUint32(const char* p) {
        const auto* u = reinterpret_cast<const unsigned char*>(p);
        return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | u[3];
    }
    static void WriteUint8(std::string& data, uint8_t value) { data.push_back(static_cast<char>(value)); }
    static void WriteUint16(std::string& data, uint16_t value) {
        data.push_back(static_cast<char>(value >> 8));
        data.push_back(static_cast<char>(value));
    }
    static void WriteUint24(std::string& data, uint32_t value) {
        data.push_back(static_cast<char>(value >> 16));
        data.push_back(static_cast<char>(value >> 8));
        data.push_back(static_cast<char>(value));
    }
    static void WriteUint32(std::string& data, uint32_t value) {
        const char b[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
        data.append(b, 4);
    }

private:
    static uint8_t byte(const std::string& data, int offset) {
        return static_cast<uint8_t>(data[static_cast<size_t>(offset)]);
    }
};

// A size setting's text: a non-negative decimal, at most `limit`; anything
// else keeps `fallback`.
int64_t parse_size_setting(const std::string& text, int64_t fallback, int64_t limit);

// The clocks as one event on this thread reads them. While a ClockScope is
// open, each clock is read once, on first use, and that reading serves every
// timestamp the event takes (a read with the requests it carries, an
// answer, a batch taken from the queue); refresh() makes the next use read
// again, after work that may have taken a while.
struct ClockReadings {
    int depth = 0;
    int64_t system_us = -1;
    std::chrono::steady_clock::time_point steady{};
    bool steady_read = false;
};

inline ClockReadings& clock_readings() {
    thread_local ClockReadings readings;
    return readings;
}

class ClockScope {
public:
    ClockScope() {
        if (clock_readings().depth++ == 0) refresh();
    }
    ~ClockScope() { --clock_readings().depth; }
    ClockScope(const ClockScope&) = delete;
    ClockScope& operator=(const ClockScope&) = delete;
    static void refresh() {
        ClockReadings& r = clock_readings();
        r.system_us = -1;
        r.steady_read = false;
    }
};

// Wall-clock microseconds since the Unix epoch.
inline size_t get_timestamp_us() {
    ClockReadings& r = clock_readings();
    if (r.depth > 0 && r.system_us >= 0) return static_cast<size_t>(r.system_us);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    if (r.depth > 0) r.system_us = ns / 1000;
    return static_cast<size_t>(ns / 1000);
}

// The steady clock, read as get_timestamp_us() reads the wall clock.
inline std::chrono::steady_clock::time_point get_steady_now() {
    ClockReadings& r = clock_readings();
    if (r.depth > 0 && r.steady_read) return r.steady;
    auto now = std::chrono::steady_clock::now();
    if (r.depth > 0) {
        r.steady = now;
        r.steady_read = true;
    }
    return now;
}

// Steady-clock milliseconds: the time base of the codecs' partial-message ages.
inline int64_t get_steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(get_steady_now().time_since_epoch()).count();
}

}  // namespace oru::veltrine
