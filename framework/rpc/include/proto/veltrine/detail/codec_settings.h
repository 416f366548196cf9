#pragma once

// What the codecs take from the configuration store, as plain values. This
// unit alone reads the store: it applies the values standing at library load
// and listens for later writes, so a connection sees a new value from its
// next message on. Every function may be called from any thread.

#include <cstdint>
#include <string>

namespace oru::veltrine {

// rpc.http.max_body_size: the largest request body on HTTP/1.1 and HTTP/2.
int64_t http_max_body_size();

// rpc.websocket.max_message_size: the largest joined WebSocket message.
int64_t websocket_max_message_size();

// rpc.http.default_headers: lines added to every HTTP/1.1 reply but a 101
// (empty: none). The text is replaced whole when the key is written; what
// this returns stays valid until the calling thread calls it again.
const std::string& http_default_headers();

// rpc.keepalive: the connections' idle limit in milliseconds; an HTTP/2
// reply may wait this long for window without any of its DATA going out.
int64_t idle_timeout_ms();

// oru.hostname, read once, at the first call: the instance name of traced replies.
const std::string& instance_name();

}  // namespace oru::veltrine
