#include "veltrine/detail/http2_stream.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/grpc_form.h"
#include "veltrine/logging.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

using namespace h2;

namespace {

// The reply classes HTTP/1.1 counts, but for the upgrade: no reply here is
// one, so a 101 is a failed reply like any status without a class.
void count_reply(int code) {
    const ReplyClass kind = reply_class(code == 101 ? 500 : code);
    local_builtin_counter().*kind.counter += 1;
}

uint64_t clamp_window(int64_t w) { return w > 0 ? static_cast<uint64_t>(w) : 0; }

// The frames of a success reply that fits one DATA frame, built once: only
// the stream identifier and the message length differ between replies, and
// they are patched in. `head` is the HEADERS frame with the head block and
// the DATA frame's header with the gRPC prefix; the message follows it, then
// `tail`, the trailers.
struct ReplyImage {
    std::string head;
    std::string tail;
    size_t data_at;  // where the DATA frame's header is in `head`

    ReplyImage() {
        const std::string_view block = grpc_form::reply_head_block();
        pack_headers(head, 0, END_HEADERS, block);
        data_at = head.size();
        pack_frame_header(head, 0, DATA, 0, 0);
        head.append(grpc_form::kPrefixSize, '\0');
        pack_headers(tail, 0, END_STREAM | END_HEADERS, grpc_form::trailer_block());
    }

    static const ReplyImage& get() {
        static const ReplyImage image;
        return image;
    }
    size_t size(size_t body) const { return head.size() + body + tail.size(); }

    // Appends the whole reply; `out` has room for it.
    void append(std::string& out, uint32_t stream_id, std::string_view body) const {
        const size_t at = out.size();
        out.append(head);
        char* p = out.data() + at;
        store_frame_header(p, static_cast<uint32_t>(data_at - kFrameHeaderSize), HEADERS, END_HEADERS, stream_id);
        store_frame_header(p + data_at, static_cast<uint32_t>(grpc_form::kPrefixSize + body.size()), DATA, 0,
                           stream_id);
        grpc_form::store_prefix(p + data_at + kFrameHeaderSize, body.size());
        out.append(body);
        const size_t t = out.size();
        out.append(tail);
        store_frame_header(out.data() + t, static_cast<uint32_t>(tail.size() - kFrameHeaderSize), HEADERS,
                           END_STREAM | END_HEADERS, stream_id);
    }
};

}  // namespace

Http2Stream::Http2Stream(uint32_t id) : Session(false), stream_id_(id) {}

Http2Stream::~Http2Stream() {
    if (!conn_ || stream_id_ == 0) return;
    // Nobody holds a reference any more, so the phase can be read as is.
    if (phase_ != kWaiting && phase_ != kReceiving) return;
    UniqueLock lock(conn_->mutex_);
    auto it = conn_->live_.find(stream_id_);
    if (it != conn_->live_.end() && it->second.expired()) conn_->live_.erase(it);
    // A request that its handler dropped unanswered: the peer stops waiting.
    if (phase_ == kWaiting && !conn_->closed_) {
        if (std::string* out = conn_->out_locked(kFrameHeaderSize + 4))
            pack_rst_stream(*out, stream_id_, INTERNAL_ERROR);
        conn_->release(lock);
    }
}

bool Http2Stream::signaling(const std::string& key, const std::string& value) {
    if (key != keys::kErrorCode || !conn_) return false;
    MutexLock lock(conn_->mutex_);
    code_ = StringToNum<int>(value);
    return true;
}

bool Http2Stream::signaling(SignalCode code, int64_t value) {
    if (!conn_) return false;
    MutexLock lock(conn_->mutex_);
    if (code == WIRE_ERROR_CODE) {
        code_ = static_cast<int>(
            std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        return true;
    }
    return tracker_.tracker_handler(code, value);
}

bool Http2Stream::is_open() {
    if (!conn_ || stream_id_ == 0) return false;
    // Asked by the queue at every step: read without the lock, which the
    // answer takes anyway and which then decides.
    const Phase phase = phase_.load(std::memory_order_acquire);
    if (conn_->closed_.load(std::memory_order_acquire) || (phase != kReceiving && phase != kWaiting)) return false;
    return conn_->alive();
}

void Http2Stream::answer(std::string_view msg, int status_code, int64_t dequeued_us, bool) {
    send_reply(msg, nullptr, status_code, dequeued_us);
}

void Http2Stream::answer_owned(std::string msg, int status_code, int64_t dequeued_us) {
    send_reply(msg, &msg, status_code, dequeued_us);
}

std::string Http2Stream::take_message(const std::string& msg) {
    // On the strand, while the handler of this stream's request runs.
    if (&msg == &msg_) return std::move(msg_);
    return msg;
}

void Http2Stream::send_reply(std::string_view msg, std::string* owned, int status_code, int64_t dequeued_us) {
    if (!conn_ || stream_id_ == 0) return;
    // One locked step from the queue's stamp to the frames in the
    // connection's buffer; the flush to the socket leaves with the unlock.
    UniqueLock lock(conn_->mutex_);
    if (dequeued_us > 0) tracker_.tracker_handler(TIME_REQUEST_DQ, dequeued_us);
    if (status_code != 0) code_ = status_code;
    if (conn_->closed_ || (phase_ != kReceiving && phase_ != kWaiting)) {
        LOG_DEBUG("http2 stream %u: reply dropped", stream_id_);
        return;
    }
    tracker_.tracker_handler(TIME_WRITE_START, 0);
    const long start = static_cast<long>(get_timestamp_us());
    if (tracker_.need_record_) count_reply(code_);
    if (std::string* out = conn_->out_locked(reply_size_locked(msg))) encode_reply_locked(*out, msg, owned);
    if (tracker_.need_record_) {
        const long now = static_cast<long>(get_timestamp_us());
        BuiltinCounter& c = local_builtin_counter();
        if (now > start) c.encode_time += static_cast<size_t>(now - start);
        const long begun = tracker_(Wire::REQUEST_START);
        if (begun > 0 && now > begun) c.response_time += static_cast<size_t>(now - begun);
    }
    conn_->release(lock);
}

void Http2Stream::send_raw(std::string bytes) {
    if (!conn_) return;
    UniqueLock lock(conn_->mutex_);
    conn_->send_locked(bytes);
    conn_->release(lock);
}

namespace {

// One field of a stream's fields_: where its name and value are, and where
// the next field starts.
bool next_field(const std::string& fields, size_t& at, std::string_view& name, std::string_view& value) {
    uint32_t sizes[2];
    if (at + sizeof sizes > fields.size()) return false;
    std::memcpy(sizes, fields.data() + at, sizeof sizes);
    const uint32_t n = sizes[0], v = sizes[1];
    name = std::string_view(fields.data() + at + 8, n);
    value = std::string_view(fields.data() + at + 8 + n, v);
    at += 8 + n + v;
    return true;
}

}  // namespace

void Http2Stream::lock_held_by([[maybe_unused]] const Http2Connection& conn) const { assert(conn_.get() == &conn); }

void Http2Stream::add_field(std::string_view name, std::string_view value) {
    // A request's head is a few hundred octets: one allocation for all.
    if (fields_.empty()) fields_.reserve(256);
    const uint32_t sizes[2] = {static_cast<uint32_t>(name.size()), static_cast<uint32_t>(value.size())};
    fields_.append(reinterpret_cast<const char*>(sizes), sizeof sizes);
    fields_.append(name);
    fields_.append(value);
}

bool Http2Stream::find_field(std::string_view name, std::string_view& value) const {
    bool found = false;
    std::string_view n, v;
    for (size_t at = 0; next_field(fields_, at, n, v);) {
        if (n != name) continue;
        value = v;
        found = true;
    }
    return found;
}

const std::map<std::string, std::string>& Http2Stream::headers() const {
    if (headers_.empty()) {
        std::string_view n, v;
        for (size_t at = 0; next_field(fields_, at, n, v);) headers_[std::string(n)] = std::string(v);
    }
    return headers_;
}

void Http2Stream::clear_fields() {
    std::string().swap(fields_);
    headers_.clear();
}

void Http2Stream::DecodeFrameHeader(const std::string& header) {
    const FrameHeader h = unpack_frame_header(header.data());
    length_ = h.length;
    frame_type_ = h.type;
    flag_ = h.flags;
}

void Http2Stream::close_locked() {
    phase_ = kClosed;
    conn_->live_.erase(stream_id_);
    std::string().swap(pending_);
    conn_->held_ -= held_;
    held_ = 0;
}

void Http2Stream::hold_locked(int64_t now) {
    held_ = pending_.size() + sizeof(Http2Stream);
    conn_->held_ += held_;
    stalled_since_ms_ = now;
}

uint64_t Http2Stream::payload_size() const { return body_size_ + grpc_form::kPrefixSize; }

uint64_t Http2Stream::allowed_locked() const {
    return std::min({payload_size(), clamp_window(send_window_), clamp_window(conn_->send_window_)});
}

std::string Http2Stream::EncodeFrame(std::string_view msg, std::string* owned) {
    std::string out;
    out.reserve(reply_size_locked(msg));
    encode_reply_locked(out, msg, owned);
    return out;
}

size_t Http2Stream::reply_size_locked(std::string_view msg) const {
    const bool success = code_ == 0 || code_ == 200;
    // Errors size themselves: their message may be cut to what the peer takes.
    if (!success || msg.size() > grpc_form::kMaxMessage) return 0;
    const uint64_t payload = msg.size() + grpc_form::kPrefixSize;
    const uint64_t allow = std::min({payload, clamp_window(send_window_), clamp_window(conn_->send_window_)});
    const uint32_t max_frame = conn_->peer_[SETTINGS_MAX_FRAME_SIZE];
    const uint64_t frames = (allow + max_frame - 1) / max_frame;
    size_t size = kFrameHeaderSize + grpc_form::reply_head_block().size() + frames * kFrameHeaderSize + allow;
    if (allow == payload) size += kFrameHeaderSize + grpc_form::trailer_block().size();
    return size;
}

void Http2Stream::encode_reply_locked(std::string& out, std::string_view msg, std::string* owned) {
    const bool success = code_ == 0 || code_ == 200;
    // The gRPC prefix carries the length in 32 bits.
    if (!success || msg.size() > grpc_form::kMaxMessage) {
        if (success) {
            LOG_WARN("http2 stream %u: reply of %zu octets is too large", stream_id_, msg.size());
            encode_error_locked("reply too large", 500, out);
        } else {
            encode_error_locked(msg, code_, out);
        }
        close_locked();
        return;
    }
    const uint32_t max_frame = conn_->peer_[SETTINGS_MAX_FRAME_SIZE];
    body_size_ = msg.size();
    sent_ = 0;
    const uint64_t allow = allowed_locked();
    if (allow == payload_size() && allow <= max_frame) {
        // The common reply: all of it goes now, in one DATA frame.
        ReplyImage::get().append(out, stream_id_, msg);
        sent_ = allow;
        send_window_ -= static_cast<int64_t>(allow);
        conn_->send_window_ -= static_cast<int64_t>(allow);
        close_locked();
        return;
    }
    pack_headers(out, stream_id_, END_HEADERS, grpc_form::reply_head_block());
    append_data_locked(out, msg, allow, max_frame);
    if (phase_ != kClosed) {
        // Only a reply that has to wait keeps its body.
        pending_ = owned ? std::move(*owned) : std::string(msg);
        phase_ = kSending;
        hold_locked(get_steady_ms());
        conn_->blocked_.push_back(std::static_pointer_cast<Http2Stream>(shared_from_this()));
    }
}

size_t Http2Stream::data_size_locked(uint64_t allow, uint32_t max_frame) const {
    const uint64_t frames = (allow + max_frame - 1) / max_frame;
    size_t size = static_cast<size_t>(frames * kFrameHeaderSize + allow);
    if (sent_ + allow == payload_size()) size += kFrameHeaderSize + grpc_form::trailer_block().size();
    return size;
}

void Http2Stream::append_data_locked(std::string& out, std::string_view data, uint64_t allow, uint32_t max_frame) {
    char prefix[grpc_form::kPrefixSize];
    grpc_form::store_prefix(prefix, body_size_);
    uint64_t pos = sent_;
    const uint64_t end = sent_ + allow;
    while (pos < end) {
        const uint64_t n = std::min<uint64_t>(max_frame, end - pos);
        pack_frame_header(out, static_cast<uint32_t>(n), DATA, 0, stream_id_);
        uint64_t at = pos;
        if (at < grpc_form::kPrefixSize) {
            const uint64_t k = std::min<uint64_t>(grpc_form::kPrefixSize - at, n);
            out.append(prefix + at, static_cast<size_t>(k));
            at += k;
        }
        if (at < pos + n)
            out.append(
                data.substr(static_cast<size_t>(at - grpc_form::kPrefixSize), static_cast<size_t>(pos + n - at)));
        pos += n;
    }
    sent_ = end;
    send_window_ -= static_cast<int64_t>(allow);
    conn_->send_window_ -= static_cast<int64_t>(allow);
    if (sent_ != payload_size()) return;
    pack_headers(out, stream_id_, END_STREAM | END_HEADERS, grpc_form::trailer_block());
    close_locked();
}

void Http2Stream::encode_error_locked(std::string_view text, int code, std::string& out) {
    std::string_view message = text;
    const size_t block =
        grpc_form::error_block_size(code, message, offer_identity_, conn_->peer_[SETTINGS_MAX_HEADER_LIST_SIZE]);
    const uint32_t max_frame = conn_->peer_[SETTINGS_MAX_FRAME_SIZE];
    if (block <= max_frame) {
        out.reserve(out.size() + kFrameHeaderSize + block);
        pack_frame_header(out, static_cast<uint32_t>(block), HEADERS, END_STREAM | END_HEADERS, stream_id_);
        grpc_form::append_error_block(out, code, message, offer_identity_);
        return;
    }
    // A block beyond the peer's frame size continues in CONTINUATION frames.
    std::string whole;
    whole.reserve(block);
    grpc_form::append_error_block(whole, code, message, offer_identity_);
    pack_header_block(out, stream_id_, END_STREAM, whole, max_frame);
}

void Http2Stream::EncodeFrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id,
                                    std::string& out) {
    pack_frame_header(out, length, type, flags, stream_id);
}

std::string Http2Stream::EncodeGoAwayFrame(uint32_t last_stream_id, uint32_t error, const std::string& debug) {
    std::string out;
    out.reserve(kFrameHeaderSize + 8 + debug.size());
    pack_goaway(out, last_stream_id, error, debug);
    return out;
}

std::string Http2Stream::EncodeRstFrame(uint32_t error) const {
    std::string out;
    pack_rst_stream(out, stream_id_, error);
    return out;
}

std::string Http2Stream::GetSettingFrame(const Settings& settings) {
    std::string out;
    out.reserve(kFrameHeaderSize + 6 * kSettingSize);
    pack_settings(out, settings);
    return out;
}

Settings Http2Stream::CreateDefaultSettings() {
    Settings s{};
    s[SETTINGS_HEADER_TABLE_SIZE] = 4096;
    s[SETTINGS_ENABLE_PUSH] = 0;
    s[SETTINGS_MAX_CONCURRENT_STREAMS] = 10240;
    s[SETTINGS_INITIAL_WINDOW_SIZE] = 4194304;
    s[SETTINGS_MAX_FRAME_SIZE] = 4194304;
    s[SETTINGS_MAX_HEADER_LIST_SIZE] = 8192;
    return s;
}

}  // namespace oru::veltrine
