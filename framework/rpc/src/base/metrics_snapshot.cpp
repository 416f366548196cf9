#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "veltrine/any.h"
#include "veltrine/counter.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/logging.h"
#include "veltrine/metrics.h"
#include "veltrine/property.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

constexpr const char* kPrefix = "rpc.metric";

// The built-in counters, all published as totals.
constexpr const char* kTotals[] = {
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
constexpr size_t kTotalCount = sizeof(kTotals) / sizeof(kTotals[0]);

// Positions in kTotals of the counters whose differences feed the rates.
enum : size_t {
    CONNECTIONS = 0,
    REQUESTS = 1,
    TRAFFIC_IN = 4,
    TRAFFIC_OUT = 5,
    ENCODE_TIME = 6,
    DECODE_TIME = 7,
    QUEUE_TIME = 8,
    PROCESS_TIME = 9,
    WRITE_TIME = 10,
    RESPONSE_TIME = 11,
};
constexpr size_t kDiffed[] = {CONNECTIONS, REQUESTS,   TRAFFIC_IN,   TRAFFIC_OUT, DECODE_TIME,
                              ENCODE_TIME, QUEUE_TIME, PROCESS_TIME, WRITE_TIME,  RESPONSE_TIME};

CounterManager& global_manager() {
    // Held beyond static teardown: the metrics thread is never joined and may
    // still fold while the process exits.
    static auto* keep = keep_until_exit(new std::shared_ptr<CounterManager>(global_counter_manager()));
    return **keep;
}

std::string key_of(const char* name) { return std::string(kPrefix) + "." + name; }

// Wraps instead of overflowing when a stored value was written by hand.
int64_t difference(uint64_t total, int64_t previous) {
    return static_cast<int64_t>(total - static_cast<uint64_t>(previous));
}

double average(int64_t amount, int64_t requests) {
    if (requests == 0) return 0.0;
    if (requests == -1) return -static_cast<double>(amount);  // INT64_MIN / -1 would trap
    return static_cast<double>(amount / requests);
}

void report(const char* what) { LOG_ERROR("metrics snapshot failed: %s", what); }

// One failing listener must not keep the rest of the snapshot unwritten.
template <typename F>
void guarded_write(F&& write) {
    try {
        write();
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown exception");
    }
}

}  // namespace

namespace detail {

void dump_builtin_counter_at(int64_t now_ms) {
    CounterManager& global = global_manager();
    global.reduce();

    PropertyStorage& store = default_properties();
    // Readers never see half a snapshot, and a concurrent snapshot cannot
    // interleave its reads with these writes.
    PropertyStorage::Lock hold(store);

    uint64_t totals[kTotalCount];
    for (size_t i = 0; i < kTotalCount; ++i) totals[i] = global.get(kTotals[i]).async();

    int64_t diff[kTotalCount] = {};
    for (size_t i : kDiffed) diff[i] = difference(totals[i], store.get_int64(key_of(kTotals[i]), 0));

    const int64_t previous = store.get_int64(key_of("TIMESTAMP"), 0);
    if (previous == 0) {
        guarded_write([&] { store.put<unsigned long>(key_of("TIMESTAMP"), static_cast<unsigned long>(now_ms)); });
        return;
    }

    // No time passed (or the clock stepped back): there is no rate to give.
    const double seconds = static_cast<double>(now_ms - previous) / 1000.0;
    auto rate = [seconds](int64_t d) { return seconds > 0.0 ? static_cast<double>(d) / seconds : 0.0; };

    std::map<std::string, Any> values;
    for (size_t i = 0; i < kTotalCount; ++i) values.emplace(kTotals[i], Any(static_cast<unsigned long>(totals[i])));
    values.emplace("TIMESTAMP", Any(static_cast<long>(now_ms)));
    values.emplace("SPEED_IN", Any(rate(diff[TRAFFIC_IN])));
    values.emplace("SPEED_OUT", Any(rate(diff[TRAFFIC_OUT])));
    values.emplace("QPS", Any(rate(diff[REQUESTS])));
    values.emplace("CPS", Any(rate(diff[CONNECTIONS])));
    const int64_t requests = diff[REQUESTS];
    values.emplace("RT", Any(average(diff[RESPONSE_TIME], requests)));
    values.emplace("PT", Any(average(diff[PROCESS_TIME], requests)));
    values.emplace("ET", Any(average(diff[ENCODE_TIME], requests)));
    values.emplace("DT", Any(average(diff[DECODE_TIME], requests)));
    values.emplace("QT", Any(average(diff[QUEUE_TIME], requests)));
    values.emplace("WT", Any(average(diff[WRITE_TIME], requests)));

    // The writes of put_many (key order, text form, listeners of each key
    // at once), each entry guarded on its own.
    for (const auto& entry : values)
        guarded_write(
            [&] { store.put<const std::string&>(std::string(kPrefix) + "." + entry.first, entry.second.as_string()); });
}

}  // namespace detail

void dump_builtin_counter() { detail::dump_builtin_counter_at(static_cast<int64_t>(get_timestamp_us() / 1000)); }

}  // namespace oru::veltrine
