/*
 * Converts between HPACK blocks and header fields with one decoder and one encoder that live as
 * long as the object. HPACK coders carry state from block to block, so the blocks of a connection
 * must pass through in wire order.
 */
#include "veltrine/detail/http2_header_frame.h"

#include <memory>

#include "veltrine/logging.h"

namespace oru::veltrine {

Http2HeaderFrame::Http2HeaderFrame() {
    // Held until both exist, so that a failure half-way frees the first.
    auto decoder = std::make_unique<HpackDecoder>(4096);
    auto encoder = std::make_unique<HpackEncoder>(4096);
    // Releasing cannot throw, so both pointers change owner together.
    hpackdec_ = decoder.release();
    hpackenc_ = encoder.release();
}

// The one owner of both coders.
Http2HeaderFrame::~Http2HeaderFrame() {
    delete hpackdec_;
    delete hpackenc_;
}

int Http2HeaderFrame::Decode(const std::string& frame, bool end_header, const FieldHandler& handler) {
    return decode_fragment(frame, end_header, handler);
}

int Http2HeaderFrame::decode_fragment(std::string_view frame, bool end_header, const FieldHandler& handler) {
    HpackDecoder::DecError e = hpackdec_->decode_view(
        frame, 0, [&handler](const std::string& name, const std::string& value, bool) { handler(name, value); });
    if (e != HpackDecoder::Error_Success) {
        LOG_WARN("HPACK Decode error: %d", static_cast<int>(e));
        // The result of this reset is dropped, so the caller gets the error that stopped the
        // decoding.
        hpackdec_->Reset();
        return e;
    }
    if (end_header) {
        // A block can still fail here, after its fields went to the handler, so the caller must
        // check the result before using them.
        e = hpackdec_->Reset();
        if (e != HpackDecoder::Error_Success) LOG_WARN("HPACK Decode error: %d", static_cast<int>(e));
    }
    return e;
}

void Http2HeaderFrame::Encode(const HeaderFieldVec& headers, std::string& data) {
    hpackenc_->SetHuffType(HuffFalse);
    for (const auto& f : headers) hpackenc_->EncodeHeaderField(data, f.name, f.value, true);
}

}  // namespace oru::veltrine
