#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "veltrine/export.h"

namespace oru::veltrine {

// The process log level; lines are written when it is above their threshold.
VELTRINE_API int& loglevel();

// A value as a log line shows it: at most kLogValueLimit bytes, then
// "...(N bytes)" with the whole length, so that no configured or received
// value can make a line (or the log) grow without bound.
inline constexpr size_t kLogValueLimit = 512;
VELTRINE_API std::string log_value(std::string_view text);

// The log lines of a retry loop. Each attempt is run inside an Attempt,
// which holds back what this thread logs meanwhile; a failed attempt whose
// lines are the same as the previous failure's is written only for the
// first kInFull of a run, then once per back-off (doubling from the first
// pause up to the longest), with a note of how many were left out. A
// success, or a failure that reads otherwise, ends the run. One thread at a
// time.
class VELTRINE_API RetryLog {
public:
    static constexpr int kInFull = 3;
    static constexpr std::chrono::milliseconds kFirstPause{5000};
    static constexpr std::chrono::milliseconds kLongestPause{300000};

    explicit RetryLog(std::chrono::milliseconds first_pause = kFirstPause,
                      std::chrono::milliseconds longest_pause = kLongestPause)
        : first_pause_(first_pause), longest_pause_(longest_pause), pause_(first_pause) {}

    class VELTRINE_API Attempt {
    public:
        explicit Attempt(RetryLog& log);
        // An attempt left without finish() (an exception) writes its lines.
        ~Attempt();
        Attempt(const Attempt&) = delete;
        Attempt& operator=(const Attempt&) = delete;

        // Ends the capture; true when the attempt's lines were written.
        bool finish(bool failed);

    private:
        RetryLog& log_;
        std::string lines_;
        std::string* outer_;
        bool done_ = false;
    };

private:
    using clock = std::chrono::steady_clock;
    bool admit(const std::string& lines, bool failed);

    std::string last_;  // the lines of the run's failure
    int in_run_ = 0;    // failures of the run so far
    size_t left_out_ = 0;
    std::chrono::milliseconds first_pause_, longest_pause_;
    clock::time_point next_{};
    std::chrono::milliseconds pause_;
};

namespace detail {
// One line in one write to standard error, or into the capture of the
// thread's running RetryLog::Attempt.
VELTRINE_API void log_write(const char* format, ...) __attribute__((format(printf, 1, 2)));
}  // namespace detail

}  // namespace oru::veltrine

extern "C" {
VELTRINE_API int current_loglevel();
VELTRINE_API void set_current_loglevel(int log_level);
}

// One write per line: an empty leading field, the level word, the message.
#define ORU_LOG_AT(threshold, word, fmt, ...)                                                \
    do {                                                                                     \
        if (__atomic_load_n(&::oru::veltrine::loglevel(), __ATOMIC_RELAXED) > (threshold))   \
            ::oru::veltrine::detail::log_write("%s[" word "] " fmt "\n", "", ##__VA_ARGS__); \
    } while (0)

#define LOG_ERROR(fmt, ...) ORU_LOG_AT(1, "ERROR", fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) ORU_LOG_AT(2, "WARN", fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) ORU_LOG_AT(3, "INFO", fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) ORU_LOG_AT(4, "DEBUG", fmt, ##__VA_ARGS__)
