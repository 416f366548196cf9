#include "veltrine/detail/http_codec.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/detail/websocket_handshake.h"
#include "veltrine/signal_keys.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

using Event = Http1Parser::Event;
using Phase = Http1Parser::Phase;

// A collected body keeps at most this much capacity between messages, a
// signalled field value this much.
constexpr size_t kKeepCapacity = 64 * 1024;
constexpr size_t kKeepField = 4 * 1024;

// The wire's HTTP state for each phase of the parser.
constexpr int32_t kWireState[] = {
    WIRE_HTTP_BEGIN,       // kStartLine
    WIRE_HTTP_HEAD,        // kFields
    WIRE_HTTP_BODY,        // kBody
    WIRE_HTTP_CHUNK_HEAD,  // kChunkSize
    WIRE_HTTP_CHUNK_BODY,  // kChunkData
    WIRE_HTTP_CHUNK_BODY,  // kTrailer
    WIRE_HTTP_BODY,        // kUntilClose
    WIRE_HTTP_BEGIN,       // kRefused
    WIRE_HTTP_BEGIN,       // kClosed
};

// The limits of a message, from the settings when it begins.
Http1Parser::Limits current_limits() { return {Wire::kMaxLine, HTTPCodec::kMaxHead, http_max_body_size()}; }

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
    : Codec(wire, previous),
      parser_(current_limits(), wire.server_),
      context_("", "", "", ""),
      head_since_ms_(get_steady_ms()) {
    wire_.read_size(Wire::kReadInPlace);
}

HTTPCodec::~HTTPCodec() = default;

int HTTPCodec::get_code() { return context_.code_; }
bool HTTPCodec::status_success() { return context_.code_ == 200; }
bool HTTPCodec::awaiting_reply() const { return wire_.server_ && awaiting_ && !finished_; }
int64_t HTTPCodec::partial_since_ms() const {
    return wire_.server_ && !awaiting_ && !parser_.closed() ? head_since_ms_ : 0;
}

// ---- framing ----------------------------------------------------------------

std::string* HTTPCodec::decode(std::string& frame) {
    wire_.stat(AS_DONE);
    wire_.clear_type();
    if (parser_.phase() == Phase::kClosed) return nullptr;
    if (parser_.phase() == Phase::kBody) return sized_body(frame);
    return read_in_place(frame);
}

// Heads, chunked bodies and bodies that end at the close are read where
// they stand in the input; only a line cut between two reads is copied.
std::string* HTTPCodec::read_in_place(std::string& frame) {
    if (parser_.phase() == Phase::kStartLine) {
        // Settings written meanwhile apply from the next message on.
        parser_.set_limits(current_limits());
        parser_.set_server(wire_.server_);
    }
    // What the previous codec framed before this one took over (the
    // sniffed bytes) comes before the input.
    bool prefix = !frame.empty();
    std::string_view in = prefix ? std::string_view(frame) : wire_.unread();
    for (;;) {
        const size_t size = in.size();
        const Event event = parser_.feed(in);
        if (!prefix) wire_.consume(size - in.size());
        if (event == Event::kNone) {
            if (!prefix) {
                mirror_phase();
                return nullptr;  // more input is needed
            }
            prefix = false;
            frame.clear();
            in = wire_.unread();
            continue;
        }
        bool more = true;
        std::string* out = on_event(event, frame, more);
        if (more) continue;
        if (prefix && !in.empty() && !parser_.closed()) {
            // The rest of the sniffed bytes stays in front of the next frame.
            frame.erase(0, frame.size() - in.size());
            wire_.stat(AS_WAIT);
        }
        return out;
    }
}

// Acts on one event; `more` turns false when decode returns `out`.
std::string* HTTPCodec::on_event(Event event, std::string& frame, bool& more) {
    switch (event) {
        case Event::kStartLine:
            begin_message();
            apply(parser_.line());
            break;
        case Event::kField: apply(parser_.line()); break;
        case Event::kHeadEnd: return end_of_head(frame, more);
        case Event::kData: content_.append(parser_.data()); break;
        case Event::kMessage: more = false; return deliver(&content_);
        case Event::kRefused: more = false; return fail(parser_.message().refusal);
        case Event::kNone: break;
    }
    if (wire_.codec != this) {
        // The hook replaced this codec: the new one reads on from here.
        more = false;
        return &frame;
    }
    mirror_phase();
    return nullptr;
}

std::string* HTTPCodec::end_of_head(std::string& frame, bool& more) {
    head_since_ms_ = 0;
    const Http1Parser::Message& msg = parser_.message();
    if (msg.close) wire_.flags_ &= ~WIRE_HTTP_KEEP_ALIVE;
    const bool upgrade = websocket_upgrade_due(wire_, context_.code_);
    const bool body = msg.chunked || (parser_.phase() == Phase::kBody && parser_.body_left() > 0);
    if (wire_.server_ && msg.expect_continue && msg.http11() && body && !upgrade) {
        // The client waits to be told to send its body; a refusal its head
        // already decides is sent instead.
        static const std::string* const kExpectKey = keep_until_exit(new std::string(keys::kExpectContinue));
        more = false;
        if (wire_.handle_signal(*kExpectKey, "")) return fail(401);
        if (wire_.codec != this) return nullptr;
        more = true;
        wire_.send_from_decode("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (upgrade) {
        more = false;
        return hand_over();
    }
    mirror_phase();
    if (parser_.phase() == Phase::kBody && parser_.body_left() > 0) {
        // The wire frames the body: one piece, taken straight from the input.
        wire_.read_size(static_cast<int32_t>(parser_.body_left()));
        more = false;
        return &frame;
    }
    // No body, chunks, a body until the close, or (client) an interim
    // response: the parser reads on.
    return nullptr;
}

std::string* HTTPCodec::sized_body(std::string& frame) {
    // The frame holds the whole body.
    std::string_view in(frame);
    Event event = parser_.feed(in);
    if (event == Event::kData) event = parser_.feed(in);
    return event == Event::kMessage ? deliver(&frame) : nullptr;
}

std::string* HTTPCodec::end_of_input() {
    if (parser_.finish() != Event::kMessage) return nullptr;
    return deliver(&content_, true);
}

std::string* HTTPCodec::deliver(std::string* message, bool until_close) {
    if (wire_.flag(WIRE_HTTP_KEEP_ALIVE)) context_.exit_ = true;
    if (wire_.server_) {
        awaiting_ = true;
    } else {
        long count = ++wire_.tracker_(Wire::REQUEST_COUNT);
        const size_t limit = wire_.keepalive_settings_.max_request_;
        if (limit != 0 && static_cast<size_t>(count) >= limit) wire_.exit();
        // The peer ends the connection after this response.
        const Http1Parser::Message& msg = parser_.message();
        if (msg.close || until_close || (msg.http10() && !wire_.flag(WIRE_HTTP_KEEP_ALIVE))) wire_.exit();
    }
    head_since_ms_ = 0;
    wire_.flag(WIRE_HTTP_MASK, WIRE_HTTP_BEGIN);
    wire_.read_size(Wire::kReadInPlace);
    wire_.type(WIREMSG);
    return message;
}

std::string* HTTPCodec::hand_over() {
    std::string reply = encode_reply("", -1, true);
    parser_.close();
    wire_.clear_type();
    hand_over_to_websocket(*this, wire_, std::move(reply));
    return &kEmptyMessage;
}

// Answers the message being read with `status` and stops reading; the
// session sends the reply as soon as decode returns and closes once it is out.
std::string* HTTPCodec::fail(int status) {
    // A reply to HEAD never carries content, also a refusal.
    const bool head = parser_.message().method == Http1Parser::Method::kHead;
    parser_.close();
    head_since_ms_ = 0;
    wire_.clear_type();
    wire_.stat(AS_DONE);
    if (wire_.server_ && !finished_) {
        context_.code_ = -status;
        context_.header_.clear();
        context_.tracing_ = false;
        closing_ = true;
        const char* text = head ? "" : reason_text(status);
        wire_.send_from_decode(encode(text, static_cast<int32_t>(std::strlen(text))));
    }
    wire_.exit();
    return nullptr;
}

void HTTPCodec::begin_message() {
    wire_.flags_ &= ~kMessageBits;
    wire_.protocol_.clear();
    if (content_.capacity() > kKeepCapacity)
        std::string().swap(content_);
    else
        content_.clear();
}

void HTTPCodec::mirror_phase() { wire_.flag(WIRE_HTTP_MASK, kWireState[static_cast<size_t>(parser_.phase())]); }

// ---- what the lines of a head do --------------------------------------------

bool HTTPCodec::handle_signal(const std::string& line) { return parse_line(line, reading_first_line()); }

bool HTTPCodec::parse_line(const std::string& line, bool first) {
    parser_.set_server(wire_.server_);
    return apply(parser_.read_line(line, first));
}

bool parse_header(const std::string& header, Wire& wire) {
    auto* codec = dynamic_cast<HTTPCodec*>(wire.codec);
    if (!codec) return false;
    return codec->parse_line(header, codec->reading_first_line());
}

bool HTTPCodec::signal(const std::string& key, const std::string& value) {
    wire_.handle_signal(key, value);
    return wire_.codec == this;
}

bool HTTPCodec::apply(const HeadLine& line) {
    switch (line.kind) {
        case HeadLine::kRequest: return apply_request_line(line);
        case HeadLine::kStatus: return apply_status_line(line);
        case HeadLine::kField: return apply_field(line);
        case HeadLine::kRefused:
        case HeadLine::kNothing: return false;
    }
    return false;
}

// Each part's actions run as soon as that part was read, even when the line
// breaks off later: method, then target, then the version.
bool HTTPCodec::apply_request_line(const HeadLine& line) {
    static const std::string* const kMethodKey = keep_until_exit(new std::string(keys::kRequestMethod));
    static const std::string* const kResourceKey = keep_until_exit(new std::string(keys::kCanonicalizedResource));
    static const std::string* const kGet = keep_until_exit(new std::string("GET"));
    static const std::string* const kPost = keep_until_exit(new std::string("POST"));

    wire_.flags_ &= ~kMessageBits;
    wire_.protocol_.clear();
    // A GET has an empty body unless it says otherwise.
    if (line.get) wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
    const std::string& method = line.get ? *kGet : *kPost;
    if (!signal(*kMethodKey, method)) return false;
    if (!handle_signal(TIME_REQUEST_START, 0))
        wire_.tracker_(Wire::REQUEST_START) = static_cast<long>(get_timestamp_us());
    if (line.refuse != 0 || line.parts < HeadLine::kTargetRead) return false;

    const std::string& target = parser_.message().target;
    if (!signal(*kResourceKey, target)) return false;
    if (!handle_signal(CNT_REQUESTS, 1) && wire_.tracker_.need_record_) local_builtin_counter().requests += 1;
    if (line.parts < HeadLine::kComplete) return false;

    context_.exit_ = false;
    context_.tracing_ = false;
    context_.method_ = method;
    context_.uri_ = target;
    context_.protocol_.assign(line.version);
    context_.code_ = 0;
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
    return true;
}

// The parser has read the framing fields into its record and refused what
// it cannot frame (`refuse`); what is left are the connection's effects.
bool HTTPCodec::apply_field(const HeadLine& line) {
    HTTPContext& ctx = context_;
    switch (line.field) {
        case HeadField::kAuthorization:
        case HeadField::kContentMd5:
        case HeadField::kContentType:
        case HeadField::kDate: {
            // Text fields go to the hook (the access guard) under their name
            // as sent, in strings of this thread: no connection keeps them.
            if (line.value.empty()) return false;
            thread_local std::string name, value;
            name.assign(line.name);
            value.assign(line.value);
            signal(name, value);
            // The thread does not keep the memory of a huge field either.
            if (value.capacity() > kKeepField) std::string().swap(value);
            return false;
        }
        case HeadField::kContentLength:
            if (line.refuse != 0) return false;
            wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
            return true;
        case HeadField::kTransferEncoding:
            if (line.refuse != 0) return false;
            wire_.flags_ |= WIRE_HTTP_CHUNK_ENCODING;
            return true;
        case HeadField::kConnection:
            if (line.shaped) wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
            return line.shaped || line.close;
        case HeadField::kExpect: return line.shaped;
        case HeadField::kKeepAlive:
            return scan_keep_alive(line.value, [this](KeepAliveParam param, int64_t n) {
                handle_signal(param == KeepAliveParam::kTimeout ? WIRE_KEEPALIVE_TIMEOUT : WIRE_KEEPALIVE_MAX, n);
            });
        case HeadField::kUpgrade:
            if (!line.shaped) return false;
            // Kept in one spelling, the one the hand-over compares with.
            if (line.websocket)
                wire_.protocol_.assign(kWebSocketToken);
            else
                wire_.protocol_.assign(line.value);
            if (line.websocket && websocket_upgrade_possible(wire_)) {
                wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
                add_upgrade_lines(ctx.header_);
                ctx.code_ = -101;
            }
            return true;
        case HeadField::kWebSocketKey:
            if (!line.shaped) return false;
            if (websocket_upgrade_possible(wire_)) add_accept_line(ctx.header_, parser_.message().websocket_key());
            return true;
        case HeadField::kWebSocketProtocol:
            if (!line.shaped) return false;
            if (websocket_upgrade_possible(wire_)) add_protocol_line(ctx.header_, line.value);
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
        case HeadField::kOtherFraming:
        case HeadField::kOther: return false;
    }
    return false;
}

// ---- signals ------------------------------------------------------------------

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
    } else if (key == keys::kRefuse && wire_.server_ && !parser_.closed()) {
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
            parser_.close();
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
            if (wire_.server_ && value > 0 && !awaiting_ && head_since_ms_ == 0 && parser_.phase() == Phase::kStartLine)
                head_since_ms_ = get_steady_ms();
            return false;
        default: return false;
    }
}

}  // namespace oru::veltrine
