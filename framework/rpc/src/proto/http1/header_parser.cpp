#include "veltrine/detail/header_parser.h"

#include <algorithm>
#include <cstdint>
#include <limits>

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
           c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '-' || c == '.' || c == '^' ||
           c == '_' || c == '`' || c == '|' || c == '~';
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
bool take(std::string_view h, size_t& i, const Spelling& s) {
    if (h.size() - i < s.size) return false;
    for (size_t k = 0; k < s.size; ++k)
        if (!same(s, k, h[i + k])) return false;
    i += s.size;
    return true;
}

constexpr size_t kCandidates = static_cast<size_t>(HeadField::kOther) + 1;

// Indexed by HeadField; the two last spell the framing fields in any case.
constexpr Spelling kNames[kCandidates - 1] = {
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
    spell("Expect", true),
    spell("Content-Length", true),
};
constexpr Spelling kOtherTransferEncoding = spell("Transfer-Encoding", true);

constexpr Spelling kGet = spell("GET");
constexpr Spelling kPost = spell("POST");
constexpr Spelling kHttp = spell("HTTP/");
constexpr Spelling kChunked = spell("chunked", true);
constexpr Spelling kHttp10 = spell("HTTP/1.0");
constexpr Spelling kHttp11 = spell("HTTP/1.1");
constexpr Spelling kTimeoutParam = spell("timeout=");
constexpr Spelling kMaxParam = spell("max=");

// Decimal digits from `i`, saturating at the int64 maximum. False when there
// is no digit; `overflow` tells whether the value did not fit.
bool digits(std::string_view h, size_t& i, int64_t& value, bool& overflow) {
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
bool digits_to_end(std::string_view h, size_t i, int64_t& value, bool& overflow) {
    return digits(h, i, value, overflow) && i == h.size();
}

// A token that runs to the end of the line.
bool token_to_end(std::string_view h, size_t i) {
    if (i >= h.size()) return false;
    for (; i < h.size(); ++i)
        if (!is_token(h[i])) return false;
    return true;
}

bool blanks_to_end(std::string_view h, size_t i) {
    while (i < h.size() && is_blank(h[i])) ++i;
    return i == h.size();
}

// A whole request line for a method that is not served: answered 501 rather
// than left unanswered or mistaken for garbage.
bool other_method_line(std::string_view h) {
    size_t i = 0;
    while (i < h.size() && in_class(h[i], kTcharClass)) ++i;
    if (i == 0 || i == h.size() || h[i] != ' ') return false;
    const size_t target = ++i;
    while (i < h.size() && h[i] != ' ' && in_class(h[i], kValueClass) && h[i] != '\t') ++i;
    if (i == target || i == h.size() || h[i] != ' ') return false;
    ++i;
    return take(h, i, kHttp) && h.size() - i == 3 && is_digit(h[i]) && h[i + 1] == '.' && is_digit(h[i + 2]);
}

HeadLine request_line(std::string_view h) {
    HeadLine l;
    size_t i = 0;
    const bool get = take(h, i, kGet);
    if ((!get && !take(h, i, kPost)) || i >= h.size() || !is_blank(h[i])) {
        if (other_method_line(h)) {
            l.kind = HeadLine::kRefused;
            l.refuse = 501;
            l.name = h.substr(0, h.find(' '));  // the method
        }
        return l;
    }
    ++i;
    l.kind = HeadLine::kRequest;
    l.get = get;
    l.parts = HeadLine::kMethodRead;

    const size_t start = i;
    bool control = false;
    for (; i < h.size() && !is_blank(h[i]); ++i) control |= !in_class(h[i], kValueClass);
    if (i == start || i == h.size()) return l;
    if (control) {
        // A bare CR or LF in the target ends the line for some parsers.
        l.refuse = 400;
        return l;
    }
    l.target = h.substr(start, i - start);
    l.parts = HeadLine::kTargetRead;
    ++i;

    const size_t version = i;
    if (!take(h, i, kHttp) || h.size() - i < 3 || !is_digit(h[i]) || h[i + 1] != '.' || !is_digit(h[i + 2])) return l;
    for (i += 3; i < h.size(); ++i)
        if (h[i] != '\r' && h[i] != '\n') return l;
    l.version = h.substr(version, 8);
    l.parts = HeadLine::kComplete;
    // Only the versions this server speaks; another one is not answered in its name.
    size_t v = 0;
    if (!take(l.version, v, kHttp10) && !take(l.version, v, kHttp11)) l.refuse = 505;
    return l;
}

// Connection: a comma-separated list of tokens, in any case.
void connection_tokens(std::string_view value, HeadLine& l) {
    size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && (is_blank(value[i]) || value[i] == ',')) ++i;
        const size_t start = i;
        while (i < value.size() && in_class(value[i], kTcharClass)) ++i;
        const std::string_view token = value.substr(start, i - start);
        size_t k = 0;
        static constexpr Spelling kKeepAliveToken = spell("keep-alive", true);
        static constexpr Spelling kCloseToken = spell("close", true);
        if (token.size() == kKeepAliveToken.size && take(token, k, kKeepAliveToken)) l.shaped = true;
        if (token.size() == kCloseToken.size && take(token, k, kCloseToken)) l.close = true;
        while (i < value.size() && value[i] != ',') ++i;
    }
}

HeadLine status_line(std::string_view h) {
    HeadLine l;
    size_t i = 0;
    if (!take(h, i, kHttp) || h.size() - i < 7) return l;
    if (!is_digit(h[i]) || h[i + 1] != '.' || !is_digit(h[i + 2]) || !is_blank(h[i + 3])) return l;
    i += 4;
    int code = 0;
    for (int k = 0; k < 3; ++k, ++i) {
        if (!is_digit(h[i])) return l;
        code = code * 10 + (h[i] - '0');
    }
    l.kind = HeadLine::kStatus;
    l.version = h.substr(0, 8);
    l.status = code;
    return l;
}

// Whether the name at the start of `h` is spelled `s` (its letters in the
// cases it allows).
bool spelled(std::string_view h, const Spelling& s) {
    for (size_t k = 0; k < s.size; ++k)
        if (!same(s, k, h[k])) return false;
    return true;
}

// A name ends at the first ':' or blank, and no spelling holds either, so
// only the spellings of that length can match; the lowest index wins.
HeadField field_name(std::string_view h, size_t& i) {
    size_t end = 0;
    while (end < h.size() && h[end] != ':' && !is_blank(h[end])) ++end;
    if (end == h.size()) return HeadField::kOther;
    for (size_t f = 0; f < kCandidates - 1; ++f) {
        const Spelling& s = kNames[f];
        if (s.size != end || !spelled(h, s)) continue;
        if (f == static_cast<size_t>(HeadField::kKeepAlive) && h[end] != ':') continue;
        i = end;
        return static_cast<HeadField>(f);
    }
    if (end == kOtherTransferEncoding.size && spelled(h, kOtherTransferEncoding)) {
        i = end;
        return HeadField::kOtherFraming;
    }
    return HeadField::kOther;
}

HeadLine field_line(std::string_view h, bool server) {
    HeadLine l;
    // A server reads framing from these lines, so a line that other parsers
    // could read another way is refused rather than skipped.
    if (server && !is_field_line(h)) {
        l.kind = HeadLine::kRefused;
        l.refuse = 400;
        return l;
    }
    size_t i = 0;
    l.field = field_name(h, i);
    if (l.field == HeadField::kOther) {
        // A field this server does not read: its name and value as they stand.
        const size_t colon = h.find(':');
        if (colon == std::string_view::npos || colon == 0) return l;
        size_t name_end = colon;
        while (name_end > 0 && is_blank(h[name_end - 1])) --name_end;
        size_t v = colon + 1;
        while (v < h.size() && is_blank(h[v])) ++v;
        l.kind = HeadLine::kField;
        l.name = h.substr(0, name_end);
        l.value = h.substr(v);
        return l;
    }
    const size_t name_size = i;
    while (i < h.size() && is_blank(h[i])) ++i;
    if (i >= h.size() || h[i] != ':') return l;
    ++i;
    while (i < h.size() && is_blank(h[i])) ++i;
    l.kind = HeadLine::kField;
    l.name = h.substr(0, name_size);
    l.value = h.substr(i);
    switch (l.field) {
        case HeadField::kContentLength: {
            size_t k = i;
            l.shaped = digits(h, k, l.number, l.overflow) && blanks_to_end(h, k);
            break;
        }
        case HeadField::kTransferEncoding: {
            size_t k = i;
            l.shaped = take(h, k, kChunked) && blanks_to_end(h, k);
            break;
        }
        case HeadField::kConnection: connection_tokens(l.value, l); break;
        case HeadField::kExpect: {
            static constexpr Spelling kContinue = spell("100-continue", true);
            size_t k = i;
            l.shaped = take(h, k, kContinue) && blanks_to_end(h, k);
            break;
        }
        case HeadField::kUpgrade: {
            // The protocol name is a token compared in any case.
            static constexpr Spelling kWebSocket = spell("websocket", true);
            size_t k = i;
            l.shaped = token_to_end(h, i);
            l.websocket = l.shaped && take(h, k, kWebSocket) && k == h.size();
            break;
        }
        case HeadField::kWebSocketKey:
        case HeadField::kWebSocketProtocol: l.shaped = token_to_end(h, i); break;
        case HeadField::kClientTimestamp:
        case HeadField::kErrorCode: l.shaped = digits_to_end(h, i, l.number, l.overflow); break;
        default: break;
    }
    return l;
}

}  // namespace

HeadLine scan_head_line(std::string_view line, bool server, bool first) {
    if (line.empty()) return HeadLine();
    if (first) {
        // Start lines are recognised only where a message begins.
        if (server) return request_line(line);
        return line[0] == 'H' ? status_line(line) : HeadLine();
    }
    return field_line(line, server);
}

bool scan_keep_alive(std::string_view h, const std::function<void(KeepAliveParam, int64_t)>& each) {
    size_t i = 0;
    for (;;) {
        KeepAliveParam code;
        if (take(h, i, kTimeoutParam))
            code = KeepAliveParam::kTimeout;
        else if (take(h, i, kMaxParam))
            code = KeepAliveParam::kMax;
        else
            return false;
        int64_t n = 0;
        bool overflow = false;
        if (!digits(h, i, n, overflow)) return false;
        const bool end = i == h.size() || h[i] == '\r' || h[i] == '\n';
        if (!end && h[i] != ',') return false;
        each(code, std::min<int64_t>(n, std::numeric_limits<int32_t>::max()));
        if (end) return true;
        ++i;
        while (i < h.size() && is_blank(h[i])) ++i;
    }
}

bool is_tchar(char c) { return in_class(c, kTcharClass); }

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

}  // namespace oru::veltrine
