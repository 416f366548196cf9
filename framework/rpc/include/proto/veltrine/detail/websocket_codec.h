#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "veltrine/wire.h"

namespace oru::veltrine {

// Server side of WebSocket framing. Installed by the HTTP/1.1 codec after it
// has answered an upgrade with 101. Client frames are unmasked, fragments are
// joined, and every complete data message reaches the session as one request;
// replies go back as single unmasked binary frames. Pings are answered here,
// a close is answered with a close, protocol violations end the connection
// with a close frame carrying the reason code.
class WebSocketCodec : public Codec {
public:
    // Close status codes this codec sends.
    enum CloseCode : uint16_t {
        kCloseNormal = 1000,
        kCloseGoingAway = 1001,
        kCloseProtocolError = 1002,
        kClosePolicyViolation = 1008,
        kCloseTooBig = 1009,
        kCloseInternalError = 1011,
    };
    enum Opcode : uint8_t {
        kContinuation = 0x0,
        kText = 0x1,
        kBinary = 0x2,
        kClose = 0x8,
        kPing = 0x9,
        kPong = 0xa,
    };
    static constexpr size_t kMaxControlPayload = 125;
    // Frames that carry nothing (empty fragments, unsolicited pongs) in a
    // row, within one window, before the connection is closed with 1008; a
    // run that took longer than the window starts anew, so a slow heartbeat
    // of pongs never reaches the limit.
    static constexpr uint32_t kMaxIdleFrames = 4096;
    static constexpr int64_t kIdleFramesWindowMs = 1000;
    // Decode states: what the next frame of the wire holds.
    static constexpr int32_t kStateHead = 0;      // the 2-byte head
    static constexpr int32_t kStateExtended = 2;  // extended length and masking key
    static constexpr int32_t kStatePayload = 14;  // the payload

    WebSocketCodec(Wire& wire, Codec* previous);
    ~WebSocketCodec() override;

    std::string* decode(std::string& frame) override;
    std::string encode(const char* data, int32_t length) override;
    using Codec::handle_signal;
    bool handle_signal(SignalCode code, int64_t value) override;
    bool awaiting_reply() const override { return awaiting_ && !exit_; }

    bool has_mask() const { return (static_cast<unsigned char>(head_[1]) & 0x80) != 0; }
    // The payload length the current head announces (0 before it is known).
    uint64_t payload_length() const;
    // Bytes of the current frame's header: 2, plus the extended length, plus the key.
    int32_t frame_length() const;

    // One unmasked server frame with FIN set.
    static std::string make_frame(uint8_t opcode, const char* data, size_t size);
    // A close frame with a status code (none when `code` is 0).
    static std::string make_close(uint16_t code);
    // Whether a client may send `code` in a close frame.
    static bool valid_close_code(uint32_t code);

    std::string head_;      // 2 head bytes, 8 for the extended length, 4 for the key
    int32_t byte_cnt_ = 0;  // decode state, see above
    int64_t msg_cnt_ = 0;   // data messages delivered on this connection
    int32_t opcode_ = 0;    // opcode of the current frame
    bool exit_ = false;     // a close frame went out: nothing more is read or sent

private:
    std::string* on_head(std::string& frame);
    std::string* on_extended(std::string& frame);
    std::string* on_payload(std::string& frame);
    std::string* on_close(const std::string& payload);
    std::string* deliver(std::string* message);
    std::string* fail(uint16_t code, const char* why);
    void send_close(uint16_t code);
    void next_head();
    // Counts a frame without progress; false once the peer sent too many.
    bool idle_frame();

    std::string message_;         // fragments of the message being joined
    bool in_message_ = false;     // a fragmented message is under way
    std::string ping_payload_;    // echoed by the next pong
    bool awaiting_ = false;       // a delivered message waits for its reply
    bool error_pending_ = false;  // the next reply carries a handler error
    bool announced_ = false;      // the connection's hook was told about the upgrade
    uint32_t idle_frames_ = 0;    // frames without progress in a row
    int64_t idle_since_ms_ = 0;   // steady ms of the first of them
};

}  // namespace oru::veltrine
