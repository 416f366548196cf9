#pragma once

// HTTP/2 frames for tests and fuzzers, built and read byte by byte with the
// library's own frame and HPACK writers: a client's frames, and the frames a
// server wrote, split back into records.

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltrine/detail/hpack.h"
#include "veltrine/detail/http2_frame.h"

namespace oru::veltrine::test_support {

inline std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Hex digits to bytes; anything else (spaces between fields) is skipped.
inline std::string unhex(const std::string& text) {
    std::string out;
    std::string digits;
    for (char c : text)
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}

inline std::string be32(uint32_t v) {
    std::string s;
    h2::append_u32(s, v);
    return s;
}

inline std::string frame(uint8_t type, uint8_t flags, uint32_t id, const std::string& payload) {
    std::string s;
    h2::pack_frame_header(s, static_cast<uint32_t>(payload.size()), type, flags, id);
    return s + payload;
}

inline std::string settings(std::vector<std::pair<uint16_t, uint32_t>> entries) {
    std::string p;
    for (auto [id, v] : entries) h2::pack_setting(p, id, v);
    return frame(h2::SETTINGS, 0, 0, p);
}

// A header field as replies carry it: a literal never indexed, raw strings.
inline std::string lit(const std::string& name, const std::string& value) {
    std::string s;
    HpackEncoder::append_literal(s, name, value);
    return s;
}

// A gRPC message: the uncompressed flag, the length, the octets.
inline std::string grpc(const std::string& msg) {
    return std::string(1, '\0') + be32(static_cast<uint32_t>(msg.size())) + msg;
}

// Joins in order: a client's header blocks must be built in the order they are sent.
inline std::string join(std::initializer_list<std::string> parts) {
    std::string s;
    for (const auto& p : parts) s += p;
    return s;
}

inline std::string data(uint32_t id, const std::string& payload, bool end = true) {
    return frame(h2::DATA, end ? h2::END_STREAM : 0, id, payload);
}
inline std::string window_update(uint32_t id, uint32_t inc) { return frame(h2::WINDOW_UPDATE, 0, id, be32(inc)); }
inline std::string rst(uint32_t id, uint32_t code) { return frame(h2::RST_STREAM, 0, id, be32(code)); }
inline std::string ping(const std::string& payload, bool ack = false) {
    return frame(h2::PING, ack ? h2::ACK : 0, 0, payload);
}
inline std::string goaway(uint32_t last, uint32_t code, const std::string& debug = "") {
    return frame(h2::GOAWAY, 0, 0, be32(last) + be32(code) + debug);
}

// ---- the reading side

// What a client opens a connection with: the preface and an empty SETTINGS.
inline std::string client_preface() { return Http2Magic + frame(h2::SETTINGS, 0, 0, ""); }

// What the server announces, byte for byte, and its acknowledgement of the
// client's SETTINGS.
inline std::string server_settings() {
    return unhex(
        "000024 04 00 00000000"
        "0001 00001000  0002 00000000  0003 00002800"
        "0004 00400000  0005 00400000  0006 00002000");
}
inline std::string settings_ack() { return unhex("000000 04 01 00000000"); }

// A success reply in the gRPC form, and an error reply.
inline std::string ok_reply(uint32_t id, const std::string& body) {
    return frame(h2::HEADERS, h2::END_HEADERS, id, lit(":status", "200") + lit("content-type", "application/grpc")) +
           frame(h2::DATA, 0, id, grpc(body)) +
           frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, id, lit("grpc-status", "0"));
}
inline std::string error_reply(uint32_t id, const std::string& status, const std::string& grpc_status,
                               const std::string& message) {
    return frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, id,
                 lit(":status", status) + lit("content-type", "application/grpc") + lit("grpc-status", grpc_status) +
                     lit("grpc-message", message));
}

// The header block of a POST to `path`, from the client's own coder.
inline std::string request_block(HpackEncoder& enc, const std::string& path) {
    std::string block;
    enc.EncodeHeaderField(block, ":method", "POST", false);
    enc.EncodeHeaderField(block, ":scheme", "http", false);
    enc.EncodeHeaderField(block, ":path", path, false);
    return block;
}

// One frame as written; `id` keeps the reserved bit.
struct Frame {
    uint8_t type;
    uint8_t flags;
    uint32_t id;
    std::string payload;
};

// The whole frames at the front of `bytes`; `used` is where they end (a
// frame cut off, or trailing bytes, leave it short of the size).
inline std::vector<Frame> read_frames(std::string_view bytes, size_t& used) {
    std::vector<Frame> frames;
    used = 0;
    while (used + h2::kFrameHeaderSize <= bytes.size()) {
        const uint32_t len = h2::read_u24(bytes.data() + used);
        if (used + h2::kFrameHeaderSize + len > bytes.size()) break;
        frames.push_back({static_cast<uint8_t>(bytes[used + 3]), static_cast<uint8_t>(bytes[used + 4]),
                          h2::read_u32(bytes.data() + used + 5),
                          std::string(bytes.substr(used + h2::kFrameHeaderSize, len))});
        used += h2::kFrameHeaderSize + len;
    }
    return frames;
}

}  // namespace oru::veltrine::test_support
