#pragma once

// HTTP/2 over cleartext with prior knowledge, answered in the gRPC response
// form. The codec reads frames on the connection's strand; every request
// stream is a Session of its own, so handlers answer it like any connection.
// Replies are encoded on the thread that writes them.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "veltrine/detail/hpack.h"
#include "veltrine/detail/http2_fields.h"
#include "veltrine/detail/http2_frame.h"
#include "veltrine/session.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

class Http2Stream;
class Transport;

// The connection's HPACK pair, shared by its streams. The decoder is used on
// the strand only, the encoder under the connection's lock.
class Http2HeaderFrame {
public:
    using FieldHandler = std::function<void(const std::string& name, const std::string& value)>;

    Http2HeaderFrame();
    ~Http2HeaderFrame();
    Http2HeaderFrame(const Http2HeaderFrame&) = delete;
    Http2HeaderFrame& operator=(const Http2HeaderFrame&) = delete;

    // One fragment of a header block; end_header closes the block. Returns the
    // decoder's DecError, 0 when the fragment decoded cleanly.
    int Decode(const std::string& frame, bool end_header, const FieldHandler& handler);
    // Literals never indexed, raw strings.
    void Encode(const HeaderFieldVec& headers, std::string& data);

    uint8_t pad_len = 0;      // unused
    bool end_stream = false;  // unused
    HpackDecoder* hpackdec_;
    HpackEncoder* hpackenc_;
};

// What the streams of one connection share with it: settings, windows, the
// coders and the ordered way to the socket. Fields marked "locked" are used
// under mutex_ only.
class Http2Connection : public std::enable_shared_from_this<Http2Connection> {
public:
    explicit Http2Connection(std::weak_ptr<Transport> transport);

    std::mutex mutex_;
    h2::Settings local_;   // what we announce; fixed
    h2::Settings peer_;    // locked; the peer's, protocol defaults until its SETTINGS
    int64_t send_window_;  // locked; the peer's connection window for our DATA
    // locked; streams counted against the concurrency limit, from their
    // HEADERS until the reply is sent whole or the stream is reset
    std::map<uint32_t, std::weak_ptr<Http2Stream>> live_;
    std::deque<std::shared_ptr<Http2Stream>> blocked_;  // locked; replies waiting for window
    bool closed_ = false;                               // locked; GOAWAY sent or codec gone
    // locked; what the replies waiting for window hold: their bodies and the
    // streams themselves
    size_t held_ = 0;
    std::shared_ptr<Http2HeaderFrame> header_frame_;

    // While the waiting replies hold more than this, new streams are refused
    // (REFUSED_STREAM): a peer that grants no window cannot pin memory
    // without bound.
    static constexpr size_t kMaxHeld = 4 << 20;
    bool over_budget_locked() const { return held_ > kMaxHeld; }

    // Locked: queue bytes for the socket, in the order they were encoded.
    void send_locked(std::string bytes);
    // Locked: a WINDOW_UPDATE frame worth `increment` octets of credit.
    void send_credit_locked(std::string frame, uint32_t increment);
    // Locked: nothing but credit is queued, little enough that the peer
    // never runs short meanwhile; it may go out with the next reply.
    bool credit_can_wait_locked() const;
    // Locked: the DATA that the windows now allow for waiting replies; true
    // when some went out.
    bool resume_locked();
    // Locked: forget every stream and drop further replies.
    void close_locked();
    // Not locked: hand the queued bytes to the socket (on its strand).
    void kick();
    // Not locked: the connection still runs.
    bool alive();

private:
    void flush(Transport& transport);

    std::weak_ptr<Transport> transport_;
    std::deque<std::string> out_;  // locked
    bool flush_posted_ = false;    // locked
    uint64_t queued_credit_ = 0;   // locked; octets of window credit in out_
    bool only_credit_ = true;      // locked; out_ holds WINDOW_UPDATE frames only
};

// One request stream. The request is read on the connection's strand; the
// reply may be written from any thread.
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
    using Session::request;
    void request(std::string, MsgHandler) {}
    bool connect(const std::string&, const std::string&) override { return false; }

    // Sends the reply with `status_code` (0 keeps the signalled one); a stream
    // answers once, later replies are dropped.
    void reply(std::string msg, int status_code) { send_reply(msg, &msg, status_code); }
    void reply_view(std::string_view msg, int status_code) { send_reply(msg, nullptr, status_code); }

    void DecodeFrameHeader(const std::string& header);
    // Locked: the reply as frames, as far as the peer's windows allow; the
    // rest of the body waits in the stream for WINDOW_UPDATE.
    // `owned`, when given, is the body's string and may be taken over.
    std::string EncodeFrame(std::string_view msg, std::string* owned = nullptr);
    static void EncodeFrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id, std::string& out);
    static std::string EncodeGoAwayFrame(uint32_t last_stream_id, uint32_t error, const std::string& debug);
    std::string EncodeRstFrame(uint32_t error) const;
    static std::string GetSettingFrame(const h2::Settings& settings);
    static h2::Settings CreateDefaultSettings();
    // Raw bytes to the connection; dropped once it is gone.
    void send_raw(std::string bytes);

    uint32_t id() const { return stream_id_; }
    // The request's fields, until the request has been handed out.
    const std::map<std::string, std::string>& headers() const { return headers_; }

private:
    friend class HTTP2Codec;
    friend class Http2Connection;

    void send_reply(std::string_view msg, std::string* owned, int status_code);
    void encode_error_locked(std::string_view text, int code, std::string& out);
    // Locked: DATA for up to `allow` more octets of the body `data`, and the
    // trailers once all is sent.
    void append_data_locked(std::string& out, std::string_view data, uint64_t allow, uint32_t max_frame);
    size_t data_size_locked(uint64_t allow, uint32_t max_frame) const;
    // The gRPC prefix and the body: a unary reply always carries one
    // message, also an empty one.
    uint64_t payload_size() const { return body_size_ + h2::kGrpcPrefixSize; }
    void close_locked();
    // Locked: the reply waits for window from `now` (steady ms) on.
    void hold_locked(int64_t now);

    uint8_t flag_ = 0;
    uint32_t length_ = 0;
    uint8_t frame_type_ = 255;
    uint32_t stream_id_;
    int status_ = -1;  // 0 once the request is complete
    int code_ = 0;     // locked; status of the reply, 0 and 200 mean success
    std::string msg_;
    std::map<std::string, std::string> headers_;
    uint32_t data_length_ = 0;     // DATA octets received on this stream
    int64_t content_length_ = -1;  // what the request announced, -1 = nothing
    bool offer_identity_ = false;  // an error reply names the one message encoding accepted
    std::shared_ptr<Http2Connection> conn_;

    // Locked.
    Phase phase_ = kReceiving;
    int64_t send_window_ = 0;
    std::string pending_;  // reply body while DATA waits for window
    uint64_t body_size_ = 0;
    uint64_t sent_ = 0;             // octets of prefix and body sent so far
    size_t held_ = 0;               // this reply's share of the connection's held_
    int64_t stalled_since_ms_ = 0;  // waiting for window since (steady ms), or its last DATA
    Wire::Tracker tracker_;

    // Strand only.
    int64_t recv_window_ = 0;
    size_t buffered_ = 0;  // octets counted against the connection's buffer
};

class HTTP2Codec : public Codec {
public:
    // A header block with its frame headers may take this many octets.
    static constexpr size_t kMaxHeaderBlock = 64 * 1024;
    // A block may decode to this many octets of fields (name + value + 32
    // each); past what we announce it is answered 431, past this the
    // connection ends.
    static constexpr uint32_t kMaxHeaderList = 64 * 1024;
    // Frames in a row that move nothing forward (empty DATA, PING, SETTINGS,
    // PRIORITY, frames on closed streams, refused streams, ...); past this the
    // connection ends with ENHANCE_YOUR_CALM.
    static constexpr uint32_t kMaxIdleFrames = 8192;
    // Streams the peer may reset at once, and then per second.
    static constexpr double kResetBurst = 1000;
    static constexpr double kResetsPerSecond = 30;

    HTTP2Codec(Wire& wire, Codec* previous);
    ~HTTP2Codec() override;

    std::string* decode(std::string& frame) override;
    // The reply of the request just delivered, encoded as frames.
    std::string encode(const char* data, int32_t size) override;
    bool handle_signal(const std::string& line) override;
    bool handle_signal(const std::string& key, const std::string& value) override;
    bool handle_signal(SignalCode code, int64_t value) override;
    int64_t partial_since_ms() const override;
    // The stream whose request decode just returned.
    Session* message_session() override { return delivered_.get(); }

    void SendSettings();
    void Demultiplex(const std::string& header);
    std::shared_ptr<Http2Stream> GetStream(uint32_t id);

    const std::shared_ptr<Http2Connection>& connection() const { return conn_; }
    size_t receiving_streams() const { return streams_.size(); }
    // Octets of request bodies and headers held for incomplete requests.
    size_t buffered() const { return buffered_; }
    // Requests of one connection may hold this much between them.
    static size_t max_buffered();

private:
    bool check_frame_header();
    bool on_payload(const std::string& payload);
    bool on_data(const std::string& p);
    bool on_headers(const std::string& p);
    bool on_continuation(const std::string& p);
    bool on_settings(const std::string& p);
    bool on_ping(const std::string& p);
    bool on_rst_stream(const std::string& p);
    bool on_window_update(const std::string& p);
    bool header_fragment(const std::string& fragment);
    bool end_of_block();
    void complete(std::shared_ptr<Http2Stream> stream);
    // Forgets a request still arriving; `close` also ends the stream.
    void drop_receiving(std::shared_ptr<Http2Stream> stream, bool close);
    bool connection_error(uint32_t code, const char* why);
    void stream_error(uint32_t id, uint32_t code);
    // RST_STREAM for `id`; frames the peer sent before it saw it are ignored.
    void reset_stream(uint32_t id, uint32_t code);
    // Answers a request that cannot be served in the error form; the rest of
    // its body, if any, is not wanted.
    void refuse_request(std::shared_ptr<Http2Stream> stream, int status, const char* text, bool ended);

    // What became of a stream below the highest one opened that no longer
    // receives: unknown (never opened, or too long ago), its request complete
    // and the reply not sent whole yet, reset by us, reset by the peer, or
    // ended both ways.
    enum class Closed { kUnknown, kAwaitingReply, kResetByUs, kResetByPeer, kEnded };
    Closed closed_state(uint32_t id);
    void remember_opened(uint32_t id);
    void note_peer_reset(uint32_t id);
    bool take_reset_token();
    // Resets the streams whose replies have waited for window longer than
    // the idle limit.
    void reset_stalled(int64_t now);
    // The request handed out last has been handled: its body and fields go.
    void release_delivered();
    void queue(std::string bytes);
    void flush_point();
    void answer_timeout();

    enum BlockTarget { kRequest, kTrailers, kDiscard };

    int next_frame_ = 0;  // 0: a frame header is next, 1: its payload
    bool exit_ = false;
    std::shared_ptr<Http2Stream> global_stream_;
    std::shared_ptr<Http2Stream> cur_stream_;
    std::map<uint32_t, std::shared_ptr<Http2Stream>> streams_;  // requests still arriving
    std::shared_ptr<Http2Connection> conn_;
    std::shared_ptr<Http2Stream> delivered_;
    std::shared_ptr<Http2Stream> ready_;  // complete, handed out at the end of this frame
    bool preface_ = false;
    bool settings_seen_ = false;

    // The frame being read.
    uint32_t length_ = 0;
    uint8_t type_ = 0;
    uint8_t flags_ = 0;
    uint32_t stream_id_ = 0;

    uint32_t max_id_ = 0;  // highest stream the peer opened
    // An open header block.
    uint32_t block_stream_ = 0;
    bool block_end_stream_ = false;
    size_t block_bytes_ = 0;
    BlockTarget block_target_ = kDiscard;
    std::shared_ptr<Http2Stream> block_sink_;
    Http2FieldCheck fields_;  // the fields of the open block
    bool block_self_dependent_ = false;
    // A block read only to keep the decoder in step may end in RST_STREAM.
    static constexpr uint32_t kNoReset = 0xffffffff;
    uint32_t discard_reset_ = kNoReset;

    // The streams opened last, and whether we reset them.
    struct Recent {
        uint32_t id = 0;
        bool reset_by_us = false;
        bool reset_by_peer = false;
    };
    std::array<Recent, 128> recent_{};
    size_t recent_next_ = 0;

    size_t buffered_ = 0;
    int64_t recv_window_ = h2::kDefaultWindow;  // our connection window for the peer's DATA
    int64_t frame_since_ms_ = 0;
    int64_t block_since_ms_ = 0;

    // What the frame being handled achieved: nothing, nothing to count, or progress.
    enum class Effect { kIdle, kNeutral, kProgress };
    Effect effect_ = Effect::kIdle;
    uint32_t idle_frames_ = 0;  // frames in a row without progress
    double reset_tokens_ = kResetBurst;
    int64_t reset_at_ms_ = 0;
    int64_t next_sweep_ms_ = 0;
};

}  // namespace oru::veltrine
