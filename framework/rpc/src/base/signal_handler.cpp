// Crash handler: a banner and one line per stack frame on fd 2, then the
// signal's default action. Everything after the fault runs inside the signal
// handler, so lines are built in fixed stack buffers and written with one
// write(2) each. The crashed code may hold the heap's lock, so the watchdog
// is armed and the banner written with async-signal-safe calls only; what
// may allocate comes after (the first touch of this library's thread-local
// state on a thread, which allocates when the library was loaded with
// dlopen; libunwind's debug-info reading; the demangler) and is bounded by
// the watchdog.
#include "veltrine/signal_handler.h"

#define UNW_LOCAL_ONLY
#include <cxxabi.h>
#include <libunwind.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "veltrine/logging.h"
#include "veltrine/tools.h"

namespace oru::veltrine {

const FailureSignal failure_signals[6] = {
    {SIGSEGV, "SIGSEGV"}, {SIGILL, "SIGILL"}, {SIGFPE, "SIGFPE"},
    {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGTERM, "SIGTERM"},
};

namespace {

// The demangling buffer; the demangler may replace it by a larger one.
size_t sym_size = 512;
char* sym_buffer = nullptr;

// The thread that entered the handler first (0: none yet). Never reset, so
// one report at most is ever written.
std::atomic<unsigned long> g_entered_thread_id{0};
// The signal being reported, for the watchdog.
std::atomic<int> g_reported_signal{0};

// A report that has not ended after this long (an allocation behind a heap
// lock that the crashed code holds, a lock of the loader or of libunwind, a
// stderr that does not drain) is cut short by the watchdog.
constexpr unsigned kWatchdogSeconds = 5;

void write_all(const char* data, int size) {
    while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<int>(n);
    }
}

const char* signal_name(int signal_number) {
    for (const auto& s : failure_signals)
        if (s.number == signal_number) return s.name;
    return nullptr;
}

void restore_default(int signal_number) {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = SIG_DFL;
    sigaction(signal_number, &action, nullptr);
}

// Ends the process by the signal's default action now, also from inside a
// handler that has the signal blocked. Async-signal-safe.
void end_by_default_action(int signal_number) {
    restore_default(signal_number);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal_number);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    kill(getpid(), signal_number);
}

// Async-signal-safe: ends the process with the reported signal.
extern "C" void failure_watchdog(int) {
    const int signal_number = g_reported_signal.load();
    if (signal_number > 0) end_by_default_action(signal_number);
}

// System calls only: no allocation, no lock. SIGALRM is taken from the host
// only here, once the process is going down.
void arm_watchdog(int signal_number) {
    g_reported_signal.store(signal_number);
    struct sigaction action {};
    sigfillset(&action.sa_mask);
    action.sa_flags = 0;
    action.sa_handler = failure_watchdog;
    sigaction(SIGALRM, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    alarm(kWatchdogSeconds);
}

}  // namespace

// ---- MinimalFormatter ---------------------------------------------------------

MinimalFormatter::MinimalFormatter(char* buffer, int size)
    : buffer_(buffer), cursor_(buffer), end_(buffer + (size > 0 ? size : 0)) {}

void MinimalFormatter::AppendString(const char* text) {
    if (!text) return;
    while (*text != '\0' && cursor_ < end_) *cursor_++ = *text++;
}

void MinimalFormatter::AppendUint64(uint64_t number, int radix) {
    if (radix < 2 || radix > 36) return;
    char digits[64];
    int n = 0;
    do {
        const int d = static_cast<int>(number % static_cast<uint64_t>(radix));
        digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
        number /= static_cast<uint64_t>(radix);
    } while (number != 0);
    while (n > 0 && cursor_ < end_) *cursor_++ = digits[--n];
}

void MinimalFormatter::AppendHexWithPadding(uint64_t number, int width) {
    char text[20];
    MinimalFormatter hex(text, sizeof text);
    hex.AppendString("0x");
    hex.AppendUint64(number, 16);
    const int length = hex.NumBytesWritten();
    for (int pad = width - length; pad > 0 && cursor_ < end_; --pad) *cursor_++ = ' ';
    for (int i = 0; i < length && cursor_ < end_; ++i) *cursor_++ = text[i];
}

// ---- the report ---------------------------------------------------------------

void DumpTimeInfo() {
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    if (strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local) == 0) stamp[0] = '\0';
    char line[64];
    MinimalFormatter f(line, sizeof line);
    f.AppendString("*** Aborted at ");
    f.AppendString(stamp);
    f.AppendString(" ***\n");
    write_all(line, f.NumBytesWritten());
}

void DumpSignalInfo(int signal_number, siginfo_t* siginfo) {
    char line[256];
    MinimalFormatter f(line, sizeof line);
    f.AppendString("*** ");
    if (const char* name = signal_name(signal_number)) {
        f.AppendString(name);
    } else {
        f.AppendString("Signal ");
        f.AppendUint64(static_cast<uint64_t>(signal_number), 10);
    }
    f.AppendString(" (@0x");
    f.AppendUint64(siginfo ? reinterpret_cast<uintptr_t>(siginfo->si_addr) : 0, 16);
    f.AppendString(")");
    f.AppendString(" received by PID ");
    f.AppendUint64(static_cast<uint64_t>(getpid()), 10);
    f.AppendString(" (TID 0x");
    f.AppendUint64(static_cast<uint64_t>(pthread_self()), 16);
    f.AppendString(") ");
    // si_pid shares its place with the fault address: a fault shows the
    // address's low 32 bits here, sign-extended.
    f.AppendString("from PID ");
    f.AppendUint64(static_cast<uint64_t>(static_cast<int64_t>(siginfo ? siginfo->si_pid : 0)), 10);
    f.AppendString("; ");
    f.AppendString("stack trace: ***\n");
    write_all(line, f.NumBytesWritten());
}

void DumpStackFrameInfo(const char* prefix) {
    unw_context_t context;
    unw_cursor_t cursor;
    if (unw_getcontext(&context) != 0 || unw_init_local(&cursor, &context) != 0) return;
    while (unw_step(&cursor) > 0) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        char line[1024];
        // The last byte stays free for the newline, so a cut line keeps it.
        MinimalFormatter f(line, sizeof line - 1);
        f.AppendString(prefix);
        f.AppendString("@ ");
        f.AppendHexWithPadding(ip, 18);
        char name[256];
        unw_word_t offset = 0;
        if (unw_get_proc_name(&cursor, name, sizeof name, &offset) != 0) {
            f.AppendString(": (unknown)");
        } else {
            f.AppendString(": ");
            int status = -1;
            char* demangled = abi::__cxa_demangle(name, sym_buffer, &sym_size, &status);
            if (status == 0 && demangled) {
                sym_buffer = demangled;
                f.AppendString(demangled);
            } else {
                f.AppendString(name);
            }
        }
        int n = f.NumBytesWritten();
        line[n++] = '\n';
        write_all(line, n);
    }
}

void InvokeDefaultSignalHandler(int signal_number) {
    restore_default(signal_number);
    kill(getpid(), signal_number);
}

void FailureSignalHandler(int signal_number, siginfo_t* signal_info, void* ucontext) {
    (void)ucontext;
    const int saved_errno = errno;
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    unsigned long first = 0;
    if (!g_entered_thread_id.compare_exchange_strong(first, self)) {
        // Entered again on the reporting thread (a fault inside the report, a
        // SIGTERM while it waits on a lock): end now, by this signal.
        if (first == self) end_by_default_action(signal_number);
        // Any other thread waits for the first one, or its watchdog, to end
        // the process; the stroke flag may wait on the heap just the same.
        stroke_set(2);
        for (;;) sleep(1);
    }
    arm_watchdog(signal_number);
    DumpSignalInfo(signal_number, signal_info);
    // The stroke flag is this library's thread-local state: set only now.
    const int old_stroke = stroke_set(2);
    DumpStackFrameInfo("    ");
    InvokeDefaultSignalHandler(signal_number);
    stroke_set(old_stroke);
    errno = saved_errno;
}

void InitFailureSignalHandler() {
    for (const auto& s : failure_signals) {
        struct sigaction action {};
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO;
        action.sa_sigaction = FailureSignalHandler;
        if (sigaction(s.number, &action, nullptr) != 0) LOG_ERROR("Capture signal %s failure", s.name);
    }
    static std::mutex allocation;
    std::lock_guard<std::mutex> lock(allocation);
    // Kept across installations: a host that installs again reuses it.
    if (sym_buffer) return;
    sym_buffer = static_cast<char*>(std::malloc(sym_size + 1));
    if (!sym_buffer) LOG_ERROR("Alloc symbol buffer failure.");
}

}  // namespace oru::veltrine
