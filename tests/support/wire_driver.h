#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/signal_code.h"
#include "veltrine/wire.h"

namespace oru::veltrine::test_support {

// Decodes as the session does: what decode had to send from inside (an
// interim 100, a refusal, a 101) goes to `send`, piece by piece, as soon as
// decode returns and before the message it returned is handled.
template <class Send>
std::string* decode_and_send(Wire& wire, const char* data, size_t size, bool fresh, Send&& send) {
    std::string* msg = wire.decode(data, size, fresh);
    if (wire.has_decode_output())
        for (const std::string& bytes : wire.take_decode_output()) send(bytes);
    return msg;
}

// A connection driven the way the session drives it: each read is decoded
// until the input is used up, a message waits for its reply, or the wire
// closes. Every message goes to `answer` (none when it is empty) and its
// reply is encoded at once; a handler_exception becomes the error code and
// its text the reply, as in the session. What the codec writes itself
// (through the wire or from inside decode) counts in `writes`.
struct WireDriver {
    WireDriver() {
        wire.write = [this](const std::string& bytes, bool raw) {
            ++writes;
            sent += raw ? bytes : wire.encode(bytes);
        };
    }
    WireDriver(const WireDriver&) = delete;  // the wire's writer points here
    WireDriver& operator=(const WireDriver&) = delete;

    void read(std::string data) {
        input = std::move(data);
        read_view(input);
    }
    // A read that stays where it is until the next one.
    void read_view(std::string_view data) {
        view = data;
        fresh = true;
        drain();
    }
    void read_bytes(const std::string& data) {
        for (char ch : data) {
            if (wire.exit_) break;
            read(std::string(1, ch));
        }
    }
    // Feeds in pieces of the given sizes (the last piece takes the rest).
    void read_in(const std::string& data, const std::vector<size_t>& cuts) {
        size_t at = 0;
        for (size_t c : cuts) {
            if (wire.exit_ || at >= data.size()) break;
            read(data.substr(at, c));
            at += c;
        }
        if (!wire.exit_ && at < data.size()) read(data.substr(at));
    }
    // Decodes what is left of the last read.
    void drain() {
        while (!wire.exit_) {
            std::string* msg = decode_and_send(wire, view.data(), view.size(), fresh, [this](const std::string& bytes) {
                ++writes;
                sent += bytes;
            });
            fresh = false;
            if (!msg) break;
            messages.push_back(*msg);
            if (answer) {
                try {
                    reply(answer(*msg));
                } catch (const handler_exception& e) {
                    fail(e.code(), e.what());
                }
            }
            // The next message waits for this one's reply.
            if (wire.codec->awaiting_reply()) break;
        }
    }
    void reply(const std::string& body) { sent += wire.encode(body); }
    // A handler error: the code first, then the text as the body.
    void fail(int64_t code, const std::string& text) {
        wire.signaling(WIRE_ERROR_CODE, code);
        reply(text);
    }

    Wire wire;
    std::string input;
    std::string_view view;
    bool fresh = true;
    std::function<std::string(const std::string&)> answer;
    std::vector<std::string> messages;
    std::string sent;
    int writes = 0;
};

}  // namespace oru::veltrine::test_support
