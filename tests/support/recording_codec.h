#pragma once

#include <string>
#include <vector>

#include "veltrine/detail/http_codec.h"
#include "veltrine/wire.h"

namespace oru::veltrine::test_support {

// The HTTP/1.1 codec with every numeric signal written to a log, so the order
// of named and numeric signals can be checked in one sequence. With
// consume_timing it takes TIME_REQUEST_START and CNT_REQUESTS itself.
class RecordingCodec : public HTTPCodec {
public:
    RecordingCodec(Wire& wire, Codec* previous) : HTTPCodec(wire, previous) {}
    bool handle_signal(SignalCode code, int64_t value) override {
        if (log) log->push_back("#" + std::to_string(code) + "=" + std::to_string(value));
        if (consume_timing && (code == TIME_REQUEST_START || code == CNT_REQUESTS)) return true;
        return HTTPCodec::handle_signal(code, value);
    }
    using HTTPCodec::handle_signal;
    std::vector<std::string>* log = nullptr;
    bool consume_timing = false;
};

// Stands in for the WebSocket codec, so the HTTP/1.1 codec prepares and
// hands over upgrades: keeps every byte it is given.
class StubWebSocket : public Codec {
public:
    StubWebSocket(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(2); }
    std::string* decode(std::string& frame) override {
        received += frame;
        wire_.stat(AS_DONE);
        wire_.clear_type();
        return &frame;
    }
    std::string received;
};

}  // namespace oru::veltrine::test_support
