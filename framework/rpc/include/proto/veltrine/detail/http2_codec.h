#pragma once

// HTTP/2 over cleartext with prior knowledge, answered in the gRPC response
// form. The codec reads frames on the connection's strand and keeps the
// connection's state machine; frames are packed and unpacked by
// http2_frame.h, requests checked by http2_fields.h, replies written by the
// streams (http2_stream.h) in the gRPC form (grpc_form.h) through the
// connection they share (http2_connection.h).

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "veltrine/detail/hpack.h"
#include "veltrine/detail/http2_connection.h"
#include "veltrine/detail/http2_fields.h"
#include "veltrine/detail/http2_frame.h"
#include "veltrine/detail/http2_header_frame.h"
#include "veltrine/detail/http2_stream.h"
#include "veltrine/session.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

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
    // The request handed out by this frame, if any, goes to the wire.
    std::string* hand_out();
    bool on_data(const std::string& p);
    bool on_headers(const std::string& p);
    // Where the fields of the block a HEADERS frame opens go: the trailers
    // of a request still arriving, a new request, or nowhere (a stream that
    // no longer receives, or one refused). False on a connection error.
    bool target_block();
    bool open_request_block();
    bool on_continuation(const std::string& p);
    bool on_settings(const std::string& p);
    bool on_ping(const std::string& p);
    bool on_rst_stream(const std::string& p);
    bool on_window_update(const std::string& p);
    bool header_fragment(std::string_view fragment);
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
    void flush_point();
    void answer_timeout();

    enum BlockTarget { kRequest, kTrailers, kDiscard };
    // What the wire hands over next: the client's preface, a frame header,
    // or the payload that header announced.
    enum class ReadPhase { kPreface, kHeader, kPayload };

    ReadPhase next_frame_ = ReadPhase::kPreface;
    bool exit_ = false;
    std::shared_ptr<Http2Stream> global_stream_;
    std::shared_ptr<Http2Stream> cur_stream_;
    std::map<uint32_t, std::shared_ptr<Http2Stream>> streams_;  // requests still arriving
    std::shared_ptr<Http2Connection> conn_;
    std::shared_ptr<Http2Stream> delivered_;
    std::shared_ptr<Http2Stream> ready_;  // complete, handed out at the end of this frame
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

    // The streams opened last, and who reset them (kResetByUsMark,
    // kResetByPeerMark).
    static constexpr size_t kRecent = 128;
    static constexpr uint8_t kResetByUsMark = 1, kResetByPeerMark = 2;
    std::array<uint32_t, kRecent> recent_ids_{};
    std::array<uint8_t, kRecent> recent_marks_{};
    size_t recent_next_ = 0;
    void mark_recent(uint32_t id, uint8_t mark);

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
