#pragma once

// HTTP/2 framing (RFC 9113 section 4 and 6): the vocabulary, the 9-octet
// frame header and the packing and unpacking of every frame type's payload.
// Pure functions over bytes: no connection, no state. Writers append to a
// caller's buffer, so a reply's frames can share one string.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru::veltrine {

// The 24-byte client connection preface.
extern const std::string Http2Magic;

namespace h2 {

enum FrameType : uint8_t {
    DATA = 0,
    HEADERS = 1,
    PRIORITY = 2,
    RST_STREAM = 3,
    SETTINGS = 4,
    PUSH_PROMISE = 5,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9,
};

enum Flag : uint8_t {
    END_STREAM = 0x1,
    ACK = 0x1,
    END_HEADERS = 0x4,
    PADDED = 0x8,
    PRIORITY_FLAG = 0x20,
};

enum ErrorCode : uint32_t {
    NO_ERROR = 0x0,
    PROTOCOL_ERROR = 0x1,
    INTERNAL_ERROR = 0x2,
    FLOW_CONTROL_ERROR = 0x3,
    SETTINGS_TIMEOUT = 0x4,
    STREAM_CLOSED = 0x5,
    FRAME_SIZE_ERROR = 0x6,
    REFUSED_STREAM = 0x7,
    CANCEL = 0x8,
    COMPRESSION_ERROR = 0x9,
    CONNECT_ERROR = 0xa,
    ENHANCE_YOUR_CALM = 0xb,
};

enum SettingId : uint16_t {
    SETTINGS_HEADER_TABLE_SIZE = 1,
    SETTINGS_ENABLE_PUSH = 2,
    SETTINGS_MAX_CONCURRENT_STREAMS = 3,
    SETTINGS_INITIAL_WINDOW_SIZE = 4,
    SETTINGS_MAX_FRAME_SIZE = 5,
    SETTINGS_MAX_HEADER_LIST_SIZE = 6,
};

constexpr size_t kFrameHeaderSize = 9;
constexpr size_t kPrioritySize = 5;
constexpr size_t kSettingSize = 6;
constexpr size_t kPingSize = 8;
constexpr uint32_t kStreamIdMask = 0x7fffffff;
constexpr int64_t kMaxWindow = 0x7fffffff;
constexpr uint32_t kDefaultWindow = 65535;
constexpr uint32_t kMinMaxFrameSize = 16384;
constexpr uint32_t kMaxMaxFrameSize = 16777215;

// Indexed by SettingId; index 0 is unused.
using Settings = std::array<uint32_t, 7>;

// What RFC 9113 assumes of a peer until its SETTINGS arrive.
Settings protocol_defaults();

// The 9 octets in front of every frame. The reserved bit of the identifier
// is dropped on reading and never set on writing.
struct FrameHeader {
    uint32_t length = 0;  // 24 bits
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t stream_id = 0;
};

// `p` holds at least kFrameHeaderSize octets.
FrameHeader unpack_frame_header(const char* p);
void pack_frame_header(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id);
inline void pack_frame_header(std::string& out, const FrameHeader& h) {
    pack_frame_header(out, h.length, h.type, h.flags, h.stream_id);
}
// The same 9 octets written in place, for a frame image that is patched.
void store_frame_header(char* p, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id);

uint32_t read_u32(const char* p);
uint32_t read_u24(const char* p);
void append_u32(std::string& out, uint32_t value);

// ---- payloads; every unpack returns false when the payload is malformed
// (a connection error of PROTOCOL_ERROR, or FRAME_SIZE_ERROR where the
// codec checks sizes first). Views point into the payload.

// The priority fields of HEADERS (PRIORITY flag) and of PRIORITY frames.
void pack_priority(std::string& out, uint32_t dependency, bool exclusive, uint8_t weight);
// `p` holds at least kPrioritySize octets.
void unpack_priority(const char* p, uint32_t& dependency, bool& exclusive, uint8_t& weight);

// DATA: the body between the pad length and the padding.
void pack_data(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view body, uint8_t pad_len = 0);
bool unpack_data(const FrameHeader& h, std::string_view payload, std::string_view& body);

// HEADERS: the block fragment between the pad length and priority fields and
// the padding. Without the PRIORITY flag, `dependency` is 0, `exclusive`
// false and `weight` 15 (RFC 9113 5.3.5's default of 16, minus one).
void pack_headers(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view block, uint8_t pad_len = 0,
                  uint32_t dependency = 0, bool exclusive = false, uint8_t weight = 15);
bool unpack_headers(const FrameHeader& h, std::string_view payload, std::string_view& block, uint32_t& dependency,
                    bool& exclusive, uint8_t& weight);

// PRIORITY: five octets.
void pack_priority_frame(std::string& out, uint32_t stream_id, uint32_t dependency, bool exclusive, uint8_t weight);
bool unpack_priority_frame(std::string_view payload, uint32_t& dependency, bool& exclusive, uint8_t& weight);

// RST_STREAM: the error code.
void pack_rst_stream(std::string& out, uint32_t stream_id, uint32_t error);
bool unpack_rst_stream(std::string_view payload, uint32_t& error);

// SETTINGS: six-octet entries; an ACK has none.
void pack_settings(std::string& out, const Settings& settings);
void pack_settings_ack(std::string& out);
void pack_setting(std::string& out, uint16_t id, uint32_t value);
// Entry `i` of a payload whose size was checked to be a multiple of six.
void unpack_setting(std::string_view payload, size_t i, uint16_t& id, uint32_t& value);
inline size_t setting_count(std::string_view payload) { return payload.size() / kSettingSize; }

// PUSH_PROMISE: the promised stream and its block fragment, padding as HEADERS.
void pack_push_promise(std::string& out, uint32_t stream_id, uint8_t flags, uint32_t promised, std::string_view block,
                       uint8_t pad_len = 0);
bool unpack_push_promise(const FrameHeader& h, std::string_view payload, uint32_t& promised, std::string_view& block);

// PING: eight opaque octets, echoed with ACK.
void pack_ping(std::string& out, uint8_t flags, std::string_view opaque);
bool unpack_ping(std::string_view payload, std::string_view& opaque);

// GOAWAY: the last stream processed, the error code and debug data.
void pack_goaway(std::string& out, uint32_t last_stream_id, uint32_t error, std::string_view debug);
bool unpack_goaway(std::string_view payload, uint32_t& last_stream_id, uint32_t& error, std::string_view& debug);

// WINDOW_UPDATE: the increment (31 bits).
void pack_window_update(std::string& out, uint32_t stream_id, uint32_t increment);
bool unpack_window_update(std::string_view payload, uint32_t& increment);

// CONTINUATION: the payload is the block fragment as it is.
void pack_continuation(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view fragment);

// A whole header block: HEADERS with `flags`, then CONTINUATION frames for
// what goes beyond `max_frame` octets; END_HEADERS is on the last frame.
void pack_header_block(std::string& out, uint32_t stream_id, uint8_t flags, std::string_view block, uint32_t max_frame);

}  // namespace h2
}  // namespace oru::veltrine
