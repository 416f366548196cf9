/*
 * Reads the server side of an HTTP/2 connection frame by frame and turns each finished request
 * stream into one message for the handler. decode() alternates between asking for a frame header
 * and asking for its payload; header checks come before the payload is requested, then a per-type
 * function updates the stream. Requests still arriving live in streams_, a finished one moves to
 * ready_, and hand_out() makes it delivered_, the stream that encode() answers. State that
 * answering threads also touch (windows, live streams, output) sits in conn_ behind its mutex,
 * while the other members are used without it. Errors either reset one stream and let reading go
 * on, or send GOAWAY, close conn_ and set exit_, after which nothing more is decoded.
 */
#include "veltrine/detail/http2_codec.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/grpc_form.h"
#include "veltrine/logging.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

using namespace h2;

namespace {

// Returned by decode() when a frame was consumed but completed no request.
const std::string kNext = "next";
const char kTimeoutText[] = "Response Timeout.";

Codec* make_http2_codec(Wire& wire, Codec* previous) { return new HTTP2Codec(wire, previous); }

// Its constructor runs during static initialisation, so the codec is registered under "http2"
// without any explicit call.
struct Http2CodecSetup {
    Http2CodecSetup() { Wire::register_codec("http2", &make_http2_codec); }
} http2_codec_setup;

}  // namespace

// Cap on what all requests still being received may hold together: twice the body limit, but at
// least 1 MiB. A body limit of 100 KiB gives 1 MiB, one of 4 MiB gives 8 MiB.
size_t HTTP2Codec::max_buffered() { return std::max<size_t>(2 * static_cast<size_t>(http_max_body_size()), 1u << 20); }

// conn_ has to exist before GetStream(0), which copies it into the stream. Reading starts with
// exactly the length of the preface, and the clock for partial input starts at once, so a peer
// that connects and stays silent is counted as well.
HTTP2Codec::HTTP2Codec(Wire& wire, Codec* previous) : Codec(wire, previous) {
    conn_ = std::make_shared<Http2Connection>(wire.transport_);
    // Lists beyond what we announce are still decoded, up to the hard cap,
    // so that the decoder's table stays in step with the peer's.
    conn_->header_frame_->hpackdec_->set_max_header_list_size(kMaxHeaderList);
    global_stream_ = GetStream(0);
    frame_since_ms_ = get_steady_ms();
    wire_.read_size(static_cast<int32_t>(Http2Magic.size()));
}

// Streams share conn_ and can outlive the codec while a host thread still holds them, so the
// connection is marked closed here and not just let go.
HTTP2Codec::~HTTP2Codec() {
    {
        MutexLock lock(conn_->mutex_);
        conn_->close_locked();
    }
}

// ---- reading frames -------------------------------------------------------------

std::string* HTTP2Codec::decode(std::string& frame) {
    wire_.stat(AS_DONE);
    wire_.clear_type();
    // The previous request has been handed to the handler.
    release_delivered();
    // Set by connection_error() and answer_timeout(); input that still arrives afterwards is not
    // interpreted.
    if (exit_) return nullptr;
    bool ok = true;
    switch (next_frame_) {
        case ReadPhase::kPreface:
            if (frame != Http2Magic) {
                connection_error(PROTOCOL_ERROR, "bad connection preface");
                return nullptr;
            }
            // Our SETTINGS are the first frame written, before any frame of the peer is looked at.
            SendSettings();
            next_frame_ = ReadPhase::kHeader;
            wire_.read_size(kFrameHeaderSize);
            flush_point();
            // The cast only fits the return type: kNext is a const object, so nothing may be
            // written through this pointer.
            return const_cast<std::string*>(&kNext);
        case ReadPhase::kHeader:
            Demultiplex(frame);
            // Judged before the payload is asked for, so an oversized length never becomes a read
            // size.
            ok = check_frame_header();
            if (ok) {
                next_frame_ = ReadPhase::kPayload;
                wire_.read_size(static_cast<int32_t>(length_));
            }
            break;
        case ReadPhase::kPayload:
            ok = on_payload(frame);
            // Drops the reference taken by Demultiplex(), so the codec does not keep a stream
            // alive between frames.
            cur_stream_.reset();
            next_frame_ = ReadPhase::kHeader;
            wire_.read_size(kFrameHeaderSize);
            break;
    }
    if (!ok) return nullptr;
    // Needs next_frame_ already set for the coming frame, and ready_ still filled, so it stands
    // after the switch and before hand_out() empties ready_.
    flush_point();
    return hand_out();
}

// The returned pointer refers to the body inside delivered_. It stays valid until
// release_delivered() runs, at the next decode() or at the next CNT_TRAFFIC_IN signal.
std::string* HTTP2Codec::hand_out() {
    if (ready_) {
        delivered_ = std::move(ready_);
        // Given to the guard just before its own request is handled: the
        // headers of streams in between must not stand in for it.
        if (std::string_view auth; delivered_->find_field("authorization", auth))
            wire_.handle_signal("Authorization", std::string(auth));
        wire_.type(WIREMSG);
        return &delivered_->msg_;
    }
    return const_cast<std::string*>(&kNext);
}

// cur_stream_ stays null for a stream that is not receiving, which includes one that this very
// frame is about to open.
void HTTP2Codec::Demultiplex(const std::string& header) {
    // The reserved bit is not part of the identifier.
    const FrameHeader h = unpack_frame_header(header.data());
    length_ = h.length;
    type_ = h.type;
    flags_ = h.flags;
    stream_id_ = h.stream_id;
    auto it = streams_.find(stream_id_);
    cur_stream_ = stream_id_ == 0 ? global_stream_ : (it == streams_.end() ? nullptr : it->second);
    if (cur_stream_) cur_stream_->DecodeFrameHeader(header);
}

// Finds or creates a stream. Stream 0 is kept out of both maps. Any other goes into live_, a weak
// entry that lasts for finding it while its reply is pending, and into streams_, the owning entry
// that lasts only while the request is being received.
std::shared_ptr<Http2Stream> HTTP2Codec::GetStream(uint32_t id) {
    if (id == 0 && global_stream_) return global_stream_;
    auto it = streams_.find(id);
    if (it != streams_.end()) return it->second;
    auto stream = std::make_shared<Http2Stream>(id);
    stream->conn_ = conn_;
    if (id == 0) return stream;
    {
        MutexLock lock(conn_->mutex_);
        stream->lock_held_by(*conn_);
        // What we may send is set by the peer's settings, what we may receive by our own.
        stream->send_window_ = conn_->peer_[SETTINGS_INITIAL_WINDOW_SIZE];
        conn_->live_[id] = stream;
    }
    stream->recv_window_ = conn_->local_[SETTINGS_INITIAL_WINDOW_SIZE];
    streams_[id] = stream;
    return stream;
}

// Checks everything that can be told from the nine header octets alone. False means
// connection_error() has already closed the connection, so callers just pass it on.
bool HTTP2Codec::check_frame_header() {
    // The first frame after the preface must be a SETTINGS frame that is not an acknowledgement.
    if (!settings_seen_) {
        if (type_ != SETTINGS || (flags_ & ACK)) return connection_error(PROTOCOL_ERROR, "SETTINGS expected");
        settings_seen_ = true;
    }
    if (length_ > conn_->local_[SETTINGS_MAX_FRAME_SIZE]) return connection_error(FRAME_SIZE_ERROR, "frame too large");
    // Until END_HEADERS only CONTINUATION frames of the same stream may follow, since one
    // compressed block spans them and the connection has a single decoder.
    if (block_stream_ != 0 && (type_ != CONTINUATION || stream_id_ != block_stream_))
        return connection_error(PROTOCOL_ERROR, "header block interrupted");
    switch (type_) {
        case DATA:
            if (stream_id_ == 0) return connection_error(PROTOCOL_ERROR, "DATA on stream 0");
            // Flow control counts the whole payload. A frame of length 10 with 4 octets of padding
            // takes 10 from the window though it carries 5 octets of data.
            if (length_ > recv_window_) return connection_error(FLOW_CONTROL_ERROR, "connection window exceeded");
            return true;
        case HEADERS:
        case CONTINUATION:
            if (stream_id_ == 0) return connection_error(PROTOCOL_ERROR, "HEADERS on stream 0");
            if (type_ == CONTINUATION && block_stream_ == 0)
                return connection_error(PROTOCOL_ERROR, "CONTINUATION without HEADERS");
            // The frame header is counted with each frame, so empty CONTINUATION frames also use
            // up the limit: HEADERS of 100 octets and an empty CONTINUATION make 109 + 9 = 118.
            if (block_bytes_ + kFrameHeaderSize + length_ > kMaxHeaderBlock)
                return connection_error(ENHANCE_YOUR_CALM, "header block too large");
            return true;
        case PRIORITY:
            if (stream_id_ == 0) return connection_error(PROTOCOL_ERROR, "PRIORITY on stream 0");
            if (length_ != 5) return connection_error(FRAME_SIZE_ERROR, "bad PRIORITY size");
            return true;
        case RST_STREAM:
            if (stream_id_ == 0) return connection_error(PROTOCOL_ERROR, "RST_STREAM on stream 0");
            if (length_ != 4) return connection_error(FRAME_SIZE_ERROR, "bad RST_STREAM size");
            return true;
        case SETTINGS:
            if (stream_id_ != 0) return connection_error(PROTOCOL_ERROR, "SETTINGS on a stream");
            // An acknowledgement is empty; otherwise the payload is a row of 6-octet entries, so
            // 12 passes and 13 does not.
            if ((flags_ & ACK) ? length_ != 0 : length_ % 6 != 0)
                return connection_error(FRAME_SIZE_ERROR, "bad SETTINGS size");
            return true;
        case PUSH_PROMISE: return connection_error(PROTOCOL_ERROR, "PUSH_PROMISE from a client");
        case PING:
            if (stream_id_ != 0) return connection_error(PROTOCOL_ERROR, "PING on a stream");
            if (length_ != 8) return connection_error(FRAME_SIZE_ERROR, "bad PING size");
            return true;
        case GOAWAY:
            if (stream_id_ != 0) return connection_error(PROTOCOL_ERROR, "GOAWAY on a stream");
            if (length_ < 8) return connection_error(FRAME_SIZE_ERROR, "bad GOAWAY size");
            return true;
        case WINDOW_UPDATE:
            if (length_ != 4) return connection_error(FRAME_SIZE_ERROR, "bad WINDOW_UPDATE size");
            return true;
        default: return true;  // unknown types are skipped
    }
}

bool HTTP2Codec::on_payload(const std::string& payload) {
    // Each frame starts as idle and its function raises this if it got something done. PING,
    // PRIORITY and acknowledgements leave it as it is and so count against kMaxIdleFrames;
    // kNeutral neither counts nor clears the count.
    effect_ = Effect::kIdle;
    bool ok = true;
    switch (type_) {
        case DATA: ok = on_data(payload); break;
        case HEADERS: ok = on_headers(payload); break;
        case CONTINUATION: ok = on_continuation(payload); break;
        case SETTINGS: ok = on_settings(payload); break;
        case PING: ok = on_ping(payload); break;
        case RST_STREAM: ok = on_rst_stream(payload); break;
        case WINDOW_UPDATE: ok = on_window_update(payload); break;
        case GOAWAY: {
            uint32_t last = 0, error = 0;
            std::string_view debug;
            // Only noted: requests already received are still answered, and the connection is not
            // closed from here.
            if (unpack_goaway(payload, last, error, debug)) LOG_DEBUG("http2 peer goes away: error %u", error);
            break;
        }
        case PRIORITY: {
            uint32_t dependency = 0;
            bool exclusive = false;
            uint8_t weight = 0;
            // A stream cannot depend on itself.
            if (unpack_priority_frame(payload, dependency, exclusive, weight) && dependency == stream_id_)
                stream_error(stream_id_, PROTOCOL_ERROR);
            break;
        }
        default: break;  // unknown types
    }
    if (!ok) return false;
    // Frames that carry nothing forward cost a core when they come without
    // end; any progress starts the count again.
    if (effect_ == Effect::kProgress) {
        idle_frames_ = 0;
    } else if (effect_ == Effect::kIdle && ++idle_frames_ > kMaxIdleFrames) {
        return connection_error(ENHANCE_YOUR_CALM, "too many frames without progress");
    }
    return true;
}

bool HTTP2Codec::on_data(const std::string& p) {
    std::string_view data;
    if (!unpack_data(FrameHeader{length_, type_, flags_, stream_id_}, p, data))
        return connection_error(PROTOCOL_ERROR, "bad padding");
    const size_t body = data.size();
    // Every octet received is given back at once, padding included.
    if (length_ > 0) {
        // Done before the stream is looked up, so DATA for a stream that is already gone does not
        // eat up the window shared by the others.
        MutexLock lock(conn_->mutex_);
        conn_->send_credit_locked(0, length_, true);
    }

    auto it = streams_.find(stream_id_);
    if (it == streams_.end()) {
        // Above max_id_ the stream was never opened, which is an error of the connection; at or
        // below it, only that stream is concerned.
        if (stream_id_ > max_id_) return connection_error(PROTOCOL_ERROR, "DATA on idle stream");
        // After the request's end only the reply may follow. What the peer
        // sent before it saw our reset is ignored.
        if (closed_state(stream_id_) != Closed::kResetByUs) stream_error(stream_id_, STREAM_CLOSED);
        return true;
    }
    std::shared_ptr<Http2Stream> s = it->second;
    if (length_ > s->recv_window_) {
        stream_error(stream_id_, FLOW_CONTROL_ERROR);
        return true;
    }
    s->data_length_ += length_;
    const bool end = flags_ & END_STREAM;
    // DATA that disagrees with the announced length makes the request malformed.
    const uint64_t total = s->msg_.size() + body;
    // With an announced length of 10 and 6 octets stored, 5 more make 11 and fail at once. Three
    // more make 9, which is accepted unless this frame ends the stream. A negative content_length_
    // skips the test.
    if (s->content_length_ >= 0 && (total > static_cast<uint64_t>(s->content_length_) ||
                                    (end && total != static_cast<uint64_t>(s->content_length_)))) {
        stream_error(stream_id_, PROTOCOL_ERROR);
        return true;
    }
    // After END_STREAM the peer sends no more DATA here, so credit for this stream would be
    // useless to it.
    if (!end && length_ > 0) {
        MutexLock lock(conn_->mutex_);
        conn_->send_credit_locked(stream_id_, length_, false);
    }

    // msg_ still holds the gRPC prefix, which complete() strips later, so the prefix is allowed on
    // top of the body limit.
    const size_t limit = static_cast<size_t>(http_max_body_size()) + grpc_form::kPrefixSize;
    if (s->msg_.size() + body > limit) {
        LOG_DEBUG("http2 stream %u: request body too large", stream_id_);
        refuse_request(s, 413, "request body too large", end);
        effect_ = Effect::kNeutral;
        return true;
    }
    // The connection as a whole is full, not this request too large, so the code is
    // REFUSED_STREAM, which tells the peer that the request was not processed and may be retried.
    if (buffered_ + body > max_buffered()) {
        LOG_DEBUG("http2 stream %u: connection buffer full", stream_id_);
        stream_error(stream_id_, REFUSED_STREAM);
        return true;
    }
    s->msg_.append(data);
    // Kept per stream as well as in total, so that complete() and drop_receiving() can take off
    // exactly what this stream added.
    s->buffered_ += body;
    buffered_ += body;
    if (body > 0 || end) effect_ = Effect::kProgress;
    if (end) complete(s);
    return true;
}

bool HTTP2Codec::on_headers(const std::string& p) {
    std::string_view fragment;
    uint32_t dependency = 0;
    bool exclusive = false;
    uint8_t weight = 0;
    if (!unpack_headers(FrameHeader{length_, type_, flags_, stream_id_}, p, fragment, dependency, exclusive, weight)) {
        // Named as the peer will read it in the GOAWAY.
        const size_t pad_field = (flags_ & PADDED) ? 1 : 0;
        const bool short_priority =
            !(pad_field && p.empty()) && (flags_ & PRIORITY_FLAG) && p.size() < pad_field + kPrioritySize;
        return connection_error(PROTOCOL_ERROR, short_priority ? "bad priority" : "bad padding");
    }
    // Both flags come from HEADERS and are needed when the block ends, perhaps several
    // CONTINUATION frames later, by which time flags_ has been overwritten.
    block_self_dependent_ = (flags_ & PRIORITY_FLAG) && dependency == stream_id_;
    block_end_stream_ = flags_ & END_STREAM;
    block_bytes_ = kFrameHeaderSize + length_;
    block_stream_ = stream_id_;
    block_since_ms_ = get_steady_ms();

    // target_block() has to go first: it picks the sink and starts fields_, which
    // header_fragment() then fills.
    return target_block() && header_fragment(fragment);
}

// Decides where the fields of this block go: to trailers, to a new request, or nowhere. With
// max_id_ at 7, HEADERS on stream 9 opens a request, while stream 5 is taken as trailers if it is
// still receiving and otherwise judged by closed_state().
bool HTTP2Codec::target_block() {
    discard_reset_ = kNoReset;
    auto it = streams_.find(stream_id_);
    if (it != streams_.end()) {
        // Trailers of a request; without END_STREAM they are malformed.
        block_target_ = kTrailers;
        block_sink_ = it->second;
        fields_.start(Http2FieldCheck::kTrailers, conn_->local_[SETTINGS_MAX_HEADER_LIST_SIZE]);
        return true;
    }
    if (stream_id_ > max_id_) return open_request_block();
    // A stream that no longer receives, or an identifier never used: new
    // streams must rise above every earlier one.
    switch (closed_state(stream_id_)) {
        case Closed::kUnknown: return connection_error(PROTOCOL_ERROR, "stream identifier lower than one used");
        case Closed::kEnded: return connection_error(STREAM_CLOSED, "HEADERS on a closed stream");
        // The peer had already ended or reset this stream, so the error is confined to it and sent
        // once the block has been decoded.
        case Closed::kAwaitingReply:
        case Closed::kResetByPeer: discard_reset_ = STREAM_CLOSED; break;
        case Closed::kResetByUs: break;  // sent before the peer saw our reset
    }
    // The block is still decoded: the peer's coder counts on it.
    block_target_ = kDiscard;
    return true;
}

bool HTTP2Codec::open_request_block() {
    if ((stream_id_ & 1) == 0) return connection_error(PROTOCOL_ERROR, "even stream identifier");
    // Recorded before the request can be refused, so a refused identifier counts as used and later
    // frames on it are not taken for an idle stream.
    max_id_ = stream_id_;
    remember_opened(stream_id_);
    size_t open;
    bool over_budget;
    {
        MutexLock lock(conn_->mutex_);
        open = conn_->live_.size();
        // Host threads add to it as they answer; WINDOW_UPDATE and resets
        // take from it, so new streams come again as soon as it is back.
        over_budget = conn_->over_budget_locked();
    }
    if (block_self_dependent_) {
        block_target_ = kDiscard;
        discard_reset_ = PROTOCOL_ERROR;
        return true;
    }
    // The new stream is not yet in live_, hence >=: with a limit of 100 and 100 live streams, the
    // next one is refused.
    if (open >= conn_->local_[SETTINGS_MAX_CONCURRENT_STREAMS] || over_budget) {
        if (over_budget) LOG_DEBUG("http2 stream %u refused: replies wait for window", stream_id_);
        block_target_ = kDiscard;
        discard_reset_ = REFUSED_STREAM;
        return true;
    }
    std::shared_ptr<Http2Stream> s = GetStream(stream_id_);
    if (!wire_.tracker_.need_record_) wire_.signaling(NORMAL_SERVICE, 1);
    wire_.signaling(CNT_REQUESTS, 1);
    {
        MutexLock lock(conn_->mutex_);
        s->lock_held_by(*conn_);
        // Each stream has its own tracker, since the times of interleaved requests cannot be kept
        // in the single one of the connection.
        s->tracker_.need_record_ = wire_.tracker_.need_record_;
        s->tracker_.tracker_handler(TIME_REQUEST_START, 0);
    }
    block_target_ = kRequest;
    block_sink_ = std::move(s);
    fields_.start(Http2FieldCheck::kRequestHead, conn_->local_[SETTINGS_MAX_HEADER_LIST_SIZE]);
    return true;
}

// The target chosen at HEADERS still holds; check_frame_header() has made sure that this frame
// belongs to the same stream.
bool HTTP2Codec::on_continuation(const std::string& p) {
    block_bytes_ += kFrameHeaderSize + length_;
    return header_fragment(p);
}

bool HTTP2Codec::header_fragment(std::string_view fragment) {
    const bool end = flags_ & END_HEADERS;
    // What the fields go to; the handler holds one reference to it, small
    // enough for the function object to need no allocation.
    struct Target {
        Http2FieldCheck& fields;
        Http2Stream* sink;
        bool check;
        size_t size;
    } t{fields_, block_target_ == kRequest ? block_sink_.get() : nullptr, block_target_ != kDiscard, 0};
    int e =
        conn_->header_frame_->decode_fragment(fragment, end, [&t](const std::string& name, const std::string& value) {
            // The decoder has processed the field by now, which is all that a discarded block
            // needs; its content is dropped.
            if (!t.check) return;
            t.fields.field(name, value);
            // Fields of a request that will be refused are not kept.
            if (!t.sink || t.fields.malformed() || t.fields.too_large()) return;
            t.sink->add_field(name, value);
            // Name, value and 32 octets of overhead, as HPACK counts entry sizes: a name of 5 and
            // a value of 4 make 41.
            t.size += name.size() + value.size() + 32;
        });
    if (t.sink) {
        t.sink->buffered_ += t.size;
        buffered_ += t.size;
    }
    // One compression table serves the whole connection, so after a failed decode no later block
    // of any stream could be read correctly.
    if (e != 0) return connection_error(COMPRESSION_ERROR, "header block not decodable");
    if (end) return end_of_block();
    // A block is bounded in size, but not in empty fragments; one that only
    // keeps the decoder in step leads nowhere.
    if (!fragment.empty() && block_target_ != kDiscard) effect_ = Effect::kNeutral;
    return true;
}

// Runs once per header block, at END_HEADERS. The block state is cleared first, which lets frames
// of other streams in again, and the sink is moved out so that the codec keeps no reference past
// this call.
bool HTTP2Codec::end_of_block() {
    const uint32_t id = block_stream_;
    block_stream_ = 0;
    block_bytes_ = 0;
    block_since_ms_ = 0;
    std::shared_ptr<Http2Stream> s = std::move(block_sink_);
    if (block_target_ != kDiscard) fields_.finish();
    // Only trailers get here: for a new request open_request_block() has already turned
    // self-dependence into a discarded block.
    if (block_self_dependent_ && block_target_ != kDiscard) {
        stream_error(id, PROTOCOL_ERROR);
        return true;
    }
    if (block_target_ != kDiscard) effect_ = Effect::kProgress;
    switch (block_target_) {
        case kDiscard:
            // A stream that waits for its reply gets none after the reset.
            if (discard_reset_ != kNoReset) stream_error(id, discard_reset_);
            discard_reset_ = kNoReset;
            return true;
        case kTrailers:
            // Trailers are the last thing in a request, so the body must have reached its
            // announced length by now.
            if (!block_end_stream_ || fields_.malformed() ||
                (s->content_length_ >= 0 && s->msg_.size() != static_cast<uint64_t>(s->content_length_)))
                stream_error(id, PROTOCOL_ERROR);
            else
                complete(s);
            return true;
        case kRequest:
            // A malformed head is tested first, as it must be reset and not answered. The other
            // refusals are replies with a status, except the full buffer, which is a reset too.
            if (fields_.malformed()) {
                stream_error(id, PROTOCOL_ERROR);
            } else if (fields_.too_large()) {
                refuse_request(s, 431, "request header fields too large", block_end_stream_);
            } else if (!fields_.method_served()) {
                refuse_request(s, 501, "method not implemented", block_end_stream_);
            } else if (buffered_ > max_buffered()) {
                stream_error(id, REFUSED_STREAM);
            } else {
                s->content_length_ = fields_.content_length();
                // The stream stays in streams_, and its body follows in DATA frames.
                if (!block_end_stream_) return true;
                // The stream ends without a body, so any announced length above 0 is wrong. Zero
                // or no length completes the request with an empty body.
                if (s->content_length_ > 0)
                    stream_error(id, PROTOCOL_ERROR);
                else
                    complete(s);
            }
            return true;
    }
    return true;
}

// Moves a fully received stream out of streams_ and into ready_. From here the handler's side owns
// the work and only the weak entry in live_ leads back to it, so its octets leave the receive
// budget.
void HTTP2Codec::complete(std::shared_ptr<Http2Stream> s) {
    int status = 0;
    if (const char* fault = grpc_form::message_fault(s->msg_, status)) {
        // The handler never sees a body it would misread.
        LOG_DEBUG("http2 stream %u: %s", s->stream_id_, fault);
        if (status == 415) s->offer_identity_ = true;
        refuse_request(std::move(s), status, fault, true);
        return;
    }
    s->status_ = 0;
    s->msg_.erase(0, std::min(grpc_form::kPrefixSize, s->msg_.size()));
    buffered_ -= s->buffered_;
    s->buffered_ = 0;
    {
        MutexLock lock(conn_->mutex_);
        // Changed only from kReceiving, so a stream that was closed meanwhile is not reopened.
        // answer_timeout() replies only to streams in kWaiting.
        if (s->phase_ == Http2Stream::kReceiving) s->phase_ = Http2Stream::kWaiting;
    }
    streams_.erase(s->stream_id_);
    ready_ = s;
}

// Takes the pointer by value on purpose: callers pass the entry of streams_ itself, which the
// erase below destroys. With close false the stream can still carry a reply.
void HTTP2Codec::drop_receiving(std::shared_ptr<Http2Stream> s, bool close) {
    buffered_ -= s->buffered_;
    s->buffered_ = 0;
    streams_.erase(s->stream_id_);
    if (!close) return;
    MutexLock lock(conn_->mutex_);
    s->lock_held_by(*conn_);
    if (s->phase_ != Http2Stream::kClosed) s->close_locked();
}

bool HTTP2Codec::on_settings(const std::string& p) {
    if (flags_ & ACK) return true;
    // Checked whole before anything is applied.
    for (size_t i = 0; i + 6 <= p.size(); i += 6) {
        // Entries are a 16-bit identifier and a 32-bit value, high octet first: 00 04 00 01 00 00
        // sets INITIAL_WINDOW_SIZE to 65536.
        const uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(p[i]) << 8) | static_cast<uint8_t>(p[i + 1]));
        const uint32_t v = read_u32(p.data() + i + 2);
        if (id == SETTINGS_ENABLE_PUSH && v > 1) return connection_error(PROTOCOL_ERROR, "bad ENABLE_PUSH");
        if (id == SETTINGS_INITIAL_WINDOW_SIZE && v > kMaxWindow)
            return connection_error(FLOW_CONTROL_ERROR, "bad INITIAL_WINDOW_SIZE");
        if (id == SETTINGS_MAX_FRAME_SIZE && (v < kMinMaxFrameSize || v > kMaxMaxFrameSize))
            return connection_error(PROTOCOL_ERROR, "bad MAX_FRAME_SIZE");
    }
    bool overflow = false;
    std::vector<std::shared_ptr<Http2Stream>> keep;  // released after the lock
    {
        MutexLock lock(conn_->mutex_);
        for (size_t i = 0; i + 6 <= p.size(); i += 6) {
            const uint16_t id =
                static_cast<uint16_t>((static_cast<uint8_t>(p[i]) << 8) | static_cast<uint8_t>(p[i + 1]));
            const uint32_t v = read_u32(p.data() + i + 2);
            // Unknown identifiers are ignored; the test also keeps the index into peer_ within the
            // known settings.
            if (id < SETTINGS_HEADER_TABLE_SIZE || id > SETTINGS_MAX_HEADER_LIST_SIZE) continue;
            if (id == SETTINGS_INITIAL_WINDOW_SIZE) {
                // A new initial size shifts the windows of open streams by the difference, which
                // may leave them negative. With 65535 as the old size and 1000 octets sent, the
                // window is 64535; a new size of 100 gives a delta of -65435 and a window of -900.
                // If the setting occurs twice in a frame, the second delta starts from the first
                // value.
                const int64_t delta = static_cast<int64_t>(v) - conn_->peer_[SETTINGS_INITIAL_WINDOW_SIZE];
                for (auto& [sid, weak] : conn_->live_) {
                    auto s = weak.lock();
                    if (!s) continue;
                    s->lock_held_by(*conn_);
                    if (s->send_window_ + delta > kMaxWindow) overflow = true;
                    s->send_window_ += delta;
                    keep.push_back(std::move(s));
                }
            }
            conn_->peer_[id] = v;
        }
        if (!overflow) {
            // The acknowledgement is queued before replies are resumed, so data sent under the new
            // settings comes after it.
            if (std::string* out = conn_->out_locked(kFrameHeaderSize)) pack_settings_ack(*out);
            if (conn_->resume_locked()) effect_ = Effect::kProgress;
        }
    }
    if (overflow) return connection_error(FLOW_CONTROL_ERROR, "stream window overflow");
    return true;
}

bool HTTP2Codec::on_ping(const std::string& p) {
    if (flags_ & ACK) return true;
    MutexLock lock(conn_->mutex_);
    // Answers with the same eight octets, by which the peer matches the reply to its PING.
    if (std::string* out = conn_->out_locked(kFrameHeaderSize + kPingSize)) pack_ping(*out, ACK, p);
    return true;
}

bool HTTP2Codec::on_rst_stream(const std::string&) {
    if (stream_id_ > max_id_) return connection_error(PROTOCOL_ERROR, "RST_STREAM on idle stream");
    auto it = streams_.find(stream_id_);
    if (it != streams_.end()) {
        drop_receiving(it->second, true);
    } else {
        // Declared before the lock, so it is destroyed after the mutex has been released; if this
        // is the last reference, the stream does not die under it.
        std::shared_ptr<Http2Stream> keep;
        MutexLock lock(conn_->mutex_);
        auto live = conn_->live_.find(stream_id_);
        if (live == conn_->live_.end() || !(keep = live->second.lock())) return true;
        keep->lock_held_by(*conn_);
        // Its reply, when it comes, is dropped; a request still in the
        // queue is dropped there (the stream is no longer open).
        keep->close_locked();
        std::erase(conn_->blocked_, keep);
    }
    note_peer_reset(stream_id_);
    // Opening streams only to reset them makes work for nothing: a burst is
    // allowed, then tens a second.
    if (!take_reset_token()) return connection_error(ENHANCE_YOUR_CALM, "too many streams reset");
    effect_ = Effect::kNeutral;
    return true;
}

bool HTTP2Codec::on_window_update(const std::string& p) {
    // The top bit is reserved and masked off.
    const uint32_t increment = read_u32(p.data()) & kStreamIdMask;
    if (stream_id_ == 0) {
        if (increment == 0) return connection_error(PROTOCOL_ERROR, "zero window increment");
        {
            MutexLock lock(conn_->mutex_);
            if (conn_->send_window_ + increment <= kMaxWindow) {
                conn_->send_window_ += increment;
                if (conn_->resume_locked()) effect_ = Effect::kProgress;
                return true;
            }
        }
        return connection_error(FLOW_CONTROL_ERROR, "connection window overflow");
    }
    if (stream_id_ > max_id_) return connection_error(PROTOCOL_ERROR, "WINDOW_UPDATE on idle stream");
    if (increment == 0) {
        stream_error(stream_id_, PROTOCOL_ERROR);
        return true;
    }
    std::shared_ptr<Http2Stream> keep;
    {
        MutexLock lock(conn_->mutex_);
        auto live = conn_->live_.find(stream_id_);
        // An update may cross with the end of its stream; for one that is gone it is ignored.
        if (live == conn_->live_.end() || !(keep = live->second.lock())) return true;
        keep->lock_held_by(*conn_);
        if (keep->send_window_ + increment <= kMaxWindow) {
            keep->send_window_ += increment;
            // More window helps only a reply that is already being sent; otherwise nothing is
            // waiting for it.
            if (keep->phase_ == Http2Stream::kSending && conn_->resume_locked()) effect_ = Effect::kProgress;
            return true;
        }
    }
    // stream_error() takes the mutex itself, hence the scope that ends above.
    stream_error(stream_id_, FLOW_CONTROL_ERROR);
    return true;
}

// ---- errors and output ----------------------------------------------------------

bool HTTP2Codec::connection_error(uint32_t code, const char* why) {
    LOG_DEBUG("http2 connection error %u: %s", code, why);
    {
        MutexLock lock(conn_->mutex_);
        // GOAWAY carries 8 fixed octets, the last stream and the code, before the text: "bad
        // padding" takes 9 + 8 + 11 = 28 octets.
        if (std::string* out = conn_->out_locked(kFrameHeaderSize + 8 + std::strlen(why)))
            pack_goaway(*out, max_id_, code, why);
        conn_->close_locked();
    }
    conn_->kick();
    exit_ = true;
    streams_.clear();
    block_sink_.reset();
    ready_.reset();
    buffered_ = 0;
    block_since_ms_ = 0;
    frame_since_ms_ = 0;
    wire_.exit();
    return false;
}

// Only sends the frame and records the mark; the stream object is left to the caller.
void HTTP2Codec::reset_stream(uint32_t id, uint32_t code) {
    {
        MutexLock lock(conn_->mutex_);
        if (std::string* out = conn_->out_locked(kFrameHeaderSize + 4)) pack_rst_stream(*out, id, code);
    }
    mark_recent(id, kResetByUsMark);
}

// An identifier that has already been pushed out of the ring is ignored without notice.
void HTTP2Codec::mark_recent(uint32_t id, uint8_t mark) {
    for (size_t i = 0; i < kRecent; ++i) {
        if (recent_ids_[i] == id) {
            recent_marks_[i] |= mark;
            return;
        }
    }
}

// Meant for identifiers that are not in streams_. A stream still alive counts as awaiting its
// reply whatever its marks say, and our own reset outweighs the peer's, because frames sent before
// it arrived must be tolerated. Older than the last kRecent opened streams gives kUnknown.
HTTP2Codec::Closed HTTP2Codec::closed_state(uint32_t id) {
    {
        MutexLock lock(conn_->mutex_);
        auto it = conn_->live_.find(id);
        if (it != conn_->live_.end() && !it->second.expired()) return Closed::kAwaitingReply;
    }
    for (size_t i = 0; i < kRecent; ++i) {
        if (recent_ids_[i] != id) continue;
        if (recent_marks_[i] & kResetByUsMark) return Closed::kResetByUs;
        return (recent_marks_[i] & kResetByPeerMark) ? Closed::kResetByPeer : Closed::kEnded;
    }
    return Closed::kUnknown;
}

// Overwrites the oldest slot of the ring and clears its marks, so they do not pass to the new
// stream.
void HTTP2Codec::remember_opened(uint32_t id) {
    recent_ids_[recent_next_] = id;
    recent_marks_[recent_next_] = 0;
    recent_next_ = (recent_next_ + 1) % kRecent;
}

void HTTP2Codec::note_peer_reset(uint32_t id) { mark_recent(id, kResetByPeerMark); }

// A token bucket: each reset by the peer costs one token, and time refills it up to kResetBurst. A
// pause of 100 ms adds a tenth of kResetsPerSecond, fractions included. Zero in reset_at_ms_ means
// no reset has been seen, so nothing is refilled.
bool HTTP2Codec::take_reset_token() {
    const int64_t now = get_steady_ms();
    if (reset_at_ms_ != 0 && now > reset_at_ms_)
        reset_tokens_ =
            std::min(kResetBurst, reset_tokens_ + static_cast<double>(now - reset_at_ms_) * kResetsPerSecond / 1000.0);
    reset_at_ms_ = now;
    if (reset_tokens_ < 1) return false;
    reset_tokens_ -= 1;
    return true;
}

// Resets streams whose reply has waited for window longer than the idle timeout, so a peer that
// never opens the window cannot hold them for good.
void HTTP2Codec::reset_stalled(int64_t now) {
    const int64_t limit = idle_timeout_ms();
    std::vector<uint32_t> ids;
    {
        UniqueLock lock(conn_->mutex_);
        for (auto& s : conn_->blocked_) {
            s->lock_held_by(*conn_);
            if (s->phase_ != Http2Stream::kSending || now - s->stalled_since_ms_ <= limit) continue;
            s->close_locked();
            if (std::string* out = conn_->out_locked(kFrameHeaderSize + 4))
                pack_rst_stream(*out, s->stream_id_, CANCEL);
            ids.push_back(s->stream_id_);
        }
        if (ids.empty()) return;
        // Removed only after the loop, as erasing inside it would invalidate its iterators.
        std::erase_if(conn_->blocked_,
                      [](const std::shared_ptr<Http2Stream>& s) { return s->phase_ == Http2Stream::kClosed; });
        conn_->release(lock);
    }
    LOG_DEBUG("http2: %zu replies waited for window too long, their streams reset", ids.size());
    for (uint32_t id : ids) mark_recent(id, kResetByUsMark);
}

void HTTP2Codec::release_delivered() {
    if (!delivered_) return;
    // The handler has taken what it needs; a reply that waits must not keep
    // the request as well.
    std::string().swap(delivered_->msg_);
    delivered_->clear_fields();
    delivered_.reset();
}

// Answers a request that will not reach the handler. The receiving side is dropped first but the
// stream stays open for the reply. If the peer is still sending, RST_STREAM with NO_ERROR follows
// the reply, and its mark makes later DATA on the stream be ignored.
void HTTP2Codec::refuse_request(std::shared_ptr<Http2Stream> s, int status, const char* text, bool ended) {
    LOG_DEBUG("http2 stream %u: refused with %d", s->stream_id_, status);
    const uint32_t id = s->stream_id_;
    drop_receiving(s, false);
    s->reply(text, status);
    if (!ended) reset_stream(id, NO_ERROR);
}

// Resets one stream in whichever state it is: still receiving, where its buffers are given up too,
// or waiting for or sending its reply, where it is found through live_.
void HTTP2Codec::stream_error(uint32_t id, uint32_t code) {
    LOG_DEBUG("http2 stream %u: error %u", id, code);
    reset_stream(id, code);
    auto it = streams_.find(id);
    if (it != streams_.end()) {
        drop_receiving(it->second, true);
        return;
    }
    std::shared_ptr<Http2Stream> keep;
    MutexLock lock(conn_->mutex_);
    auto live = conn_->live_.find(id);
    if (live == conn_->live_.end() || !(keep = live->second.lock())) return;
    keep->lock_held_by(*conn_);
    keep->close_locked();
    std::erase(conn_->blocked_, keep);
}

void HTTP2Codec::SendSettings() {
    MutexLock lock(conn_->mutex_);
    if (std::string* out = conn_->out_locked(kFrameHeaderSize + 6 * kSettingSize)) pack_settings(*out, conn_->local_);
}

// Decides whether output is written now or can be gathered while more complete frames are at hand,
// and keeps the clock for partial frames. If a header of 9 octets is due and 4 are left, output
// goes out and the clock starts; with 0 left the input ended between frames and the clock is
// cleared.
void HTTP2Codec::flush_point() {
    const size_t need = next_frame_ == ReadPhase::kPayload ? length_ : kFrameHeaderSize;
    const size_t left = wire_.remaining();
    if (left >= need) return;  // the next frame is complete in this input
    // The input ends inside the next frame: what this read produced goes out,
    // unless it is credit that can travel with the reply of the request
    // handed out now.
    bool hold = false;
    if (ready_) {
        MutexLock lock(conn_->mutex_);
        hold = conn_->credit_can_wait_locked();
    }
    if (!hold) conn_->kick();
    const bool in_frame = next_frame_ == ReadPhase::kPayload ? length_ > 0 : left > 0;
    // Request bodies may take their time; frame headers and header blocks may not.
    const bool head = in_frame && !(next_frame_ == ReadPhase::kPayload && type_ == DATA);
    frame_since_ms_ = head ? get_steady_ms() : 0;
}

// The earlier start of an unfinished frame and an unfinished header block, or 0 if there is
// neither. A frame begun at 900 within a block begun at 500 gives 500, so splitting a block into
// many frames does not restart the time.
int64_t HTTP2Codec::partial_since_ms() const {
    if (exit_) return 0;
    int64_t since = frame_since_ms_;
    if (block_since_ms_ != 0 && (since == 0 || block_since_ms_ < since)) since = block_since_ms_;
    return since;
}

// ---- replies and signals --------------------------------------------------------

std::string HTTP2Codec::encode(const char* data, int32_t size) {
    if (!delivered_) {
        LOG_DEBUG("http2: no request to answer");
        return std::string();
    }
    delivered_->reply_view(std::string_view(data ? data : "", size > 0 ? static_cast<size_t>(size) : 0), 0);
    return std::string();
}

bool HTTP2Codec::handle_signal(const std::string&) { return false; }

bool HTTP2Codec::handle_signal(const std::string& key, const std::string&) {
    if (key != keys::kTimeout || exit_) return false;
    answer_timeout();
    return true;
}

bool HTTP2Codec::handle_signal(SignalCode code, int64_t value) {
    switch (code) {
        case WIRE_ERROR_CODE:
            if (!delivered_) return false;
            // The code belongs to the request in the handler's hands, not to the connection.
            delivered_->signaling(WIRE_ERROR_CODE, value);
            return true;
        case WIRE_TIMEOUT:
            if (exit_) return false;
            answer_timeout();
            return true;
        case CNT_TRAFFIC_IN:
            // A new read: the request handed out before has been handled, so
            // a stream its handler dropped unanswered goes now.
            release_delivered();
            if (value > 0 && !exit_) {
                const int64_t now = get_steady_ms();
                if (now >= next_sweep_ms_) {
                    // Sweeps come at a quarter of the idle timeout but at least every 250 ms when
                    // input arrives: 400 ms gives 100, 60000 ms gives 250.
                    next_sweep_ms_ = now + std::min<int64_t>(idle_timeout_ms() / 4, 250);
                    reset_stalled(now);
                }
            }
            if (value > 0) {
                // The first request's read is counted when recording starts.
                if (wire_.tracker_.need_record_) local_builtin_counter().traffic_in += static_cast<size_t>(value);
                // The first octets after a pause start the clock unless they belong to a DATA
                // payload, which may arrive slowly.
                if (frame_since_ms_ == 0 && !(next_frame_ == ReadPhase::kPayload && type_ == DATA))
                    frame_since_ms_ = get_steady_ms();
            }
            return false;
        case TIME_REQUEST_END:
            // Streams count their own response time; the connection's
            // tracker has no request start to measure from.
            return true;
        default: return false;
    }
}

// Ends the connection after a timeout: requests received in full but not yet answered get a 408,
// then GOAWAY follows and the connection closes. Requests still being received get no reply.
void HTTP2Codec::answer_timeout() {
    std::vector<std::shared_ptr<Http2Stream>> waiting;
    {
        MutexLock lock(conn_->mutex_);
        // Strong references are gathered first, so that reply() is called without the mutex and
        // not while live_ is being walked.
        for (auto& [id, weak] : conn_->live_) {
            if (auto s = weak.lock()) waiting.push_back(std::move(s));
        }
    }
    size_t answered = 0;
    for (auto& s : waiting) {
        bool due;
        {
            MutexLock lock(conn_->mutex_);
            // Looked up again for each stream, because a host thread may have answered it since
            // the list was made.
            due = s->phase_ == Http2Stream::kWaiting;
        }
        if (!due) continue;
        s->reply(kTimeoutText, 408);
        ++answered;
    }
    LOG_DEBUG("http2 connection timeout, %zu streams answered", answered);
    {
        MutexLock lock(conn_->mutex_);
        const std::string_view debug = answered ? kTimeoutText : "";
        if (std::string* out = conn_->out_locked(kFrameHeaderSize + 8 + debug.size()))
            pack_goaway(*out, max_id_, NO_ERROR, debug);
        conn_->close_locked();
    }
    conn_->kick();
    exit_ = true;
    streams_.clear();
    block_sink_.reset();
    buffered_ = 0;
    block_since_ms_ = 0;
    frame_since_ms_ = 0;
    wire_.exit();
}

}  // namespace oru::veltrine
