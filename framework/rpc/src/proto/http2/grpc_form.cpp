#include "veltrine/detail/grpc_form.h"

#include "veltrine/detail/hpack.h"
#include "veltrine/utils.h"

namespace oru::veltrine::grpc_form {

namespace {

constexpr std::string_view kStatusName = ":status";
constexpr std::string_view kContentTypeName = "content-type";
constexpr std::string_view kContentType = "application/grpc";
constexpr std::string_view kGrpcStatusName = "grpc-status";
constexpr std::string_view kGrpcMessageName = "grpc-message";
constexpr std::string_view kAcceptEncodingName = "grpc-accept-encoding";
constexpr std::string_view kIdentity = "identity";

// An entry of the header list as the peer counts it (RFC 9113 6.5.2).
constexpr uint64_t list_entry(size_t name, size_t value) { return name + value + 32; }

// gRPC's percent-encoding of grpc-message: bytes outside 0x20..0x7e and '%'
// itself become %XX.
bool plain(unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; }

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

// Longest prefix of text whose encoded form fits in `limit` octets.
size_t percent_encoded_prefix(std::string_view text, size_t limit) {
    size_t used = 0, i = 0;
    for (; i < text.size(); ++i) {
        const size_t w = plain(static_cast<unsigned char>(text[i])) ? 1 : 3;
        if (used + w > limit) break;
        used += w;
    }
    return i;
}

// Status texts of an error reply; short enough to stay inside the string.
std::string http_status(int code) { return code >= 200 && code <= 599 ? ToString<int>(code) : std::string("500"); }

std::string build(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string block;
    for (auto [name, value] : fields) HpackEncoder::append_literal(block, name, value);
    return block;
}

}  // namespace

const char* message_fault(std::string_view body, int& status) {
    if (body.empty()) return nullptr;
    status = 400;
    if (body.size() < kPrefixSize) return "request is not a grpc message: its 5-byte prefix is incomplete";
    const auto flag = static_cast<uint8_t>(body[0]);
    if (flag == 1) {
        status = 415;
        return "compressed grpc messages are not accepted";
    }
    if (flag != 0) return "request is not a grpc message: bad compressed flag";
    const uint64_t length = BigEndian::ReadUint32(body.data() + 1);
    const uint64_t rest = body.size() - kPrefixSize;
    if (length < rest) return "request holds more than one grpc message";
    if (length > rest) return "request is not a grpc message: its length exceeds the body";
    return nullptr;
}

void store_prefix(char* p, uint64_t size) {
    p[0] = 0;
    p[1] = static_cast<char>(size >> 24);
    p[2] = static_cast<char>(size >> 16);
    p[3] = static_cast<char>(size >> 8);
    p[4] = static_cast<char>(size);
}

std::string_view reply_head_block() {
    static const std::string block = build({{kStatusName, "200"}, {kContentTypeName, kContentType}});
    return block;
}

std::string_view trailer_block() {
    static const std::string block = build({{kGrpcStatusName, "0"}});
    return block;
}

size_t error_block_size(int code, std::string_view& text, bool offer_identity, uint64_t list_limit) {
    const std::string status = http_status(code);
    const std::string grpc_status = ToString<int>(code);
    // Fields without the message, as the peer counts its header list.
    const uint64_t list =
        list_entry(kStatusName.size(), status.size()) + list_entry(kContentTypeName.size(), kContentType.size()) +
        list_entry(kGrpcStatusName.size(), grpc_status.size()) + list_entry(kGrpcMessageName.size(), 0) +
        (offer_identity ? list_entry(kAcceptEncodingName.size(), kIdentity.size()) : 0);
    if (percent_encoded_size(text) + list > list_limit)
        text = text.substr(0, list < list_limit ? percent_encoded_prefix(text, list_limit - list) : 0);
    return HpackEncoder::literal_size(kStatusName.size(), status.size()) +
           HpackEncoder::literal_size(kContentTypeName.size(), kContentType.size()) +
           HpackEncoder::literal_size(kGrpcStatusName.size(), grpc_status.size()) +
           HpackEncoder::literal_size(kGrpcMessageName.size(), percent_encoded_size(text)) +
           (offer_identity ? HpackEncoder::literal_size(kAcceptEncodingName.size(), kIdentity.size()) : 0);
}

void append_error_block(std::string& out, int code, std::string_view text, bool offer_identity) {
    HpackEncoder::append_literal(out, kStatusName, http_status(code));
    HpackEncoder::append_literal(out, kContentTypeName, kContentType);
    HpackEncoder::append_literal(out, kGrpcStatusName, ToString<int>(code));
    if (offer_identity) HpackEncoder::append_literal(out, kAcceptEncodingName, kIdentity);
    HpackEncoder::append_literal_head(out, kGrpcMessageName, percent_encoded_size(text));
    append_percent_encoded(out, text);
}

}  // namespace oru::veltrine::grpc_form
