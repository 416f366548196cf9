// What the HTTP/1.1 codec writes: server replies (status line, framing,
// connection lines, timing headers, extra and default lines, body) and the
// requests of a client connection.

#include <memory>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/http_codec.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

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

}  // namespace

std::string HTTPCodec::encode(const char* data, int32_t length) { return encode_reply(data, length, false); }

bool HTTPCodec::encode_head(const char* data, int32_t length, std::string& head) {
    // A server reply carries its body unchanged after the head.
    if (!wire_.server_ || finished_ || length <= 0 || !data) return false;
    head_only_ = true;
    head = encode_reply(data, length, false);
    head_only_ = false;
    return true;
}

// `upgrade`: the 101 of a WebSocket hand-over, the only interim status a
// reply may carry.
std::string HTTPCodec::encode_reply(const char* data, int32_t length, bool upgrade) {
    encode_started();
    if (!wire_.server_) return encode_request(data, length);
    // After the last reply of a connection nothing more may follow it.
    if (finished_) return std::string();

    HTTPContext& ctx = context_;
    int status = ctx.code_ == 0 ? 200 : (ctx.code_ < 0 ? -ctx.code_ : ctx.code_);
    upgrade = upgrade && status == 101;
    if (status < 100 || status > 599 || (status < 200 && !upgrade)) status = 500;
    count_reply(status);

    const KeepAliveSettings& ka = wire_.keepalive_settings_;
    const bool keep_alive = wire_.flag(WIRE_HTTP_KEEP_ALIVE) != 0;
    const long count = wire_.tracker_(Wire::REQUEST_COUNT);
    const bool last = !upgrade && (closing_ || !keep_alive || status == 408 ||
                                   (ka.max_request_ != 0 && static_cast<size_t>(count) + 1 >= ka.max_request_ + 10));
    const std::string* defaults = upgrade ? nullptr : &http_default_headers();
    const size_t body = length > 0 ? static_cast<size_t>(length) : 0;

    std::string out;
    out.reserve((head_only_ ? 0 : body) + 256 + ctx.protocol_.size() + ctx.header_.size() +
                (defaults ? defaults->size() : 0) + (ctx.tracing_ ? 256 + instance_name().size() : 0));
    append_status_line(out, status);
    if (length >= 0) {
        out += "Content-Length: ";
        append_unsigned(out, static_cast<uint64_t>(length));
        out += "\r\n";
    }
    append_connection_lines(out, last, keep_alive && !upgrade);
    if (ctx.tracing_) append_tracing_lines(out);
    out += ctx.header_;
    if (defaults && !defaults->empty()) {
        out += *defaults;
        out += "\r\n";
    }
    out += "\r\n";
    if (body > 0 && data && !head_only_) out.append(data, body);
    encode_finished();
    end_reply(last, keep_alive);
    return out;
}

void HTTPCodec::count_reply(int status) {
    const ReplyClass kind = reply_class(status);
    if (!handle_signal(kind.signal, 1) && wire_.tracker_.need_record_) local_builtin_counter().*kind.counter += 1;
}

// The request's version is answered in its own name.
void HTTPCodec::append_status_line(std::string& out, int status) const {
    out += context_.protocol_.empty() ? "HTTP/1.1" : context_.protocol_;
    out += ' ';
    append_unsigned(out, static_cast<uint64_t>(status));
    out += ' ';
    out += reason_phrase(status);
    out += "\r\n";
}

void HTTPCodec::append_connection_lines(std::string& out, bool last, bool keep_alive) const {
    if (last) {
        out += "Connection: close\r\n";
        return;
    }
    if (!keep_alive) return;
    const KeepAliveSettings& ka = wire_.keepalive_settings_;
    out += "Connection: Keep-Alive\r\nKeep-Alive: timeout=";
    append_unsigned(out, ka.timeout_ / 1000);
    if (ka.max_request_ != 0) {
        out += ", max=";
        append_unsigned(out, ka.max_request_);
    }
    out += "\r\n";
}

// The request asked for the times its way through the server took.
void HTTPCodec::append_tracing_lines(std::string& out) const {
    const Wire::Tracker& tracker = wire_.tracker_;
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

// The reply is written: the message is over, and the connection too after
// its last reply.
void HTTPCodec::end_reply(bool last, bool keep_alive) {
    HTTPContext& ctx = context_;
    ctx.code_ = 0;
    ctx.header_.clear();
    if (keep_alive) ++wire_.tracker_(Wire::REQUEST_COUNT);
    if (last) {
        finished_ = true;
        parser_.close();
        wire_.exit();
    }
    ctx.protocol_.clear();
    ctx.exit_ = false;
    ctx.tracing_ = false;
    awaiting_ = false;
    closing_ = false;
    // Pipelined bytes already read start the next head's clock.
    head_since_ms_ = !parser_.closed() && wire_.remaining() > 0 ? get_steady_ms() : 0;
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

}  // namespace oru::veltrine
