#pragma once

// HTTP/2 framing vocabulary (RFC 9113) and the small writers the codec and
// its streams share.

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
constexpr uint32_t kStreamIdMask = 0x7fffffff;
constexpr int64_t kMaxWindow = 0x7fffffff;
constexpr uint32_t kDefaultWindow = 65535;
constexpr uint32_t kMinMaxFrameSize = 16384;
constexpr uint32_t kMaxMaxFrameSize = 16777215;
constexpr size_t kGrpcPrefixSize = 5;

// Indexed by SettingId; index 0 is unused.
using Settings = std::array<uint32_t, 7>;

// What RFC 9113 assumes of a peer until its SETTINGS arrive.
Settings protocol_defaults();

// Appends a 9-byte frame header.
void append_frame_header(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id);
void append_u32(std::string& out, uint32_t value);
// A whole frame whose payload is one 32-bit value: RST_STREAM (the error
// code) or WINDOW_UPDATE (the increment).
std::string u32_frame(uint8_t type, uint32_t stream_id, uint32_t value);
uint32_t read_u32(const char* p);
uint32_t read_u24(const char* p);

// Header fields go out as literals never indexed with literal names and raw
// strings: no Huffman coding and no table state shared between replies.
size_t literal_size(size_t name_size, size_t value_size);
void append_literal(std::string& out, std::string_view name, std::string_view value);

// gRPC's percent-encoding of grpc-message: bytes outside 0x20..0x7e and '%'
// itself become %XX. Encoded sizes can be computed without building the text.
size_t percent_encoded_size(std::string_view text);
void append_percent_encoded(std::string& out, std::string_view text);
// Longest prefix of text whose encoded form fits in `limit` octets.
size_t percent_encoded_prefix(std::string_view text, size_t limit);

}  // namespace h2
}  // namespace oru::veltrine
