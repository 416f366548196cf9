#include "veltrine/detail/http_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <memory>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/header_parser.h"
#include "veltrine/logging.h"
#include "veltrine/signal_keys.h"
#include "veltrine/signature.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

// A collected body keeps at most this much capacity between messages.
constexpr size_t kKeepCapacity = 64 * 1024;

void append_unsigned(std::string& out, uint64_t v) {
    char buf[24];
    u64toa_branchlut2(v, buf);
    out += buf;
}

void append_signed(std::string& out, int64_t v) {
    char buf[24];
    i64toa_branchlut2(v, buf);
    out += buf;
}

// The body of a refusal the codec answers itself.
const char* reason_text(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Authorization failed.";
        case 413: return "Payload Too Large";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        case 505: return "HTTP Version Not Supported";
        default: return "Error";
    }
}

Codec* make_http_codec(Wire& wire, Codec* previous) { return new HTTPCodec(wire, previous); }

// Registers the codec at library load.
struct HttpCodecSetup {
    HttpCodecSetup() { Wire::register_codec("http", &make_http_codec); }
};
HttpCodecSetup http_codec_setup;

std::string kEmptyMessage;

}  // namespace

HTTPContext::HTTPContext(const std::string& protocol, const std::string& uri, const std::string& query,
                         const std::string& method)
    : protocol_(protocol), uri_(uri), query_(query), method_(method) {
    for (auto& c : protocol_) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

HTTPCodec::HTTPCodec(Wire& wire, Codec* previous)
    : Codec(wire, previous), context_("", "", "", ""), head_since_ms_(get_steady_ms()) {
    wire_.read_size(-1);
}

HTTPCodec::~HTTPCodec() = default;

int HTTPCodec::get_code() { return context_.code_; }
bool HTTPCodec::status_success() { return context_.code_ == 200; }
bool HTTPCodec::awaiting_reply() const { return wire_.server_ && awaiting_ && !finished_; }
int64_t HTTPCodec::partial_since_ms() const { return wire_.server_ && !awaiting_ && !closed_ ? head_since_ms_ : 0; }

std::string* HTTPCodec::decode(std::string& frame) {
    wire_.stat(AS_DONE);
    if (closed_) {
        wire_.clear_type();
        return nullptr;
    }
    switch (wire_.flag(WIRE_HTTP_MASK)) {
        case WIRE_HTTP_BEGIN: return head_line(frame, true);
        case WIRE_HTTP_HEAD: return head_line(frame, false);
        case WIRE_HTTP_BODY: return until_close_ ? body_until_close(frame) : deliver(&frame);
        case WIRE_HTTP_CHUNK_HEAD: return chunk_size_line(frame);
        case WIRE_HTTP_CHUNK_BODY: return chunk_data(frame);
        default:
            LOG_ERROR("bad state");
            closed_ = true;
            wire_.exit();
            wire_.clear_type();
            return nullptr;
    }
}

std::string* HTTPCodec::head_line(std::string& frame, bool first) {
    if (wire_.line_overflow() || frame.size() > Wire::kMaxLine) return fail(431);
    head_bytes_ += frame.size();
    if (head_bytes_ > kMaxHead) return fail(431);
    frame.resize(frame.size() >= 2 ? frame.size() - 2 : 0);

    if (first) {
        if (frame.empty()) {
            // Empty lines before a start line are skipped.
            wire_.clear_type();
            return &frame;
        }
        wire_.flags_ &= ~HTTPCodec::kMessageBits;
        wire_.protocol_.clear();
        if (content_.capacity() > kKeepCapacity)
            std::string().swap(content_);
        else
            content_.clear();
        start_line_ok_ = false;
        length_seen_ = false;
        encoding_seen_ = false;
        close_requested_ = false;
        expect_continue_ = false;
        head_request_ = false;
        refused_ = 0;
        wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_HEAD);
    } else if (frame.empty()) {
        return end_of_head(frame);
    } else if (frame[0] == ' ' || frame[0] == '\t') {
        return fail(400);  // folded lines are not accepted
    }
    first_line_ = first;
    wire_.type(WIRESIG);
    return &frame;
}

bool HTTPCodec::handle_signal(const std::string& line) {
    bool ok = parse_line(line, first_line_);
    if (wire_.codec != this || closed_) return ok;
    if (first_line_) {
        first_line_ = false;
        if (!start_line_ok_) refuse(400);
    }
    if (refused_ != 0) fail(refused_);
    return ok;
}

// ---- applying what the line parser found ------------------------------------

bool HTTPCodec::parse_line(const std::string& line, bool first) {
    first_line_ = first;
    return apply(scan_head_line(line, wire_.server_, first));
}

bool HTTPCodec::signal(const std::string& key, const std::string& value) {
    wire_.handle_signal(key, value);
    return wire_.codec == this;
}

bool HTTPCodec::websocket_possible() const { return wire_.server_ && Wire::has_codec("websocket"); }

bool HTTPCodec::apply(const HeadLine& line) {
    switch (line.kind) {
        case HeadLine::kRequest: return apply_request_line(line);
        case HeadLine::kStatus: return apply_status_line(line);
        case HeadLine::kField: return apply_field(line);
        case HeadLine::kRefused:
            // A reply to HEAD never carries content, also a refusal.
            if (line.name == "HEAD") head_request_ = true;
            refuse(line.refuse);
            return false;
        case HeadLine::kNothing: return false;
    }
    return false;
}

// Each part's actions run as soon as that part was read, even when the line
// breaks off later: method, then target, then the version.
bool HTTPCodec::apply_request_line(const HeadLine& line) {
    static const std::string* const kMethodKey = new std::string(keys::kRequestMethod);
    static const std::string* const kResourceKey = new std::string(keys::kCanonicalizedResource);
    static const std::string* const kGet = new std::string("GET");
    static const std::string* const kPost = new std::string("POST");

    wire_.flags_ &= ~kMessageBits;
    wire_.protocol_.clear();
    close_requested_ = false;
    expect_continue_ = false;
    if (line.get) {
        chunk_size_ = 0;
        wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
    }
    const std::string& method = line.get ? *kGet : *kPost;
    if (!signal(*kMethodKey, method)) return false;
    if (!handle_signal(TIME_REQUEST_START, 0))
        wire_.tracker_(Wire::REQUEST_START) = static_cast<long>(get_timestamp_us());
    if (line.refuse != 0) {
        refuse(line.refuse);
        return false;
    }
    if (line.parts < HeadLine::kTargetRead) return false;

    std::string target(line.target);
    if (!signal(*kResourceKey, target)) return false;
    if (!handle_signal(CNT_REQUESTS, 1) && wire_.tracker_.need_record_) local_builtin_counter().requests += 1;
    if (line.parts < HeadLine::kComplete) return false;

    context_.exit_ = false;
    context_.tracing_ = false;
    context_.method_ = method;
    context_.uri_ = std::move(target);
    context_.protocol_.assign(line.version);
    context_.code_ = 0;
    start_line_ok_ = true;
    return true;
}

bool HTTPCodec::apply_status_line(const HeadLine& line) {
    wire_.flags_ &= ~kMessageBits;
    context_.exit_ = false;
    context_.tracing_ = false;
    context_.uri_.clear();
    context_.method_.clear();
    context_.protocol_.assign(line.version);
    context_.code_ = line.status;
    start_line_ok_ = true;
    return true;
}

bool HTTPCodec::apply_field(const HeadLine& line) {
    HTTPContext& ctx = context_;
    switch (line.field) {
        case HeadField::kAuthorization:
        case HeadField::kContentMd5:
        case HeadField::kContentType:
        case HeadField::kDate:
            // Text fields go to the hook (the access guard) under their name as sent.
            if (!line.value.empty()) signal(std::string(line.name), std::string(line.value));
            return false;
        case HeadField::kContentLength: return apply_content_length(line);
        case HeadField::kTransferEncoding:
            if (encoding_seen_) {
                refuse(400);
                return false;
            }
            encoding_seen_ = true;
            if (line.shaped) {
                wire_.flags_ |= WIRE_HTTP_CHUNK_ENCODING;
                return true;
            }
            refuse(501);
            return false;
        case HeadField::kConnection:
            // "close" anywhere in the request's Connection lines wins.
            if (line.close) close_requested_ = true;
            if (line.shaped) wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
            return line.shaped || line.close;
        case HeadField::kExpect:
            if (line.shaped) expect_continue_ = true;
            return line.shaped;
        case HeadField::kKeepAlive:
            return scan_keep_alive(line.value, [this](SignalCode code, int64_t n) { handle_signal(code, n); });
        case HeadField::kUpgrade:
            if (!line.shaped) return false;
            // Kept in one spelling, the one the hand-over compares with.
            if (line.websocket)
                wire_.protocol_.assign("websocket");
            else
                wire_.protocol_.assign(line.value);
            if (line.websocket && websocket_possible()) {
                wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
                ctx.header_ += "Upgrade: websocket\r\n";
                ctx.header_ += "Connection: Upgrade\r\n";
                ctx.code_ = -101;
            }
            return true;
        case HeadField::kWebSocketKey:
            if (!line.shaped) return false;
            if (websocket_possible()) {
                ctx.header_ += "Sec-WebSocket-Accept: ";
                ctx.header_ += Sha1Signature({std::string(line.value), "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"});
                ctx.header_ += "\r\n";
            }
            return true;
        case HeadField::kWebSocketProtocol:
            if (!line.shaped) return false;
            if (websocket_possible()) {
                ctx.header_ += "Sec-WebSocket-Protocol: ";
                ctx.header_ += line.value;
                ctx.header_ += "\r\n";
            }
            return true;
        case HeadField::kClientTimestamp:
            if (!line.shaped) return false;
            // Timing headers belong to server replies; on a client the
            // extra lines are its own request lines (Authorization).
            if (!wire_.server_) return true;
            ctx.header_.assign("Client-Timestamp: ");
            ctx.header_ += line.value;
            ctx.header_ += "\r\n";
            ctx.tracing_ = true;
            return true;
        case HeadField::kErrorCode:
            if (!line.shaped) return false;
            // Anything past the status range goes out as 500 anyway.
            ctx.code_ = -static_cast<int>(line.number > 1000 ? 1000 : line.number);
            return true;
        case HeadField::kOtherFraming: refuse(400); return false;
        case HeadField::kOther: return false;
    }
    return false;
}

// A length that does not parse cleanly makes the message's framing
// unknowable, so it is refused rather than ignored.
bool HTTPCodec::apply_content_length(const HeadLine& line) {
    if (!line.shaped || line.overflow || (length_seen_ && line.number != chunk_size_)) {
        refuse(400);
        return false;
    }
    if (line.number > http_max_body_size()) {
        refuse(413);
        return false;
    }
    length_seen_ = true;
    chunk_size_ = line.number;
    wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
    return true;
}

// ---- framing -----------------------------------------------------------------

std::string* HTTPCodec::end_of_head(std::string& frame) {
    head_since_ms_ = 0;
    if (refused_ != 0) return fail(refused_);
    if (length_seen_ && encoding_seen_) return fail(400);
    // HTTP/1.0 has no transfer codings: such framing is faulty whatever it says.
    if (wire_.server_ && encoding_seen_ && context_.protocol_ == "HTTP/1.0") return fail(400);
    if (close_requested_) wire_.flags_ &= ~WIRE_HTTP_KEEP_ALIVE;
    if (wire_.server_ && expect_continue_ && context_.protocol_ == "HTTP/1.1" &&
        (wire_.flag(WIRE_HTTP_CHUNK_ENCODING) || (wire_.flag(WIRE_HTTP_CONTENT_LENGTH) && chunk_size_ > 0)) &&
        !(context_.code_ == -101 && wire_.protocol_ == "websocket")) {
        // The client waits to be told to send its body; a refusal its head
        // already decides is sent instead.
        static const std::string* const kExpectKey = new std::string(keys::kExpectContinue);
        if (wire_.handle_signal(*kExpectKey, "")) return fail(401);
        if (wire_.codec != this) return nullptr;
        if (wire_.write) wire_.write("HTTP/1.1 100 Continue\r\n\r\n", true);
    }
    if (wire_.server_ && context_.code_ == -101 && wire_.protocol_ == "websocket" && Wire::has_codec("websocket"))
        return hand_over(frame);
    wire_.clear_type();
    const int status = context_.code_;
    if (!wire_.server_ && status >= 100 && status < 200) {
        // An interim response without a body: the final one follows.
        head_bytes_ = 0;
        wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_BEGIN);
        return &frame;
    }
    if (wire_.flag(WIRE_HTTP_CHUNK_ENCODING)) {
        body_bytes_ = 0;
        wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_CHUNK_HEAD);
        wire_.read_size(-1);
        return &frame;
    }
    if (wire_.flag(WIRE_HTTP_CONTENT_LENGTH) && chunk_size_ > 0) {
        wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_BODY);
        wire_.read_size(static_cast<int32_t>(chunk_size_));
        return &frame;
    }
    if (!wire_.server_ && !wire_.flag(WIRE_HTTP_CONTENT_LENGTH) && status != 204 && status != 304) {
        // A response with neither a length nor chunks ends where the peer closes.
        until_close_ = true;
        content_.clear();
        wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_BODY);
        wire_.read_size(Wire::kReadAvailable);
        return &frame;
    }
    frame.clear();
    return deliver(&frame);
}

std::string* HTTPCodec::body_until_close(std::string& frame) {
    if (static_cast<int64_t>(content_.size() + frame.size()) > http_max_body_size()) return fail(413);
    content_.append(frame);
    wire_.clear_type();
    return &frame;
}

std::string* HTTPCodec::end_of_input() {
    if (!until_close_ || closed_) return nullptr;
    closed_ = true;
    return deliver(&content_);
}

std::string* HTTPCodec::chunk_size_line(std::string& frame) {
    if (wire_.line_overflow() || frame.size() > Wire::kMaxLine) return fail(400);
    const size_t n = frame.size() >= 2 ? frame.size() - 2 : 0;
    int64_t size = 0;
    if (!parse_chunk_size_line(std::string_view(frame.data(), n), size)) return fail(400);
    if (size > http_max_body_size() - body_bytes_) return fail(413);

    chunk_size_ = size;
    wire_.clear_type();
    wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_CHUNK_BODY);
    if (size == 0) {
        in_trailer_ = true;
        wire_.read_size(-1);
    } else {
        wire_.read_size(static_cast<int32_t>(size + 2));
    }
    return &frame;
}

std::string* HTTPCodec::chunk_data(std::string& frame) {
    if (in_trailer_) {
        // Trailer fields are read and dropped up to the closing empty line.
        if (wire_.line_overflow() || frame.size() > Wire::kMaxLine) return fail(431);
        head_bytes_ += frame.size();
        if (head_bytes_ > kMaxHead) return fail(431);
        if (frame.size() == 2 && frame[0] == '\r' && frame[1] == '\n') return deliver(&content_);
        if (wire_.server_ && !is_field_line(std::string_view(frame.data(), frame.size() - 2))) return fail(400);
        wire_.clear_type();
        return &frame;
    }
    const size_t n = frame.size();
    if (n < 2 || frame[n - 2] != '\r' || frame[n - 1] != '\n') return fail(400);
    content_.append(frame, 0, n - 2);
    body_bytes_ += static_cast<int64_t>(n - 2);
    wire_.clear_type();
    wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_CHUNK_HEAD);
    wire_.read_size(-1);
    return &frame;
}

std::string* HTTPCodec::deliver(std::string* message) {
    if (wire_.flag(WIRE_HTTP_KEEP_ALIVE)) context_.exit_ = true;
    if (wire_.server_) {
        awaiting_ = true;
    } else {
        long count = ++wire_.tracker_(Wire::REQUEST_COUNT);
        const size_t limit = wire_.keepalive_settings_.max_request_;
        if (limit != 0 && static_cast<size_t>(count) >= limit) wire_.exit();
        // The peer ends the connection after this response.
        if (close_requested_ || until_close_ || (context_.protocol_ == "HTTP/1.0" && !wire_.flag(WIRE_HTTP_KEEP_ALIVE)))
            wire_.exit();
        until_close_ = false;
    }
    head_since_ms_ = 0;
    head_bytes_ = 0;
    body_bytes_ = 0;
    in_trailer_ = false;
    wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_BEGIN);
    wire_.read_size(-1);
    wire_.type(WIREMSG);
    return message;
}

std::string* HTTPCodec::hand_over(std::string& frame) {
    handing_over_ = true;
    std::string reply = encode("", -1);
    handing_over_ = false;
    if (wire_.write) wire_.write(reply, true);
    frame.clear();
    wire_.clear_type();
    Codec::upgrade("websocket");
    return &kEmptyMessage;
}

// Answers the message being read with `status` and stops reading; the
// session closes once the reply is out.
std::string* HTTPCodec::fail(int status) {
    closed_ = true;
    head_since_ms_ = 0;
    wire_.clear_type();
    wire_.stat(AS_DONE);
    if (wire_.server_ && !finished_) {
        context_.code_ = -status;
        context_.header_.clear();
        context_.tracing_ = false;
        closing_ = true;
        if (wire_.write) wire_.write(head_request_ ? "" : reason_text(status), false);
    }
    wire_.exit();
    return nullptr;
}

bool HTTPCodec::handle_signal(const std::string& key, const std::string& value) {
    if (key == keys::kRequest) {
        context_.protocol_.clear();
        context_.exit_ = false;
        context_.tracing_ = false;
        context_.uri_ = value;
        context_.method_ = "POST";
        context_.protocol_ = "HTTP/1.1";
    } else if (key == keys::kHost) {
        context_.host_ = value;
    } else if (key == keys::kAuth) {
        context_.header_ += "Authorization: ";
        context_.header_ += value;
        context_.header_ += "\r\n";
    } else if (key == keys::kRefuse && wire_.server_ && !closed_) {
        const int status = std::atoi(value.c_str());
        fail(status >= 400 && status < 600 ? status : 400);
    }
    return false;
}

bool HTTPCodec::handle_signal(SignalCode code, int64_t value) {
    KeepAliveSettings& ka = wire_.keepalive_settings_;
    switch (code) {
        case WIRE_ERROR_CODE:
            context_.code_ = static_cast<int>(-std::clamp<int64_t>(value, -100000, 100000));
            return true;
        case WIRE_TIMEOUT:
            // Only a delivered request is answered; a half-read one is just
            // closed by the session.
            if (!wire_.server_ || !awaiting_ || finished_) return false;
            context_.code_ = -408;
            closing_ = true;
            closed_ = true;
            if (wire_.write) wire_.write("", false);
            wire_.exit();
            return true;
        case WIRE_KEEPALIVE_TIMEOUT:
            if (wire_.tracker_(Wire::REQUEST_COUNT) == 0 && value >= 0 &&
                static_cast<uint64_t>(value) < std::numeric_limits<uint64_t>::max() / 1000 &&
                static_cast<uint64_t>(value) * 1000 < ka.timeout_)
                ka.timeout_ = static_cast<size_t>(value) * 1000;
            return true;
        case WIRE_KEEPALIVE_MAX:
            if (wire_.tracker_(Wire::REQUEST_COUNT) == 0 && value >= 0 &&
                static_cast<uint64_t>(value) < ka.max_request_)
                ka.max_request_ = static_cast<size_t>(value);
            return true;
        case CNT_TRAFFIC_IN:
            // A read between messages starts the next head's clock.
            if (wire_.server_ && value > 0 && !awaiting_ && !closed_ && head_since_ms_ == 0 &&
                wire_.flag(WIRE_HTTP_MASK) == WIRE_HTTP_BEGIN)
                head_since_ms_ = get_steady_ms();
            return false;
        default: return false;
    }
}

// Timing and counting signals raised while encoding go to the codec first;
// only when it declines them are the defaults applied.
void HTTPCodec::encode_started() {
    if (!handle_signal(TIME_ENCODE_START, 0))
        wire_.tracker_(Wire::ENCODE_START) = static_cast<long>(get_timestamp_us());
}

void HTTPCodec::encode_finished() {
    Wire::Tracker& tracker = wire_.tracker_;
    if (handle_signal(TIME_ENCODE_END, 0) || !tracker.need_record_) return;
    const long start = tracker(Wire::ENCODE_START);
    const long now = static_cast<long>(get_timestamp_us());
    if (start > 0 && now > start) local_builtin_counter().encode_time += static_cast<size_t>(now - start);
}

std::string HTTPCodec::encode(const char* data, int32_t length) {
    Wire::Tracker& tracker = wire_.tracker_;
    encode_started();
    if (!wire_.server_) return encode_request(data, length);
    // After the last reply of a connection nothing more may follow it.
    if (finished_) return std::string();

    HTTPContext& ctx = context_;
    int status = ctx.code_ == 0 ? 200 : (ctx.code_ < 0 ? -ctx.code_ : ctx.code_);
    const bool upgrade = status == 101 && handing_over_;
    if (status < 100 || status > 599 || (status < 200 && !upgrade)) status = 500;

    {
        SignalCode kind = CNT_RESPONSE_PROCESSOR_FAIL;
        Counter BuiltinCounter::*field = &BuiltinCounter::response_processor_failed;
        switch (status) {
            case 200:
                kind = CNT_RESPONSE_SUCCESS;
                field = &BuiltinCounter::response_success;
                break;
            case 101:
                kind = CNT_RESPONSE_UPGRADE;
                field = &BuiltinCounter::response_upgrade;
                break;
            case 408:
                kind = CNT_RESPONSE_TIMEOUT;
                field = &BuiltinCounter::response_timeout;
                break;
            case 401:
                kind = CNT_RESPONSE_AUTH_FAIL;
                field = &BuiltinCounter::response_auth_failed;
                break;
            case 450:
                kind = CNT_RESPONSE_QUEUE_ISFUL;
                field = &BuiltinCounter::response_queue_isfull;
                break;
            default: break;
        }
        if (!handle_signal(kind, 1) && tracker.need_record_) local_builtin_counter().*field += 1;
    }

    const KeepAliveSettings& ka = wire_.keepalive_settings_;
    const bool keep_alive = wire_.flag(WIRE_HTTP_KEEP_ALIVE) != 0;
    const long count = tracker(Wire::REQUEST_COUNT);
    const bool last = !upgrade && (closing_ || !keep_alive || status == 408 ||
                                   (ka.max_request_ != 0 && static_cast<size_t>(count) + 1 >= ka.max_request_ + 10));
    std::shared_ptr<const std::string> defaults = upgrade ? nullptr : http_default_headers();
    const size_t body = length > 0 ? static_cast<size_t>(length) : 0;

    std::string out;
    out.reserve((head_only_ ? 0 : body) + 256 + ctx.protocol_.size() + ctx.header_.size() +
                (defaults ? defaults->size() : 0) + (ctx.tracing_ ? 256 + instance_name().size() : 0));
    out += ctx.protocol_.empty() ? "HTTP/1.1" : ctx.protocol_;
    out += ' ';
    append_unsigned(out, static_cast<uint64_t>(status));
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
    if (length >= 0) {
        out += "Content-Length: ";
        append_unsigned(out, static_cast<uint64_t>(length));
        out += "\r\n";
    }
    if (last) {
        out += "Connection: close\r\n";
    } else if (keep_alive && !upgrade) {
        out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
        append_unsigned(out, ka.timeout_ / 1000);
        if (ka.max_request_ != 0) {
            out += ", max=";
            append_unsigned(out, ka.max_request_);
        }
        out += "\r\n";
    }
    if (ctx.tracing_) {
        out += "Instance-Name: ";
        out += instance_name();
        out += "\r\nServer-Timestamp: ";
        append_unsigned(out, static_cast<uint64_t>(tracker(Wire::REQUEST_START)));
        out += "\r\nEnqueue-Timestamp: ";
        append_unsigned(out, static_cast<uint64_t>(tracker(Wire::REQUEST_EQ)));
        out += "\r\nDequeue-Timestamp: ";
        append_unsigned(out, static_cast<uint64_t>(tracker(Wire::REQUEST_DQ)));
        out += "\r\nResponse-Timestamp: ";
        append_signed(out, tracker(Wire::REQUEST_WRITE));
        out += "\r\nQueue-Length: ";
        append_signed(out, tracker(Wire::QUEUE_SIZE));
        out += "\r\n";
    }
    out += ctx.header_;
    if (defaults && !defaults->empty()) {
        out += *defaults;
        out += "\r\n";
    }
    out += "\r\n";
    ctx.code_ = 0;
    ctx.header_.clear();
    if (body > 0 && data && !head_only_) out.append(data, body);
    encode_finished();

    ctx.exit_ = true;
    if (keep_alive) ++tracker(Wire::REQUEST_COUNT);
    if (last) {
        finished_ = true;
        closed_ = true;
        wire_.exit();
    }
    ctx.protocol_.clear();
    ctx.exit_ = false;
    ctx.tracing_ = false;
    awaiting_ = false;
    closing_ = false;
    // Pipelined bytes already read start the next head's clock.
    head_since_ms_ = !closed_ && wire_.remaining() > 0 ? get_steady_ms() : 0;
    return out;
}

bool HTTPCodec::encode_head(const char* data, int32_t length, std::string& head) {
    // A server reply carries its body unchanged after the head.
    if (!wire_.server_ || finished_ || length <= 0 || !data) return false;
    head_only_ = true;
    head = encode(data, length);
    head_only_ = false;
    return true;
}

std::string HTTPCodec::encode_request(const char* data, int32_t length) {
    HTTPContext& ctx = context_;
    const KeepAliveSettings& ka = wire_.keepalive_settings_;
    const size_t body = length > 0 ? static_cast<size_t>(length) : 0;
    std::string out;
    out.reserve(body + 256 + ctx.uri_.size() + ctx.host_.size() + ctx.header_.size());
    out += length < 1 ? "GET " : "POST ";
    out += ctx.uri_.empty() ? "/" : ctx.uri_;
    out += ' ';
    out += ctx.protocol_.empty() ? "HTTP/1.1" : ctx.protocol_;
    out += "\r\n";
    if (!ctx.host_.empty()) {
        out += "HOST: ";
        out += ctx.host_;
        out += "\r\n";
    }
    if (length > 0) {
        out += "Content-Length: ";
        append_unsigned(out, body);
        out += "\r\n";
    }
    out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
    append_unsigned(out, ka.timeout_ / 1000);
    out += ", max=";
    append_unsigned(out, ka.max_request_);
    out += "\r\n";
    out += ctx.header_;
    out += "\r\n";
    if (body > 0 && data) out.append(data, body);
    encode_finished();
    if (ctx.exit_) {
        ctx.protocol_.clear();
        ctx.exit_ = false;
        ctx.tracing_ = false;
    }
    return out;
}

}  // namespace oru::veltrine

namespace oru::veltrine {

const char* reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

}  // namespace oru::veltrine
