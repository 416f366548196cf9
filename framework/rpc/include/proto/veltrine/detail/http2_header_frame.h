#pragma once

// The HPACK pair of one HTTP/2 connection, shared by its streams.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "veltrine/detail/hpack.h"

namespace oru::veltrine {

// The decoder is used on the connection's strand only. Replies are written
// as literals never indexed (HpackEncoder::append_literal), so they need no
// coder state; the encoder is kept for callers of Encode.
class Http2HeaderFrame {
public:
    using FieldHandler = std::function<void(const std::string& name, const std::string& value)>;

    Http2HeaderFrame();
    ~Http2HeaderFrame();
    Http2HeaderFrame(const Http2HeaderFrame&) = delete;
    Http2HeaderFrame& operator=(const Http2HeaderFrame&) = delete;

    // One fragment of a header block; end_header closes the block. Returns the
    // decoder's DecError, 0 when the fragment decoded cleanly.
    int Decode(const std::string& frame, bool end_header, const FieldHandler& handler);
    // The same for a fragment inside a frame's payload.
    int decode_fragment(std::string_view fragment, bool end_header, const FieldHandler& handler);
    // Literals never indexed, raw strings; kept for its callers, replies use
    // the literal writer directly.
    void Encode(const HeaderFieldVec& headers, std::string& data);

    // Unused, kept for their callers: padding is unpacked with the frame
    // (http2_frame.h), END_STREAM read from the frame header.
    uint8_t pad_len = 0;
    bool end_stream = false;
    // Owned: made by the constructor, deleted by the destructor alone.
    HpackDecoder* hpackdec_;
    HpackEncoder* hpackenc_;  // kept for Encode's callers
};

}  // namespace oru::veltrine
