#include "veltrine/detail/http2_fields.h"

#include <limits>

namespace oru::veltrine {

namespace {

// Names are lower case on HTTP/2; no control bytes, blanks or 8-bit bytes.
bool name_ok(std::string_view name) {
    if (name.empty()) return false;
    for (size_t i = name[0] == ':' ? 1 : 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c <= 0x20 || (c >= 'A' && c <= 'Z') || c >= 0x7f || c == ':') return false;
    }
    return true;
}

// NUL, CR and LF could end a line for whoever reads the value later.
bool value_ok(std::string_view value) {
    for (char c : value)
        if (c == '\0' || c == '\r' || c == '\n') return false;
    return true;
}

// Fields that belong to one HTTP/1.1 connection and have no meaning here.
bool connection_specific(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade";
}

bool digits(std::string_view text, int64_t& value) {
    if (text.empty()) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

}  // namespace

void Http2FieldCheck::start(Section section, size_t list_limit) {
    *this = Http2FieldCheck();
    section_ = section;
    list_limit_ = list_limit;
}

void Http2FieldCheck::field(std::string_view name, std::string_view value) {
    list_size_ += name.size() + value.size() + 32;
    if (malformed_) return;
    if (!name_ok(name) || !value_ok(value)) {
        malformed_ = true;
        return;
    }
    if (name[0] == ':')
        pseudo(name, value);
    else
        regular(name, value);
}

void Http2FieldCheck::pseudo(std::string_view name, std::string_view value) {
    // Pseudo-fields open a request's head and never appear in trailers.
    if (section_ == kTrailers || regular_seen_) {
        malformed_ = true;
        return;
    }
    uint8_t* seen = nullptr;
    if (name == ":method") {
        seen = &method_;
        method_served_ = value == "GET" || value == "POST";
        connect_ = value == "CONNECT";
        if (value.empty()) malformed_ = true;
    } else if (name == ":scheme") {
        seen = &scheme_;
    } else if (name == ":path") {
        seen = &path_;
        if (value.empty()) malformed_ = true;
    } else if (name == ":authority") {
        seen = &authority_;
    } else {
        malformed_ = true;  // unknown, or a response's :status
        return;
    }
    if (++*seen > 1) malformed_ = true;
}

void Http2FieldCheck::regular(std::string_view name, std::string_view value) {
    regular_seen_ = true;
    if (connection_specific(name) || (name == "te" && value != "trailers")) {
        malformed_ = true;
        return;
    }
    if (name == "content-length") {
        int64_t n = 0;
        if (!digits(value, n) || (content_length_ >= 0 && n != content_length_)) {
            malformed_ = true;
            return;
        }
        content_length_ = n;
    }
}

void Http2FieldCheck::finish() {
    if (malformed_ || section_ == kTrailers) return;
    // CONNECT names an authority and nothing else; every other method a
    // scheme and a path.
    if (connect_)
        malformed_ = method_ != 1 || authority_ != 1 || scheme_ != 0 || path_ != 0;
    else
        malformed_ = method_ != 1 || scheme_ != 1 || path_ != 1;
}

}  // namespace oru::veltrine
