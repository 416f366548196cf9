#include "veltrine/detail/websocket_codec.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "veltrine/detail/codec_settings.h"
#include "veltrine/logging.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

// A joined message keeps at most this much capacity between messages.
constexpr size_t kKeepCapacity = 64 * 1024;

// XOR with the 4-byte key, a word at a time; `data` starts at key offset 0.
void unmask(char* data, size_t size, const char* key) {
    unsigned char k[8];
    for (int i = 0; i < 8; ++i) k[i] = static_cast<unsigned char>(key[i & 3]);
    uint64_t word_key;
    std::memcpy(&word_key, k, sizeof word_key);
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        uint64_t w;
        std::memcpy(&w, data + i, sizeof w);
        w ^= word_key;
        std::memcpy(data + i, &w, sizeof w);
    }
    for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

void append_header(std::string& out, uint8_t first, uint64_t length) {
    out.push_back(static_cast<char>(first));
    if (length < 126) {
        out.push_back(static_cast<char>(length));
    } else if (length <= 0xffff) {
        out.push_back(static_cast<char>(126));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(length & 0xff));
    } else {
        out.push_back(static_cast<char>(127));
        for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((length >> shift) & 0xff));
    }
}

Codec* make_websocket_codec(Wire& wire, Codec* previous) { return new WebSocketCodec(wire, previous); }

// Registers the codec at library load.
struct WebSocketCodecSetup {
    WebSocketCodecSetup() { Wire::register_codec("websocket", &make_websocket_codec); }
};
WebSocketCodecSetup websocket_codec_setup;

}  // namespace

WebSocketCodec::WebSocketCodec(Wire& wire, Codec* previous) : Codec(wire, previous), head_(14, '\0') {
    wire_.read_size(2);
}

WebSocketCodec::~WebSocketCodec() = default;

uint64_t WebSocketCodec::payload_length() const {
    const unsigned char l = static_cast<unsigned char>(head_[1]) & 0x7f;
    if (l < 126) return l;
    const int bytes = l == 126 ? 2 : 8;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(head_[2 + i]);
    return v;
}

int32_t WebSocketCodec::frame_length() const {
    const unsigned char l = static_cast<unsigned char>(head_[1]) & 0x7f;
    return 2 + (l == 126 ? 2 : (l == 127 ? 8 : 0)) + (has_mask() ? 4 : 0);
}

std::string WebSocketCodec::make_frame(uint8_t opcode, const char* data, size_t size) {
    std::string out;
    out.reserve(size + 10);
    append_header(out, static_cast<uint8_t>(0x80 | (opcode & 0x0f)), size);
    if (size > 0 && data) out.append(data, size);
    return out;
}

std::string WebSocketCodec::make_close(uint16_t code) {
    if (code == 0) return make_frame(kClose, nullptr, 0);
    const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    return make_frame(kClose, payload, sizeof payload);
}

bool WebSocketCodec::valid_close_code(uint32_t code) {
    if (code >= 3000 && code <= 4999) return true;
    if (code < 1000 || code > 1014) return false;
    // Reserved: never sent on the wire.
    return code != 1004 && code != 1005 && code != 1006;
}

// ---- decoding -------------------------------------------------------------

std::string* WebSocketCodec::decode(std::string& frame) {
    wire_.stat(AS_DONE);
    wire_.clear_type();
    if (!announced_) {
        announced_ = true;
        wire_.handle_signal(keys::kUpgraded, "websocket");
    }
    if (exit_) return nullptr;  // input after a close is dropped
    switch (byte_cnt_) {
        case kStateHead: return on_head(frame);
        case kStateExtended: return on_extended(frame);
        default: return on_payload(frame);
    }
}

std::string* WebSocketCodec::on_head(std::string& frame) {
    if (frame.size() < 2) return fail(kCloseProtocolError, "short frame head");
    head_[0] = frame[0];
    head_[1] = frame[1];
    const unsigned char b0 = static_cast<unsigned char>(frame[0]);
    const unsigned char b1 = static_cast<unsigned char>(frame[1]);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned length = b1 & 0x7f;
    opcode_ = b0 & 0x0f;

    // No extension is ever negotiated, so the reserved bits stay clear.
    if (b0 & 0x70) return fail(kCloseProtocolError, "reserved bits set");
    if (!(b1 & 0x80)) return fail(kCloseProtocolError, "unmasked client frame");
    if (opcode_ & 0x8) {
        if (opcode_ != kClose && opcode_ != kPing && opcode_ != kPong)
            return fail(kCloseProtocolError, "unknown control opcode");
        if (!fin) return fail(kCloseProtocolError, "fragmented control frame");
        if (length > kMaxControlPayload) return fail(kCloseProtocolError, "control frame too long");
    } else {
        if (opcode_ != kContinuation && opcode_ != kText && opcode_ != kBinary)
            return fail(kCloseProtocolError, "unknown data opcode");
        if (opcode_ == kContinuation && !in_message_)
            return fail(kCloseProtocolError, "continuation without a message");
        if (opcode_ != kContinuation && in_message_)
            return fail(kCloseProtocolError, "new message inside a fragmented one");
        // A message's clock starts with its first frame.
        if (opcode_ != kContinuation) wire_.signaling(TIME_REQUEST_START, 0);
    }
    const int32_t extra = (length == 126 ? 2 : (length == 127 ? 8 : 0)) + 4;
    byte_cnt_ = kStateExtended;
    wire_.read_size(extra);
    return &frame;
}

std::string* WebSocketCodec::on_extended(std::string& frame) {
    const unsigned length = static_cast<unsigned char>(head_[1]) & 0x7f;
    const size_t ext = length == 126 ? 2 : (length == 127 ? 8 : 0);
    if (frame.size() < ext + 4) return fail(kCloseProtocolError, "short frame header");
    std::memcpy(&head_[2], frame.data(), ext);
    std::memcpy(&head_[10], frame.data() + ext, 4);
    if (length == 127 && (static_cast<unsigned char>(head_[2]) & 0x80))
        return fail(kCloseProtocolError, "payload length out of range");
    const uint64_t size = payload_length();
    if (!(opcode_ & 0x8)) {
        // Checked before a byte of the payload is stored; the frame grows only
        // as data arrives, whatever the header claims.
        const uint64_t limit = static_cast<uint64_t>(websocket_max_message_size());
        const uint64_t held = in_message_ ? message_.size() : 0;
        if (size > limit || held > limit - size) return fail(kCloseTooBig, "message too big");
    }
    byte_cnt_ = kStatePayload;
    wire_.read_size(static_cast<int32_t>(size));
    return &frame;
}

std::string* WebSocketCodec::on_payload(std::string& frame) {
    const bool fin = (static_cast<unsigned char>(head_[0]) & 0x80) != 0;
    const int32_t opcode = opcode_;
    unmask(frame.data(), frame.size(), &head_[10]);
    next_head();

    // A ping is answered, so it costs its sender as much as us: it neither
    // counts nor ends a run of frames without progress.
    if (opcode == kPong || (!(opcode & 0x8) && !fin && frame.empty())) {
        if (!idle_frame()) return fail(kClosePolicyViolation, "too many frames without progress");
    } else if (opcode != kPing) {
        idle_frames_ = 0;
    }

    switch (opcode) {
        case kPing:
            ping_payload_.assign(frame);
            handle_signal(WIRE_PING, 0);
            return &frame;
        case kPong: return &frame;  // answers to nothing we asked; dropped
        case kClose: return on_close(frame);
        default: break;
    }
    if (!fin) {
        if (!in_message_) {
            if (message_.capacity() > kKeepCapacity) std::string().swap(message_);
            message_.assign(frame);
            in_message_ = true;
        } else {
            message_.append(frame);
        }
        return &frame;
    }
    if (in_message_) {
        message_.append(frame);
        in_message_ = false;
        return deliver(&message_);
    }
    return deliver(&frame);
}

std::string* WebSocketCodec::on_close(const std::string& payload) {
    if (payload.size() == 1) return fail(kCloseProtocolError, "close payload of one byte");
    uint16_t code = 0;
    if (payload.size() >= 2) {
        code = static_cast<uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                     static_cast<unsigned char>(payload[1]));
        if (!valid_close_code(code)) return fail(kCloseProtocolError, "invalid close code");
    }
    send_close(code);
    return nullptr;
}

std::string* WebSocketCodec::deliver(std::string* message) {
    ++msg_cnt_;
    awaiting_ = true;
    wire_.signaling(CNT_REQUESTS, 1);
    wire_.type(WIREMSG);
    return message;
}

void WebSocketCodec::next_head() {
    byte_cnt_ = kStateHead;
    std::fill(head_.begin(), head_.end(), '\0');
    wire_.read_size(2);
}

bool WebSocketCodec::idle_frame() {
    if (idle_frames_ == 0) idle_since_ms_ = get_steady_ms();
    if (++idle_frames_ <= kMaxIdleFrames) return true;
    const int64_t now = get_steady_ms();
    if (now - idle_since_ms_ < kIdleFramesWindowMs) return false;
    idle_frames_ = 1;
    idle_since_ms_ = now;
    return true;
}

std::string* WebSocketCodec::fail(uint16_t code, const char* why) {
    LOG_DEBUG("websocket: %s, closing with %u", why, static_cast<unsigned>(code));
    send_close(code);
    return nullptr;
}

void WebSocketCodec::send_close(uint16_t code) {
    wire_.stat(AS_DONE);
    wire_.clear_type();
    if (exit_) return;
    exit_ = true;
    in_message_ = false;
    awaiting_ = false;
    std::string().swap(message_);
    if (wire_.write) wire_.write(make_close(code), true);
    wire_.exit();
}

// ---- encoding and signals ---------------------------------------------------

std::string WebSocketCodec::encode(const char* data, int32_t length) {
    // Nothing may follow a close frame.
    if (exit_) return std::string();
    if (length == -1) {
        exit_ = true;
        awaiting_ = false;
        wire_.exit();
        return make_close(0);
    }
    if (length < 0) return std::string();
    awaiting_ = false;
    std::string out = make_frame(kBinary, data, static_cast<size_t>(length));
    if (error_pending_) {
        error_pending_ = false;
        wire_.signaling(CNT_RESPONSE_PROCESSOR_FAIL, 1);
        out += make_close(kCloseInternalError);
        exit_ = true;
        wire_.exit();
    } else {
        wire_.signaling(CNT_RESPONSE_SUCCESS, 1);
    }
    return out;
}

bool WebSocketCodec::handle_signal(SignalCode code, int64_t value) {
    switch (code) {
        case WIRE_ERROR_CODE:
            // A success status written through the error path is no error.
            if (value != 0 && (value < 200 || value >= 300)) error_pending_ = true;
            return true;
        case WIRE_PING:
            if (exit_) return true;
            if (wire_.write) wire_.write(make_frame(kPong, ping_payload_.data(), ping_payload_.size()), true);
            return true;
        case WIRE_TIMEOUT:
            if (exit_) return false;
            send_close(kCloseGoingAway);
            return true;
        default: return false;
    }
}

}  // namespace oru::veltrine
