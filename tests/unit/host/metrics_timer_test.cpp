/*
 * Tests the path from per-thread counters to published metrics, and the timer that takes a
 * snapshot every second. The first test folds by hand at made-up times, so its rates are exact.
 * The later ones use the real timer, which is kept in one static object because it starts only
 * once per process, and they measure threads, timestamps and log lines. A global test environment
 * stops that timer after the last test.
 */
#include "veltrine/metrics_timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "veltrine/context.h"
#include "veltrine/core.h"
#include "veltrine/counter.h"
#include "veltrine/detail/builtin_counter.h"
#include "veltrine/property.h"

#include "metric_store.h"
#include "unstartable_threads.h"

using namespace oru::veltrine;
using namespace oru::veltrine::test_support;
using namespace std::chrono_literals;

namespace {

// Counts on every kind of thread reach the fold, not only the context
// workers that the metrics timer attaches.
TEST_F(Snapshot, CountsOfEveryThreadReachTheFold) {
    Context other(2);
    struct Source {
        const char* name;
        std::function<void(size_t, std::promise<void>&)> bump;
    };
    std::promise<void> release_live;
    // Shared, so that the thread started below can hold its own copy and wait on it until the test
    // has checked every source.
    std::shared_future<void> released = release_live.get_future().share();
    std::thread live;
    const std::vector<Source> sources = {
        {"live host thread",
         [&](size_t n, std::promise<void>& done) {
             // `done` is captured by reference; it belongs to the loop below, which waits for it
             // before the round ends.
             live = std::thread([n, &done, released] {
                 local_builtin_counter().requests += n;
                 done.set_value();
                 released.wait();  // still running when the snapshot folds
             });
         }},
        {"ended host thread",
         [](size_t n, std::promise<void>& done) {
             // Joined before `done` is set, so the thread is gone when the fold runs and its count
             // has to survive it.
             std::thread([n] { local_builtin_counter().requests += n; }).join();
             done.set_value();
         }},
        {"worker of another context",
         [&](size_t n, std::promise<void>& done) {
             boost::asio::post(other.first_io(), [n, &done] {
                 local_builtin_counter().requests += n;
                 done.set_value();
             });
         }},
        {"this thread",
         [](size_t n, std::promise<void>& done) {
             local_builtin_counter().requests += n;
             done.set_value();
         }},
    };
    int64_t now = 2200000000000;
    size_t n = 4;
    for (const auto& source : sources) {
        sync(now);
        const uint64_t before = metric_total("requests");
        std::promise<void> done;
        source.bump(n, done);
        ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << source.name;
        // Each period is exactly 1000 ms of made-up time, so the rate equals the number of counts:
        // the first source adds 4 and QPS must read "4".
        now += 1000;
        detail::dump_builtin_counter_at(now);
        EXPECT_EQ(metric_total("requests"), before + n) << source.name;
        EXPECT_EQ(metric("QPS"), std::to_string(n)) << source.name;
        // Another number for each source, so a QPS left over from the round before cannot pass.
        ++n;
    }
    release_live.set_value();
    live.join();
}

// The metrics timer starts once per process; it is torn down when the
// tests end so no snapshot runs during static teardown.
struct Timer {
    std::unique_ptr<Context> ctx;
    // Empty until a start has succeeded, so it doubles as the sign that the timer runs.
    Dependency teardown;
};

Timer& timer() {
    static Timer t;
    return t;
}

// Lets a test work both on its own and after the one that starts the timer. A context made earlier
// is used again, and a running timer is left as it is.
void ensure_timer() {
    Timer& t = timer();
    if (t.teardown) return;
    if (!t.ctx) t.ctx = std::make_unique<Context>(2);
    t.teardown = PerformanceCounter(*t.ctx);
}

class TimerEnvironment : public testing::Environment {
public:
    // The timer is stopped before the context it was started on is destroyed.
    void TearDown() override {
        Timer& t = timer();
        if (t.teardown) t.teardown();
        t.ctx.reset();
    }
};
// GoogleTest takes ownership of the environment, so nothing deletes it here. The initialiser of
// this constant registers it before the tests run.
const auto* const kTimerEnvironment = testing::AddGlobalTestEnvironment(new TimerEnvironment);

// Linux lists one entry per thread of the process in this directory, the calling thread included.
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

using test_support::UnstartableThreads;

TEST(MetricsTimer, StartsOnceEvenAfterAFailedAttempt) {
    if (timer().teardown) GTEST_SKIP() << "the timer was already started in this process";
    timer().ctx = std::make_unique<Context>(2);
    Context second(1);
    // Counted after both contexts exist, so their workers belong to the baseline and a difference
    // can only come from the timer.
    const size_t threads = thread_count();
    {
        // While this object lives, the start of the timer's thread fails with std::system_error.
        // Its scope ends before the next attempt, which has to succeed.
        UnstartableThreads failing;
        EXPECT_THROW(PerformanceCounter(*timer().ctx), std::system_error);
    }
    EXPECT_EQ(thread_count(), threads);  // nothing of the failed attempt is left running

    timer().teardown = PerformanceCounter(*timer().ctx);
    ASSERT_TRUE(timer().teardown);
    // The running timer accounts for exactly one more thread.
    EXPECT_EQ(thread_count(), threads + 1);

    Dependency again = PerformanceCounter(second);
    EXPECT_EQ(thread_count(), threads + 1);
    again();  // a second start's teardown does nothing
    EXPECT_EQ(thread_count(), threads + 1);
}

TEST(MetricsTimer, SnapshotsEverySecondPastThrowingListeners) {
    ensure_timer();
    struct Call {
        std::chrono::steady_clock::time_point at;
        std::string timestamp;
        std::string qps;
    };
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Call> calls;
    };
    // The listener holds its own share of this state, so it stays valid for as long as the
    // listener exists.
    auto seen = std::make_shared<Seen>();
    uint64_t requests_before = 0;
    std::unique_ptr<Probe> recorder, thrower;
    {
        // The lock keeps the timer from taking a snapshot halfway through the setup. The cleared
        // values, both listeners and the starting total therefore belong to the same moment.
        PropertyStorage::Lock hold(store());
        // Cleared: the next snapshot records the time only, the one after publishes all.
        store().put<const char*>("rpc.metric.TIMESTAMP", "0");
        // The text stays until a snapshot writes QPS, so what the listener reads tells whether
        // that snapshot published rates.
        store().put<const char*>("rpc.metric.QPS", "sentinel");
        recorder = std::make_unique<Probe>("rpc.metric.TIMESTAMP", [seen](const std::string& ts) {
            std::unique_lock<std::mutex> guard(seen->lock);
            seen->calls.push_back({std::chrono::steady_clock::now(), ts, metric("QPS")});
            const bool first = seen->calls.size() == 1;
            // Released before the sleep, so the waiting test can look at `calls` while the slow
            // snapshot is still running.
            guard.unlock();
            seen->changed.notify_all();
            if (first) std::this_thread::sleep_for(300ms);  // a slow snapshot delays the next one
        });
        thrower = std::make_unique<Probe>("rpc.metric.TIMESTAMP",
                                          [](const std::string&) { throw std::runtime_error("listener broke"); });
        global_counter_manager()->reduce();
        requests_before = global_counter("requests").async();
    }
    std::promise<void> bumped;
    std::atomic<int> workers{0};
    // The function runs on both workers of the context. Only the second one to arrive fulfils the
    // promise, as setting it twice would throw.
    timer().ctx->apply([&] {
        local_builtin_counter().requests += 1;
        if (++workers == 2) bumped.set_value();
    });
    ASSERT_EQ(bumped.get_future().wait_for(5s), std::future_status::ready);

    testing::internal::CaptureStderr();
    {
        std::unique_lock<std::mutex> guard(seen->lock);
        // Two snapshots take about 2.3 s: up to 1 s until the first, 0.3 s of sleep in it and 1 s
        // more. The limit of 4 s leaves room for a slow machine.
        seen->changed.wait_for(guard, 4s, [&] { return seen->calls.size() >= 2; });
    }
    // Taking the store's lock waits for the running snapshot to finish.
    uint64_t requests_after = 0;
    {
        PropertyStorage::Lock hold(store());
        requests_after = metric_total("requests");
    }
    recorder.reset();
    thrower.reset();
    std::string err = testing::internal::GetCapturedStderr();

    std::lock_guard<std::mutex> guard(seen->lock);
    ASSERT_GE(seen->calls.size(), 2u);
    const Call& first = seen->calls[0];
    const Call& second = seen->calls[1];
    EXPECT_EQ(first.qps, "sentinel");  // the first snapshot writes the time only
    EXPECT_NE(second.qps, "sentinel");
    EXPECT_NO_THROW((void)std::stod(second.qps));
    const int64_t advanced = std::stoll(second.timestamp) - std::stoll(first.timestamp);
    // The sleep of 300 ms plus a full period of 1000 ms gives about 1300. A timer that kept a
    // fixed beat would give about 1000 and fail here.
    EXPECT_GE(advanced, 1250) << "the next period starts when the slow snapshot ends";
    EXPECT_LE(advanced, 2000);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(second.at - first.at).count();
    EXPECT_GE(gap, 1250);
    EXPECT_LE(gap, 2000);
    EXPECT_EQ(requests_after, requests_before + 2);  // both workers' counts
    size_t failures = 0;
    // The search goes on one character after each hit, so every logged failure is counted once.
    for (size_t at = err.find("[ERROR] metrics snapshot failed: listener broke\n"); at != std::string::npos;
         at = err.find("[ERROR] metrics snapshot failed: listener broke\n", at + 1))
        ++failures;
    EXPECT_GE(failures, 1u) << err;
}

}  // namespace
