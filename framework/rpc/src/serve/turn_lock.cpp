#include "veltrine/detail/turn_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace oru::veltrine {

namespace {

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long futex(std::atomic<int>& word, int op, int value) {
    return syscall(SYS_futex, reinterpret_cast<int*>(&word), op, value, nullptr, nullptr, 0);
}

}  // namespace

void TurnLock::lock_slow() {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::microseconds(kSpinMicros);
    for (unsigned i = 1;; ++i) {
        cpu_relax();
        int state = state_.load(std::memory_order_relaxed);
        if (state == kFree && state_.compare_exchange_weak(state, kHeld, std::memory_order_acquire)) return;
        // The clock is read now and then: a read costs more than a pause.
        if (i % 32 == 0 && clock::now() >= until) break;
    }
    // Marked as slept on, so the unlock that frees it wakes a sleeper.
    while (state_.exchange(kSleepers, std::memory_order_acquire) != kFree) futex(state_, FUTEX_WAIT_PRIVATE, kSleepers);
}

void TurnLock::wake_one() { futex(state_, FUTEX_WAKE_PRIVATE, 1); }

}  // namespace oru::veltrine
