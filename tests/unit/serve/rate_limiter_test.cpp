#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/logging.h"
#include "veltrine/property.h"
#include "veltrine/rate_limiter.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;
using Limiter = TokenBucketRateLimter;

namespace {

int drain(Limiter& limiter, int at_most) {
    int n = 0;
    while (n < at_most && limiter.acquire()) ++n;
    return n;
}

TEST(RateLimiterTick, Table) {
    struct Case {
        int qps;
        bool on;
        int64_t interval;
        uint64_t every;
    };
    const std::vector<Case> cases = {
        {1, true, 1000000, 1},       {3, true, 333333, 1},    {10, true, 100000, 1},   {200, true, 5000, 1},
        {10000, true, 100, 1},       {10001, true, 1000, 10}, {10499, true, 1000, 10}, {10500, true, 1000, 11},
        {1000000, true, 1000, 1000}, {0, false, 0, 0},        {-5, false, 0, 0},       {1000001, false, 0, 0},
        {2000000, false, 0, 0},      {INT_MIN, false, 0, 0},  {INT_MAX, false, 0, 0},
    };
    for (const auto& c : cases) {
        Limiter::Tick tick{-1, 0};
        ASSERT_EQ(Limiter::choose_tick(c.qps, tick), c.on) << c.qps;
        if (!c.on) continue;
        EXPECT_EQ(tick.permit_interval, c.interval) << c.qps;
        EXPECT_EQ(tick.permits_every, c.every) << c.qps;
    }
}

TEST(RateLimiterToken, NeverAboveCapacity) {
    Limiter::Token token(5);
    EXPECT_TRUE(token.permit(3));
    EXPECT_EQ(token.size(), 3u);
    EXPECT_TRUE(token.permit(1000));  // a catch-up after a stall
    EXPECT_EQ(token.size(), 5u);
    EXPECT_FALSE(token.permit(1));  // full: nothing added
    EXPECT_EQ(token.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(token.acquire());
    EXPECT_FALSE(token.acquire());
    EXPECT_EQ(token.size(), 0u);
    token.permit(4);
    token.reset(2);
    EXPECT_EQ(token.size(), 0u);
    EXPECT_EQ(token.capacity(), 2u);
    EXPECT_TRUE(token.permit(7));
    EXPECT_EQ(token.size(), 2u);
}

TEST(RateLimiterToken, ConcurrentPermitAndAcquireKeepTheBound) {
    constexpr uint64_t kCap = 64;
    Limiter::Token token(kCap);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> max_seen{0};
    std::atomic<long> taken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 20000; ++k) {
                token.permit(7);
                uint64_t s = token.size();
                uint64_t m = max_seen.load();
                while (s > m && !max_seen.compare_exchange_weak(m, s)) {
                }
            }
        });
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            // Drain what is left too, so the count never depends on scheduling.
            while (!done.load() || token.size() > 0)
                if (token.acquire()) taken.fetch_add(1);
        });
    threads[0].join();
    threads[1].join();
    done = true;
    for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
    EXPECT_LE(max_seen.load(), kCap);
    EXPECT_GT(taken.load(), 0);
    EXPECT_LE(token.size(), kCap);
}

class RateLimiter : public ::testing::Test {
protected:
    void SetUp() override { set_current_loglevel(5); }
    void TearDown() override { set_current_loglevel(4); }
    PropertyStorage store_;
};

TEST_F(RateLimiter, AbsentKeyMeansNoLimit) {
    Limiter limiter(store_);
    EXPECT_FALSE(limiter.enabled());
    EXPECT_EQ(drain(limiter, 1000), 1000);
}

TEST_F(RateLimiter, OutOfRangeValuesWarnAndTurnTheLimitOff) {
    Limiter limiter(store_);
    for (int bad : {0, -5, 2000000}) {
        store_.put<int>("rpc.rate_limit", 100);
        ASSERT_TRUE(limiter.enabled());
        testing::internal::CaptureStderr();
        store_.put<int>("rpc.rate_limit", bad);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("[WARN] rate_limit is not support: " + std::to_string(bad) + "\n"), std::string::npos)
            << log;
        EXPECT_FALSE(limiter.enabled()) << bad;
        EXPECT_EQ(limiter.rate(), bad);
        EXPECT_EQ(drain(limiter, 500), 500) << bad;
    }
}

TEST_F(RateLimiter, StartAndStopLines) {
    store_.put<int>("rpc.rate_limit", 3);
    testing::internal::CaptureStderr();
    {
        Limiter limiter(store_);  // the key exists: applied at once
        EXPECT_TRUE(limiter.enabled());
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[INFO] ratelimiter start: max_qps: 3, interval 333333(microseconds)\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("[INFO] ratelimiter stop.\n"), std::string::npos) << log;
}

TEST_F(RateLimiter, BurstAfterQuietTimeGetsTheCapacity) {
    Limiter limiter(store_);
    store_.put<int>("rpc.rate_limit", 10);
    EXPECT_FALSE(limiter.acquire());  // a new bucket starts empty
    // Half a second beyond filling up: the bucket stays at its capacity.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(limiter.bucket().size(), 10u);
    const int admitted = drain(limiter, 20);
    EXPECT_GE(admitted, 10);
    EXPECT_LE(admitted, 11);
}

TEST_F(RateLimiter, RefillsAtTheConfiguredRate) {
    Limiter limiter(store_);
    store_.put<int>("rpc.rate_limit", 1000);  // one token per millisecond
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(300ms);
    const int got = drain(limiter, 2000);
    // Tokens keep coming while the drain runs (slowly, under a sanitizer):
    // the bound is the time until it ended.
    const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(got, static_cast<int>(elapsed_ms) + 1);
    EXPECT_GE(got, 200);
}

TEST_F(RateLimiter, ChangeStartsAnEmptyBucketWithoutWaitingATick) {
    Limiter limiter(store_);
    store_.put<int>("rpc.rate_limit", 1);  // one-second ticks
    std::this_thread::sleep_for(20ms);
    const auto t0 = std::chrono::steady_clock::now();
    store_.put<int>("rpc.rate_limit", 200);
    const auto switch_time = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(switch_time, 200ms);  // the one-second tick was not waited for
    EXPECT_EQ(limiter.rate(), 200);
    EXPECT_TRUE(limiter.enabled());
    EXPECT_FALSE(limiter.acquire());    // no token carried over
    std::this_thread::sleep_for(30ms);  // several 5 ms ticks
    EXPECT_TRUE(limiter.acquire());
}

TEST_F(RateLimiter, ListenerOutlivesTheLimiter) {
    {
        Limiter limiter(store_);
        store_.put<int>("rpc.rate_limit", 100);
    }
    // Writes after the limiter is gone reach a listener that only asks to be removed.
    store_.put<int>("rpc.rate_limit", 50);
    store_.put<int>("rpc.rate_limit", 60);
    Limiter next(store_);
    EXPECT_EQ(next.rate(), 60);
    EXPECT_TRUE(next.enabled());
}

TEST_F(RateLimiter, StopTurnsTheLimitOff) {
    Limiter limiter(store_);
    store_.put<int>("rpc.rate_limit", 5);
    EXPECT_FALSE(limiter.acquire());
    limiter.stop();
    EXPECT_FALSE(limiter.enabled());
    EXPECT_EQ(drain(limiter, 100), 100);
}

TEST_F(RateLimiter, ConcurrentAcquireWhileTheRateChanges) {
    set_current_loglevel(0);
    Limiter limiter(store_);
    store_.put<int>("rpc.rate_limit", 200);
    std::atomic<bool> done{false};
    std::atomic<long> admitted{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i)
        workers.emplace_back([&] {
            while (!done.load())
                if (limiter.acquire()) admitted.fetch_add(1);
        });
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(20ms);
        store_.put<int>("rpc.rate_limit", i % 2 ? 200 : 100);
    }
    done = true;
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Never more than the highest rate allows, one spare tick per restart.
    EXPECT_LE(admitted.load(), static_cast<long>(200 * seconds) + 11);
    EXPECT_GT(admitted.load(), 0);
}

}  // namespace
