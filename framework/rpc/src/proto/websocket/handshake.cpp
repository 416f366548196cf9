#include "veltrine/detail/websocket_handshake.h"

#include <utility>

#include "veltrine/signature.h"
#include "veltrine/wire.h"

namespace oru::veltrine {

namespace {

// The GUID the accept value is computed with (RFC 6455, section 1.3).
const char* const kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

}  // namespace

bool websocket_upgrade_possible(const Wire& wire) { return wire.server_ && Wire::has_codec("websocket"); }

void add_upgrade_lines(std::string& header) { header += "Upgrade: websocket\r\nConnection: Upgrade\r\n"; }

void add_accept_line(std::string& header, const std::string& key) {
    header += "Sec-WebSocket-Accept: ";
    header += Sha1Signature({key, kAcceptGuid});
    header += "\r\n";
}

void add_protocol_line(std::string& header, std::string_view protocol) {
    header += "Sec-WebSocket-Protocol: ";
    header += protocol;
    header += "\r\n";
}

bool websocket_upgrade_due(const Wire& wire, int code) {
    return code == -101 && wire.protocol_ == kWebSocketToken && websocket_upgrade_possible(wire);
}

void hand_over_to_websocket(Codec& from, Wire& wire, std::string reply) {
    wire.send_from_decode(std::move(reply));
    from.upgrade("websocket");
}

}  // namespace oru::veltrine
