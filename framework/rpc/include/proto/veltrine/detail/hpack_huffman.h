#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace oru::veltrine {

// The static Huffman code of RFC 7541 Appendix B. Decoding walks a 256-way
// tree one input byte per step.
class Huffman {
public:
    struct HuffmanCode {
        uint32_t code;  // right-aligned
        uint8_t bits;
    };
    struct HuffmanNode {
        uint8_t sym = 0;
        uint8_t bits = 0;                    // bits of the last byte a leaf uses
        bool eos = false;                    // the leaf ends the end-of-string code
        std::vector<HuffmanNode*> children;  // 256 for an inner node, empty for a leaf
    };

    static constexpr uint16_t kEos = 256;

    // Append the code of src to dst, padded with the top bits of EOS.
    static std::string& HuffmanEncode(std::string& dst, std::string_view src);
    static uint64_t HuffmanEncodeLen(std::string_view src);
    // Lenient: padding is not checked and EOS decodes as a byte 0. Kept for
    // its callers; the decoder uses decode_strict.
    static std::string& HuffmanDecode(std::string& dst, std::string_view src);
    // Strict RFC 7541 section 5.2: false on EOS inside the string, padding over
    // seven bits or padding that is not all ones. dst may hold a partial result.
    static bool decode_strict(std::string& dst, std::string_view src);
    // Null when the code table is not exactly 257 prefix-free codes.
    static HuffmanNode* NewHuffmanTree();

    static const std::array<HuffmanCode, 257>& huffman_codes() { return huffman_codes_; }

private:
    static bool decode(std::string& dst, std::string_view src, bool strict);

    static const std::array<HuffmanCode, 257> huffman_codes_;
    static const HuffmanNode* const root_;
};

}  // namespace oru::veltrine
