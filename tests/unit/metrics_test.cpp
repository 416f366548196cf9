#include "veltrine/metrics.h"
#include "veltrine/metrics_timer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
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

#include "unstartable_threads.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

PropertyStorage& store() { return default_properties(); }

std::string metric(const std::string& key) { return store().get_string("rpc.metric." + key, "<absent>"); }

uint64_t metric_total(const std::string& key) { return store().get_size_t("rpc.metric." + key, 0); }

double metric_number(const std::string& key) { return std::stod(metric(key)); }

const std::vector<std::string> kTotals = {
    "connections",
    "requests",
    "failed_connections",
    "failed_requests",
    "traffic_in",
    "traffic_out",
    "encode_time",
    "decode_time",
    "queue_time",
    "process_time",
    "write_time",
    "response_time",
    "response_success",
    "response_upgrade",
    "response_timeout",
    "response_auth_failed",
    "response_queue_isfull",
    "response_processor_timeout",
    "response_processor_failed",
};
const std::vector<std::string> kDerived = {"TIMESTAMP", "SPEED_IN", "SPEED_OUT", "QPS", "CPS", "RT",
                                           "PT",        "ET",       "DT",        "QT",  "WT"};

// A listener of the process-wide store for the length of a scope. The store
// cannot drop a listener from outside, so a disarmed one removes itself at
// its next call; after the destructor the callback never runs again.
class Probe {
public:
    Probe(const std::string& path, std::function<void(const std::string&)> on_call)
        : state_(std::make_shared<State>()) {
        state_->on_call = std::move(on_call);
        store().listen(
            path,
            [state = state_](Any value) {
                std::lock_guard<std::mutex> guard(state->lock);
                if (!state->armed) throw handler_exception(ERR_HANDLER_INVALID, "probe done");
                state->on_call(value.as_string());
            },
            EDGE);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() {
        std::lock_guard<std::mutex> guard(state_->lock);
        state_->armed = false;
    }

private:
    struct State {
        std::mutex lock;
        bool armed = true;
        std::function<void(const std::string&)> on_call;
    };
    std::shared_ptr<State> state_;
};

// Snapshot tests hold the store's lock throughout, so a running metrics
// timer cannot slip a snapshot in between theirs.
class Snapshot : public testing::Test {
protected:
    Snapshot() : hold_(store()) {}

    // Publishes the current totals at time now, so the next snapshot's
    // differences start from here.
    void sync(int64_t now) {
        if (store().get_int64("rpc.metric.TIMESTAMP", 0) == 0) store().put<const char*>("rpc.metric.TIMESTAMP", "1");
        detail::dump_builtin_counter_at(now);
        ASSERT_EQ(metric("TIMESTAMP"), std::to_string(now));
    }

    PropertyStorage::Lock hold_;
};

TEST_F(Snapshot, FirstCallRecordsTheTimeOnly) {
    store().put<const char*>("rpc.metric.TIMESTAMP", "0");  // cleared: the next call is a first one
    store().put<const char*>("rpc.metric.QPS", "sentinel");
    store().put<const char*>("rpc.metric.requests", "sentinel");
    std::vector<std::string> seen;
    int other_writes = 0;
    Probe ts("rpc.metric.TIMESTAMP", [&](const std::string& v) { seen = {v, metric("QPS"), metric("requests")}; });
    Probe qps("rpc.metric.QPS", [&](const std::string&) { ++other_writes; });
    local_builtin_counter().requests += 5;

    detail::dump_builtin_counter_at(1700000000123);

    EXPECT_EQ(seen, (std::vector<std::string>{"1700000000123", "sentinel", "sentinel"}));
    EXPECT_EQ(other_writes, 0);
    EXPECT_EQ(metric("TIMESTAMP"), "1700000000123");
    EXPECT_EQ(metric("QPS"), "sentinel");

    // The next call publishes everything, differences counted against 0 for
    // a key that holds no number.
    detail::dump_builtin_counter_at(1700000001123);
    EXPECT_EQ(other_writes, 1);
    EXPECT_EQ(metric_total("requests"), global_counter("requests").async());
    EXPECT_DOUBLE_EQ(metric_number("QPS"), static_cast<double>(global_counter("requests").async()));
}

struct Increment {
    Counter BuiltinCounter::*member;
    const char* name;
    size_t amount;
};

TEST_F(Snapshot, PublishesTotalsRatesAndAveragesInKeyOrder) {
    const int64_t t0 = 1800000000000;
    sync(t0);
    std::map<std::string, uint64_t> before;
    for (const auto& name : kTotals) before[name] = metric_total(name);

    const std::vector<Increment> increments = {
        {&BuiltinCounter::connections, "connections", 3},
        {&BuiltinCounter::requests, "requests", 3},
        {&BuiltinCounter::failed_connections, "failed_connections", 1},
        {&BuiltinCounter::failed_requests, "failed_requests", 2},
        {&BuiltinCounter::traffic_in, "traffic_in", 3000},
        {&BuiltinCounter::traffic_out, "traffic_out", 1500},
        {&BuiltinCounter::encode_time, "encode_time", 5},
        {&BuiltinCounter::decode_time, "decode_time", 4},
        {&BuiltinCounter::queue_time, "queue_time", 2},
        {&BuiltinCounter::process_time, "process_time", 7},
        {&BuiltinCounter::write_time, "write_time", 1},
        {&BuiltinCounter::response_time, "response_time", 10},
        {&BuiltinCounter::response_success, "response_success", 3},
        {&BuiltinCounter::response_upgrade, "response_upgrade", 4},
        {&BuiltinCounter::response_timeout, "response_timeout", 5},
        {&BuiltinCounter::response_auth_failed, "response_auth_failed", 6},
        {&BuiltinCounter::response_queue_isfull, "response_queue_isfull", 7},
        {&BuiltinCounter::response_processor_timeout, "response_processor_timeout", 8},
        {&BuiltinCounter::response_processor_failed, "response_processor_failed", 9},
    };
    ASSERT_EQ(increments.size(), kTotals.size());
    for (const auto& inc : increments) local_builtin_counter().*inc.member += inc.amount;

    std::vector<std::string> order;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<std::string> all = kTotals;
    all.insert(all.end(), kDerived.begin(), kDerived.end());
    std::string qps_at_ts, requests_at_ts, wt_at_ts;
    for (const auto& name : all)
        probes.push_back(std::make_unique<Probe>("rpc.metric." + name, [&, name](const std::string&) {
            order.push_back(name);
            if (name == "TIMESTAMP") {
                qps_at_ts = metric("QPS");
                requests_at_ts = metric("requests");
                wt_at_ts = metric("WT");
            }
        }));
    const std::string wt_before = metric("WT");

    detail::dump_builtin_counter_at(t0 + 1500);

    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);
    EXPECT_EQ(order.size(), 30u);
    // The script's listener of TIMESTAMP sees this snapshot's rates but the
    // previous totals and WT.
    EXPECT_EQ(qps_at_ts, "2");
    EXPECT_EQ(requests_at_ts, std::to_string(before["requests"]));
    EXPECT_EQ(wt_at_ts, wt_before);

    for (const auto& inc : increments) EXPECT_EQ(metric_total(inc.name), before[inc.name] + inc.amount) << inc.name;
    EXPECT_EQ(metric("TIMESTAMP"), std::to_string(t0 + 1500));

    struct Expected {
        const char* key;
        double value;
    };
    const double seconds = 1.5;
    const Expected expected[] = {
        {"SPEED_IN", 3000 / seconds},
        {"SPEED_OUT", 1500 / seconds},
        {"QPS", 3 / seconds},
        {"CPS", 3 / seconds},
        {"RT", 10 / 3},
        {"PT", 7 / 3},
        {"ET", 5 / 3},
        {"DT", 4 / 3},
        {"QT", 2 / 3},
        {"WT", 1 / 3},
    };
    for (const auto& e : expected) EXPECT_DOUBLE_EQ(metric_number(e.key), e.value) << e.key;
    EXPECT_EQ(metric("RT"), "3");  // an integer quotient, not 3.33
}

struct RateCase {
    size_t traffic_in;
    int64_t interval_ms;
    const char* speed_in;
};

TEST_F(Snapshot, RatesOverTheIntervalInSixDigitForm) {
    const RateCase cases[] = {
        {3000, 1500, "2000"}, {2500000, 1000, "2.5e+06"}, {12345678, 10000000, "1234.57"},
        {3000, 0, "0"},     // no time has passed
        {3000, -500, "0"},  // the clock stepped back
        {0, 1000, "0"},
    };
    int64_t now = 1900000000000;
    for (const auto& c : cases) {
        sync(now);
        local_builtin_counter().traffic_in += c.traffic_in;
        local_builtin_counter().response_time += 77;  // no requests: averages stay 0
        now += c.interval_ms;
        detail::dump_builtin_counter_at(now);
        EXPECT_EQ(metric("SPEED_IN"), c.speed_in) << c.traffic_in << " over " << c.interval_ms;
        EXPECT_EQ(metric("QPS"), "0");
        for (const char* avg : {"RT", "PT", "ET", "DT", "QT", "WT"}) EXPECT_EQ(metric(avg), "0") << avg;
        now += 100000;
    }
}

TEST_F(Snapshot, ZeroIntervalStillGivesAverages) {
    const int64_t now = 2000000000000;
    sync(now);
    local_builtin_counter().requests += 3;
    local_builtin_counter().response_time += 10;
    detail::dump_builtin_counter_at(now);
    EXPECT_EQ(metric("QPS"), "0");
    EXPECT_EQ(metric("RT"), "3");
}

TEST_F(Snapshot, HandWrittenTotalGivesNegativeRatesOnce) {
    int64_t now = 2100000000000;
    sync(now);
    store().put<unsigned long>("rpc.metric.requests", metric_total("requests") + 5);
    local_builtin_counter().requests += 1;
    local_builtin_counter().response_time += 8;
    now += 1000;
    detail::dump_builtin_counter_at(now);
    EXPECT_EQ(metric("QPS"), "-4");
    EXPECT_EQ(metric("RT"), "-2");

    local_builtin_counter().requests += 2;
    local_builtin_counter().response_time += 8;
    now += 1000;
    detail::dump_builtin_counter_at(now);
    EXPECT_EQ(metric("QPS"), "2");
    EXPECT_EQ(metric("RT"), "4");
}

// Counts on every kind of thread reach the fold, not only the context
// workers that the metrics timer attaches.
TEST_F(Snapshot, CountsOfEveryThreadReachTheFold) {
    Context other(2);
    struct Source {
        const char* name;
        std::function<void(size_t, std::promise<void>&)> bump;
    };
    std::promise<void> release_live;
    std::shared_future<void> released = release_live.get_future().share();
    std::thread live;
    const std::vector<Source> sources = {
        {"live host thread",
         [&](size_t n, std::promise<void>& done) {
             live = std::thread([n, &done, released] {
                 local_builtin_counter().requests += n;
                 done.set_value();
                 released.wait();  // still running when the snapshot folds
             });
         }},
        {"ended host thread",
         [](size_t n, std::promise<void>& done) {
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
        now += 1000;
        detail::dump_builtin_counter_at(now);
        EXPECT_EQ(metric_total("requests"), before + n) << source.name;
        EXPECT_EQ(metric("QPS"), std::to_string(n)) << source.name;
        ++n;
    }
    release_live.set_value();
    live.join();
}

TEST_F(Snapshot, ThrowingListenerIsLoggedAndTheRestIsWritten) {
    int64_t now = 2300000000000;
    sync(now);
    Probe broken("rpc.metric.QPS", [](const std::string&) { throw std::runtime_error("listener broke"); });
    local_builtin_counter().requests += 2;
    testing::internal::CaptureStderr();
    now += 1000;
    EXPECT_NO_THROW(detail::dump_builtin_counter_at(now));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] metrics snapshot failed: listener broke\n"), std::string::npos) << err;
    EXPECT_EQ(metric("QPS"), "2");  // the value stays written
    EXPECT_EQ(metric("TIMESTAMP"), std::to_string(now));
    EXPECT_EQ(metric_total("requests"), global_counter("requests").async());
}

// The metrics timer starts once per process; it is torn down when the
// tests end so no snapshot runs during static teardown.
struct Timer {
    std::unique_ptr<Context> ctx;
    Dependency teardown;
};

Timer& timer() {
    static Timer t;
    return t;
}

void ensure_timer() {
    Timer& t = timer();
    if (t.teardown) return;
    if (!t.ctx) t.ctx = std::make_unique<Context>(2);
    t.teardown = PerformanceCounter(*t.ctx);
}

class TimerEnvironment : public testing::Environment {
public:
    void TearDown() override {
        Timer& t = timer();
        if (t.teardown) t.teardown();
        t.ctx.reset();
    }
};
const auto* const kTimerEnvironment = testing::AddGlobalTestEnvironment(new TimerEnvironment);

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
    const size_t threads = thread_count();
    {
        UnstartableThreads failing;
        EXPECT_THROW(PerformanceCounter(*timer().ctx), std::system_error);
    }
    EXPECT_EQ(thread_count(), threads);  // nothing of the failed attempt is left running

    timer().teardown = PerformanceCounter(*timer().ctx);
    ASSERT_TRUE(timer().teardown);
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
    auto seen = std::make_shared<Seen>();
    uint64_t requests_before = 0;
    std::unique_ptr<Probe> recorder, thrower;
    {
        PropertyStorage::Lock hold(store());
        // Cleared: the next snapshot records the time only, the one after publishes all.
        store().put<const char*>("rpc.metric.TIMESTAMP", "0");
        store().put<const char*>("rpc.metric.QPS", "sentinel");
        recorder = std::make_unique<Probe>("rpc.metric.TIMESTAMP", [seen](const std::string& ts) {
            std::unique_lock<std::mutex> guard(seen->lock);
            seen->calls.push_back({std::chrono::steady_clock::now(), ts, metric("QPS")});
            const bool first = seen->calls.size() == 1;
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
    timer().ctx->apply([&] {
        local_builtin_counter().requests += 1;
        if (++workers == 2) bumped.set_value();
    });
    ASSERT_EQ(bumped.get_future().wait_for(5s), std::future_status::ready);

    testing::internal::CaptureStderr();
    {
        std::unique_lock<std::mutex> guard(seen->lock);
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
    EXPECT_GE(advanced, 1250) << "the next period starts when the slow snapshot ends";
    EXPECT_LE(advanced, 2000);
    const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(second.at - first.at).count();
    EXPECT_GE(gap, 1250);
    EXPECT_LE(gap, 2000);
    EXPECT_EQ(requests_after, requests_before + 2);  // both workers' counts
    size_t failures = 0;
    for (size_t at = err.find("[ERROR] metrics snapshot failed: listener broke\n"); at != std::string::npos;
         at = err.find("[ERROR] metrics snapshot failed: listener broke\n", at + 1))
        ++failures;
    EXPECT_GE(failures, 1u) << err;
}

}  // namespace
