// The crash handler's text pieces: the bounded formatter, the banner and the
// time line. Whole crashes run in subprocesses (tests/e2e/test_crash_handler.py).
#include "veltrine/signal_handler.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

using namespace oru::veltrine;

namespace {

// What `fn` wrote to file descriptor 2 (the handler writes there directly).
std::string fd2_output(const std::function<void()>& fn) {
    char path[] = "/tmp/veltrine_crash_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    const int saved = dup(2);
    dup2(fd, 2);
    fn();
    dup2(saved, 2);
    close(saved);
    std::string out;
    char buf[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

// Runs `append` on a formatter over a heap buffer of exactly `size` bytes,
// so that a write past its end is an ASan report, and returns the text.
std::string formatted(int size, const std::function<void(MinimalFormatter&)>& append) {
    auto buffer = std::make_unique<char[]>(static_cast<size_t>(size > 0 ? size : 1));
    MinimalFormatter f(buffer.get(), size);
    append(f);
    EXPECT_GE(f.NumBytesWritten(), 0);
    EXPECT_LE(f.NumBytesWritten(), size);
    return std::string(buffer.get(), static_cast<size_t>(f.NumBytesWritten()));
}

std::string hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

TEST(MinimalFormatter, NumbersInEveryRadix) {
    struct Case {
        uint64_t number;
        int radix;
        const char* text;
    } cases[] = {
        {0, 10, "0"},
        {0, 16, "0"},
        {255, 16, "ff"},
        {35, 36, "z"},
        {36, 36, "10"},
        {5, 2, "101"},
        {4242, 10, "4242"},
        {UINT64_MAX, 10, "18446744073709551615"},
        {UINT64_MAX, 16, "ffffffffffffffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(64, [&](MinimalFormatter& f) { f.AppendUint64(c.number, c.radix); }), c.text)
            << c.number << " in radix " << c.radix;
    }
}

TEST(MinimalFormatter, HexPadding) {
    struct Case {
        uint64_t number;
        int width;
        std::string text;
    } cases[] = {
        {0x1234, 18, std::string(12, ' ') + "0x1234"},
        {0, 18, std::string(15, ' ') + "0x0"},
        // Sixteen digits fill the 18 characters exactly.
        {0xfedcba9876543210ULL, 18, "0xfedcba9876543210"},
        // Longer than the width: unpadded.
        {0x12345, 4, "0x12345"},
        {0xab, 0, "0xab"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatted(64, [&](MinimalFormatter& f) { f.AppendHexWithPadding(c.number, c.width); }), c.text);
    }
}

TEST(MinimalFormatter, PiecesFollowEachOther) {
    EXPECT_EQ(formatted(64,
                        [](MinimalFormatter& f) {
                            f.AppendString("pid ");
                            f.AppendUint64(77, 10);
                            f.AppendString(" @ ");
                            f.AppendHexWithPadding(0x10, 6);
                            f.AppendString("");
                        }),
              "pid 77 @   0x10");
}

// Every append stops at the buffer's end, padding included; the heap buffer
// of exactly that size makes any overrun an ASan failure.
TEST(MinimalFormatter, CutsAtTheEndWithoutOverrun) {
    struct Case {
        int size;
        std::function<void(MinimalFormatter&)> append;
        std::string text;
    } cases[] = {
        {5, [](MinimalFormatter& f) { f.AppendString("overflowing"); }, "overf"},
        {3, [](MinimalFormatter& f) { f.AppendUint64(123456, 10); }, "123"},
        {4, [](MinimalFormatter& f) { f.AppendHexWithPadding(0xff, 18); }, "    "},
        {18, [](MinimalFormatter& f) { f.AppendHexWithPadding(0xff, 18); }, std::string(14, ' ') + "0xff"},
        {16, [](MinimalFormatter& f) { f.AppendHexWithPadding(0xff, 18); }, std::string(14, ' ') + "0x"},
        {7, [](MinimalFormatter& f) { f.AppendHexWithPadding(0xfedcba9876543210ULL, 18); }, "0xfedcb"},
        {6,
         [](MinimalFormatter& f) {
             f.AppendString("ab");
             f.AppendUint64(UINT64_MAX, 2);
             f.AppendString("never");
         },
         "ab1111"},
        {0, [](MinimalFormatter& f) { f.AppendString("x"); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(formatted(c.size, c.append), c.text) << "size " << c.size;
}

TEST(CrashReport, BannerPieces) {
    const std::string pid = std::to_string(getpid());
    const std::string tid = hex(static_cast<uint64_t>(pthread_self()));
    struct Case {
        int number;
        uintptr_t address;
        std::string text;
    } cases[] = {
        {SIGSEGV, 0,
         "*** SIGSEGV (@0x0) received by PID " + pid + " (TID 0x" + tid + ") from PID 0; stack trace: ***\n"},
        // The sender field shares its place with the address: its low 32 bits, sign-extended.
        {SIGBUS, 0x10,
         "*** SIGBUS (@0x10) received by PID " + pid + " (TID 0x" + tid + ") from PID 16; stack trace: ***\n"},
        {SIGFPE, 0x80000010,
         "*** SIGFPE (@0x80000010) received by PID " + pid + " (TID 0x" + tid +
             ") from PID 18446744071562067984; stack trace: ***\n"},
        {SIGILL, 0x7,
         "*** SIGILL (@0x7) received by PID " + pid + " (TID 0x" + tid + ") from PID 7; stack trace: ***\n"},
        {SIGABRT, 0,
         "*** SIGABRT (@0x0) received by PID " + pid + " (TID 0x" + tid + ") from PID 0; stack trace: ***\n"},
        {SIGTERM, 0,
         "*** SIGTERM (@0x0) received by PID " + pid + " (TID 0x" + tid + ") from PID 0; stack trace: ***\n"},
        {SIGUSR1, 0,
         "*** Signal 10 (@0x0) received by PID " + pid + " (TID 0x" + tid + ") from PID 0; stack trace: ***\n"},
    };
    for (const auto& c : cases) {
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        info.si_addr = reinterpret_cast<void*>(c.address);
        EXPECT_EQ(fd2_output([&] { DumpSignalInfo(c.number, &info); }), c.text);
    }
    // A sender's id as kill(2) leaves it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    info.si_pid = 4242;
    EXPECT_EQ(
        fd2_output([&] { DumpSignalInfo(SIGTERM, &info); }),
        "*** SIGTERM (@0x1092) received by PID " + pid + " (TID 0x" + tid + ") from PID 4242; stack trace: ***\n");
}

TEST(CrashReport, FailureSignalTable) {
    const int numbers[] = {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS, SIGTERM};
    const char* names[] = {"SIGSEGV", "SIGILL", "SIGFPE", "SIGABRT", "SIGBUS", "SIGTERM"};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(failure_signals[i].number, numbers[i]);
        EXPECT_STREQ(failure_signals[i].name, names[i]);
    }
}

TEST(CrashReport, TimeLine) {
    const std::string line = fd2_output([] { DumpTimeInfo(); });
    // "*** Aborted at YYYY-MM-DD HH:MM:SS ***\n"
    const std::string prefix = "*** Aborted at ";
    const std::string shape = "dddd-dd-dd dd:dd:dd";
    ASSERT_EQ(line.size(), prefix.size() + shape.size() + 5) << line;
    EXPECT_EQ(line.substr(0, prefix.size()), prefix);
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = line[prefix.size() + i];
        EXPECT_TRUE(shape[i] == 'd' ? (c >= '0' && c <= '9') : c == shape[i]) << line;
    }
    EXPECT_EQ(line.substr(prefix.size() + shape.size()), " ***\n");
}

// A frame of its own, so the first stack line has a known name.
__attribute__((noinline)) void dump_from_here() {
    DumpStackFrameInfo("    ");
    asm volatile("" ::: "memory");  // no tail call: this frame stays on the stack
}

TEST(CrashReport, StackLinesAreWellFormed) {
    const std::string out = fd2_output(dump_from_here);
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    size_t lines = 0;
    size_t start = 0;
    bool saw_caller = false;
    while (start < out.size()) {
        const size_t end = out.find('\n', start);
        const std::string text = out.substr(start, end - start);
        // "    @ ", the address right-aligned in 18 characters, ": ", a name.
        ASSERT_GT(text.size(), 26u) << text;
        EXPECT_EQ(text.substr(0, 6), "    @ ");
        const std::string field = text.substr(6, 18);
        const size_t digits = field.find_first_not_of(' ');
        ASSERT_NE(digits, std::string::npos) << text;
        EXPECT_EQ(field.substr(digits, 2), "0x") << text;
        EXPECT_EQ(field.find_first_not_of("0123456789abcdef", digits + 2), std::string::npos) << text;
        EXPECT_EQ(text.substr(24, 2), ": ") << text;
        if (lines == 0) saw_caller = text.find(": dump_from_here()") != std::string::npos;
        ++lines;
        start = end + 1;
    }
    EXPECT_GE(lines, 3u);
    // The first line is the frame that called the dump, demangled.
    EXPECT_TRUE(saw_caller) << out;
}
