#include "veltrine/detail/http1_parser.h"

#include <algorithm>
#include <cstring>

namespace oru::veltrine {

Http1Parser::Event Http1Parser::feed(std::string_view& in) {
    for (;;) {
        const Phase before = phase_;
        const size_t left = in.size();
        const Event event = step(in);
        // Steps that only move on (a skipped line, a chunk's CR LF) go on
        // while there is progress.
        if (event != Event::kNone || (phase_ == before && in.size() == left)) return event;
    }
}

Http1Parser::Event Http1Parser::finish() {
    if (phase_ != Phase::kUntilClose) return Event::kNone;
    phase_ = Phase::kClosed;
    return Event::kMessage;
}

void Http1Parser::refuse(int status) {
    if (msg_.refusal == 0) msg_.refusal = status;
    if (phase_ != Phase::kClosed) phase_ = Phase::kRefused;
}

Http1Parser::Event Http1Parser::refused_now(int status) {
    refuse(status);
    phase_ = Phase::kClosed;
    return Event::kRefused;
}

Http1Parser::Event Http1Parser::step(std::string_view& in) {
    switch (phase_) {
        case Phase::kStartLine:
        case Phase::kFields:
        case Phase::kChunkSize:
        case Phase::kTrailer: {
            std::string_view line;
            return take_line(in, line) ? on_line(line) : Event::kNone;
        }
        case Phase::kBody: return body(in);
        case Phase::kChunkData: return chunk_data(in);
        case Phase::kUntilClose: return until_close(in);
        case Phase::kRefused: phase_ = Phase::kClosed; return Event::kRefused;
        case Phase::kClosed: return Event::kNone;
    }
    return Event::kNone;
}

// A line ends at its first CR LF. It is read in place when the input holds
// all of it; a line cut between inputs is collected in line_. A line that
// reaches the limit without ending is refused.
bool Http1Parser::take_line(std::string_view& in, std::string_view& line) {
    if (line_used_) {
        line_.clear();
        line_used_ = false;
    }
    const size_t room = limits_.max_line > line_.size() ? limits_.max_line - line_.size() : 0;
    const size_t scan = std::min(in.size(), room);
    const char* p = in.data();
    size_t end = 0;  // bytes of `in` through the LF that ends the line, 0 = none in sight
    if (scan > 0 && p[0] == '\n' && !line_.empty() && line_.back() == '\r') {
        end = 1;
    } else {
        for (size_t from = 0; from < scan;) {
            const void* lf = std::memchr(p + from, '\n', scan - from);
            if (!lf) break;
            const size_t at = static_cast<size_t>(static_cast<const char*>(lf) - p);
            if (at > 0 && p[at - 1] == '\r') {
                end = at + 1;
                break;
            }
            from = at + 1;
        }
    }
    if (end == 0) {
        line_.append(p, scan);
        in.remove_prefix(scan);
        if (line_.size() >= limits_.max_line) refuse(phase_ == Phase::kChunkSize ? 400 : 431);
        return false;
    }
    if (line_.empty()) {
        line = in.substr(0, end);
    } else {
        line_.append(p, end);
        line = line_;
        line_used_ = true;
    }
    in.remove_prefix(end);
    return true;
}

Http1Parser::Event Http1Parser::on_line(std::string_view line) {
    if (phase_ != Phase::kChunkSize) {
        // Empty lines before a message count with its head, trailers with theirs.
        head_bytes_ += line.size();
        if (head_bytes_ > limits_.max_head) return refused_now(431);
    }
    const std::string_view text = line.substr(0, line.size() - 2);
    switch (phase_) {
        case Phase::kStartLine: return on_start_line(text);
        case Phase::kFields: return on_field_line(text);
        case Phase::kChunkSize: return on_chunk_size(text);
        default: return on_trailer_line(text);
    }
}

Http1Parser::Event Http1Parser::on_start_line(std::string_view text) {
    if (text.empty()) return Event::kNone;  // empty lines before a message are skipped
    phase_ = Phase::kFields;
    read_line(text, true);
    if (!msg_.start_line_ok) refuse(400);
    return Event::kStartLine;
}

Http1Parser::Event Http1Parser::on_field_line(std::string_view text) {
    if (text.empty()) return end_of_head();
    if (text[0] == ' ' || text[0] == '\t') return refused_now(400);  // folded lines are not accepted
    read_line(text, false);
    return Event::kField;
}

Http1Parser::Event Http1Parser::on_chunk_size(std::string_view text) {
    int64_t size = 0;
    if (!parse_chunk_size_line(text, size)) return refused_now(400);
    if (size > limits_.max_body - body_bytes_) return refused_now(413);
    chunk_size_ = size;
    if (size == 0) {
        phase_ = Phase::kTrailer;
    } else {
        phase_ = Phase::kChunkData;
        chunk_left_ = size + 2;
    }
    return Event::kNone;
}

// Trailer fields are read and dropped up to the closing empty line.
Http1Parser::Event Http1Parser::on_trailer_line(std::string_view text) {
    if (text.empty()) return complete();
    if (server_ && !is_field_line(text)) return refused_now(400);
    return Event::kNone;
}

Http1Parser::Event Http1Parser::end_of_head() {
    if (msg_.length_seen && msg_.encoding_seen) return refused_now(400);
    // HTTP/1.0 has no transfer codings: such framing is faulty whatever it says.
    if (server_ && msg_.encoding_seen && msg_.http10()) return refused_now(400);
    if (!server_ && msg_.status >= 100 && msg_.status < 200) {
        // An interim response without a body: the final one follows.
        head_bytes_ = 0;
        phase_ = Phase::kStartLine;
        return Event::kHeadEnd;
    }
    body_bytes_ = 0;
    if (msg_.chunked) {
        phase_ = Phase::kChunkSize;
        return Event::kHeadEnd;
    }
    // A GET without a length has an empty body.
    const bool sized = msg_.length_seen || msg_.method == Method::kGet;
    if (!server_ && !sized && msg_.status != 204 && msg_.status != 304) {
        // A response with neither a length nor chunks ends where the peer closes.
        phase_ = Phase::kUntilClose;
        return Event::kHeadEnd;
    }
    phase_ = Phase::kBody;
    body_left_ = sized && chunk_size_ > 0 ? chunk_size_ : 0;
    return Event::kHeadEnd;
}

Http1Parser::Event Http1Parser::body(std::string_view& in) {
    if (body_left_ == 0) return complete();
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(in.size()), body_left_));
    if (n == 0) return Event::kNone;
    data_ = in.substr(0, n);
    in.remove_prefix(n);
    body_left_ -= static_cast<int64_t>(n);
    return Event::kData;
}

Http1Parser::Event Http1Parser::chunk_data(std::string_view& in) {
    if (chunk_left_ > 2) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(in.size()), chunk_left_ - 2));
        if (n == 0) return Event::kNone;
        data_ = in.substr(0, n);
        in.remove_prefix(n);
        chunk_left_ -= static_cast<int64_t>(n);
        body_bytes_ += static_cast<int64_t>(n);
        return Event::kData;
    }
    // The CR LF that ends the chunk's data.
    while (chunk_left_ > 0 && !in.empty()) {
        if (in[0] != (chunk_left_ == 2 ? '\r' : '\n')) return refused_now(400);
        in.remove_prefix(1);
        --chunk_left_;
    }
    if (chunk_left_ == 0) phase_ = Phase::kChunkSize;
    return Event::kNone;
}

Http1Parser::Event Http1Parser::until_close(std::string_view& in) {
    if (in.empty()) return Event::kNone;
    if (body_bytes_ + static_cast<int64_t>(in.size()) > limits_.max_body) return refused_now(413);
    data_ = in;
    body_bytes_ += static_cast<int64_t>(in.size());
    in.remove_prefix(in.size());
    return Event::kData;
}

Http1Parser::Event Http1Parser::complete() {
    head_bytes_ = 0;
    body_bytes_ = 0;
    phase_ = Phase::kStartLine;
    // No event after this one shows the last line: its memory goes.
    if (line_.capacity() > kKeepLine) {
        std::string().swap(line_);
        line_used_ = false;
    }
    return Event::kMessage;
}

const HeadLine& Http1Parser::read_line(std::string_view text, bool first) {
    if (first && !text.empty()) msg_ = Message();
    line_result_ = scan_head_line(text, server_, first);
    HeadLine& l = line_result_;
    switch (l.kind) {
        case HeadLine::kRequest:
            msg_.method = l.get ? Method::kGet : Method::kPost;
            if (l.get) chunk_size_ = 0;
            if (l.refuse != 0) {
                refuse(l.refuse);
                break;
            }
            if (l.parts < HeadLine::kTargetRead) break;
            msg_.target.assign(l.target);
            if (l.parts < HeadLine::kComplete) break;
            std::memcpy(msg_.version_, l.version.data(), sizeof msg_.version_);
            msg_.start_line_ok = true;
            break;
        case HeadLine::kStatus:
            std::memcpy(msg_.version_, l.version.data(), sizeof msg_.version_);
            msg_.status = l.status;
            msg_.start_line_ok = true;
            break;
        case HeadLine::kField: read_field(l); break;
        case HeadLine::kRefused:
            if (l.name == "HEAD")
                msg_.method = Method::kHead;
            else if (first)
                msg_.method = Method::kOther;
            refuse(l.refuse);
            break;
        case HeadLine::kNothing: break;
    }
    return l;
}

// Framing fields are read exactly or refused: a value that other parsers
// could take another way leaves the message's end unknowable.
void Http1Parser::read_field(HeadLine& l) {
    switch (l.field) {
        case HeadField::kContentLength:
            if (!l.shaped || l.overflow || (msg_.length_seen && l.number != chunk_size_)) {
                l.refuse = 400;
            } else if (l.number > limits_.max_body) {
                l.refuse = 413;
            } else {
                msg_.length_seen = true;
                chunk_size_ = l.number;
            }
            break;
        case HeadField::kTransferEncoding:
            if (msg_.encoding_seen) {
                l.refuse = 400;
                break;
            }
            msg_.encoding_seen = true;
            if (l.shaped)
                msg_.chunked = true;
            else
                l.refuse = 501;
            break;
        case HeadField::kConnection:
            // "close" anywhere in the Connection lines wins (where the head ends).
            msg_.close = msg_.close || l.close;
            msg_.keep_alive = msg_.keep_alive || l.shaped;
            break;
        case HeadField::kExpect: msg_.expect_continue = msg_.expect_continue || l.shaped; break;
        case HeadField::kUpgrade:
            if (l.shaped) msg_.upgrade_fields().token.assign(l.value);
            break;
        case HeadField::kWebSocketKey:
            if (l.shaped) msg_.upgrade_fields().websocket_key.assign(l.value);
            break;
        case HeadField::kWebSocketProtocol:
            if (l.shaped) msg_.upgrade_fields().websocket_protocol.assign(l.value);
            break;
        case HeadField::kClientTimestamp:
            if (l.shaped) msg_.client_timestamp = l.number;
            break;
        case HeadField::kErrorCode:
            if (l.shaped) msg_.error_code = l.number;
            break;
        case HeadField::kOtherFraming: l.refuse = 400; break;
        default: break;
    }
    if (l.refuse != 0) refuse(l.refuse);
}

}  // namespace oru::veltrine
