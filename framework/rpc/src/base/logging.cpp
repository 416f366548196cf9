/*
 * Holds the log level and sends log text either to stderr or into a per-thread capture, so that a
 * retry loop can leave out repeats of the same failure. An Attempt points the thread's capture at
 * its own lines, finish restores the outer one, and admit decides whether the lines are passed on.
 * Since emit writes to the restored capture, attempts can nest.
 */
#include "veltrine/logging.h"

#include <algorithm>
#include <cstdarg>
#include <vector>

namespace oru::veltrine {

int& loglevel() {
    static int level = 4;
    return level;
}

namespace {

// The lines of this thread's running retry attempt; null: straight out.
thread_local std::string* t_capture = nullptr;

void emit(const std::string& text) {
    if (text.empty()) return;
    if (t_capture)
        t_capture->append(text);
    else
        detail::log_write("%s", text.c_str());
}

}  // namespace

namespace detail {

void log_write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (!t_capture) {
        std::vfprintf(stderr, format, args);
        va_end(args);
        return;
    }
    // The first vsnprintf uses up args, so the second pass for long text needs its own copy.
    va_list again;
    va_copy(again, args);
    char small[512];
    const int n = std::vsnprintf(small, sizeof small, format, args);
    // n leaves out the terminator: 511 characters still fit, 512 take the heap path.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        t_capture->append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::vector<char> big(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, again);
        t_capture->append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    va_end(args);
}

}  // namespace detail

std::string log_value(std::string_view text) {
    if (text.size() <= kLogValueLimit) return std::string(text);
    std::string out(text.substr(0, kLogValueLimit));
    out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// ---- RetryLog -------------------------------------------------------------------

RetryLog::Attempt::Attempt(RetryLog& log) : log_(log), outer_(t_capture) { t_capture = &lines_; }

// An attempt that ends without finish, for instance through an exception, still passes its lines
// on, without asking admit.
RetryLog::Attempt::~Attempt() {
    if (done_) return;
    t_capture = outer_;
    emit(lines_);
}

bool RetryLog::Attempt::finish(bool failed) {
    if (done_) return false;
    done_ = true;
    // Must come before emit, which would otherwise append lines_ to itself.
    t_capture = outer_;
    if (!log_.admit(lines_, failed)) return false;
    emit(lines_);
    return true;
}

bool RetryLog::admit(const std::string& lines, bool failed) {
    auto note_left_out = [this] {
        if (left_out_ > 0) LOG_WARN("%zu more attempts failed the same way (not logged)", left_out_);
        left_out_ = 0;
    };
    const auto now = clock::now();
    // A success or a different failure ends the run and resets the pause.
    if (!failed || lines != last_) {
        note_left_out();
        if (failed)
            last_ = lines;
        else
            last_.clear();
        in_run_ = failed ? 1 : 0;
        pause_ = first_pause_;
        return true;
    }
    if (in_run_ < kInFull) {
        // The last line logged in full starts the first pause.
        if (++in_run_ == kInFull) next_ = now + pause_;
        return true;
    }
    if (now >= next_) {
        note_left_out();
        // Each repeat let through doubles the wait, up to longest_pause_.
        pause_ = std::min(pause_ * 2, longest_pause_);
        next_ = now + pause_;
        return true;
    }
    ++left_out_;
    return false;
}

}  // namespace oru::veltrine

extern "C" {

int current_loglevel() { return __atomic_load_n(&oru::veltrine::loglevel(), __ATOMIC_RELAXED); }

void set_current_loglevel(int log_level) { __atomic_store_n(&oru::veltrine::loglevel(), log_level, __ATOMIC_RELAXED); }
}
