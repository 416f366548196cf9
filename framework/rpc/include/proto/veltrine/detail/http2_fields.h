#pragma once

// The rules a request's header fields must follow on HTTP/2 (RFC 9113 8.1,
// 8.2, 8.3), checked as the fields are decoded. A request that breaks one is
// malformed: its stream is reset and the handler never sees it.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace oru::veltrine {

class Http2FieldCheck {
public:
    enum Section : uint8_t { kRequestHead, kTrailers };

    // A new header block; fields beyond `list_limit` octets (name + value +
    // 32 each) make it too large, but it is still checked to its end.
    void start(Section section, size_t list_limit);
    void field(std::string_view name, std::string_view value);
    // After the last field of the block: the required pseudo-fields are there.
    void finish();

    bool malformed() const { return malformed_; }
    bool too_large() const { return list_size_ > list_limit_; }
    size_t list_size() const { return list_size_; }
    // GET and POST are served; any other well-formed method is answered 501.
    bool method_served() const { return method_served_; }
    // The announced content-length, -1 when there is none.
    int64_t content_length() const { return content_length_; }

private:
    void pseudo(std::string_view name, std::string_view value);
    void regular(std::string_view name, std::string_view value);

    Section section_ = kRequestHead;
    size_t list_limit_ = 0;
    size_t list_size_ = 0;
    bool malformed_ = false;
    bool regular_seen_ = false;
    bool method_served_ = false;
    bool connect_ = false;
    uint8_t method_ = 0, scheme_ = 0, path_ = 0, authority_ = 0;
    int64_t content_length_ = -1;
};

}  // namespace oru::veltrine
