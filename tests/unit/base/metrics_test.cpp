/*
 * Tests the metrics snapshot, which turns the built-in counters into keys under "rpc.metric." in
 * the property store. Tests add to the thread's local record, call dump_builtin_counter_at with a
 * chosen time, and read the keys back. Each snapshot takes its differences against the totals and
 * TIMESTAMP the store holds from the previous one, so a baseline has to be set first. Probes on
 * single keys show when and in what order they are written.
 */
#include "veltrine/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/counter.h"
#include "veltrine/detail/builtin_counter.h"
#include "veltrine/property.h"

#include "metric_store.h"

using namespace oru::veltrine;
using namespace oru::veltrine::test_support;

namespace {

// Each name is both a counter and a key suffix. The list has to match the members of
// BuiltinCounter, as the key-order test checks every total against it.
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
// Values worked out at snapshot time: the time itself, four rates per second and six averages per
// request.
const std::vector<std::string> kDerived = {"TIMESTAMP", "SPEED_IN", "SPEED_OUT", "QPS", "CPS", "RT",
                                           "PT",        "ET",       "DT",        "QT",  "WT"};

TEST_F(Snapshot, FirstCallRecordsTheTimeOnly) {
    store().put<const char*>("rpc.metric.TIMESTAMP", "0");  // cleared: the next call is a first one
    // Sentinels make an untouched key visible: a write of any number, even 0, would replace them.
    store().put<const char*>("rpc.metric.QPS", "sentinel");
    store().put<const char*>("rpc.metric.requests", "sentinel");
    std::vector<std::string> seen;
    int other_writes = 0;
    // Reads the other keys at the moment TIMESTAMP is written, so `seen` holds the state a
    // listener of that key would find.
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
    // The probe on QPS is still in place, and this is its first and only write.
    EXPECT_EQ(other_writes, 1);
    EXPECT_EQ(metric_total("requests"), global_counter("requests").async());
    // The sentinel counts as 0 and exactly one second has passed, so the rate equals the whole
    // total.
    EXPECT_DOUBLE_EQ(metric_number("QPS"), static_cast<double>(global_counter("requests").async()));
}

// Ties a member of the record to its published name, so that one list drives both the additions
// and the checks.
struct Increment {
    Counter BuiltinCounter::*member;
    const char* name;
    size_t amount;
};

TEST_F(Snapshot, PublishesTotalsRatesAndAveragesInKeyOrder) {
    const int64_t t0 = 1800000000000;
    sync(t0);
    // Totals are process-wide and other tests add to them, so the checks below compare against
    // these values and not against fixed numbers.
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
    // A counter added to one list but not the other stops the test here.
    ASSERT_EQ(increments.size(), kTotals.size());
    // The amounts go to this thread's record only; the snapshot has to fold them into the global
    // totals before it publishes.
    for (const auto& inc : increments) local_builtin_counter().*inc.member += inc.amount;

    std::vector<std::string> order;
    std::vector<std::unique_ptr<Probe>> probes;
    std::vector<std::string> all = kTotals;
    all.insert(all.end(), kDerived.begin(), kDerived.end());
    std::string qps_at_ts, requests_at_ts, wt_at_ts;
    for (const auto& name : all)
        probes.push_back(std::make_unique<Probe>("rpc.metric." + name, [&, name](const std::string&) {
            // Runs while the key is being written, so `order` records the sequence of writes, and
            // a key written twice would appear twice.
            order.push_back(name);
            if (name == "TIMESTAMP") {
                qps_at_ts = metric("QPS");
                requests_at_ts = metric("requests");
                wt_at_ts = metric("WT");
            }
        }));
    const std::string wt_before = metric("WT");

    detail::dump_builtin_counter_at(t0 + 1500);

    // std::string compares by character code, so upper-case names come before lower-case ones. QPS
    // therefore precedes TIMESTAMP, while WT and all the totals follow it. That is why the
    // TIMESTAMP probe sees the new QPS but the old WT and requests.
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(order, sorted);
    // 19 totals and 11 derived keys, each written once.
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
    // Rates divide by 1.5 s, so 3 requests give a QPS of 2. Averages divide a time by the 3
    // requests in whole numbers, here as in the snapshot: 10 / 3 is 3, 7 / 3 is 2, and 2 / 3 is 0.
    // Writing 10 / 3.0 here would break the comparison.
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
    // Rates are printed with six significant digits: 2500000 bytes in 1 s read "2.5e+06", and
    // 12345678 bytes in 10000 s are 1234.5678, printed "1234.57". An interval of zero or less
    // gives 0 instead of a division.
    const RateCase cases[] = {
        {3000, 1500, "2000"}, {2500000, 1000, "2.5e+06"}, {12345678, 10000000, "1234.57"},
        {3000, 0, "0"},     // no time has passed
        {3000, -500, "0"},  // the clock stepped back
        {0, 1000, "0"},
    };
    int64_t now = 1900000000000;
    for (const auto& c : cases) {
        // Takes a new baseline for each case, so nothing counted in the previous one enters this
        // rate.
        sync(now);
        local_builtin_counter().traffic_in += c.traffic_in;
        local_builtin_counter().response_time += 77;  // no requests: averages stay 0
        now += c.interval_ms;
        detail::dump_builtin_counter_at(now);
        EXPECT_EQ(metric("SPEED_IN"), c.speed_in) << c.traffic_in << " over " << c.interval_ms;
        EXPECT_EQ(metric("QPS"), "0");
        for (const char* avg : {"RT", "PT", "ET", "DT", "QT", "WT"}) EXPECT_EQ(metric(avg), "0") << avg;
        // Moves well past the 500 ms step back, so the next case starts later than this one did.
        now += 100000;
    }
}

// Only rates depend on elapsed time. With no time passed QPS is 0, but the average still divides
// 10 by 3 requests and gives 3.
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
    // Overwrites the stored total, which is the baseline of the next snapshot, with one 5 above
    // the real count.
    store().put<unsigned long>("rpc.metric.requests", metric_total("requests") + 5);
    local_builtin_counter().requests += 1;
    local_builtin_counter().response_time += 8;
    now += 1000;
    detail::dump_builtin_counter_at(now);
    // The real total grew by 1 but the baseline by 5, so the difference is -4 in one second and
    // the average is 8 / -4 = -2. The subtraction has to be signed; an unsigned one would wrap to
    // a huge number.
    EXPECT_EQ(metric("QPS"), "-4");
    EXPECT_EQ(metric("RT"), "-2");

    local_builtin_counter().requests += 2;
    local_builtin_counter().response_time += 8;
    now += 1000;
    detail::dump_builtin_counter_at(now);
    // The snapshot before replaced the written value with the real total, so the differences are
    // right again: 2 requests, and 8 / 2 = 4.
    EXPECT_EQ(metric("QPS"), "2");
    EXPECT_EQ(metric("RT"), "4");
}

TEST_F(Snapshot, ThrowingListenerIsLoggedAndTheRestIsWritten) {
    int64_t now = 2300000000000;
    sync(now);
    // QPS comes before TIMESTAMP and requests in key order, so the checks on those two show that
    // writing went on after the throw.
    Probe broken("rpc.metric.QPS", [](const std::string&) { throw std::runtime_error("listener broke"); });
    local_builtin_counter().requests += 2;
    testing::internal::CaptureStderr();
    now += 1000;
    // The exception must end inside the snapshot: it is logged with its text and does not reach
    // the caller.
    EXPECT_NO_THROW(detail::dump_builtin_counter_at(now));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] metrics snapshot failed: listener broke\n"), std::string::npos) << err;
    EXPECT_EQ(metric("QPS"), "2");  // the value stays written
    EXPECT_EQ(metric("TIMESTAMP"), std::to_string(now));
    EXPECT_EQ(metric_total("requests"), global_counter("requests").async());
}

}  // namespace
