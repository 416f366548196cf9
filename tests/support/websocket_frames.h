// WebSocket frames as a client sends them and as a server's are read back,
// the sample opening handshake, and a connection upgraded to WebSocket that
// is driven as the session drives it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "veltrine/detail/websocket_codec.h"
#include "wire_driver.h"

namespace oru::veltrine::test_support {

// Client frames.

inline const std::string kKey = std::string("\x37\xfa\x21\x3d", 4);

// A client frame: `first` is the first header byte (FIN, reserved bits,
// opcode). `form` forces the length form (0 = shortest, 126 or 127).
inline std::string client_frame(uint8_t first, const std::string& payload, bool masked = true, int form = 0,
                                const std::string& key = kKey) {
    std::string out(1, static_cast<char>(first));
    const uint64_t n = payload.size();
    const uint8_t mask_bit = masked ? 0x80 : 0;
    if (form == 0) form = n < 126 ? 0 : (n <= 0xffff ? 126 : 127);
    if (form == 0) {
        out.push_back(static_cast<char>(mask_bit | n));
    } else if (form == 126) {
        out.push_back(static_cast<char>(mask_bit | 126));
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    }
    if (!masked) return out + payload;
    out += key;
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

inline std::string text(const std::string& p, bool fin = true) { return client_frame(fin ? 0x81 : 0x01, p); }
inline std::string binary(const std::string& p, bool fin = true) { return client_frame(fin ? 0x82 : 0x02, p); }
inline std::string cont(const std::string& p, bool fin = true) { return client_frame(fin ? 0x80 : 0x00, p); }
inline std::string ping(const std::string& p) { return client_frame(0x89, p); }
inline std::string pong(const std::string& p) { return client_frame(0x8a, p); }
inline std::string close_frame(const std::string& p) { return client_frame(0x88, p); }
inline std::string code_bytes(uint16_t code) {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// A header that claims `length` bytes with the 64-bit form, and its key.
inline std::string head64(uint8_t first, uint64_t length) {
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((length >> s) & 0xff));
    return out + kKey;
}

// Server frames.

struct Frame {
    bool fin;
    int opcode;
    std::string payload;
    bool operator==(const Frame& o) const { return fin == o.fin && opcode == o.opcode && payload == o.payload; }
};

inline std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{fin=" << f.fin << " op=" << f.opcode << " len=" << f.payload.size() << "}";
}

// Parses what the server sent; server frames are never masked and never
// use reserved bits.
inline std::vector<Frame> server_frames(const std::string& bytes) {
    std::vector<Frame> out;
    size_t i = 0;
    while (i < bytes.size()) {
        EXPECT_GE(bytes.size() - i, 2u) << "truncated head";
        if (bytes.size() - i < 2) break;
        const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned char b1 = static_cast<unsigned char>(bytes[i + 1]);
        EXPECT_EQ(b0 & 0x70, 0) << "reserved bits";
        EXPECT_EQ(b1 & 0x80, 0) << "masked server frame";
        uint64_t n = b1 & 0x7f;
        i += 2;
        if (n == 126 || n == 127) {
            const int bytes_n = n == 126 ? 2 : 8;
            n = 0;
            for (int k = 0; k < bytes_n; ++k) n = (n << 8) | static_cast<unsigned char>(bytes[i + k]);
            i += bytes_n;
        }
        EXPECT_LE(i + n, bytes.size()) << "truncated payload";
        if (i + n > bytes.size()) break;
        out.push_back({(b0 & 0x80) != 0, b0 & 0x0f, bytes.substr(i, n)});
        i += n;
    }
    return out;
}

inline Frame reply_frame(const std::string& p) { return {true, 2, p}; }
inline Frame close_reply(uint16_t code) { return {true, 8, code ? code_bytes(code) : std::string()}; }
inline Frame pong_reply(const std::string& p) { return {true, 10, p}; }

// The sample opening handshake: its request and the server's answer.
inline const char* const kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
inline const char* const kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

// A connection, upgraded to WebSocket unless told otherwise, that answers
// every message with "re:" and the message.
struct WebSocketConn : WireDriver {
    explicit WebSocketConn(bool upgrade = true) {
        answer = [](const std::string& m) { return "re:" + m; };
        if (upgrade) wire.upgrade("websocket");
    }
    WebSocketCodec* codec() { return dynamic_cast<WebSocketCodec*>(wire.codec); }
    std::vector<Frame> frames() const { return server_frames(sent); }
};

}  // namespace oru::veltrine::test_support
