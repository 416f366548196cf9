#pragma once

#include <cstdint>
#include <string>

#include "veltrine/detail/header_parser.h"
#include "veltrine/detail/http1_parser.h"
#include "veltrine/detail/http_status.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

// Per-message state of an HTTP/1.1 connection, filled by the line parser.
struct HTTPContext {
    HTTPContext(const std::string& protocol, const std::string& uri, const std::string& query,
                const std::string& method);

    std::string protocol_;  // version text; on a server, non-empty while a reply is due
    std::string uri_;
    std::string query_;  // never filled; kept for its callers
    std::string method_;
    std::string host_;    // Host header of client requests
    std::string header_;  // extra lines for the next reply or request, each ending in CR LF
    // Server: 0 = reply 200 due, negative = reply with -code_; client: received status.
    int code_ = 1;
    bool exit_ = false;
    bool tracing_ = false;  // the request asked for timing headers
};

// HTTP/1.1 on both sides: frames requests and encodes replies on a server
// wire, encodes requests and frames replies on a client wire. The framing
// is the message parser's (Http1Parser); this codec turns its events into
// the wire's flags, the signals and the replies, and reads the head where
// it stands in the session's input.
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
    bool reading_first_line() const { return parser_.phase() == Http1Parser::Phase::kStartLine; }

    // The message being read or answered.
    const HTTPContext& context() const { return context_; }
    // The announced body length, or the size of the current chunk.
    int64_t chunk_size() const { return parser_.chunk_size(); }
    // The status that refuses the message being read, 0 = none.
    int refused() const { return parser_.message().refusal; }
    // A complete request (server) or status (client) line was read.
    bool start_line_ok() const { return parser_.message().start_line_ok; }

private:
    friend struct HTTPCodecInspector;  // tests

    // Limits of the next message, from the settings at its start.
    Http1Parser::Limits limits() const;

    // What the head's lines do on the connection.
    bool apply(const HeadLine& line);
    bool apply_request_line(const HeadLine& line);
    bool apply_status_line(const HeadLine& line);
    bool apply_field(const HeadLine& line);
    // Delivers a named signal; false when the hook replaced this codec,
    // which ends the line.
    bool signal(const std::string& key, const std::string& value);
    void begin_message();
    void mirror_phase();

    // Framing: the parser's events on the input, in place.
    std::string* read_in_place(std::string& frame);
    std::string* on_event(Http1Parser::Event event, std::string& frame, bool& more);
    std::string* end_of_head(std::string& frame, bool& more);
    std::string* sized_body(std::string& frame);
    std::string* deliver(std::string* message, bool until_close = false);
    std::string* hand_over();
    std::string* fail(int status);

    // Replies (http1_reply.cpp).
    std::string encode_reply(const char* data, int32_t length, bool upgrade);
    std::string encode_request(const char* data, int32_t length);
    void count_reply(int status);
    void append_status_line(std::string& out, int status) const;
    void append_connection_lines(std::string& out, bool last, bool keep_alive) const;
    void append_tracing_lines(std::string& out) const;
    void end_reply(bool last, bool keep_alive);
    void encode_started();
    void encode_finished();

    Http1Parser parser_;
    HTTPContext context_;
    std::string content_;  // the body as it is collected (chunked, or until close)

    int64_t head_since_ms_ = 0;  // steady ms of the head's first byte, 0 between messages
    bool awaiting_ = false;      // server: a delivered request waits for its reply
    bool closing_ = false;       // the next reply is the last on this connection
    bool finished_ = false;      // the last reply was encoded; later replies are dropped
    bool head_only_ = false;     // encode() leaves the body to the caller
};

// Reads one line of a head into the wire's HTTP/1.1 codec, as the codec does
// with every line of a head; nothing happens when the wire's codec is
// another one. True when the line ended in an accepting state.
bool parse_header(const std::string& header, Wire& wire);

}  // namespace oru::veltrine
