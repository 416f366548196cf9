#include "veltrine/detail/endpoint_text.h"

#include <algorithm>
#include <cstdio>

namespace oru::veltrine {

std::string without_user_info(const std::string& uri) {
    const size_t scheme = uri.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    // The user-info ends at the last "@" before the path, query or parameters.
    const size_t end = std::min(uri.find_first_of("/?;#", start), uri.size());
    if (end == start) return uri;
    const size_t at = uri.rfind('@', end - 1);
    if (at == std::string::npos || at < start) return uri;
    return uri.substr(0, start) + uri.substr(at + 1);
}

bool has_control_bytes(std::string_view text, bool blanks) {
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f || (blanks && c == ' ')) return true;
    }
    return false;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7f) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += ch;
        }
    }
    return out;
}

}  // namespace oru::veltrine
