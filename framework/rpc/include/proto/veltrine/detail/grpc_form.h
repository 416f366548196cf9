#pragma once

// The gRPC response form of HTTP/2 (unary calls): what a request body must
// be, and the header blocks of replies. A request is one uncompressed message
// behind its 5-octet prefix; a reply is a head block (":status" 200 and the
// content type), the message in DATA behind the same prefix, and trailers
// with "grpc-status" 0; an error is one block with the status, "grpc-status"
// and the percent-encoded "grpc-message". Blocks are HPACK literals never
// indexed (HpackEncoder::append_literal). Framing is the stream's concern.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace oru::veltrine::grpc_form {

// The message prefix: a compressed flag and the length in 32 bits.
constexpr size_t kPrefixSize = 5;
constexpr uint64_t kMaxMessage = 0xffffffffu;

// Why a request body is not one uncompressed gRPC message, or null when it is
// (an empty body counts as an empty message). `status` is the reply's code.
const char* message_fault(std::string_view body, int& status);
// The compressed flag 0 and `size`, in kPrefixSize octets at `p`.
void store_prefix(char* p, uint64_t size);

// The head block of every success reply and its trailers: built once.
std::string_view reply_head_block();
std::string_view trailer_block();

// The block of an error reply with `code` and `text`: the HTTP status is the
// code where it is one (else 500), "grpc-status" the code itself;
// `offer_identity` adds the one message encoding accepted. The size comes
// first: it cuts `text` so that the header list fits the peer's `list_limit`
// (rather than have the peer refuse the reply), and the block is then
// appended with the text as cut.
size_t error_block_size(int code, std::string_view& text, bool offer_identity, uint64_t list_limit);
void append_error_block(std::string& out, int code, std::string_view text, bool offer_identity);

}  // namespace oru::veltrine::grpc_form
