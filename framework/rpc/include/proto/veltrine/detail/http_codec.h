#pragma once

#include <cstdint>
#include <string>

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
    bool handle_signal(const std::string& line) override;
    bool handle_signal(const std::string& key, const std::string& value) override;
    bool handle_signal(SignalCode code, int64_t value) override;
    int get_code() override;
    bool status_success() override;
    bool awaiting_reply() const override;
    int64_t partial_since_ms() const override;

    // Called by the line parser: the message being read cannot be served;
    // it is answered with `status` and the connection closes.
    void refuse(int status) {
        if (refused_ == 0) refused_ = status;
    }

    uint16_t last_char_ = 0;  // unused
    int64_t chunk_size_ = 0;  // announced body length, or the size of the current chunk
    int policy_status_ = 0;   // unused
    HTTPContext context_;
    std::string content_;  // chunked body as it is collected

    // Per-message facts shared with the line parser.
    bool first_line_ = false;      // the line being parsed opens a message
    bool start_line_ok_ = false;   // a complete request (server) or status (client) line was read
    bool length_seen_ = false;     // an explicit Content-Length field
    bool encoding_seen_ = false;   // a Transfer-Encoding field
    int refused_ = 0;              // status for a refused message, 0 = none

private:
    std::string* head_line(std::string& frame, bool first);
    std::string* end_of_head(std::string& frame);
    std::string* chunk_size_line(std::string& frame);
    std::string* chunk_data(std::string& frame);
    std::string* deliver(std::string* message);
    std::string* hand_over(std::string& frame);
    std::string* fail(int status);
    std::string encode_request(const char* data, int32_t length);
    void encode_started();
    void encode_finished();

    size_t head_bytes_ = 0;       // bytes of the head read so far
    int64_t body_bytes_ = 0;      // chunk data collected so far
    int64_t head_since_ms_ = 0;   // steady ms of the head's first byte, 0 between messages
    bool in_trailer_ = false;     // after the last chunk, reading trailer lines
    bool awaiting_ = false;       // server: a delivered request waits for its reply
    bool closing_ = false;        // the next reply is the last on this connection
    bool closed_ = false;         // nothing more is read on this connection
    bool finished_ = false;       // the last reply was encoded; later replies are dropped
    bool handing_over_ = false;   // encoding the 101 of a WebSocket upgrade
};

// Current value of rpc.http.max_body_size.
int64_t http_max_body_size();

}  // namespace oru::veltrine
