#include "veltrine/detail/turn_lock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

TEST(TurnLock, OneHolderAtATime) {
    TurnLock lock;
    long total = 0;  // guarded by the lock alone
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard<TurnLock> guard(lock);
                if (inside.fetch_add(1) != 0) overlap = true;
                ++total;
                // Now and then a hold long enough that the others sleep.
                if (i % 5000 == 0) std::this_thread::sleep_for(1ms);
                inside.fetch_sub(1);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(overlap.load());
    EXPECT_EQ(total, 4 * 20000);
}

TEST(TurnLock, AWaiterPastTheSpinSleepsAndTheUnlockWakesIt) {
    TurnLock lock;
    lock.lock();
    std::atomic<bool> got{false};
    double spent = 0;
    std::thread waiter([&] {
        const double before = thread_cpu_seconds();
        lock.lock();
        spent = thread_cpu_seconds() - before;
        got = true;
        lock.unlock();
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(got.load());
    lock.unlock();
    waiter.join();
    EXPECT_TRUE(got.load());
    // It spun for its bound only, then slept through the rest of the hold.
    EXPECT_LT(spent, 0.1);
    EXPECT_TRUE(lock.try_lock());
    EXPECT_FALSE(lock.try_lock());
    lock.unlock();
}

}  // namespace
