#pragma once

// HPACK header compression (RFC 7541): one encoder and one decoder per
// HTTP/2 connection, each with its own dynamic table.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "veltrine/detail/hpack_huffman.h"
#include "veltrine/detail/hpack_table.h"

namespace oru::veltrine {

// Literal representations; the value selects the first-byte pattern.
enum IndexType {
    IndexedTrue = 0,   // incremental indexing, 0x40, 6-bit index
    IndexedFalse = 1,  // without indexing, 0x00, 4-bit index
    IndexedNever = 2,  // never indexed, 0x10, 4-bit index
};

enum HuffType : int {
    HuffForceTrue = 0,  // always Huffman
    HuffTrue = 1,       // Huffman only when strictly shorter
    HuffFalse = 2,      // never Huffman
};

class HpackEncoder {
public:
    explicit HpackEncoder(uint32_t max);

    // Appends one field; 0 for an indexed field, else EncLiteral's size.
    uint32_t EncodeHeaderField(std::string& dst, const std::string& name, const std::string& value, bool sensitive);

    static void EncInteger(std::string& dst, uint8_t mask, uint8_t prefix_bits, uint64_t value);
    static void EncStringLiteral(std::string& dst, const std::string& s, HuffType h);
    static void EncIndexed(std::string& dst, uint64_t index);
    // Returns value length + 32, plus the name length when sent literally.
    static uint32_t EncLiteral(std::string& dst, const std::string& name, const std::string& value, IndexType type,
                               uint64_t name_index, HuffType h);
    static void EncDynamicTableSizeUpdate(std::string& dst, uint64_t size);

    // The form HTTP/2 replies use: a literal never indexed with a literal
    // name and raw strings, so no table state is shared between replies.
    // Octets of a prefix integer of `prefix_bits`.
    static constexpr size_t int_size(uint64_t value, unsigned prefix_bits) {
        const uint64_t bound = (uint64_t{1} << prefix_bits) - 1;
        if (value < bound) return 1;
        size_t n = 2;
        for (value -= bound; value >= 128; value >>= 7) ++n;
        return n;
    }
    static constexpr size_t literal_size(size_t name_size, size_t value_size) {
        return 1 + int_size(name_size, 7) + name_size + int_size(value_size, 7) + value_size;
    }
    static void append_literal(std::string& dst, std::string_view name, std::string_view value);
    // All of such a literal but its value: `value_size` octets must follow.
    static void append_literal_head(std::string& dst, std::string_view name, size_t value_size);

    // Takes effect in the table now; the size updates go out before the next field.
    void SetMaxHeaderTableSize(uint32_t max);
    uint32_t GetMaxHeaderTableSize() const { return table_.max_size(); }
    void SetHuffType(HuffType h) { h_ = h; }
    // Kept for its callers: replies are written as literals never indexed.
    void SetIndexed(bool i) { i_ = i; }
    const HeaderTable& GetHeaderTable() const { return table_; }

private:
    HeaderTable table_;
    uint32_t minsize_ = 0xffffffff;
    bool sizechanged_ = false;
    bool i_ = true;
    HuffType h_ = HuffTrue;
};

// Restartable: a representation cut off at the end of the input is kept and
// decoded again from its first byte when the next piece arrives.
class HpackDecoder {
public:
    enum DecError {
        Error_Success = 0,
        Error_NeedsMore = 1,
        Error_HeaderFieldsTooLarge = 2,
        Error_HeaderTableSizeUpdateRequired = 3,
        Error_HeaderTableSizeUpdate = 4,
        Error_Truncated = 5,
        Error_BadHeaderBlock = 6,  // also a malformed Huffman string
        Error_BadHeaderTableSize = 7,
        Error_BadIndexValue = 8,
        Error_IntegerOverflow = 9,
    };
    using DecHandler = std::function<void(const std::string& name, const std::string& value, bool never_indexed)>;

    // Cap on one header list (name + value + 32 per field) applied even when
    // Decode is given no limit, so that repeated references to a large entry
    // cannot grow the caller's header list without bound.
    static constexpr uint32_t kDefaultMaxHeaderListSize = 1u << 20;
    // Largest prefix integer accepted; every HPACK quantity fits in 32 bits.
    static constexpr uint64_t kMaxInteger = 0xffffffffu;

    explicit HpackDecoder(uint32_t max);

    // header_block_limit_size: limit on the header list of the current block,
    // 0 = only the decoder's own cap. The running total restarts at Reset.
    DecError Decode(const std::string& header_block, uint32_t header_block_limit_size, DecHandler handler);
    // The same for a block that is part of a larger buffer (a frame's payload).
    DecError decode_view(std::string_view header_block, uint32_t header_block_limit_size, DecHandler handler);
    // Ends a header block: Error_Truncated when undecoded bytes remain.
    DecError Reset();

    void SetMaxHeaderTableSize(uint32_t max);
    uint32_t GetMaxHeaderTableSize() const { return table_.max_size(); }
    const HeaderTable& GetHeaderTable() const { return table_; }

    // 0 removes the decoder's own cap.
    void set_max_header_list_size(uint32_t max) { max_header_list_size_ = max; }
    uint32_t max_header_list_size() const { return max_header_list_size_; }

private:
    DecError DecAll();
    DecError DecIndexed();
    DecError DecLiteral(IndexType type);
    DecError DecDynamicTableSizeUpdate();
    DecError DecInteger(uint8_t prefix_bits, uint64_t& value);
    DecError DecStringLiteral(std::string& s);
    // Counts one field against the header-list limit.
    DecError account(uint64_t field_size);
    uint64_t remaining_budget() const;

    uint32_t max_size_;
    uint32_t max_size_limit_;
    bool size_changed_ = false;
    uint64_t cur_header_block_size_ = 0;
    HeaderTable table_;
    std::string data_;
    bool st_ = false;
    DecHandler handler_;

    size_t pos_ = 0;            // read position in data_ during Decode
    uint64_t block_limit_ = 0;  // limit in force for this Decode call, 0 = none
    uint32_t max_header_list_size_ = kDefaultMaxHeaderListSize;
};

}  // namespace oru::veltrine
