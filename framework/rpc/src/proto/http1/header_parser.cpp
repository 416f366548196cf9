#include "veltrine/detail/header_parser.h"

#include <cstdint>
#include <limits>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/http_codec.h"
#include "veltrine/signature.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

namespace {

constexpr int64_t kMaxNumber = std::numeric_limits<int64_t>::max();

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

constexpr bool token_char(unsigned char c) {
    return c == '*' || c == '+' || c == '-' || c == '.' || c == '/' || (c >= '0' && c <= ':') || c == '=' ||
           (c >= 'A' && c <= 'Z') || c == '\\' || c == '_' || (c >= 'a' && c <= 'z');
}

// RFC 9110 tchar: what a field name, a transfer coding or a chunk extension
// name is made of.
constexpr bool tchar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '!' || c == '#' ||
           c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '-' || c == '.' ||
           c == '^' || c == '_' || c == '`' || c == '|' || c == '~';
}

// A field value holds visible bytes, blanks and 8-bit bytes: no other control byte.
constexpr bool value_char(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// Quoted-string text: like a value, without '"' and '\\'.
constexpr bool qdtext(unsigned char c) { return value_char(c) && c != '"' && c != '\\'; }

enum CharClass : uint8_t { kTokenClass = 1, kTcharClass = 2, kValueClass = 4, kQdtextClass = 8 };

struct ClassTable {
    uint8_t bits[256] = {};
    constexpr ClassTable() {
        for (int c = 0; c < 256; ++c) {
            const auto u = static_cast<unsigned char>(c);
            bits[c] = static_cast<uint8_t>((token_char(u) ? kTokenClass : 0) | (tchar(u) ? kTcharClass : 0) |
                                           (value_char(u) ? kValueClass : 0) | (qdtext(u) ? kQdtextClass : 0));
        }
    }
};
constexpr ClassTable kClasses;
bool in_class(char c, CharClass k) { return (kClasses.bits[static_cast<unsigned char>(c)] & k) != 0; }
bool is_token(char c) { return in_class(c, kTokenClass); }

// A spelling with '^' before each letter that may come in either case.
struct Spelling {
    char text[24] = {};
    uint8_t size = 0;
    uint32_t either = 0;  // bit i: letter i may be either case
};

constexpr Spelling spell(const char* p, bool any_case = false) {
    Spelling s;
    for (bool mark = false; *p; ++p) {
        if (*p == '^') {
            mark = true;
            continue;
        }
        bool letter = (*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z');
        if ((mark || any_case) && letter) s.either |= 1u << s.size;
        s.text[s.size++] = *p;
        mark = false;
    }
    return s;
}

bool same(const Spelling& s, size_t i, char c) {
    char p = s.text[i];
    return c == p || (((s.either >> i) & 1u) && (c | 0x20) == (p | 0x20));
}

// Matches `s` at `i` and advances past it; leaves `i` alone on a mismatch.
bool take(const std::string& h, size_t& i, const Spelling& s) {
    if (h.size() - i < s.size) return false;
    for (size_t k = 0; k < s.size; ++k)
        if (!same(s, k, h[i + k])) return false;
    i += s.size;
    return true;
}

enum Field : uint8_t {
    kAuthorization,
    kContentMd5,
    kContentType,
    kDate,
    kContentLength,
    kTransferEncoding,
    kConnection,
    kKeepAlive,
    kUpgrade,
    kWebSocketKey,
    kWebSocketProtocol,
    kClientTimestamp,
    kErrorCode,
    // The framing fields in any other spelling: such a message is refused
    // rather than read with a framing other parties may see differently.
    kOtherContentLength,
    kOtherTransferEncoding,
    kCandidates,
};

constexpr Spelling kNames[kCandidates] = {
    spell("^Authorization"),
    spell("Content-M^D5"),
    spell("Content-^Type"),
    spell("Date"),
    spell("^Content-^Length"),
    spell("^Transfer-^Encoding"),
    spell("^Connection"),
    spell("Keep-Alive"),
    spell("^Upgrade"),
    spell("^Sec-^Web^Socket-^Key"),
    spell("^Sec-^Web^Socket-^Protocol"),
    spell("^Client-^Timestamp"),
    spell("^Error-^Code"),
    spell("Content-Length", true),
    spell("Transfer-Encoding", true),
};

constexpr Spelling kGet = spell("GET");
constexpr Spelling kPost = spell("POST");
constexpr Spelling kHttp = spell("HTTP/");
constexpr Spelling kChunked = spell("chunked", true);
constexpr Spelling kKeepAliveToken = spell("^keep-^alive");
constexpr Spelling kTimeoutParam = spell("timeout=");
constexpr Spelling kMaxParam = spell("max=");

const std::string& key_request_method() {
    static const std::string* k = new std::string("_Request-Method");
    return *k;
}
const std::string& key_resource() {
    static const std::string* k = new std::string("_Canonicalized-Resource");
    return *k;
}

// Decimal digits from `i`, saturating at the int64 maximum. False when there
// is no digit; `overflow` tells whether the value did not fit.
bool digits(const std::string& h, size_t& i, int64_t& value, bool& overflow) {
    size_t start = i;
    value = 0;
    overflow = false;
    for (; i < h.size() && is_digit(h[i]); ++i) {
        int d = h[i] - '0';
        if (value > (kMaxNumber - d) / 10) {
            overflow = true;
            value = kMaxNumber;
        } else if (!overflow) {
            value = value * 10 + d;
        }
    }
    return i > start;
}

// Digits that run to the end of the line.
bool digits_to_end(const std::string& h, size_t i, int64_t& value) {
    bool overflow = false;
    return digits(h, i, value, overflow) && i == h.size();
}

// A token that runs to the end of the line.
bool token_to_end(const std::string& h, size_t i) {
    if (i >= h.size()) return false;
    for (; i < h.size(); ++i)
        if (!is_token(h[i])) return false;
    return true;
}

bool blanks_to_end(const std::string& h, size_t i) {
    while (i < h.size() && is_blank(h[i])) ++i;
    return i == h.size();
}

int32_t clamp32(int64_t v) { return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v); }

class LineScanner {
public:
    LineScanner(const std::string& h, Wire& wire, HTTPCodec& codec) : h_(h), wire_(wire), codec_(codec) {}

    bool run() {
        if (h_.empty()) return false;
        if (codec_.first_line_) {
            // Start lines are recognised only where a message begins.
            if (wire_.server_) return h_[0] == 'G' || h_[0] == 'P' ? request_line() : false;
            return h_[0] == 'H' ? status_line() : false;
        }
        return header_field();
    }

private:
    // Delivers a named signal; false when the hook replaced the codec, which
    // ends the scan.
    bool signal(const std::string& key, const std::string& value) {
        wire_.handle_signal(key, value);
        return wire_.codec == &codec_;
    }

    bool request_line() {
        size_t i = 0;
        const bool get = take(h_, i, kGet);
        if (!get && !take(h_, i, kPost)) return false;
        if (i >= h_.size() || !is_blank(h_[i])) return false;
        ++i;

        wire_.flags_ &= ~HTTPCodec::kMessageBits;
        wire_.protocol_.clear();
        if (get) {
            codec_.chunk_size_ = 0;
            wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
        }
        static const std::string kGetText("GET");
        static const std::string kPostText("POST");
        const std::string& method = get ? kGetText : kPostText;
        if (!signal(key_request_method(), method)) return false;
        if (!codec_.handle_signal(TIME_REQUEST_START, 0))
            wire_.tracker_(Wire::REQUEST_START) = static_cast<long>(get_timestamp_us());

        size_t start = i;
        bool control = false;
        for (; i < h_.size() && !is_blank(h_[i]); ++i) control |= !in_class(h_[i], kValueClass);
        if (i == start || i == h_.size()) return false;
        if (control) {
            // A bare CR or LF in the target ends the line for some parsers.
            codec_.refuse(400);
            return false;
        }
        std::string target(h_, start, i - start);
        ++i;
        if (!signal(key_resource(), target)) return false;
        if (!codec_.handle_signal(CNT_REQUESTS, 1) && wire_.tracker_.need_record_) local_builtin_counter().requests += 1;

        const size_t version = i;
        if (!take(h_, i, kHttp) || h_.size() - i < 3 || !is_digit(h_[i]) || h_[i + 1] != '.' ||
            !is_digit(h_[i + 2]))
            return false;
        for (i += 3; i < h_.size(); ++i)
            if (h_[i] != '\r' && h_[i] != '\n') return false;

        HTTPContext& ctx = codec_.context_;
        ctx.exit_ = false;
        ctx.tracing_ = false;
        ctx.method_ = method;
        ctx.uri_ = std::move(target);
        ctx.protocol_.assign(h_, version, 8);
        ctx.code_ = 0;
        codec_.start_line_ok_ = true;
        return true;
    }

    bool status_line() {
        size_t i = 0;
        if (!take(h_, i, kHttp) || h_.size() - i < 7) return false;
        if (!is_digit(h_[i]) || h_[i + 1] != '.' || !is_digit(h_[i + 2]) || !is_blank(h_[i + 3])) return false;
        i += 4;
        int code = 0;
        for (int k = 0; k < 3; ++k, ++i) {
            if (!is_digit(h_[i])) return false;
            code = code * 10 + (h_[i] - '0');
        }
        wire_.flags_ &= ~HTTPCodec::kMessageBits;
        HTTPContext& ctx = codec_.context_;
        ctx.exit_ = false;
        ctx.tracing_ = false;
        ctx.uri_.clear();
        ctx.method_.clear();
        ctx.protocol_.assign(h_, 0, 8);
        ctx.code_ = code;
        codec_.start_line_ok_ = true;
        return true;
    }

    // Runs all candidate names side by side over the line's first bytes.
    bool header_field() {
        // A server reads framing from these lines, so a line that other
        // parsers could read another way is refused rather than skipped.
        if (wire_.server_ && !is_field_line(h_)) {
            codec_.refuse(400);
            return false;
        }
        uint32_t alive = (1u << kCandidates) - 1;
        size_t i = 0;
        int field = -1;
        for (; i < h_.size() && field < 0; ++i) {
            const char c = h_[i];
            uint32_t next = 0;
            for (uint32_t rest = alive; rest; rest &= rest - 1) {
                const int f = __builtin_ctz(rest);
                const Spelling& s = kNames[f];
                if (i < s.size) {
                    if (same(s, i, c)) next |= 1u << f;
                } else if (c == ':' || (is_blank(c) && f != kKeepAlive)) {
                    field = f;  // lowest index first: the tabled spelling wins
                    break;
                }
            }
            if (field >= 0) break;
            alive = next;
            if (!alive) return false;
        }
        if (field < 0) return false;

        const size_t name_size = i;
        while (i < h_.size() && is_blank(h_[i])) ++i;
        if (i >= h_.size() || h_[i] != ':') return false;
        ++i;
        while (i < h_.size() && is_blank(h_[i])) ++i;
        return value(static_cast<Field>(field), name_size, i);
    }

    bool value(Field field, size_t name_size, size_t i) {
        HTTPContext& ctx = codec_.context_;
        int64_t n = 0;
        switch (field) {
            case kAuthorization:
            case kContentMd5:
            case kContentType:
            case kDate:
                if (i < h_.size()) signal(std::string(h_, 0, name_size), std::string(h_, i));
                return false;
            case kContentLength:
                return content_length(i);
            case kTransferEncoding:
                if (codec_.encoding_seen_) {
                    codec_.refuse(400);
                    return false;
                }
                codec_.encoding_seen_ = true;
                if (take(h_, i, kChunked) && blanks_to_end(h_, i)) {
                    wire_.flags_ |= WIRE_HTTP_CHUNK_ENCODING;
                    return true;
                }
                codec_.refuse(501);
                return false;
            case kConnection:
                if (take(h_, i, kKeepAliveToken) && i == h_.size()) {
                    wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
                    return true;
                }
                return false;
            case kKeepAlive:
                return keep_alive(i);
            case kUpgrade:
                if (!token_to_end(h_, i)) return false;
                wire_.protocol_.assign(h_, i);
                if (wire_.protocol_ == "websocket" && websocket_possible()) {
                    wire_.flags_ |= WIRE_HTTP_KEEP_ALIVE;
                    ctx.header_ += "Upgrade: websocket\r\n";
                    ctx.header_ += "Connection: Upgrade\r\n";
                    ctx.code_ = -101;
                }
                return true;
            case kWebSocketKey:
                if (!token_to_end(h_, i)) return false;
                if (websocket_possible()) {
                    ctx.header_ += "Sec-WebSocket-Accept: ";
                    ctx.header_ += Sha1Signature({h_.substr(i), "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"});
                    ctx.header_ += "\r\n";
                }
                return true;
            case kWebSocketProtocol:
                if (!token_to_end(h_, i)) return false;
                if (websocket_possible()) {
                    ctx.header_ += "Sec-WebSocket-Protocol: ";
                    ctx.header_.append(h_, i, std::string::npos);
                    ctx.header_ += "\r\n";
                }
                return true;
            case kClientTimestamp:
                if (!digits_to_end(h_, i, n)) return false;
                // Timing headers belong to server replies; on a client the
                // extra lines are its own request lines (Authorization).
                if (!wire_.server_) return true;
                ctx.header_.assign("Client-Timestamp: ");
                ctx.header_.append(h_, i, std::string::npos);
                ctx.header_ += "\r\n";
                ctx.tracing_ = true;
                return true;
            case kErrorCode:
                if (!digits_to_end(h_, i, n)) return false;
                // Anything past the status range goes out as 500 anyway.
                ctx.code_ = -static_cast<int>(n > 1000 ? 1000 : n);
                return true;
            case kOtherContentLength:
            case kOtherTransferEncoding:
                codec_.refuse(400);
                return false;
            case kCandidates:
                break;
        }
        return false;
    }

    // A length that does not parse cleanly makes the message's framing
    // unknowable, so it is refused rather than ignored.
    bool content_length(size_t i) {
        int64_t n = 0;
        bool overflow = false;
        if (!digits(h_, i, n, overflow) || !blanks_to_end(h_, i) || overflow ||
            (codec_.length_seen_ && n != codec_.chunk_size_)) {
            codec_.refuse(400);
            return false;
        }
        if (n > http_max_body_size()) {
            codec_.refuse(413);
            return false;
        }
        codec_.length_seen_ = true;
        codec_.chunk_size_ = n;
        wire_.flags_ |= WIRE_HTTP_CONTENT_LENGTH;
        return true;
    }

    bool keep_alive(size_t i) {
        for (;;) {
            SignalCode code;
            if (take(h_, i, kTimeoutParam))
                code = WIRE_KEEPALIVE_TIMEOUT;
            else if (take(h_, i, kMaxParam))
                code = WIRE_KEEPALIVE_MAX;
            else
                return false;
            int64_t n = 0;
            bool overflow = false;
            if (!digits(h_, i, n, overflow)) return false;
            const bool end = i == h_.size() || h_[i] == '\r' || h_[i] == '\n';
            if (!end && h_[i] != ',') return false;
            codec_.handle_signal(code, clamp32(n));
            if (end) return true;
            ++i;
            while (i < h_.size() && is_blank(h_[i])) ++i;
        }
    }

    // Only a server with a WebSocket codec to hand over to prepares a 101.
    bool websocket_possible() const { return wire_.server_ && Wire::has_codec("websocket"); }

    const std::string& h_;
    Wire& wire_;
    HTTPCodec& codec_;
};

}  // namespace

bool is_field_line(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && in_class(line[i], kTcharClass)) ++i;
    if (i == 0 || i == line.size() || line[i] != ':') return false;
    for (++i; i < line.size(); ++i)
        if (!in_class(line[i], kValueClass)) return false;
    return true;
}

bool parse_chunk_size_line(std::string_view line, int64_t& size) {
    size_t i = 0;
    size = 0;
    for (; i < line.size(); ++i) {
        const char c = line[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
            d = (c | 0x20) - 'a' + 10;
        else
            break;
        if (size > (std::numeric_limits<int64_t>::max() >> 4)) return false;
        size = size * 16 + d;
    }
    if (i == 0) return false;
    auto skip_blanks = [&] {
        while (i < line.size() && is_blank(line[i])) ++i;
    };
    auto token = [&] {
        const size_t start = i;
        while (i < line.size() && in_class(line[i], kTcharClass)) ++i;
        return i > start;
    };
    // Extensions: *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ),
    // read and ignored. Blanks stand only around ';' and '='.
    while (i < line.size()) {
        skip_blanks();
        if (i == line.size() || line[i] != ';') return false;
        ++i;
        skip_blanks();
        if (!token()) return false;
        const size_t after_name = i;
        skip_blanks();
        if (i == line.size() || line[i] != '=') {
            if (i != after_name) return false;  // blanks that no '=' follows
            continue;
        }
        ++i;
        skip_blanks();
        if (i < line.size() && line[i] == '"') {
            for (++i;; ++i) {
                if (i == line.size()) return false;
                if (line[i] == '"') break;
                if (line[i] == '\\') {
                    if (++i == line.size() || !in_class(line[i], kValueClass)) return false;
                } else if (!in_class(line[i], kQdtextClass)) {
                    return false;
                }
            }
            ++i;
        } else if (!token()) {
            return false;
        }
    }
    return true;
}

bool parse_header(const std::string& header, Wire& wire) {
    auto* codec = dynamic_cast<HTTPCodec*>(wire.codec);
    if (!codec) return false;
    return parse_header(header, wire, *codec);
}

bool parse_header(const std::string& header, Wire& wire, HTTPCodec& codec) {
    return LineScanner(header, wire, codec).run();
}

}  // namespace oru::veltrine
