// The process-wide store as the metrics tests read it: rpc.metric.* values,
// a listener for the length of a scope, and a fixture that publishes
// snapshots at given times.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "veltrine/core.h"
#include "veltrine/metrics.h"
#include "veltrine/property.h"

namespace oru::veltrine::test_support {

inline PropertyStorage& store() { return default_properties(); }

inline std::string metric(const std::string& key) { return store().get_string("rpc.metric." + key, "<absent>"); }

inline uint64_t metric_total(const std::string& key) { return store().get_size_t("rpc.metric." + key, 0); }

inline double metric_number(const std::string& key) { return std::stod(metric(key)); }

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

}  // namespace oru::veltrine::test_support
