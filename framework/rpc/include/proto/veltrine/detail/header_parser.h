#pragma once

// The HTTP/1.1 line parser: one pass over one line of a head (CR LF already
// removed) that says what the line holds and touches nothing. It knows
// HTTP/1.1 only: the message parser builds on it (Http1Parser), and the
// codec applies what it finds (HTTPCodec::parse_line).

#include <cstdint>
#include <functional>
#include <string_view>

namespace oru::veltrine {

// The header fields the parser recognises, in their accepted spellings.
enum class HeadField : uint8_t {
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
    kExpect,
    // Content-Length or Transfer-Encoding in another spelling: refused rather
    // than read with a framing other parties may see differently.
    kOtherFraming,
    kOther,
};

// What one line holds.
struct HeadLine {
    enum Kind : uint8_t {
        kNothing,  // empty, unrecognised, or a start line where none may stand
        kRequest,  // a request line, complete or broken off (see parts)
        kStatus,   // a status line
        kField,    // a header field line (HeadField::kOther: one this server does not read)
        kRefused,  // refused whatever follows: a head line outside the field
                   // grammar (400), a method that is not served (501)
    };
    enum Parts : uint8_t { kMethodRead = 1, kTargetRead = 2, kComplete = 3 };

    Kind kind = kNothing;
    int refuse = 0;  // the status that refuses the request, 0 = none

    // kRequest: how far the line got before it broke off (each part's
    // actions run even when a later part fails).
    uint8_t parts = 0;
    bool get = false;  // GET, else POST
    std::string_view target;
    std::string_view version;

    // kStatus
    int status = 0;

    // kField
    HeadField field = HeadField::kOther;
    std::string_view name;   // as sent (kRefused 501: the method)
    std::string_view value;  // from its first non-blank byte to the end
    bool shaped = false;     // the value has its field's form
    bool close = false;      // Connection: the list names "close"
    bool websocket = false;  // Upgrade: the value is "websocket", in any case
    int64_t number = 0;      // Content-Length, Client-Timestamp and Error-Code, saturated
    bool overflow = false;
};

// `server`: the line belongs to a request; `first`: a message begins with it.
HeadLine scan_head_line(std::string_view line, bool server, bool first);

// The parameters of a Keep-Alive field.
enum class KeepAliveParam : uint8_t { kTimeout, kMax };

// The parameters of a Keep-Alive value in order ("timeout=N", "max=N",
// numbers cut to 32 bits). True when the list ends with a complete
// parameter; parameters before a broken one are still given.
bool scan_keep_alive(std::string_view value, const std::function<void(KeepAliveParam, int64_t)>& each);

// RFC 9110 tchar: the bytes of a method, a field name or a transfer coding.
bool is_tchar(char c);

// A field line (CR LF removed) of the form token ":" value, the value made of
// visible bytes, blanks and 8-bit bytes; head and trailer lines of requests
// must have it.
bool is_field_line(std::string_view line);

// A chunk-size line (CR LF removed): hexadecimal digits, then extensions of
// the form ;name or ;name=value (a token or a quoted string), blanks only
// around ';' and '='. False for anything else and for a size beyond int64.
bool parse_chunk_size_line(std::string_view line, int64_t& size);

}  // namespace oru::veltrine
