#include "veltrine/tracker.h"

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

void Tracker::normal_service() {
    need_record_ = true;
    BuiltinCounter& counters = local_builtin_counter();
    counters.connections += 1;
    counters.traffic_in += static_cast<size_t>(tracker_[TRAFFIC_IN]);
}

bool Tracker::tracker_handler(SignalCode code, int64_t value) {
    // Read the clock only for the codes that stamp or measure a time.
    long now = 0;
    switch (code) {
        case TIME_REQUEST_DQ:
            if (value > 0) break;
            [[fallthrough]];
        case TIME_REQUEST_START:
        case TIME_REQUEST_EQ:
        case TIME_WRITE_START:
        case TIME_WRITE_END:
        case TIME_REQUEST_END:
        case TIME_ENCODE_START:
        case TIME_ENCODE_END: now = static_cast<long>(get_timestamp_us()); break;
        default: break;
    }
    auto add_if_recording = [this](Counter& counter, long amount) {
        if (need_record_ && amount > 0) counter += static_cast<size_t>(amount);
    };
    // A span whose start was never taken, or that runs backwards, adds nothing.
    auto span = [](long from, long to) -> size_t {
        return (from > 0 && to > from) ? static_cast<size_t>(to - from) : 0;
    };
    // This thread's counters, looked up only by the codes that add to them.
    auto c = []() -> BuiltinCounter& { return local_builtin_counter(); };
    switch (code) {
        case WIRE_REQUEST_ADD: tracker_[REQUEST_COUNT] += static_cast<long>(value); return true;
        case TIME_REQUEST_START: tracker_[REQUEST_START] = now; return true;
        case TIME_REQUEST_EQ:
            tracker_[REQUEST_EQ] = now;
            c().decode_time += span(tracker_[REQUEST_START], tracker_[REQUEST_EQ]);
            return true;
        case TIME_REQUEST_DQ:
            // A positive value is the dequeue time taken by the reading
            // thread, applied together with the answer.
            tracker_[REQUEST_DQ] = value > 0 ? static_cast<long>(value) : now;
            c().queue_time += span(tracker_[REQUEST_EQ], tracker_[REQUEST_DQ]);
            return true;
        case TIME_WRITE_START:
            tracker_[REQUEST_WRITE] = now;
            if (tracker_[REQUEST_DQ] != 0) c().process_time += span(tracker_[REQUEST_DQ], tracker_[REQUEST_WRITE]);
            return true;
        case TIME_WRITE_END: add_if_recording(c().write_time, now - static_cast<long>(value)); return true;
        case TIME_REQUEST_END: add_if_recording(c().response_time, now - static_cast<long>(value)); return true;
        case TIME_ENCODE_START: tracker_[ENCODE_START] = now; return true;
        case TIME_ENCODE_END: add_if_recording(c().encode_time, now - tracker_[ENCODE_START]); return true;
        case TIME_QUEUE_SIZE: tracker_[QUEUE_SIZE] = static_cast<long>(value); return true;
        case CNT_CONNECTIONS: return true;
        case CNT_REQUESTS: add_if_recording(c().requests, 1); return true;
        case CNT_TRAFFIC_IN: tracker_[TRAFFIC_IN] = static_cast<long>(value); return true;
        case CNT_TRAFFIC_OUT: add_if_recording(c().traffic_out, static_cast<long>(value)); return true;
        case CNT_RESPONSE_SUCCESS: add_if_recording(c().response_success, 1); return true;
        case CNT_RESPONSE_UPGRADE: add_if_recording(c().response_upgrade, 1); return true;
        case CNT_RESPONSE_TIMEOUT: add_if_recording(c().response_timeout, 1); return true;
        case CNT_RESPONSE_AUTH_FAIL: add_if_recording(c().response_auth_failed, 1); return true;
        case CNT_RESPONSE_QUEUE_ISFUL: add_if_recording(c().response_queue_isfull, 1); return true;
        case CNT_RESPONSE_PROCESSOR_FAIL: add_if_recording(c().response_processor_failed, 1); return true;
        default: return false;
    }
}

}  // namespace oru::veltrine
