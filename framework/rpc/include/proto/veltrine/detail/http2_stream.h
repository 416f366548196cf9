#pragma once

// One HTTP/2 request stream: a Session of its own, so that handlers and the
// queued service answer it as they answer any connection. The request is
// read on the connection's strand; the reply may be written from any thread.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "veltrine/detail/http2_connection.h"
#include "veltrine/detail/http2_frame.h"
#include "veltrine/mutex.h"
#include "veltrine/session.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

// What the reply writes is guarded by the connection's mutex (conn_->mutex_);
// the request is read on the strand alone.
class Http2Stream : public Session {
public:
    enum Phase {
        kReceiving,  // headers or body still arriving
        kWaiting,    // delivered, no reply yet
        kSending,    // reply started, DATA waits for window
        kClosed,     // reply sent whole, or stream reset
    };

    explicit Http2Stream(uint32_t id);
    ~Http2Stream() override;

    void start() override {}
    void start(MsgHandler&) override {}
    void stop() override {}
    // "_error-code_": the status of the reply.
    bool signaling(const std::string& key, const std::string& value) override;
    // WIRE_ERROR_CODE: the status of the reply; timing codes go to the
    // stream's own tracker.
    bool signaling(SignalCode code, int64_t value) override;
    // The connection runs and this stream still waits for its reply.
    bool is_open() override;
    void write(std::string msg) override { reply(std::move(msg), 0); }
    void write(std::string msg, int status_code) override { reply(std::move(msg), status_code); }
    // The queue's answer: the dequeue stamp, the status and the reply in one
    // locked step. A viewed body is copied only when it has to wait for
    // window.
    void answer(std::string_view msg, int status_code, int64_t dequeued_us, bool direct = false) override;
    void answer_owned(std::string msg, int status_code, int64_t dequeued_us) override;
    // The request body handed out is the stream's own: moved, not copied.
    std::string take_message(const std::string& msg) override;
    using Session::request;
    void request(std::string, MsgHandler) {}  // kept for its callers; streams make no requests
    bool connect(const std::string&, const std::string&) override { return false; }

    // Sends the reply with `status_code` (0 keeps the signalled one); a stream
    // answers once, later replies are dropped.
    void reply(std::string msg, int status_code) { send_reply(msg, &msg, status_code, 0); }
    void reply_view(std::string_view msg, int status_code) { send_reply(msg, nullptr, status_code, 0); }

    void DecodeFrameHeader(const std::string& header);
    // The reply as frames, as far as the peer's windows allow; the rest of
    // the body waits in the stream for WINDOW_UPDATE. `owned`, when given,
    // is the body's string and may be taken over.
    std::string EncodeFrame(std::string_view msg, std::string* owned = nullptr) VELTRINE_REQUIRES(conn_->mutex_);
    // Frames as strings of their own, kept for their callers: the codec
    // packs its frames (http2_frame.h) straight into the connection's buffer.
    static void EncodeFrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id, std::string& out);
    static std::string EncodeGoAwayFrame(uint32_t last_stream_id, uint32_t error, const std::string& debug);
    std::string EncodeRstFrame(uint32_t error) const;
    static std::string GetSettingFrame(const h2::Settings& settings);
    // What the connection announces.
    static h2::Settings CreateDefaultSettings();
    // Raw bytes to the connection; dropped once it is gone. Kept for its
    // callers; the codec queues its own frames.
    void send_raw(std::string bytes);

    // For code that holds the lock of `conn`, which is this stream's
    // connection (checked in debug builds): the analysis then knows the
    // stream's guarded members may be used. It cannot see that a stream
    // reached through the connection's lists belongs to that connection.
    void lock_held_by(const Http2Connection& conn) const VELTRINE_ASSERT_CAPABILITY(conn_->mutex_);

    uint32_t id() const { return stream_id_; }
    // The request's fields by name (a repeated name keeps its last value),
    // until the request has been handed out.
    const std::map<std::string, std::string>& headers() const;

private:
    friend class HTTP2Codec;
    friend class Http2Connection;

    void send_reply(std::string_view msg, std::string* owned, int status_code, int64_t dequeued_us);
    // The request's fields are kept as they came, one string for all:
    // headers() makes the map when asked.
    void add_field(std::string_view name, std::string_view value);
    // The last value of the field `name`; false when there is none.
    bool find_field(std::string_view name, std::string_view& value) const;
    void clear_fields();
    // EncodeFrame into the end of `out`, which has room reserved for
    // reply_size_locked(msg) octets.
    void encode_reply_locked(std::string& out, std::string_view msg, std::string* owned)
        VELTRINE_REQUIRES(conn_->mutex_);
    size_t reply_size_locked(std::string_view msg) const VELTRINE_REQUIRES(conn_->mutex_);
    void encode_error_locked(std::string_view text, int code, std::string& out) VELTRINE_REQUIRES(conn_->mutex_);
    // DATA for up to `allow` more octets of the body `data`, and the
    // trailers once all is sent.
    void append_data_locked(std::string& out, std::string_view data, uint64_t allow, uint32_t max_frame)
        VELTRINE_REQUIRES(conn_->mutex_);
    size_t data_size_locked(uint64_t allow, uint32_t max_frame) const VELTRINE_REQUIRES(conn_->mutex_);
    // The octets of prefix and body the windows let go now.
    uint64_t allowed_locked() const VELTRINE_REQUIRES(conn_->mutex_);
    // The gRPC prefix and the body: a unary reply always carries one
    // message, also an empty one.
    uint64_t payload_size() const VELTRINE_REQUIRES(conn_->mutex_);
    void close_locked() VELTRINE_REQUIRES(conn_->mutex_);
    // The reply waits for window from `now` (steady ms) on.
    void hold_locked(int64_t now) VELTRINE_REQUIRES(conn_->mutex_);

    // The request's fields are the strand's; what the reply writes is
    // guarded by the connection's mutex.
    uint8_t flag_ = 0;
    uint32_t length_ = 0;
    uint8_t frame_type_ = 255;
    uint32_t stream_id_;
    int status_ = -1;                                  // 0 once the request is complete
    int code_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;  // status of the reply, 0 and 200 mean success
    std::string msg_;
    std::string fields_;  // each field as its name's and value's sizes (32 bits each), then both
    mutable std::map<std::string, std::string> headers_;  // made from fields_ by headers()
    uint32_t data_length_ = 0;                            // DATA octets received on this stream
    int64_t content_length_ = -1;                         // what the request announced, -1 = nothing
    // An error reply names the one message encoding accepted; set by the
    // strand before it refuses the request itself.
    bool offer_identity_ = false;
    std::shared_ptr<Http2Connection> conn_;  // set when the stream is made

    // Written under the connection's mutex, read by is_open() without it.
    std::atomic<Phase> phase_ = kReceiving;
    int64_t send_window_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;
    std::string pending_ VELTRINE_GUARDED_BY(conn_->mutex_);  // reply body while DATA waits for window
    uint64_t body_size_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;
    uint64_t sent_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;  // octets of prefix and body sent so far
    size_t held_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;    // this reply's share of the connection's held_
    // Waiting for window since (steady ms), or its last DATA.
    int64_t stalled_since_ms_ VELTRINE_GUARDED_BY(conn_->mutex_) = 0;
    Wire::Tracker tracker_ VELTRINE_GUARDED_BY(conn_->mutex_);

    // Strand only.
    int64_t recv_window_ = 0;
    size_t buffered_ = 0;  // octets counted against the connection's buffer
};

}  // namespace oru::veltrine
