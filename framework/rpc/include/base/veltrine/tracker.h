#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "veltrine/export.h"
#include "veltrine/signal_code.h"

namespace oru::veltrine {

// The timing record of one connection (or HTTP/2 stream): when its request
// started, was queued, taken and answered, and the counts of the
// connection. Its handler applies the metric codes, adding times and counts
// to the thread's counters once the connection has reached the service's
// own handler (need_record_).
class VELTRINE_API Tracker {
public:
    enum Slot {
        REQUEST_START = 0,
        REQUEST_EQ = 1,
        REQUEST_DQ = 2,
        REQUEST_WRITE = 3,
        REQUEST_COUNT = 4,
        QUEUE_SIZE = 5,
        TRAFFIC_IN = 6,
        ENCODE_START = 7,
        TRACKER_SIZE = 8,
    };

    Tracker() = default;
    // True when `code` is a metric code it applied.
    bool tracker_handler(SignalCode code, int64_t value);
    // The connection reached the service's own handler: recording starts.
    void normal_service();
    long get_request_count() const { return tracker_[REQUEST_COUNT]; }
    long& operator()(int index) { return tracker_[static_cast<size_t>(index)]; }
    long operator()(int index) const { return tracker_[static_cast<size_t>(index)]; }

    // In place: every connection has one, so it costs no allocation.
    std::array<long, TRACKER_SIZE> tracker_{};
    bool need_record_ = false;
};

}  // namespace oru::veltrine
