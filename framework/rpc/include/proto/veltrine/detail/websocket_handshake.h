#pragma once

// The server side of the WebSocket opening handshake over HTTP/1.1
// (RFC 6455, section 4.2): the lines of the 101 reply, prepared field by
// field as the request's head is read, and the hand-over of the connection
// to the WebSocket codec once the head is complete.

#include <string>
#include <string_view>

namespace oru::veltrine {

class Codec;
class Wire;

// A server wire with a WebSocket codec to hand over to.
bool websocket_upgrade_possible(const Wire& wire);

// The Upgrade token of WebSocket in the one spelling the wire keeps
// (the request may send it in any case).
inline constexpr const char* kWebSocketToken = "websocket";

// The Upgrade and Connection lines of the 101 reply.
void add_upgrade_lines(std::string& header);
// The Sec-WebSocket-Accept line answering the request's key.
void add_accept_line(std::string& header, const std::string& key);
// The Sec-WebSocket-Protocol line naming the protocol chosen.
void add_protocol_line(std::string& header, std::string_view protocol);

// Whether the head just read completes a handshake: it asked for WebSocket
// and its reply is still the 101 (`code` is the HTTP/1.1 codec's status;
// an error status given meanwhile replaces the 101).
bool websocket_upgrade_due(const Wire& wire, int code);

// Sends the encoded 101 `reply` as decode's output, then makes the
// WebSocket codec current; it reads on where the head ended.
void hand_over_to_websocket(Codec& from, Wire& wire, std::string reply);

}  // namespace oru::veltrine
