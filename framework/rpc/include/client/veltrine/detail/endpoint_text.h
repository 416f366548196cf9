#pragma once

#include <string>
#include <string_view>

namespace oru::veltrine {

// The address text without its user-info ("user:password@", which carries
// a token), for log lines and error texts.
std::string without_user_info(const std::string& uri);

// A control byte (0x00-0x1f, 0x7f) or, with `blanks`, a space: such a text
// must not reach a request line or a header line.
bool has_control_bytes(std::string_view text, bool blanks = false);

// The text with every control byte shown as "\xNN", for a log line that
// quotes what a peer or a caller sent.
std::string printable(std::string_view text);

}  // namespace oru::veltrine
