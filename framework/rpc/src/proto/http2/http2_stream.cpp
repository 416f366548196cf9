#include <algorithm>
#include <limits>
#include <vector>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/http2_codec.h"
#include "veltrine/detail/transport.h"
#include "veltrine/logging.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

using namespace h2;

namespace {

const char kStatusName[] = ":status";
const char kContentTypeName[] = "content-type";
const char kContentType[] = "application/grpc";
const char kGrpcStatusName[] = "grpc-status";
const char kGrpcMessageName[] = "grpc-message";
const char kAcceptEncodingName[] = "grpc-accept-encoding";
const char kIdentity[] = "identity";

constexpr size_t kNameLen(const char* s) { return std::char_traits<char>::length(s); }

// The two header blocks of every success reply.
const size_t kReplyHeadBlock =
    literal_size(kNameLen(kStatusName), 3) + literal_size(kNameLen(kContentTypeName), kNameLen(kContentType));
const size_t kTrailerBlock = literal_size(kNameLen(kGrpcStatusName), 1);

void count_reply(int code) {
    BuiltinCounter& c = local_builtin_counter();
    switch (code) {
        case 0:
        case 200: c.response_success += 1; break;
        case 401: c.response_auth_failed += 1; break;
        case 408: c.response_timeout += 1; break;
        case 450: c.response_queue_isfull += 1; break;
        default: c.response_processor_failed += 1; break;
    }
}

uint64_t clamp_window(int64_t w) { return w > 0 ? static_cast<uint64_t>(w) : 0; }

}  // namespace

// ---- Http2Connection ----------------------------------------------------------

Http2Connection::Http2Connection(std::weak_ptr<Transport> transport)
    : local_(Http2Stream::CreateDefaultSettings()),
      peer_(protocol_defaults()),
      send_window_(kDefaultWindow),
      header_frame_(std::make_shared<Http2HeaderFrame>()),
      transport_(std::move(transport)) {}

void Http2Connection::send_locked(std::string bytes) {
    if (closed_ || bytes.empty()) return;
    out_.push_back(std::move(bytes));
    only_credit_ = false;
}

void Http2Connection::send_credit_locked(std::string frame, uint32_t increment) {
    if (closed_) return;
    out_.push_back(std::move(frame));
    queued_credit_ += increment;
}

bool Http2Connection::credit_can_wait_locked() const {
    // Half the window the protocol starts a connection with: the peer keeps
    // at least as much again to send with.
    return only_credit_ && queued_credit_ < kDefaultWindow / 2;
}

void Http2Connection::close_locked() {
    closed_ = true;
    for (auto& s : blocked_) {
        s->phase_ = Http2Stream::kClosed;
        std::string().swap(s->pending_);
        s->held_ = 0;
    }
    held_ = 0;
    // Closed streams do not take the lock when they go, so this may drop
    // the last reference.
    blocked_.clear();
    live_.clear();
}

bool Http2Connection::resume_locked() {
    if (closed_ || blocked_.empty()) return false;
    const uint32_t max_frame = peer_[SETTINGS_MAX_FRAME_SIZE];
    struct Grant {
        Http2Stream* stream;
        uint64_t allow;
    };
    std::vector<Grant> grants;
    int64_t window = send_window_;
    size_t total = 0;
    for (auto& s : blocked_) {
        if (window <= 0) break;
        const uint64_t left = s->payload_size() - s->sent_;
        const uint64_t allow = std::min({left, clamp_window(s->send_window_), clamp_window(window)});
        if (allow == 0) continue;
        grants.push_back({s.get(), allow});
        window -= static_cast<int64_t>(allow);
        total += s->data_size_locked(allow, max_frame);
    }
    if (grants.empty()) return false;
    std::string out;
    out.reserve(total);
    const int64_t now = get_steady_ms();
    for (const Grant& g : grants) {
        g.stream->append_data_locked(out, g.stream->pending_, g.allow, max_frame);
        g.stream->stalled_since_ms_ = now;
    }
    std::erase_if(blocked_, [](const std::shared_ptr<Http2Stream>& s) { return s->phase_ == Http2Stream::kClosed; });
    send_locked(std::move(out));
    return true;
}

bool Http2Connection::alive() {
    auto transport = transport_.lock();
    return transport && transport->alive();
}

void Http2Connection::kick() {
    std::shared_ptr<Transport> transport = transport_.lock();
    if (!transport) {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.clear();
        return;
    }
    if (transport->on_own_thread()) {
        flush(*transport);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (flush_posted_ || out_.empty()) return;
        flush_posted_ = true;
    }
    // Bytes encoded here go out on the connection's thread in the order they
    // were queued, also behind bytes queued there meanwhile.
    transport->post([self = shared_from_this(), transport] { self->flush(*transport); });
}

void Http2Connection::flush(Transport& transport) {
    std::deque<std::string> chunks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks.swap(out_);
        flush_posted_ = false;
        queued_credit_ = 0;
        only_credit_ = true;
    }
    if (chunks.empty()) return;
    // What is queued leaves in one write: frames of small replies and the
    // credit due with them are joined, large ones go as they are.
    constexpr size_t kJoinLimit = 256 * 1024;
    std::string joined;
    for (auto& c : chunks) {
        if (joined.size() + c.size() > kJoinLimit && !joined.empty()) {
            transport.send_raw(std::move(joined));
            joined.clear();
        }
        if (joined.empty() && c.size() >= kJoinLimit) {
            transport.send_raw(std::move(c));
            continue;
        }
        joined += c;
    }
    if (!joined.empty()) transport.send_raw(std::move(joined));
}

// ---- Http2Stream ----------------------------------------------------------------

Http2Stream::Http2Stream(uint32_t id) : Session(false), stream_id_(id) {}

Http2Stream::~Http2Stream() {
    if (!conn_ || stream_id_ == 0) return;
    // Nobody holds a reference any more, so the phase can be read as is.
    if (phase_ != kWaiting && phase_ != kReceiving) return;
    bool reset = false;
    {
        std::lock_guard<std::mutex> lock(conn_->mutex_);
        auto it = conn_->live_.find(stream_id_);
        if (it != conn_->live_.end() && it->second.expired()) conn_->live_.erase(it);
        // A request that its handler dropped unanswered: the peer stops waiting.
        if (phase_ == kWaiting && !conn_->closed_) {
            conn_->send_locked(EncodeRstFrame(INTERNAL_ERROR));
            reset = true;
        }
    }
    if (reset) conn_->kick();
}

bool Http2Stream::signaling(const std::string& key, const std::string& value) {
    if (key != keys::kErrorCode || !conn_) return false;
    std::lock_guard<std::mutex> lock(conn_->mutex_);
    code_ = StringToNum<int>(value);
    return true;
}

bool Http2Stream::signaling(SignalCode code, int64_t value) {
    if (!conn_) return false;
    std::lock_guard<std::mutex> lock(conn_->mutex_);
    if (code == WIRE_ERROR_CODE) {
        code_ = static_cast<int>(
            std::clamp<int64_t>(value, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
        return true;
    }
    return tracker_.tracker_handler(code, value);
}

bool Http2Stream::is_open() {
    if (!conn_ || stream_id_ == 0) return false;
    {
        std::lock_guard<std::mutex> lock(conn_->mutex_);
        if (conn_->closed_ || (phase_ != kReceiving && phase_ != kWaiting)) return false;
    }
    return conn_->alive();
}

void Http2Stream::send_reply(std::string_view msg, std::string* owned, int status_code) {
    std::shared_ptr<Http2Connection> conn = conn_;
    if (!conn || stream_id_ == 0) return;
    {
        std::lock_guard<std::mutex> lock(conn->mutex_);
        if (status_code != 0) code_ = status_code;
        if (conn->closed_ || (phase_ != kReceiving && phase_ != kWaiting)) {
            LOG_DEBUG("http2 stream %u: reply dropped", stream_id_);
            return;
        }
        tracker_.tracker_handler(TIME_WRITE_START, 0);
        const long start = static_cast<long>(get_timestamp_us());
        if (tracker_.need_record_) count_reply(code_);
        std::string bytes = EncodeFrame(msg, owned);
        if (tracker_.need_record_) {
            const long now = static_cast<long>(get_timestamp_us());
            BuiltinCounter& c = local_builtin_counter();
            if (now > start) c.encode_time += static_cast<size_t>(now - start);
            const long begun = tracker_(Wire::REQUEST_START);
            if (begun > 0 && now > begun) c.response_time += static_cast<size_t>(now - begun);
        }
        conn->send_locked(std::move(bytes));
    }
    conn->kick();
}

void Http2Stream::send_raw(std::string bytes) {
    if (!conn_) return;
    {
        std::lock_guard<std::mutex> lock(conn_->mutex_);
        conn_->send_locked(std::move(bytes));
    }
    conn_->kick();
}

void Http2Stream::DecodeFrameHeader(const std::string& header) {
    length_ = read_u24(header.data());
    frame_type_ = static_cast<uint8_t>(header[3]);
    flag_ = static_cast<uint8_t>(header[4]);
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

std::string Http2Stream::EncodeFrame(std::string_view msg, std::string* owned) {
    std::string out;
    const bool success = code_ == 0 || code_ == 200;
    // The gRPC prefix carries the length in 32 bits.
    if (!success || msg.size() > std::numeric_limits<uint32_t>::max()) {
        if (success) {
            LOG_WARN("http2 stream %u: reply of %zu octets is too large", stream_id_, msg.size());
            encode_error_locked("reply too large", 500, out);
        } else {
            encode_error_locked(msg, code_, out);
        }
        close_locked();
        return out;
    }
    const uint32_t max_frame = conn_->peer_[SETTINGS_MAX_FRAME_SIZE];
    body_size_ = msg.size();
    sent_ = 0;
    const uint64_t allow = std::min({payload_size(), clamp_window(send_window_), clamp_window(conn_->send_window_)});
    out.reserve(kFrameHeaderSize + kReplyHeadBlock + data_size_locked(allow, max_frame));
    append_frame_header(out, static_cast<uint32_t>(kReplyHeadBlock), HEADERS, END_HEADERS, stream_id_);
    append_literal(out, kStatusName, "200");
    append_literal(out, kContentTypeName, kContentType);
    append_data_locked(out, msg, allow, max_frame);
    if (phase_ != kClosed) {
        // Only a reply that has to wait keeps its body.
        pending_ = owned ? std::move(*owned) : std::string(msg);
        phase_ = kSending;
        hold_locked(get_steady_ms());
        conn_->blocked_.push_back(std::static_pointer_cast<Http2Stream>(shared_from_this()));
    }
    return out;
}

size_t Http2Stream::data_size_locked(uint64_t allow, uint32_t max_frame) const {
    const uint64_t frames = (allow + max_frame - 1) / max_frame;
    size_t size = static_cast<size_t>(frames * kFrameHeaderSize + allow);
    if (sent_ + allow == payload_size()) size += kFrameHeaderSize + kTrailerBlock;
    return size;
}

void Http2Stream::append_data_locked(std::string& out, std::string_view data, uint64_t allow, uint32_t max_frame) {
    const uint64_t body = body_size_;
    const char prefix[kGrpcPrefixSize] = {0, static_cast<char>(body >> 24), static_cast<char>(body >> 16),
                                          static_cast<char>(body >> 8), static_cast<char>(body)};
    uint64_t pos = sent_;
    const uint64_t end = sent_ + allow;
    while (pos < end) {
        const uint64_t n = std::min<uint64_t>(max_frame, end - pos);
        append_frame_header(out, static_cast<uint32_t>(n), DATA, 0, stream_id_);
        uint64_t at = pos;
        if (at < kGrpcPrefixSize) {
            const uint64_t k = std::min<uint64_t>(kGrpcPrefixSize - at, n);
            out.append(prefix + at, static_cast<size_t>(k));
            at += k;
        }
        if (at < pos + n)
            out.append(data.substr(static_cast<size_t>(at - kGrpcPrefixSize), static_cast<size_t>(pos + n - at)));
        pos += n;
    }
    sent_ = end;
    send_window_ -= static_cast<int64_t>(allow);
    conn_->send_window_ -= static_cast<int64_t>(allow);
    if (sent_ != payload_size()) return;
    append_frame_header(out, static_cast<uint32_t>(kTrailerBlock), HEADERS, END_STREAM | END_HEADERS, stream_id_);
    append_literal(out, kGrpcStatusName, "0");
    close_locked();
}

void Http2Stream::encode_error_locked(std::string_view text, int code, std::string& out) {
    const std::string status = code >= 200 && code <= 599 ? ToString<int>(code) : std::string("500");
    const std::string grpc_status = ToString<int>(code);
    // Fields without the message, as the peer counts its header list.
    const uint64_t list = (kNameLen(kStatusName) + status.size() + 32) +
                          (kNameLen(kContentTypeName) + kNameLen(kContentType) + 32) +
                          (kNameLen(kGrpcStatusName) + grpc_status.size() + 32) + kNameLen(kGrpcMessageName) + 32 +
                          (offer_identity_ ? kNameLen(kAcceptEncodingName) + kNameLen(kIdentity) + 32 : 0);
    const uint64_t limit = conn_->peer_[SETTINGS_MAX_HEADER_LIST_SIZE];
    std::string_view message(text);
    if (percent_encoded_size(message) + list > limit) {
        // Cut to what the peer accepts rather than have it refuse the reply.
        message = message.substr(0, list < limit ? percent_encoded_prefix(message, limit - list) : 0);
    }
    const size_t encoded = percent_encoded_size(message);
    const size_t block = literal_size(kNameLen(kStatusName), status.size()) +
                         literal_size(kNameLen(kContentTypeName), kNameLen(kContentType)) +
                         literal_size(kNameLen(kGrpcStatusName), grpc_status.size()) +
                         literal_size(kNameLen(kGrpcMessageName), encoded) +
                         (offer_identity_ ? literal_size(kNameLen(kAcceptEncodingName), kNameLen(kIdentity)) : 0);
    auto append_block = [&](std::string& dst) {
        append_literal(dst, kStatusName, status);
        append_literal(dst, kContentTypeName, kContentType);
        append_literal(dst, kGrpcStatusName, grpc_status);
        if (offer_identity_) append_literal(dst, kAcceptEncodingName, kIdentity);
        dst.push_back(0x10);
        HpackEncoder::EncInteger(dst, 0x00, 7, kNameLen(kGrpcMessageName));
        dst.append(kGrpcMessageName);
        HpackEncoder::EncInteger(dst, 0x00, 7, encoded);
        append_percent_encoded(dst, message);
    };
    const uint32_t max_frame = conn_->peer_[SETTINGS_MAX_FRAME_SIZE];
    if (block <= max_frame) {
        out.reserve(kFrameHeaderSize + block);
        append_frame_header(out, static_cast<uint32_t>(block), HEADERS, END_STREAM | END_HEADERS, stream_id_);
        append_block(out);
        return;
    }
    // A block beyond the peer's frame size continues in CONTINUATION frames.
    std::string whole;
    whole.reserve(block);
    append_block(whole);
    const size_t frames = (block + max_frame - 1) / max_frame;
    out.reserve(frames * kFrameHeaderSize + block);
    for (size_t pos = 0, i = 0; pos < block; pos += max_frame, ++i) {
        const size_t n = std::min<size_t>(max_frame, block - pos);
        const bool last = pos + n == block;
        const uint8_t flags = static_cast<uint8_t>((i == 0 ? END_STREAM : 0) | (last ? END_HEADERS : 0));
        append_frame_header(out, static_cast<uint32_t>(n), i == 0 ? HEADERS : CONTINUATION, flags, stream_id_);
        out.append(whole, pos, n);
    }
}

void Http2Stream::EncodeFrameHeader(uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id,
                                    std::string& out) {
    append_frame_header(out, length, type, flags, stream_id);
}

std::string Http2Stream::EncodeGoAwayFrame(uint32_t last_stream_id, uint32_t error, const std::string& debug) {
    std::string out;
    out.reserve(kFrameHeaderSize + 8 + debug.size());
    append_frame_header(out, static_cast<uint32_t>(8 + debug.size()), GOAWAY, 0, 0);
    append_u32(out, last_stream_id);
    append_u32(out, error);
    out += debug;
    return out;
}

std::string Http2Stream::EncodeRstFrame(uint32_t error) const { return u32_frame(RST_STREAM, stream_id_, error); }

std::string Http2Stream::GetSettingFrame(const Settings& settings) {
    std::string out;
    out.reserve(kFrameHeaderSize + 36);
    append_frame_header(out, 36, SETTINGS, 0, 0);
    for (uint16_t id = 1; id <= 6; ++id) {
        out.push_back(static_cast<char>(id >> 8));
        out.push_back(static_cast<char>(id));
        append_u32(out, settings[id]);
    }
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
