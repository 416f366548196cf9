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

}  // namespace oru::veltrine
