#pragma once

#include <atomic>

namespace oru::veltrine {

// A mutex for turns that are often handed from one awake thread to the next
// (the batch reads of host threads): a taker that finds it held spins for
// up to kSpinMicros before it sleeps, since a sleep and its wake-up cost a
// host far more than a short spin, and an unlock wakes a thread only when
// one sleeps. Not re-entrant.
class TurnLock {
public:
    static constexpr long kSpinMicros = 20;

    TurnLock() = default;
    TurnLock(const TurnLock&) = delete;
    TurnLock& operator=(const TurnLock&) = delete;

    void lock() {
        int free = kFree;
        if (!state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire)) lock_slow();
    }
    void unlock() {
        if (state_.exchange(kFree, std::memory_order_release) == kSleepers) wake_one();
    }
    bool try_lock() {
        int free = kFree;
        return state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire);
    }

private:
    enum { kFree = 0, kHeld = 1, kSleepers = 2 };
    void lock_slow();
    void wake_one();
    std::atomic<int> state_{kFree};
};

}  // namespace oru::veltrine
