#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

#include "veltrine/export.h"

namespace oru::veltrine {

// A fatal signal the crash handler reports.
struct FailureSignal {
    int number;
    const char* name;
};

// SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS and SIGTERM, in the order they are installed.
extern const FailureSignal failure_signals[6];

// A bounded writer over a caller's buffer, for use inside signal handlers:
// no allocation, no NUL termination, anything past the end is dropped.
class MinimalFormatter {
public:
    MinimalFormatter(char* buffer, int size);

    int NumBytesWritten() const { return static_cast<int>(cursor_ - buffer_); }

    void AppendString(const char* text);
    // Digits 0-9 then a-z, most significant first, no prefix or padding.
    void AppendUint64(uint64_t number, int radix);
    // "0x" and lower-case hex, right-aligned in `width` characters when shorter.
    void AppendHexWithPadding(uint64_t number, int width);

private:
    char* buffer_;
    char* cursor_;
    const char* end_;
};

// Installs the crash handler for every signal of failure_signals: on a fatal
// signal one banner line and one line per stack frame go to standard error,
// then the signal's default action ends the process.
VELTRINE_API void InitFailureSignalHandler();

// "*** Aborted at <local time> ***" on standard error, in one write.
VELTRINE_API void DumpTimeInfo();

// The pieces of the report, each written with one write per line to fd 2.
void DumpSignalInfo(int signal_number, siginfo_t* siginfo);
void DumpStackFrameInfo(const char* prefix);
// Restores the signal's default action and sends it to this process.
void InvokeDefaultSignalHandler(int signal_number);
void FailureSignalHandler(int signal_number, siginfo_t* signal_info, void* ucontext);

}  // namespace oru::veltrine
