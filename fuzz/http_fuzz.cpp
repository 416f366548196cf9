// libFuzzer target for the HTTP/1.1 codec and its line parser. The input is
// fed into a wire in pieces of random size, driven the way a session drives
// it (one request in flight, replies, handler errors and time-outs chosen by
// the input), on the server side or, after a request was sent, the client
// side. Besides memory safety it checks that every reply is one well-formed
// head whose Content-Length matches its body, that nothing is decoded or
// written after the connection closes, and that no frame grows past the
// line and body limits.
//
//   scripts/fuzz.sh            (builds with -DVELTRINE_FUZZ=ON under clang)
//   build-fuzz/fuzz/http_fuzz -max_total_time=60 fuzz/corpus/http

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "veltrine/detail/http_codec.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

#include "wire_driver.h"

using namespace oru::veltrine;

namespace {

constexpr int64_t kMaxBody = 256 * 1024;

// The reply being checked, shown when a check fails.
const std::string* g_reply = nullptr;

void check(bool ok) {
    if (ok) return;
    if (g_reply) std::fprintf(stderr, "reply:\n%s\n", g_reply->c_str());
    std::abort();
}

// Stands in for the WebSocket codec so that upgrades hand over.
class SinkCodec : public Codec {
public:
    SinkCodec(Wire& wire, Codec* previous) : Codec(wire, previous) { wire.read_size(2); }
    std::string* decode(std::string& frame) override {
        check(frame.size() <= 4);  // two-byte frames, or the sniffed prefix
        wire_.stat(AS_DONE);
        wire_.clear_type();
        return &frame;
    }
};

bool is_http(Wire& wire) { return dynamic_cast<HTTPCodec*>(wire.codec) != nullptr; }

void check_reply_head(const std::string& bytes);

// One reply: a status line and header lines, each ending in CR LF with no
// other CR or LF in it, a blank line, and exactly the announced body.
void check_reply(const std::string& bytes) {
    g_reply = &bytes;
    check_reply_head(bytes);
    g_reply = nullptr;
}

void check_reply_head(const std::string& bytes) {
    // The request's version is echoed: "HTTP/" digit "." digit, then the
    // status, a blank and the reason phrase (empty for codes without one).
    check(bytes.size() > 13 && bytes.rfind("HTTP/", 0) == 0 && std::isdigit(static_cast<unsigned char>(bytes[5])) &&
          bytes[6] == '.' && std::isdigit(static_cast<unsigned char>(bytes[7])) && bytes[8] == ' ');
    for (size_t i = 9; i < 12; ++i) check(std::isdigit(static_cast<unsigned char>(bytes[i])));
    check(bytes[12] == ' ');
    const size_t eol = bytes.find("\r\n");
    check(bytes.substr(13, eol - 13) == reason_phrase(std::stoi(bytes.substr(9, 3))));
    size_t end = bytes.find("\r\n\r\n");
    check(end != std::string::npos);
    const std::string head = bytes.substr(0, end + 2);
    size_t length = std::string::npos;
    for (size_t p = 0; p < head.size();) {
        size_t e = head.find("\r\n", p);
        check(e != std::string::npos);
        const std::string line = head.substr(p, e - p);
        check(line.find_first_of("\r\n") == std::string::npos);
        if (line.rfind("Content-Length: ", 0) == 0) {
            check(length == std::string::npos);
            length = std::stoul(line.substr(16));
        }
        p = e + 2;
    }
    const bool switching = head.find(" 101 Switching Protocols\r\n") != std::string::npos;
    if (switching) {
        check(length == std::string::npos);
        check(bytes.size() == end + 4);
    } else {
        check(length != std::string::npos);
        check(bytes.size() == end + 4 + length);
    }
}

struct Server {
    Wire wire;
    std::string input;
    bool fresh = true;
    size_t replies = 0;
    bool closed_reply = false;  // a reply was written after which the wire closed
    bool refused = false;       // the codec refused a request with 400

    explicit Server(FuzzedDataProvider& fdp) {
        wire.keepalive_settings_ = {fdp.ConsumeIntegralInRange<size_t>(0, 10000),
                                    fdp.ConsumeIntegralInRange<size_t>(0, 3)};
        wire.tracker_.need_record_ = fdp.ConsumeBool();
        // The codec writes a reply itself only for a time-out.
        wire.write = [this](const std::string& bytes, bool raw) { sent(raw ? bytes : wire.encode(bytes)); };
    }

    // What decode sent from inside: only a refusal, a 101 or an interim 100.
    void from_decode(const std::string& reply) {
        // Told to send its body: an interim answer, before any final one.
        if (reply == "HTTP/1.1 100 Continue\r\n\r\n") {
            check(!closed_reply);
            return;
        }
        // A 400 of its own always ends the connection.
        if (reply.compare(0, 13, "HTTP/1.1 400 ") == 0 || reply.compare(0, 13, "HTTP/1.0 400 ") == 0) refused = true;
        sent(reply);
    }

    void sent(const std::string& bytes) {
        if (bytes.empty()) return;  // nothing goes out after the last reply
        check(!closed_reply);
        check_reply(bytes);
        ++replies;
        if (wire.exit_) closed_reply = true;
    }

    void answer(FuzzedDataProvider& fdp, const std::string& msg) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: sent(wire.encode(msg)); break;
            case 1: sent(wire.encode(std::string())); break;
            case 2:
                wire.signaling(WIRE_ERROR_CODE, fdp.ConsumeIntegral<int32_t>());
                sent(wire.encode(std::string("error")));
                break;
            default:
                // The request waits too long: the codec answers 408 itself.
                check(wire.codec->handle_signal(WIRE_TIMEOUT, 0));
                check(wire.exit_);
                sent(wire.encode(std::string("late")));
                break;
        }
        check(!wire.codec->awaiting_reply());
    }

    void read(FuzzedDataProvider& fdp, std::string data) {
        input = std::move(data);
        fresh = true;
        while (!wire.exit_) {
            std::string* msg = test_support::decode_and_send(wire, input.data(), input.size(), fresh,
                                                             [this](const std::string& reply) { from_decode(reply); });
            fresh = false;
            check(!refused || (wire.exit_ && !msg));
            if (!msg) break;
            check(is_http(wire));
            check(static_cast<int64_t>(msg->size()) <= kMaxBody);
            check(wire.codec->awaiting_reply());
            answer(fdp, *msg);
        }
        if (!wire.exit_ && is_http(wire) && fdp.ConsumeBool()) {
            // Between messages a time-out is left to the session.
            check(!wire.codec->handle_signal(WIRE_TIMEOUT, 0));
            check(!wire.exit_);
        }
    }
};

struct Client {
    Wire wire;
    std::string input;
    size_t responses = 0;
    size_t max = 0;

    explicit Client(FuzzedDataProvider& fdp) {
        max = fdp.ConsumeIntegralInRange<size_t>(0, 3);
        wire.keepalive_settings_ = {5000, max};
        wire.write = [](const std::string&, bool) { check(false); };  // a client never answers
        wire.handle_signal("_upgrade_", "http");
        check(is_http(wire));
        wire.handle_signal("_host_", "fuzz");
        if (fdp.ConsumeBool()) wire.handle_signal("_auth_", "token");
        request(fdp);
    }

    void request(FuzzedDataProvider& fdp) {
        wire.handle_signal("_request_", "/p");
        check(!wire.is_server());
        const std::string body = fdp.ConsumeBool() ? "q" : "";
        std::string bytes = wire.encode(body);
        check(bytes.rfind(body.empty() ? "GET /p HTTP/1.1\r\n" : "POST /p HTTP/1.1\r\n", 0) == 0);
        check(bytes.size() < 512);
    }

    void read(FuzzedDataProvider& fdp, std::string data) {
        input = std::move(data);
        bool fresh = true;
        while (!wire.exit_) {
            std::string* msg = test_support::decode_and_send(wire, input.data(), input.size(), fresh,
                                                             [](const std::string&) { check(false); });
            fresh = false;
            if (!msg) break;
            check(static_cast<int64_t>(msg->size()) <= kMaxBody);
            ++responses;
            check(static_cast<size_t>(wire.tracker_.get_request_count()) == responses);
            const size_t limit = wire.keepalive_settings_.max_request_;
            // The keep-alive maximum ends the connection; so may the peer.
            if (limit != 0 && responses >= limit) check(wire.exit_);
            request(fdp);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_current_loglevel(0);
    default_properties().put<int>("rpc.http.max_body_size", static_cast<int>(kMaxBody));
    Wire::register_codec("websocket", [](Wire& w, Codec* p) -> Codec* { return new SinkCodec(w, p); });
    // This target is about HTTP/1.1 (HTTP/2 has its own), so a sink takes
    // connections that open with "PRI ".
    Wire::register_codec("http2", [](Wire& w, Codec* p) -> Codec* { return new SinkCodec(w, p); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider fdp(data, size);
    const bool client = fdp.ConsumeBool();
    Server server(fdp);
    Client peer(fdp);
    while (fdp.remaining_bytes() > 0) {
        const size_t piece = fdp.ConsumeIntegralInRange<size_t>(1, 300);
        std::string bytes = fdp.ConsumeBytesAsString(piece);
        if (client) {
            if (peer.wire.exit_) break;
            peer.read(fdp, std::move(bytes));
        } else {
            if (server.wire.exit_) break;
            server.read(fdp, std::move(bytes));
        }
    }
    if (!client && server.wire.exit_ && is_http(server.wire)) {
        // Closed: nothing more is decoded or written.
        std::string more = "GET / HTTP/1.1\r\n\r\n";
        check(server.wire.decode(more, true) == nullptr);
        check(!server.wire.has_decode_output());
        check(server.wire.encode(std::string("x")).empty());
    }
    return 0;
}
