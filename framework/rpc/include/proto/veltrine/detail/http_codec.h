#pragma once

#include <cstdint>
#include <string>

#include "veltrine/detail/header_parser.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

// Per-message state of an HTTP/1.1 connection, filled by the line parser.
struct HTTPContext {
    HTTPContext(const std::string& protocol, const std::string& uri, const std::string& query,
                const std::string& method);

    std::string protocol_;  // version text; on a server, non-empty while a reply is due
    std::string uri_;
    std::string query_;  // never filled
    std::string method_;
    std::string host_;    // Host header of client requests
    std::string header_;  // extra lines for the next reply or request, each ending in CR LF
    // Server: 0 = reply 200 due, negative = reply with -code_; client: received status.
    int code_ = 1;
    bool exit_ = false;
    bool tracing_ = false;  // the request asked for timing headers
};

// HTTP/1.1 on both sides: frames requests and encodes replies on a server
// wire, encodes requests and frames replies on a client wire.
class HTTPCodec : public Codec {
public:
    // Refused messages are answered with these bounds exceeded.
    static constexpr size_t kMaxHeadLine = Wire::kMaxLine - 2;
    static constexpr size_t kMaxHead = 64 * 1024;
    // The flag bits that describe the message whose head is being read.
    static constexpr int32_t kMessageBits = WIRE_HTTP_CHUNK_ENCODING | WIRE_HTTP_CONTENT_LENGTH | WIRE_HTTP_KEEP_ALIVE;

    HTTPCodec(Wire& wire, Codec* previous);
    ~HTTPCodec() override;

    std::string* decode(std::string& frame) override;
    std::string encode(const char* data, int32_t length) override;
    bool encode_head(const char* data, int32_t length, std::string& head) override;
    bool handle_signal(const std::string& line) override;
    bool handle_signal(const std::string& key, const std::string& value) override;
    bool handle_signal(SignalCode code, int64_t value) override;
    int get_code() override;
    bool status_success() override;
    bool awaiting_reply() const override;
    int64_t partial_since_ms() const override;
    std::string* end_of_input() override;

    // Reads one line of a head: the line parser's result applied to this
    // codec, the wire's bits and the signals. `first`: a message begins with
    // the line. True when the line ended in an accepting state.
    bool parse_line(const std::string& line, bool first);
    // Whether the line being framed now opens a message.
    bool reading_first_line() const { return first_line_; }

    // The message being read or answered.
    const HTTPContext& context() const { return context_; }
    // The announced body length, or the size of the current chunk.
    int64_t chunk_size() const { return chunk_size_; }
    // The status that refuses the message being read, 0 = none.
    int refused() const { return refused_; }
    // A complete request (server) or status (client) line was read.
    bool start_line_ok() const { return start_line_ok_; }

private:
    friend struct HTTPCodecInspector;  // tests

    // The message being read cannot be served: it is answered with `status`
    // and the connection closes.
    void refuse(int status) {
        if (refused_ == 0) refused_ = status;
    }
    bool apply(const HeadLine& line);
    bool apply_request_line(const HeadLine& line);
    bool apply_status_line(const HeadLine& line);
    bool apply_field(const HeadLine& line);
    bool apply_content_length(const HeadLine& line);
    // Delivers a named signal; false when the hook replaced this codec,
    // which ends the line.
    bool signal(const std::string& key, const std::string& value);
    // Only a server with a WebSocket codec to hand over to prepares a 101.
    bool websocket_possible() const;

    std::string* head_line(std::string& frame, bool first);
    std::string* end_of_head(std::string& frame);
    std::string* chunk_size_line(std::string& frame);
    std::string* chunk_data(std::string& frame);
    std::string* body_until_close(std::string& frame);
    std::string* deliver(std::string* message);
    std::string* hand_over(std::string& frame);
    std::string* fail(int status);
    std::string encode_request(const char* data, int32_t length);
    void encode_started();
    void encode_finished();

    int64_t chunk_size_ = 0;  // announced body length, or the size of the current chunk
    HTTPContext context_;
    std::string content_;  // chunked body as it is collected

    // Per-message facts of the head being read.
    bool first_line_ = false;       // the line being parsed opens a message
    bool start_line_ok_ = false;    // a complete request (server) or status (client) line was read
    bool length_seen_ = false;      // an explicit Content-Length field
    bool encoding_seen_ = false;    // a Transfer-Encoding field
    bool close_requested_ = false;  // Connection named "close" (a request, or a response)
    bool expect_continue_ = false;  // Expect: 100-continue
    bool head_request_ = false;     // the request's method is HEAD
    int refused_ = 0;               // status for a refused message, 0 = none

    size_t head_bytes_ = 0;      // bytes of the head read so far
    int64_t body_bytes_ = 0;     // chunk data collected so far
    int64_t head_since_ms_ = 0;  // steady ms of the head's first byte, 0 between messages
    bool in_trailer_ = false;    // after the last chunk, reading trailer lines
    bool awaiting_ = false;      // server: a delivered request waits for its reply
    bool closing_ = false;       // the next reply is the last on this connection
    bool closed_ = false;        // nothing more is read on this connection
    bool finished_ = false;      // the last reply was encoded; later replies are dropped
    bool handing_over_ = false;  // encoding the 101 of a WebSocket upgrade
    bool until_close_ = false;   // client: the response body runs until the peer closes
    bool head_only_ = false;     // encode() leaves the body to the caller
};

// The standard reason phrase of an HTTP status, "" for any other code.
const char* reason_phrase(int status);

}  // namespace oru::veltrine
