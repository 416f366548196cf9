#include "veltrine/detail/http2_frame.h"

#include <limits>

#include "veltrine/detail/http2_codec.h"
#include "veltrine/logging.h"
#include "veltrine/utils.h"

namespace oru::veltrine {

const std::string Http2Magic("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

namespace h2 {

namespace {

size_t int_size(uint64_t value, unsigned prefix_bits) {
    const uint64_t bound = (uint64_t{1} << prefix_bits) - 1;
    if (value < bound) return 1;
    size_t n = 1;
    value -= bound;
    while (value >= 128) {
        ++n;
        value >>= 7;
    }
    return n + 1;
}

bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }

}  // namespace

Settings protocol_defaults() {
    Settings s{};
    s[SETTINGS_HEADER_TABLE_SIZE] = 4096;
    s[SETTINGS_ENABLE_PUSH] = 1;
    s[SETTINGS_MAX_CONCURRENT_STREAMS] = std::numeric_limits<uint32_t>::max();
    s[SETTINGS_INITIAL_WINDOW_SIZE] = kDefaultWindow;
    s[SETTINGS_MAX_FRAME_SIZE] = kMinMaxFrameSize;
    s[SETTINGS_MAX_HEADER_LIST_SIZE] = std::numeric_limits<uint32_t>::max();
    return s;
}

void append_u32(std::string& out, uint32_t v) { BigEndian::WriteUint32(out, v); }

void append_frame_header(std::string& out, uint32_t length, uint8_t type, uint8_t flags, uint32_t stream_id) {
    const char b[9] = {static_cast<char>(length >> 16),    static_cast<char>(length >> 8),
                       static_cast<char>(length),          static_cast<char>(type),
                       static_cast<char>(flags),           static_cast<char>(stream_id >> 24),
                       static_cast<char>(stream_id >> 16), static_cast<char>(stream_id >> 8),
                       static_cast<char>(stream_id)};
    out.append(b, 9);
}

std::string u32_frame(uint8_t type, uint32_t stream_id, uint32_t value) {
    std::string out;
    out.reserve(kFrameHeaderSize + 4);
    append_frame_header(out, 4, type, 0, stream_id);
    append_u32(out, value);
    return out;
}

uint32_t read_u32(const char* p) { return BigEndian::ReadUint32(p); }

uint32_t read_u24(const char* p) { return BigEndian::ReadUint24(p); }

size_t literal_size(size_t name_size, size_t value_size) {
    return 1 + int_size(name_size, 7) + name_size + int_size(value_size, 7) + value_size;
}

void append_literal(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(0x10);
    HpackEncoder::EncInteger(out, 0x00, 7, name.size());
    out.append(name);
    HpackEncoder::EncInteger(out, 0x00, 7, value.size());
    out.append(value);
}

size_t percent_encoded_size(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text) n += plain(c) ? 1 : 3;
    return n;
}

void append_percent_encoded(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (plain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            const char esc[3] = {'%', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, 3);
        }
    }
}

size_t percent_encoded_prefix(std::string_view text, size_t limit) {
    size_t used = 0, i = 0;
    for (; i < text.size(); ++i) {
        const size_t w = plain(static_cast<unsigned char>(text[i])) ? 1 : 3;
        if (used + w > limit) break;
        used += w;
    }
    return i;
}

}  // namespace h2

// ---- Http2HeaderFrame -------------------------------------------------------

Http2HeaderFrame::Http2HeaderFrame() : hpackdec_(new HpackDecoder(4096)), hpackenc_(new HpackEncoder(4096)) {}

Http2HeaderFrame::~Http2HeaderFrame() {
    delete hpackdec_;
    delete hpackenc_;
}

int Http2HeaderFrame::Decode(const std::string& frame, bool end_header, const FieldHandler& handler) {
    HpackDecoder::DecError e = hpackdec_->Decode(
        frame, 0, [&handler](const std::string& name, const std::string& value, bool) { handler(name, value); });
    if (e != HpackDecoder::Error_Success) {
        LOG_WARN("HPACK Decode error: %d", static_cast<int>(e));
        hpackdec_->Reset();
        return e;
    }
    if (end_header) {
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
