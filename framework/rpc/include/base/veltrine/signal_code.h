#pragma once

namespace oru::veltrine {

// The numeric signals between sessions, wires, codecs and the connection's
// tracker. A numeric signal goes to the current codec first; what the codec
// declines is applied to the tracker.
//  - protocol signals (0 to 4) steer a codec: an error status, a time-out,
//    a ping, keep-alive limits from the peer;
//  - metric codes (5 to 29) stamp times and count requests, traffic and
//    reply classes into the thread's counters.
enum SignalCode {
    WIRE_ERROR_CODE = 0,
    WIRE_TIMEOUT = 1,
    WIRE_PING = 2,
    WIRE_KEEPALIVE_TIMEOUT = 3,
    WIRE_KEEPALIVE_MAX = 4,
    WIRE_REQUEST_ADD = 5,
    TIME_REQUEST_START = 6,
    TIME_REQUEST_EQ = 7,
    TIME_REQUEST_DQ = 8,
    TIME_WRITE_START = 9,
    TIME_WRITE_END = 10,
    TIME_REQUEST_END = 11,
    TIME_ENCODE_START = 12,
    TIME_ENCODE_END = 13,
    TIME_QUEUE_SIZE = 14,
    CNT_CONNECTIONS = 15,
    CNT_CONNECTIONS_FAIL = 16,
    CNT_REQUESTS = 17,
    CNT_REQUESTS_FAIL = 18,
    CNT_TRAFFIC_IN = 19,
    CNT_TRAFFIC_OUT = 20,
    CNT_RESPONSE_SUCCESS = 21,
    CNT_RESPONSE_UPGRADE = 22,
    CNT_RESPONSE_TIMEOUT = 23,
    CNT_RESPONSE_AUTH_FAIL = 24,
    CNT_RESPONSE_QUEUE_ISFUL = 25,
    CNT_RESPONSE_PROCESSOR_TIMEOUT = 26,
    CNT_RESPONSE_PROCESSOR_FAIL = 27,
    BUILTIN_SERVICE = 28,
    NORMAL_SERVICE = 29,
};

constexpr bool is_protocol_signal(SignalCode code) { return code <= WIRE_KEEPALIVE_MAX; }

}  // namespace oru::veltrine
