#pragma once

// The named signals that carry control information between sessions,
// wires, codecs, routes and guards. Header fields travel under their own
// names as sent; these keys begin with an underscore so they never clash.

namespace oru::veltrine::keys {

// A client connection: the path of the next request (the wire turns client).
inline constexpr const char* kRequest = "_request_";
// Replace the wire's codec by the named one.
inline constexpr const char* kUpgrade = "_upgrade_";
// A client connection: the Host header and the credentials of its requests.
inline constexpr const char* kHost = "_host_";
inline constexpr const char* kAuth = "_auth_";
// A request line: its method, then its whole target (what routing reads).
inline constexpr const char* kRequestMethod = "_Request-Method";
inline constexpr const char* kCanonicalizedResource = "_Canonicalized-Resource";
// An HTTP/2 stream: the status of its reply, in decimal.
inline constexpr const char* kErrorCode = "_error-code_";
// An HTTP/2 connection: answer waiting streams with 408 and go away.
inline constexpr const char* kTimeout = "_timeout_";
// The connection now carries the messages of one upgraded request.
inline constexpr const char* kUpgraded = "_upgraded_";
// The bytes that opened the connection cannot start a request: the HTTP/1.1
// codec answers them with the status in the value and closes.
inline constexpr const char* kRefuse = "_refuse_";
// A request asks to be told to send its body: the hook answers true when its
// head already decides a refusal.
inline constexpr const char* kExpectContinue = "_expect_continue_";

}  // namespace oru::veltrine::keys
