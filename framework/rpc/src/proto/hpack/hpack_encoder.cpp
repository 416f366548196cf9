/*
 * Writes header fields in HPACK form to the end of a string. EncodeHeaderField picks the form of a
 * field and adds to the dynamic table just what the peer's decoder will add, so its output must
 * reach the peer complete and in order. append_literal works without the table.
 */
#include <algorithm>

#include "veltrine/detail/hpack.h"

namespace oru::veltrine {

namespace {

// The pattern fills the high bits of the first byte and prefix_bits counts the low bits left for
// the name index: IndexedTrue with index 5 gives 0x45.
struct LiteralForm {
    uint8_t pattern;
    uint8_t prefix_bits;
};

LiteralForm literal_form(IndexType type) {
    switch (type) {
        case IndexedTrue: return {0x40, 6};
        case IndexedNever: return {0x10, 4};
        case IndexedFalse: break;
    }
    return {0x00, 4};
}

}  // namespace

HpackEncoder::HpackEncoder(uint32_t max) : table_(max) {}

// The mask must leave the prefix bits clear. With 7 bits, 300 becomes a full prefix, then 173 as
// 0xad 0x01; 127 itself still needs a closing zero byte.
void HpackEncoder::EncInteger(std::string& dst, uint8_t mask, uint8_t prefix_bits, uint64_t value) {
    const uint64_t bound = (uint64_t{1} << prefix_bits) - 1;
    if (value < bound) {
        dst.push_back(static_cast<char>(mask | value));
        return;
    }
    dst.push_back(static_cast<char>(mask | bound));
    value -= bound;
    while (value >= 128) {
        dst.push_back(static_cast<char>((value % 128) + 128));
        value /= 128;
    }
    dst.push_back(static_cast<char>(value));
}

void HpackEncoder::EncStringLiteral(std::string& dst, const std::string& s, HuffType h) {
    bool huffman;
    uint64_t huff_len = 0;
    switch (h) {
        case HuffFalse: huffman = false; break;
        case HuffTrue:
            huff_len = Huffman::HuffmanEncodeLen(s);
            // On a tie the plain form is kept, as Huffman coding would save nothing.
            huffman = huff_len < s.size();
            break;
        case HuffForceTrue:
            huff_len = Huffman::HuffmanEncodeLen(s);
            huffman = true;
            break;
        default: return;
    }
    if (huffman) {
        EncInteger(dst, 0x80, 7, huff_len);
        Huffman::HuffmanEncode(dst, s);
    } else {
        EncInteger(dst, 0x00, 7, s.size());
        dst.append(s);
    }
}

// Writes all but the value; the caller must append exactly value_size bytes next, or the peer
// misreads what follows.
void HpackEncoder::append_literal_head(std::string& dst, std::string_view name, size_t value_size) {
    const LiteralForm form = literal_form(IndexedNever);
    EncInteger(dst, form.pattern, form.prefix_bits, 0);
    EncInteger(dst, 0x00, 7, name.size());
    dst.append(name);
    EncInteger(dst, 0x00, 7, value_size);
}

void HpackEncoder::append_literal(std::string& dst, std::string_view name, std::string_view value) {
    append_literal_head(dst, name, value.size());
    dst.append(value);
}

void HpackEncoder::EncIndexed(std::string& dst, uint64_t index) { EncInteger(dst, 0x80, 7, index); }

void HpackEncoder::EncDynamicTableSizeUpdate(std::string& dst, uint64_t size) { EncInteger(dst, 0x20, 5, size); }

uint32_t HpackEncoder::EncLiteral(std::string& dst, const std::string& name, const std::string& value, IndexType type,
                                  uint64_t name_index, HuffType h) {
    const LiteralForm form = literal_form(type);
    EncInteger(dst, form.pattern, form.prefix_bits, name_index);
    uint64_t size = static_cast<uint64_t>(value.size()) + 32;
    if (name_index == 0) {
        EncStringLiteral(dst, name, h);
        size += name.size();
    }
    EncStringLiteral(dst, value, h);
    return static_cast<uint32_t>(std::min<uint64_t>(size, 0xffffffffu));
}

uint32_t HpackEncoder::EncodeHeaderField(std::string& dst, const std::string& name, const std::string& value,
                                         bool sensitive) {
    // A size update has to precede the fields of a block. SetMaxHeaderTableSize(0) followed by
    // 4096 writes 0x20, then 0x3f 0xe1 0x1f.
    if (sizechanged_) {
        sizechanged_ = false;
        // A lowered-then-raised maximum must show the peer the low point first,
        // so that it evicts what we evicted.
        if (minsize_ < table_.max_size()) EncDynamicTableSizeUpdate(dst, minsize_);
        minsize_ = 0xffffffff;
        EncDynamicTableSizeUpdate(dst, table_.max_size());
    }
    // The name is spelled out too, and the field never enters the table.
    if (sensitive) return EncLiteral(dst, name, value, IndexedNever, 0, h_);

    uint64_t index = 0;
    if (table_.max_size() == 0) {
        if (HeaderTable::IndexStatic(name, value, index)) {
            EncIndexed(dst, index);
            return 0;
        }
        return EncLiteral(dst, name, value, IndexedFalse, index, h_);
    }
    // Adding a field larger than the whole table would only empty it.
    if (HeaderTable::HeaderFieldSize(name, value) > table_.max_size()) {
        return EncLiteral(dst, name, value, IndexedFalse, 0, h_);
    }
    if (table_.Index(name, value, index)) {
        EncIndexed(dst, index);
        return 0;
    }
    if (!i_) return EncLiteral(dst, name, value, IndexedFalse, index, h_);
    const uint32_t size = EncLiteral(dst, name, value, IndexedTrue, index, h_);
    // Added after encoding, since a new entry shifts the dynamic indexes and the name index was
    // looked up before.
    table_.Add(name, value);
    return size;
}

// Nothing is written until the next EncodeHeaderField; minsize_ keeps the lowest maximum set in
// between.
void HpackEncoder::SetMaxHeaderTableSize(uint32_t max) {
    minsize_ = std::min(minsize_, max);
    sizechanged_ = true;
    table_.set_max_size(max);
}

}  // namespace oru::veltrine
