#pragma once

#include "veltrine/counter.h"
#include "veltrine/signal_code.h"

namespace oru::veltrine {

// Direct handles to the counts the request path keeps, so no name lookups
// happen per request.
struct VELTRINE_API BuiltinCounter {
    explicit BuiltinCounter(Counter (*make)(const std::string&));

    Counter connections;
    Counter requests;
    Counter failed_connections;
    Counter failed_requests;
    Counter traffic_in;
    Counter traffic_out;
    Counter encode_time;
    Counter decode_time;
    Counter queue_time;
    Counter process_time;
    Counter write_time;
    Counter response_time;
    Counter response_success;
    Counter response_upgrade;
    Counter response_timeout;
    Counter response_auth_failed;
    Counter response_queue_isfull;
    Counter response_processor_timeout;
    Counter response_processor_failed;
};

VELTRINE_API BuiltinCounter& local_builtin_counter();

// How a reply is counted: the reply-class signal a codec is offered first,
// and the counter that takes it when the codec declines. 200 is a success
// (0 stands for it), 101 an upgrade, 408 a time-out, 401 a failed
// authorisation, 450 a full queue, and every other status a processor failure.
struct ReplyClass {
    SignalCode signal;
    Counter BuiltinCounter::*counter;
};
VELTRINE_API ReplyClass reply_class(int status);
VELTRINE_API BuiltinCounter& global_builtin_counter();

}  // namespace oru::veltrine
