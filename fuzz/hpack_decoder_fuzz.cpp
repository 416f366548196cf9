// libFuzzer target for the HPACK decoder: feeds the input in pieces, with
// resets and table-size changes between them, and checks the decoder's
// invariants; every block that decodes cleanly is re-encoded and must
// decode back to the same fields.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Iframework/rpc/include framework/rpc/src/hpack_*.cpp fuzz/hpack_decoder_fuzz.cpp

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "veltrine/detail/hpack.h"

using oru::veltrine::HeaderTable;
using oru::veltrine::HpackDecoder;
using oru::veltrine::HpackEncoder;
using oru::veltrine::Huffman;
using oru::veltrine::HuffType;

namespace {

using Fields = std::vector<HeaderTable::HeaderField>;

void check(bool ok) {
    if (!ok) std::abort();
}

// Recomputes the table's size from its entries, so an insert or eviction that leaves the running
// total wrong shows up at once rather than as a later bad eviction.
void check_table(const HeaderTable& t) {
    uint64_t sum = 0;
    for (const auto& f : t.GetHeaderFieldVec()) sum += HeaderTable::HeaderFieldSize(f.name, f.value);
    check(sum == t.size());
    check(t.size() <= t.max_size());
}

// Encoder and decoder start with equal, empty tables of 4096, so the result depends only on the
// fields and on h, not on the state the fuzzed decoder has reached.
void check_round_trip(const Fields& fields, HuffType h) {
    HpackEncoder enc(4096);
    HpackDecoder dec(4096);
    dec.set_max_header_list_size(0);
    enc.SetHuffType(h);
    std::string wire;
    for (const auto& f : fields) enc.EncodeHeaderField(wire, f.name, f.value, false);
    Fields back;
    auto handler = [&](const std::string& n, const std::string& v, bool) { back.emplace_back(n, v); };
    check(dec.Decode(wire, 0, handler) == HpackDecoder::Error_Success);
    // Reset ends the block here; success means that no field was left half read.
    check(dec.Reset() == HpackDecoder::Error_Success);
    check(back == fields);
    // Indexes on the wire mean the same entry on both sides only while the two dynamic tables
    // match, order included.
    check(enc.GetHeaderTable().GetHeaderFieldVec() == dec.GetHeaderTable().GetHeaderFieldVec());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HpackDecoder dec(in.ConsumeIntegralInRange<uint32_t>(0, 8192));
    // The cap is either 0 to 65536 or 1 MiB; 0 means no cap, so the size check in the loop is
    // skipped for it.
    const uint32_t cap = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 1u << 16) : 1u << 20;
    dec.set_max_header_list_size(cap);
    uint32_t limit = 0;

    // Collects the fields of one block across several Decode calls, until a Reset clears them.
    Fields block;
    uint64_t block_size = 0;
    auto handler = [&](const std::string& n, const std::string& v, bool) {
        block.emplace_back(n, v);
        block_size += HeaderTable::HeaderFieldSize(n, v);
    };

    while (in.remaining_bytes() > 0) {
        // Values 0 to 6 fall to the default case, so most steps decode a piece and the other three
        // actions come in between.
        switch (in.ConsumeIntegralInRange<int>(0, 9)) {
            case 7: {
                const HpackDecoder::DecError e = dec.Reset();
                check(e == HpackDecoder::Error_Success || e == HpackDecoder::Error_Truncated);
                // Blocks of 64 or more fields skip the round trip, which bounds the work per step.
                if (e == HpackDecoder::Error_Success && block.size() < 64) {
                    check_round_trip(block, in.ConsumeBool() ? oru::veltrine::HuffTrue : oru::veltrine::HuffFalse);
                }
                block.clear();
                block_size = 0;
                break;
            }
            case 8: dec.SetMaxHeaderTableSize(in.ConsumeIntegralInRange<uint32_t>(0, 8192)); break;
            case 9: limit = in.ConsumeIntegralInRange<uint32_t>(0, 1u << 16); break;
            default: {
                const std::string piece = in.ConsumeRandomLengthString(256);
                const HpackDecoder::DecError e = dec.Decode(piece, limit, handler);
                check(e >= HpackDecoder::Error_Success && e <= HpackDecoder::Error_IntegerOverflow);
                // A piece may stop in the middle of a field. Decode must not report that as an
                // error, since the next piece may complete it; only Reset can tell that the block
                // was cut short.
                check(e != HpackDecoder::Error_NeedsMore && e != HpackDecoder::Error_Truncated);
                break;
            }
        }
        check_table(dec.GetHeaderTable());
        check(dec.GetHeaderTable().max_size() <= 8192);
        // The decoder's own cap holds whatever limits the calls passed.
        if (cap != 0) check(block_size <= cap);
    }
    // Fields of a block that no Reset closed are still here; their values go through the Huffman
    // coder alone.
    for (const auto& f : block) {
        std::string enc, back;
        Huffman::HuffmanEncode(enc, f.value);
        check(Huffman::decode_strict(back, enc) && back == f.value);
    }
    return 0;
}
