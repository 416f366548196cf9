#pragma once

// The HTTP/1.1 message parser: bytes in, events out. It frames one
// direction of a connection (requests on a server, responses on a client)
// into start line, header lines, body and end of message, keeps what a
// message's head says in one record, and refuses what cannot be framed
// safely. It knows HTTP/1.1 and nothing else: no connection, no signals,
// no settings (its limits are values it is given), no clock. The HTTP/1.1
// codec drives it and turns its events into the connection's effects.
//
//   Http1Parser p(limits, true);
//   for (Http1Parser::Event e; (e = p.feed(input)) != Http1Parser::Event::kNone;)
//       ...  // p.line(), p.data(), p.message()
//
// feed() takes bytes from the front of its input up to the next event; a
// line cut between two inputs is kept until it ends, so the input may come
// in pieces of any size and need not stay valid after the call. Views the
// events hand out (line(), data()) stay valid until the next call.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "veltrine/detail/header_parser.h"

namespace oru::veltrine {

class Http1Parser {
public:
    enum class Phase : uint8_t {
        kStartLine,   // before a message: empty lines are skipped, then the start line
        kFields,      // header lines up to the empty line
        kBody,        // a body of announced length (body_left() bytes to come)
        kChunkSize,   // a chunk-size line
        kChunkData,   // chunk data and the CR LF after it
        kTrailer,     // trailer lines after the last chunk, up to the empty line
        kUntilClose,  // a response body that the peer's close ends
        kRefused,     // the message is refused: the next feed() says so
        kClosed,      // nothing more is read
    };

    enum class Event : uint8_t {
        kNone,       // the input is used up (or nothing more is read)
        kStartLine,  // line(): the request or status line
        kField,      // line(): a header line
        kHeadEnd,    // the empty line after the fields; phase() says what follows
        kData,       // data(): body bytes, chunk data joined in order
        kMessage,    // the message is complete; the next one may follow
        kRefused,    // message().refusal: the status that refuses the message
    };

    struct Limits {
        size_t max_line;   // one line with its CR LF
        size_t max_head;   // the lines of one head, and of its trailer with it
        int64_t max_body;  // the body of one message
    };

    enum class Method : uint8_t { kNone, kGet, kPost, kHead, kOther };

    // What the head of the current message said; reset where its first line
    // begins, and kept after the message until the next one begins.
    struct Message {
        Method method = Method::kNone;
        std::string target;             // the request target, query included
        int status = 0;                 // a response's status
        bool start_line_ok = false;     // a complete request (server) or status (client) line
        bool length_seen = false;       // an explicit Content-Length field
        bool chunked = false;           // Transfer-Encoding: chunked
        bool encoding_seen = false;     // a Transfer-Encoding field
        bool keep_alive = false;        // Connection names keep-alive
        bool close = false;             // Connection names close
        bool expect_continue = false;   // Expect: 100-continue
        int64_t client_timestamp = -1;  // Client-Timestamp, -1 = none
        int64_t error_code = -1;        // Error-Code: the status the request asks for, -1 = none
        int refusal = 0;                // the status that refuses the message, 0 = none

        // "HTTP/x.y" of the start line, empty before a complete one.
        std::string_view version() const { return {version_, version_[0] ? sizeof version_ : 0}; }
        bool http10() const { return version() == "HTTP/1.0"; }
        bool http11() const { return version() == "HTTP/1.1"; }
        char version_[8] = {};

        // The Upgrade token, Sec-WebSocket-Key and Sec-WebSocket-Protocol;
        // kept apart and made only for a head that names one of them, so
        // the record of an ordinary message carries none.
        struct Upgrade {
            std::string token, websocket_key, websocket_protocol;
        };
        const std::string& upgrade() const { return upgrade_ ? upgrade_->token : empty_text(); }
        const std::string& websocket_key() const { return upgrade_ ? upgrade_->websocket_key : empty_text(); }
        const std::string& websocket_protocol() const { return upgrade_ ? upgrade_->websocket_protocol : empty_text(); }
        Upgrade& upgrade_fields() {
            if (!upgrade_) upgrade_ = std::make_unique<Upgrade>();
            return *upgrade_;
        }

    private:
        static const std::string& empty_text() {
            static const std::string empty;
            return empty;
        }
        std::unique_ptr<Upgrade> upgrade_;
    };

    Http1Parser(const Limits& limits, bool server) : limits_(limits), server_(server) {}

    // Reads up to the next event and takes what it read from the front of `in`.
    Event feed(std::string_view& in);
    // The peer closed its side: a body that only the close ends is complete
    // (kMessage); kNone otherwise. Nothing more is read afterwards.
    Event finish();

    // One line of a head (CR LF removed) applied to the record; `first`: it
    // opens a message (the record is reset first unless the line is empty).
    // The result says what the line holds; `refuse` also carries a refusal
    // that the field's value causes (a length that cannot be read exactly,
    // a coding that cannot be served).
    const HeadLine& read_line(std::string_view line, bool first);

    // The limits and the side apply from the next byte read.
    void set_limits(const Limits& limits) { limits_ = limits; }
    void set_server(bool server) { server_ = server; }
    // The message is refused by what its reader decided (the next feed() reports it).
    void refuse(int status);
    // Nothing more is read.
    void close() { phase_ = Phase::kClosed; }

    Phase phase() const { return phase_; }
    bool closed() const { return phase_ == Phase::kClosed || phase_ == Phase::kRefused; }
    const Message& message() const { return msg_; }
    const HeadLine& line() const { return line_result_; }
    std::string_view data() const { return data_; }
    // The body length announced last (Content-Length, or 0 for a GET), or
    // the size of the current chunk while chunked data is read.
    int64_t chunk_size() const { return chunk_size_; }
    // Bytes of the announced body still to come.
    int64_t body_left() const { return body_left_; }

private:
    friend struct Http1ParserInspector;  // tests

    Event step(std::string_view& in);
    bool take_line(std::string_view& in, std::string_view& line);
    Event on_line(std::string_view line);
    Event on_start_line(std::string_view text);
    Event on_field_line(std::string_view text);
    Event on_chunk_size(std::string_view text);
    Event on_trailer_line(std::string_view text);
    Event end_of_head();
    Event body(std::string_view& in);
    Event chunk_data(std::string_view& in);
    Event until_close(std::string_view& in);
    Event complete();
    Event refused_now(int status);
    void read_field(HeadLine& line);

    // A line cut between inputs (the first request line of a connection is,
    // after its protocol was sniffed) keeps no memory after its message:
    // an idle connection holds only what a string holds in place.
    static constexpr size_t kKeepLine = 15;

    Limits limits_;
    bool server_;
    Phase phase_ = Phase::kStartLine;
    Message msg_;
    HeadLine line_result_;
    std::string_view data_;
    std::string line_;        // a line cut between inputs, kept until it ends
    bool line_used_ = false;  // line_ holds the line of the last event
    size_t head_bytes_ = 0;   // lines of this head (and trailer) so far
    int64_t body_bytes_ = 0;  // chunk data or until-close bytes so far
    int64_t chunk_size_ = 0;
    int64_t body_left_ = 0;   // sized body still to come
    int64_t chunk_left_ = 0;  // chunk data still to come, with its CR LF
};

}  // namespace oru::veltrine
