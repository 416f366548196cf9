/*
 * Decodes HPACK header blocks that may arrive in pieces and passes the fields to a handler.
 * decode_view appends the input to data_ and runs DecAll from pos_ until the bytes run out; a
 * representation cut off at the end stays buffered for the next call. The dynamic table outlives a
 * block, so blocks must be decoded in the order they were encoded. Reset ends a block: it restarts
 * the size budget and reports leftover bytes as truncation.
 */
#include <string_view>

#include "veltrine/detail/hpack.h"

namespace oru::veltrine {

using DecError = HpackDecoder::DecError;

HpackDecoder::HpackDecoder(uint32_t max) : max_size_(max), max_size_limit_(max), table_(max) {}

DecError HpackDecoder::Decode(const std::string& header_block, uint32_t header_block_limit_size, DecHandler handler) {
    return decode_view(header_block, header_block_limit_size, std::move(handler));
}

DecError HpackDecoder::decode_view(std::string_view header_block, uint32_t header_block_limit_size,
                                   DecHandler handler) {
    if (header_block.empty()) return Error_Success;
    handler_ = std::move(handler);
    data_.append(header_block);

    block_limit_ = header_block_limit_size;
    // The stricter of the two limits wins, and zero means no limit: an argument of 0 with
    // max_header_list_size_ at 8192 gives 8192.
    if (max_header_list_size_ != 0 && (block_limit_ == 0 || max_header_list_size_ < block_limit_)) {
        block_limit_ = max_header_list_size_;
    }

    // Once SetMaxHeaderTableSize has cut the table below the size in use, the peer must answer
    // with a size update, whose top three bits are 001.
    if (size_changed_ && (static_cast<uint8_t>(data_[0]) & 0xe0) != 0x20) {
        return Error_HeaderTableSizeUpdateRequired;
    }
    // Decoded bytes are dropped once on the way out, not per representation;
    // also when the handler throws, so that nothing is delivered twice.
    struct DropDecoded {
        std::string& data;
        size_t& pos;
        ~DropDecoded() {
            data.erase(0, pos);
            pos = 0;
        }
    } drop{data_, pos_};
    pos_ = 0;
    while (pos_ < data_.size()) {
        const size_t start = pos_;
        const DecError result = DecAll();
        if (result == Error_Success) continue;
        // Back to the start of the unfinished representation, so that its bytes survive the drop.
        // Running out of input is success here; Reset finds out whether the rest never came.
        pos_ = start;
        return result == Error_NeedsMore ? Error_Success : result;
    }
    return Error_Success;
}

// The highest set bit picks the form, so the tests must run from the top down: 0x82 is entry 2,
// 0x44 a literal to be added to the table with name index 4.
DecError HpackDecoder::DecAll() {
    const uint8_t first = static_cast<uint8_t>(data_[pos_]);
    if (first & 0x80) return DecIndexed();
    if (first & 0x40) return DecLiteral(IndexedTrue);
    if (first & 0x20) return DecDynamicTableSizeUpdate();
    if (first & 0x10) return DecLiteral(IndexedNever);
    return DecLiteral(IndexedFalse);
}

// A prefix with all bits set means that more bytes follow: with 7 bits, 0xff 0x49 gives 127 + 73 =
// 200. pos_ moves even when the input runs out; decode_view rewinds it.
DecError HpackDecoder::DecInteger(uint8_t prefix_bits, uint64_t& value) {
    if (pos_ >= data_.size()) return Error_NeedsMore;
    const uint64_t bound = (uint64_t{1} << prefix_bits) - 1;
    value = static_cast<uint8_t>(data_[pos_++]) & bound;
    if (value < bound) return Error_Success;
    // Five continuation bytes carry 35 bits, enough for any 32-bit value;
    // checking after each byte keeps the sum far from 64-bit overflow and
    // refuses endless runs of continuation bytes before they are buffered.
    for (unsigned shift = 0;; shift += 7) {
        if (pos_ >= data_.size()) return Error_NeedsMore;
        const uint8_t b = static_cast<uint8_t>(data_[pos_++]);
        value += static_cast<uint64_t>(b & 0x7f) << shift;
        if (value > kMaxInteger) return Error_IntegerOverflow;
        if ((b & 0x80) == 0) return Error_Success;
        if (shift >= 28) return Error_IntegerOverflow;
    }
}

uint64_t HpackDecoder::remaining_budget() const {
    if (block_limit_ == 0) return UINT64_MAX;
    return cur_header_block_size_ >= block_limit_ ? 0 : block_limit_ - cur_header_block_size_;
}

DecError HpackDecoder::DecStringLiteral(std::string& s) {
    if (pos_ >= data_.size()) return Error_NeedsMore;
    const bool huffman = (static_cast<uint8_t>(data_[pos_]) & 0x80) != 0;
    uint64_t length = 0;
    if (DecError e = DecInteger(7, length); e != Error_Success) return e;
    // Refuse a string that cannot fit the header-list limit before waiting
    // for (and buffering) its bytes. A Huffman symbol takes at most 30 bits,
    // so the decoded form has more than a quarter of the coded length.
    const uint64_t budget = remaining_budget();
    // UINT64_MAX stands for no limit and is tested first, as four times it would wrap. With 100
    // bytes left, a Huffman string may take up to 400 coded bytes.
    if (budget != UINT64_MAX && length > (huffman ? budget * 4 : budget)) {
        return Error_HeaderFieldsTooLarge;
    }
    if (data_.size() - pos_ < length) return Error_NeedsMore;
    const std::string_view raw(data_.data() + pos_, length);
    s.clear();
    if (huffman) {
        if (!Huffman::decode_strict(s, raw)) return Error_BadHeaderBlock;
    } else {
        s.assign(raw);
    }
    pos_ += length;
    return Error_Success;
}

DecError HpackDecoder::account(uint64_t field_size) {
    if (field_size > remaining_budget()) return Error_HeaderFieldsTooLarge;
    cur_header_block_size_ += field_size;
    return Error_Success;
}

DecError HpackDecoder::DecIndexed() {
    st_ = true;
    uint64_t index = 0;
    if (DecError e = DecInteger(7, index); e != Error_Success) return e;
    const HeaderTable::HeaderField* f = table_.Entry(index);
    if (f == nullptr) return Error_BadIndexValue;
    if (DecError e = account(HeaderTable::HeaderFieldSize(f->name, f->value)); e != Error_Success) {
        return e;
    }
    if (handler_) handler_(f->name, f->value, false);
    return Error_Success;
}

DecError HpackDecoder::DecLiteral(IndexType type) {
    st_ = true;
    uint64_t index = 0;
    if (DecError e = DecInteger(type == IndexedTrue ? 6 : 4, index); e != Error_Success) return e;
    std::string name;
    if (index != 0) {
        const HeaderTable::HeaderField* f = table_.Entry(index);
        if (f == nullptr) return Error_BadIndexValue;
        // Copied, because adding the field below may evict the entry that lent its name.
        name = f->name;
    } else {
        if (DecError e = DecStringLiteral(name); e != Error_Success) return e;
    }
    std::string value;
    if (DecError e = DecStringLiteral(value); e != Error_Success) return e;
    // Nothing changes until the whole representation has been read, so a
    // restart after Error_NeedsMore sees the same state.
    if (DecError e = account(HeaderTable::HeaderFieldSize(name, value)); e != Error_Success) return e;
    // The table is updated before the handler runs, so it stays in step with the peer even if the
    // handler throws.
    if (type == IndexedTrue) table_.Add(name, value);
    if (handler_) handler_(name, value, type == IndexedNever);
    return Error_Success;
}

// Accepted only before the first field of a block, which st_ records. max_size_limit_ remembers
// the size the peer chose, for SetMaxHeaderTableSize to compare with.
DecError HpackDecoder::DecDynamicTableSizeUpdate() {
    if (st_) return Error_HeaderTableSizeUpdate;
    uint64_t size = 0;
    if (DecError e = DecInteger(5, size); e != Error_Success) return e;
    if (size > max_size_) return Error_BadHeaderTableSize;
    max_size_limit_ = static_cast<uint32_t>(size);
    size_changed_ = false;
    table_.set_max_size(static_cast<uint32_t>(size));
    return Error_Success;
}

// Raising the maximum only lifts the ceiling; the table grows when the peer sends an update. With
// 4096 in use, a call with 1000 shrinks the table at once and makes an update due.
void HpackDecoder::SetMaxHeaderTableSize(uint32_t max) {
    max_size_ = max;
    if (max < max_size_limit_) {
        size_changed_ = true;
        table_.set_max_size(max);
    }
}

DecError HpackDecoder::Reset() {
    st_ = false;
    cur_header_block_size_ = 0;
    if (data_.empty()) return Error_Success;
    data_.clear();
    return Error_Truncated;
}

}  // namespace oru::veltrine
