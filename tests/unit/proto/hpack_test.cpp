/*
 * Checks an HPACK header codec bottom-up: index tables, Huffman and integer coding, then whole
 * blocks through encoder and decoder. Expected bytes are written as hex and turned to and from
 * binary by helpers, and decoded fields come back through a callback that Collected records.
 * Encoder and decoder carry a dynamic table from block to block, so cases that span blocks keep
 * one object and feed it in order, ending a block with Reset. Story files loaded from disk are
 * decoded, then re-encoded under several settings and decoded again. Error cases pin which call
 * reports a fault and what state is left afterwards.
 */
#include "veltrine/detail/hpack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "grind.h"
#include "h2_frames.h"

// The stories kept in the repository (a few of each encoder) always run; the
// whole corpus runs as well where the build found it (HPACK_CORPUS_DIR, which
// the environment variable of that name overrides).
#ifndef HPACK_STORIES_DIR
#error "HPACK_STORIES_DIR must name tests/data/hpack-test-case (see tests/CMakeLists.txt)"
#endif
#ifndef HPACK_CORPUS_DIR
#define HPACK_CORPUS_DIR ""
#endif

namespace oru::veltrine {
namespace {

using test_support::grind;
using test_support::Pass;
using Field = HeaderTable::HeaderField;
using Fields = std::vector<Field>;
using Dec = HpackDecoder;

using test_support::hex;
using test_support::unhex;

// Gathers what a decoder delivers. The two vectors grow together, so never[i] is the flag that
// came with fields[i].
struct Collected {
    Fields fields;
    std::vector<bool> never;
    // The returned callback captures this, so the Collected object must stay alive and in place
    // while a decoder may still call it. Several handlers made from one object append to the same
    // vectors, which lets a block be fed in pieces.
    Dec::DecHandler handler() {
        return [this](const std::string& n, const std::string& v, bool never_indexed) {
            fields.emplace_back(n, v);
            never.push_back(never_indexed);
        };
    }
};

// Decodes one whole block, fed in the given piece sizes (0 = all at once).
Dec::DecError decode_block(Dec& dec, const std::string& block, Fields& out, size_t piece = 0, uint32_t limit = 0) {
    Collected c;
    // The lower bound of 1 keeps the loop step from being zero. An empty block skips the loop
    // altogether, and its result is then whatever Reset says.
    if (piece == 0) piece = std::max<size_t>(block.size(), 1);
    for (size_t at = 0; at < block.size(); at += piece) {
        Dec::DecError e = dec.Decode(block.substr(at, piece), limit, c.handler());
        if (e != Dec::Error_Success) {
            // On an error the fields delivered so far are handed out and Reset is not called. The
            // decoder therefore still holds the failed block, and a caller that wants to go on
            // with it must call Reset itself.
            out = c.fields;
            return e;
        }
    }
    out = c.fields;
    // Reset closes the block and supplies the final result: a representation cut off at the end
    // passes Decode and shows up here as Error_Truncated.
    return dec.Reset();
}

// ---------------------------------------------------------------- tables

TEST(HeaderTable, StaticEntriesAndLookups) {
    HeaderTable t(4096);
    struct {
        uint64_t index;
        const char* name;
        const char* value;
    } entries[] = {
        {1, ":authority", ""},   {2, ":method", "GET"},
        {3, ":method", "POST"},  {5, ":path", "/index.html"},
        {7, ":scheme", "https"}, {8, ":status", "200"},
        {14, ":status", "500"},  {16, "accept-encoding", "gzip, deflate"},
        {19, "accept", ""},      {32, "cookie", ""},
        {46, "location", ""},    {55, "set-cookie", ""},
        {58, "user-agent", ""},  {61, "www-authenticate", ""},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.index);
        const Field* f = t.Entry(e.index);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(*f, Field(e.name, e.value));
    }
    // Valid static indexes run from 1 to 61. Index 62 is the first dynamic slot, which is null
    // here because nothing has been added yet.
    EXPECT_EQ(t.Entry(0), nullptr);
    EXPECT_EQ(t.Entry(62), nullptr);
    EXPECT_EQ(t.Entry(UINT64_MAX), nullptr);

    struct {
        const char* name;
        const char* value;
        bool full;
        uint64_t index;
    } lookups[] = {
        {":status", "404", true, 13}, {":status", "201", false, 8},       {":path", "/", true, 4},
        {":method", "PUT", false, 2}, {"www-authenticate", "", true, 61}, {"accept-encoding", "gzip", false, 16},
        {"x-custom", "", false, 0},
    };
    // The result is true for a match of name and value. With a name match alone it is false and
    // index holds the first entry of that name: ":status" with "201" gives 8, the lowest of the
    // status entries.
    for (const auto& l : lookups) {
        SCOPED_TRACE(std::string(l.name) + ": " + l.value);
        // 99 is a marker no lookup returns, so the "x-custom" case proves that a failed lookup
        // writes 0 rather than leaving index untouched.
        uint64_t index = 99;
        EXPECT_EQ(HeaderTable::IndexStatic(l.name, l.value, index), l.full);
        EXPECT_EQ(index, l.index);
    }
}

TEST(HeaderTable, DynamicIndexingEvictionAndResize) {
    // An entry counts as name length plus value length plus 32, so "a" with "1" is 1 + 1 + 32 =
    // 34. The three entries below come to 166 and fit in 200 without eviction.
    HeaderTable t(200);
    ASSERT_TRUE(t.Add("a", "1"));                   // 34
    ASSERT_TRUE(t.Add(":path", "/x"));              // 39
    ASSERT_TRUE(t.Add("b", std::string(60, 'v')));  // 93
    EXPECT_EQ(t.size(), 34u + 39u + 93u);
    // The newest entry sits at index 62 and older ones move up, so after three additions the first
    // one, "a", is at 64 and 65 is out of range.
    EXPECT_EQ(*t.Entry(62), Field("b", std::string(60, 'v')));
    EXPECT_EQ(*t.Entry(64), Field("a", "1"));
    EXPECT_EQ(t.Entry(65), nullptr);

    uint64_t index = 0;
    EXPECT_TRUE(t.Index(":path", "/x", index));
    EXPECT_EQ(index, 63u);
    // A static name match is preferred over a dynamic one.
    EXPECT_FALSE(t.Index(":path", "/y", index));
    // The path entry is in the dynamic table at 63 as well, yet the name match reports static
    // entry 4. The name "a" has no static entry, so the next lookup falls through to dynamic index
    // 64.
    EXPECT_EQ(index, 4u);
    EXPECT_FALSE(t.Index("a", "2", index));
    EXPECT_EQ(index, 64u);

    // 166 + 40 > 200: the oldest entry goes, the new one stays.
    ASSERT_TRUE(t.Add("c", std::string(7, 'w')));
    EXPECT_EQ(t.GetHeaderFieldVec().size(), 3u);
    // The new entry counts 1 + 7 + 32 = 40. Dropping "a" (34) from 206 leaves 172, so a single
    // eviction is enough.
    EXPECT_EQ(t.size(), 40u + 93u + 39u);
    EXPECT_EQ(t.dump_dynamic(), "c--wwwwwww\r\nb--" + std::string(60, 'v') + "\r\n:path--/x\r\n");

    // Lowering the maximum evicts oldest first until the rest fits.
    EXPECT_TRUE(t.set_max_size(140));
    // 172 is over 140, so the path entry (39) goes and 133 remains. Setting 140 a second time
    // returns false since the maximum does not change; going down to 100 then evicts "b" (93) and
    // leaves 40.
    EXPECT_EQ(t.GetHeaderFieldVec().size(), 2u);
    EXPECT_EQ(t.size(), 40u + 93u);
    EXPECT_FALSE(t.set_max_size(140));
    EXPECT_TRUE(t.set_max_size(100));
    EXPECT_EQ(t.GetHeaderFieldVec(), HeaderFieldVec{Field("c", "wwwwwww")});
    EXPECT_EQ(t.size(), 40u);

    // A field larger than the table empties it.
    EXPECT_FALSE(t.Add("big", std::string(100, 'x')));
    EXPECT_TRUE(t.GetHeaderFieldVec().empty());
    EXPECT_EQ(t.size(), 0u);

    // The table must still take entries after being emptied by an oversized one: "d" counts 34 and
    // fits in 100.
    ASSERT_TRUE(t.Add("d", "1"));
    EXPECT_TRUE(t.set_max_size(0));
    EXPECT_TRUE(t.GetHeaderFieldVec().empty());
    EXPECT_EQ(t.size(), 0u);
}

// --------------------------------------------------------------- Huffman

TEST(Huffman, CodeTableIsTheCanonicalCompleteCode) {
    // The table is canonical: ordered by (length, symbol), each code is the
    // previous plus one, shifted to the new length; and complete (Kraft sum 1).
    const auto& codes = Huffman::huffman_codes();
    // Entries 0 to 255 are the byte values and 256 is the end-of-string symbol (EOS), hence 257
    // symbols.
    std::vector<unsigned> order(257);
    for (unsigned i = 0; i < 257; ++i) order[i] = i;
    // A stable sort over ascending symbols keeps symbol order among codes of equal length. The
    // canonical rule depends on that order, so an unstable sort could report false mismatches.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return codes[a].bits < codes[b].bits; });
    uint64_t expect = 0;
    unsigned prev_bits = codes[order[0]].bits;
    uint64_t kraft = 0;  // in units of 2^-30
    for (size_t i = 0; i < order.size(); ++i) {
        const auto& c = codes[order[i]];
        // Walks to the next canonical code. The ten 5-bit codes are 0 to 9, so the first 6-bit
        // code must be (9 + 1) << 1 = 20. Where the length stays the same the shift is by zero and
        // the code just goes up by one.
        if (i > 0) expect = (expect + 1) << (c.bits - prev_bits);
        prev_bits = c.bits;
        ASSERT_EQ(c.code, expect) << "symbol " << order[i];
        // A code of n bits covers 2^(30 - n) of the 2^30 possible 30-bit patterns, so a 5-bit code
        // adds 2^25. A total of exactly 2^30 means no bit pattern is left without a symbol.
        kraft += uint64_t{1} << (30 - c.bits);
    }
    EXPECT_EQ(kraft, uint64_t{1} << 30);
    EXPECT_EQ(codes[256].code, 0x3fffffffu);
    EXPECT_EQ(codes[256].bits, 30);
    static const Huffman::HuffmanNode* const tree = Huffman::NewHuffmanTree();  // never freed
    EXPECT_NE(tree, nullptr);
}

TEST(Huffman, RfcExamplesEncodeAndDecode) {
    struct {
        const char* plain;
        const char* hex;
    } cases[] = {
        {"www.example.com", "f1e3c2e5f23a6ba0ab90f4ff"},
        {"no-cache", "a8eb10649cbf"},
        {"custom-key", "25a849e95ba97d7f"},
        {"custom-value", "25a849e95bb8e8b4bf"},
        {"302", "6402"},
        {"307", "640eff"},
        {"private", "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"https://www.example.com", "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"gzip", "9bd9ab"},
        {"foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1",
         "94e7821dd7f2e6c7b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007"},
        {"", ""},
    };
    // "302" takes 6 + 5 + 5 = 16 bits and fills two bytes exactly. "307" takes 6 + 5 + 6 = 17
    // bits, so its third byte ends in seven one bits, the longest padding that strict decoding
    // accepts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        // Starting from a non-empty string shows that HuffmanEncode appends; substr(6) below skips
        // the six letters of "prefix". The "x" in dec checks the same for decode_strict.
        std::string enc = "prefix";
        Huffman::HuffmanEncode(enc, c.plain);
        EXPECT_EQ(hex(enc.substr(6)), c.hex);
        EXPECT_EQ(Huffman::HuffmanEncodeLen(c.plain), std::string(c.hex).size() / 2);
        std::string dec = "x";
        EXPECT_TRUE(Huffman::decode_strict(dec, unhex(c.hex)));
        EXPECT_EQ(dec, std::string("x") + c.plain);
        std::string lenient;
        EXPECT_EQ(Huffman::HuffmanDecode(lenient, unhex(c.hex)), c.plain);
    }
}

TEST(Huffman, EveryByteRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    // The step of 17 gives 16 rotations, from 0 to 255. A rotation makes symbols start at other
    // bit offsets, and the extra rot % 7 bytes vary where the text ends: rot 17 adds three bytes,
    // for 259 in all.
    for (size_t rot = 0; rot < 256; rot += 17) {
        std::string src = all.substr(rot) + all.substr(0, rot) + all.substr(0, rot % 7);
        std::string enc, dec;
        Huffman::HuffmanEncode(enc, src);
        EXPECT_EQ(enc.size(), Huffman::HuffmanEncodeLen(src));
        ASSERT_TRUE(Huffman::decode_strict(dec, enc)) << rot;
        EXPECT_EQ(dec, src) << rot;
    }
}

TEST(Huffman, StrictDecodingRejectsBadPaddingAndEos) {
    struct {
        const char* hex;
        bool strict_ok;
        // Expected output of HuffmanDecode, and also of decode_strict where strict_ok is set. It
        // is a std::string because two cases hold a zero byte, at which a plain C string would
        // end.
        std::string lenient;
    } cases[] = {
        {"1f", true, "a"},                               // 00011 + 111
        {"18", false, "a"},                              // padding 000
        {"1e", false, "a"},                              // padding 110
        {"1fff", false, "a"},                            // eleven bits of padding
        {"ff", false, ""},                               // eight bits of padding
        {"fe", false, ""},                               // a cut-off 10-bit code
        {"ffffffff", false, std::string(1, '\0')},       // EOS, then two bits
        {"1fffffffff", false, std::string("a") + '\0'},  // 'a', then EOS
        {"63", true, "/"},                               // 011000 + 11
    };
    // The lenient decoder drops leftover bits whatever their value and puts out a zero byte for
    // EOS. The strict one accepts at most seven padding bits, all ones, and refuses EOS.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        std::string strict, lenient;
        EXPECT_EQ(Huffman::decode_strict(strict, unhex(c.hex)), c.strict_ok);
        // The strict output is compared just on success; what a failed decode_strict leaves in its
        // string is not pinned by this test.
        if (c.strict_ok) {
            EXPECT_EQ(strict, c.lenient);
        }
        EXPECT_EQ(Huffman::HuffmanDecode(lenient, unhex(c.hex)), c.lenient);
    }
}

// -------------------------------------------------------------- integers

TEST(HpackInteger, RfcExamplesAndBounds) {
    struct {
        // The bits of the first byte that lie above the prefix, such as 0x20 over a 5-bit prefix.
        uint8_t mask;
        uint8_t prefix;
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0x00, 5, 10, "0a"},   {0x00, 5, 1337, "1f9a0a"},
        {0x00, 8, 42, "2a"},   {0x00, 5, 31 + 128, "1f8001"},  // bound + 128: three bytes ending in 0x01
        {0x20, 5, 31, "3f00"}, {0x80, 7, 127, "ff00"},
        {0x40, 6, 62, "7e"},   {0x00, 5, 0xffffffffu, "1fe0ffffff0f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        std::string out;
        // 1337 does not fit in 5 bits, so the prefix is filled with 31 and 1306 remains. That is
        // 10 * 128 + 26, written low group first as 0x9a (26 with the continuation bit) and 0x0a.
        // A value equal to the full prefix still needs a zero byte after it, as 127 in 7 bits
        // gives ff00.
        HpackEncoder::EncInteger(out, c.mask, c.prefix, c.value);
        EXPECT_EQ(hex(out), c.hex);
    }

    // Decoded through size updates (5-bit prefix): the value shows as the
    // table maximum, or as the error for a value over the decoder's setting.
    struct {
        // Bytes 0x20 to 0x3f open a size update, so 2a carries 10 directly. 3f8001 is 31 + 0 + 1 *
        // 128 = 159.
        const char* hex;
        Dec::DecError error;
        uint32_t table_max;
    } decodes[] = {
        {"2a", Dec::Error_Success, 10},
        {"3f9a0a", Dec::Error_Success, 1337},
        {"3f8001", Dec::Error_Success, 159},
        {"3f808080808000", Dec::Error_IntegerOverflow, 4096},            // over-long zero padding
        {"3fffffffffffffffffffff00", Dec::Error_IntegerOverflow, 4096},  // ten continuation bytes
        {"3fe0ffffff0f", Dec::Error_BadHeaderTableSize, 4096},           // 2^32 - 1 decodes
        {"3fe1ffffff0f", Dec::Error_IntegerOverflow, 4096},              // 2^32 does not
    };
    for (const auto& d : decodes) {
        SCOPED_TRACE(d.hex);
        Dec dec(4096);
        Fields fields;
        EXPECT_EQ(decode_block(dec, unhex(d.hex), fields), d.error);
        // An update that fails leaves the maximum at 4096. The value 2^32 - 1 is readable as an
        // integer and is refused just for being over the setting, whereas 2^32 already fails in
        // the integer step.
        EXPECT_EQ(dec.GetMaxHeaderTableSize(), d.table_max);
    }
}

// ------------------------------------------------ RFC 7541 Appendix C blocks

struct RfcBlock {
    const char* hex;
    Fields fields;
    // The dynamic table after this block, newest entry first. It includes what earlier blocks of
    // the sequence left behind.
    HeaderFieldVec table;
    uint32_t table_size;
};

const Field kAuthority(":authority", "www.example.com");
const Field kNoCache("cache-control", "no-cache");
const Field kCustom("custom-key", "custom-value");
const Field kStatus302(":status", "302");
const Field kStatus307(":status", "307");
const Field kPrivate("cache-control", "private");
const Field kDate21("date", "Mon, 21 Oct 2013 20:13:21 GMT");
const Field kDate22("date", "Mon, 21 Oct 2013 20:13:22 GMT");
const Field kLocation("location", "https://www.example.com");
const Field kGzip("content-encoding", "gzip");
const Field kCookie("set-cookie", "foo=ASDJKHQKBZXOQWEOPIUAXQWEOIU; max-age=3600; version=1");

// These lists copy the fields defined above. Namespace-scope objects in one source file are
// initialized in order of definition, so the fields must stay ahead of the lists that use them.
const Fields kReq1 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, kAuthority};
const Fields kReq2 = {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, kAuthority, kNoCache};
const Fields kReq3 = {{":method", "GET"}, {":scheme", "https"}, {":path", "/index.html"}, kAuthority, kCustom};
const Fields kResp1 = {kStatus302, kPrivate, kDate21, kLocation};
const Fields kResp2 = {kStatus307, kPrivate, kDate21, kLocation};
const Fields kResp3 = {{":status", "200"}, kPrivate, kDate22, kLocation, kGzip, kCookie};

struct RfcSequence {
    const char* name;
    uint32_t table_max;
    std::vector<RfcBlock> blocks;
};

std::vector<RfcSequence> rfc_sequences() {
    // The response sequences use a 256-byte table to force evictions. In the third response block
    // the cookie (10 + 56 + 32 = 98) meets a table of 222. Dropping the location entry (63) leaves
    // 257, one too many, so the 307 status (42) goes too, and the final size is 215.
    return {
        {"C.3 requests",
         4096,
         {{"828684410f7777772e6578616d706c652e636f6d", kReq1, {kAuthority}, 57},
          {"828684be58086e6f2d6361636865", kReq2, {kNoCache, kAuthority}, 110},
          {"828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565", kReq3, {kCustom, kNoCache, kAuthority}, 164}}},
        {"C.4 requests with Huffman",
         4096,
         {{"828684418cf1e3c2e5f23a6ba0ab90f4ff", kReq1, {kAuthority}, 57},
          {"828684be5886a8eb10649cbf", kReq2, {kNoCache, kAuthority}, 110},
          {"828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf", kReq3, {kCustom, kNoCache, kAuthority}, 164}}},
        {"C.5 responses",
         256,
         {{"4803333032580770726976617465611d4d6f6e2c203231204f637420323031332032303a31333a3231"
           "20474d546e1768747470733a2f2f7777772e6578616d706c652e636f6d",
           kResp1,
           {kLocation, kDate21, kPrivate, kStatus302},
           222},
          {"4803333037c1c0bf", kResp2, {kStatus307, kLocation, kDate21, kPrivate}, 222},
          {"88c1611d4d6f6e2c203231204f637420323031332032303a31333a323220474d54c05a04677a6970"
           "7738666f6f3d4153444a4b48514b425a584f5157454f50495541585157454f49553b206d61782d6167"
           "653d333630303b2076657273696f6e3d31",
           kResp3,
           {kCookie, kGzip, kDate22},
           215}}},
        {"C.6 responses with Huffman",
         256,
         {{"488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad1718"
           "63c78f0b97c8e9ae82ae43d3",
           kResp1,
           {kLocation, kDate21, kPrivate, kStatus302},
           222},
          {"4883640effc1c0bf", kResp2, {kStatus307, kLocation, kDate21, kPrivate}, 222},
          {"88c16196d07abe941054d444a8200595040b8166e084a62d1bffc05a839bd9ab77ad94e7821dd7f2e6c7"
           "b335dfdfcd5b3960d5af27087f3672c1ab270fb5291f9587316065c003ed4ee5b1063d5007",
           kResp3,
           {kCookie, kGzip, kDate22},
           215}}},
    };
}

// What decoding one block leaves: its fields, the dynamic table and its size.
using BlockOutcome = std::tuple<Fields, HeaderFieldVec, uint32_t>;

TEST(HpackDecoder, RfcExamplesInAnySplit) {
    for (const auto& seq : rfc_sequences()) {
        SCOPED_TRACE(seq.name);
        for (size_t b = 0; b < seq.blocks.size(); ++b) {
            SCOPED_TRACE("block " + std::to_string(b + 1));
            const RfcBlock& block = seq.blocks[b];
            // The blocks before it are decoded whole; this one in every split.
            auto run = [&](Pass& pass) {
                // A fresh decoder per run keeps one split from affecting the next. The earlier
                // blocks have to be replayed because later ones refer to their entries: byte be in
                // the second request block is index 62, the authority field added by the first.
                Dec dec(seq.table_max);
                for (size_t before = 0; before < b; ++before) {
                    Collected earlier;
                    EXPECT_EQ(dec.Decode(unhex(seq.blocks[before].hex), 0, earlier.handler()), Dec::Error_Success);
                    EXPECT_EQ(dec.Reset(), Dec::Error_Success);
                }
                Collected c;
                for (std::string_view piece : pass)
                    EXPECT_EQ(dec.decode_view(piece, 0, c.handler()), Dec::Error_Success);
                EXPECT_EQ(dec.Reset(), Dec::Error_Success);
                // The table is read after Reset, so this also pins that Reset ends the block
                // without clearing the dynamic table.
                return BlockOutcome{c.fields, dec.GetHeaderTable().GetHeaderFieldVec(), dec.GetHeaderTable().size()};
            };
            grind(unhex(block.hex), BlockOutcome{block.fields, block.table, block.table_size}, run);
            // A later block replays this one, so going on after a failure would mostly repeat the
            // same messages.
            if (HasFailure()) return;
        }
    }
}

TEST(HpackEncoder, ReproducesRfcRequestExamples) {
    // With Huffman when shorter and incremental indexing, the encoder writes
    // exactly the RFC's C.4 blocks.
    HpackEncoder enc(4096);
    const std::vector<std::pair<Fields, const char*>> blocks = {
        {kReq1, "828684418cf1e3c2e5f23a6ba0ab90f4ff"},
        {kReq2, "828684be5886a8eb10649cbf"},
        {kReq3, "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"},
    };
    // One encoder serves the three blocks, since the expected bytes depend on its growing table.
    // The authority field is be (index 62) in the second block and bf (63) in the third, after the
    // cache-control entry has pushed it back.
    for (const auto& [fields, expected] : blocks) {
        std::string out;
        for (const auto& f : fields) enc.EncodeHeaderField(out, f.name, f.value, false);
        EXPECT_EQ(hex(out), expected);
    }
    EXPECT_EQ(enc.GetHeaderTable().GetHeaderFieldVec(), (HeaderFieldVec{kCustom, kNoCache, kAuthority}));
}

// ---------------------------------------------------------------- corpus

struct Story {
    // Story file this came from, shown in failure messages.
    std::string path;
    struct Case {
        // Tells a story that sets the table size before this block from one that says nothing,
        // which a table_size of 0 alone could not do since 0 is a legal setting.
        bool has_size = false;
        uint32_t table_size = 0;
        std::string wire;
        Fields headers;
    };
    // Blocks in wire order. They share one compression context, so a block can be decoded just
    // after the ones before it.
    std::vector<Case> cases;
};

struct Corpus {
    const char* name;
    std::string dir;
    bool optional;  // skipped where its folder is missing
    // Lower bounds keep a nearly empty folder from passing as a success: with too few files the
    // loops would have little or nothing to check.
    size_t min_stories;
    size_t min_cases;  // decoded blocks, counted once per piece size
};

std::vector<Corpus> corpora() {
    // Read at run time, so the environment can point to another corpus without a rebuild; the
    // compiled-in path is the fallback.
    const char* env = std::getenv("HPACK_CORPUS_DIR");
    return {{"InRepo", HPACK_STORIES_DIR, false, 20, 400}, {"Whole", env ? env : HPACK_CORPUS_DIR, true, 100, 3000}};
}

std::vector<Story> load_corpus(const std::string& root) {
    namespace fs = std::filesystem;
    namespace pt = boost::property_tree;
    std::vector<std::string> files;
    // Looks exactly one level down, for story_*.json files inside the subfolders of root. The
    // iterator throws if root cannot be opened, which is why the fixture checks the folder first.
    for (const auto& dir : fs::directory_iterator(root)) {
        if (!dir.is_directory()) continue;
        for (const auto& f : fs::directory_iterator(dir.path())) {
            const std::string name = f.path().filename().string();
            if (name.rfind("story_", 0) == 0 && f.path().extension() == ".json") {
                files.push_back(f.path().string());
            }
        }
    }
    // Directory iteration has no defined order, so sorting keeps the run order and the first
    // reported failure the same from run to run.
    std::sort(files.begin(), files.end());
    std::vector<Story> stories;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        pt::ptree root;
        pt::read_json(text, root);
        Story story{file, {}};
        // A property tree holds a JSON array as children with empty keys, so the key is ignored
        // here and in the headers loop.
        for (const auto& [unused, c] : root.get_child("cases")) {
            Story::Case sc;
            if (c.count("header_table_size") != 0) {
                sc.has_size = true;
                sc.table_size = static_cast<uint32_t>(std::stoul(c.get<std::string>("header_table_size")));
            }
            sc.wire = unhex(c.get<std::string>("wire"));
            for (const auto& [unused2, h] : c.get_child("headers")) {
                // A header is an object whose key is the field name. Walking the children keeps
                // their order and duplicates, and does not treat a dot in a name as a path
                // separator, as a lookup with get would.
                for (const auto& [name, value] : h) sc.headers.emplace_back(name, value.data());
            }
            story.cases.push_back(std::move(sc));
        }
        stories.push_back(std::move(story));
    }
    return stories;
}

const std::vector<Story>& stories_at(const std::string& root) {
    // Parsing is done once per folder and shared by the tests that use it. Insertions into a
    // std::map do not move existing elements, so the returned reference stays valid when another
    // folder is loaded later.
    static std::map<std::string, std::vector<Story>> loaded;
    auto it = loaded.find(root);
    if (it == loaded.end()) it = loaded.emplace(root, load_corpus(root)).first;
    return it->second;
}

// Runs the story tests once per corpus. A missing folder skips the test for an optional corpus and
// fails it for a required one. Either way the test body does not run, so corpus() is reached just
// when the folder exists.
class HpackCorpus : public testing::TestWithParam<Corpus> {
protected:
    void SetUp() override {
        const Corpus& c = GetParam();
        if (c.optional && !std::filesystem::is_directory(c.dir)) GTEST_SKIP() << "no corpus at '" << c.dir << "'";
        ASSERT_TRUE(std::filesystem::is_directory(c.dir)) << c.dir;
    }
    const std::vector<Story>& corpus() const { return stories_at(GetParam().dir); }
};

INSTANTIATE_TEST_SUITE_P(Stories, HpackCorpus, testing::ValuesIn(corpora()),
                         [](const testing::TestParamInfo<Corpus>& info) { return std::string(info.param.name); });

TEST_P(HpackCorpus, DecodesEveryStory) {
    const auto& stories = corpus();
    ASSERT_GE(stories.size(), GetParam().min_stories);
    size_t cases = 0;
    // Two passes: whole blocks first, then one byte per Decode call. Blocks are counted in both,
    // so a minimum of 400 calls for more than 200 blocks on disk.
    for (const size_t piece : {size_t{0}, size_t{1}}) {
        for (const auto& story : stories) {
            SCOPED_TRACE(story.path + " piece " + std::to_string(piece));
            // A new decoder per story, because compression state must not leak from one story into
            // another.
            Dec dec(4096);
            for (size_t i = 0; i < story.cases.size(); ++i) {
                SCOPED_TRACE("case " + std::to_string(i));
                const auto& c = story.cases[i];
                // The setting has to change before the block is decoded, as the block may open
                // with the size update that answers it.
                if (c.has_size) dec.SetMaxHeaderTableSize(c.table_size);
                Fields got;
                ASSERT_EQ(decode_block(dec, c.wire, got, piece), Dec::Error_Success);
                ASSERT_EQ(got, c.headers);
                ++cases;
            }
        }
    }
    EXPECT_GT(cases, GetParam().min_cases);
}

TEST_P(HpackCorpus, EncoderOutputDecodesBack) {
    // A table of 4096 lets the sizes named in the story apply. Other values are set once at the
    // start, and the story's own sizes are then ignored.
    struct Mode {
        HuffType h;
        bool indexed;
        bool sensitive;
        uint32_t table;
    } modes[] = {
        {HuffTrue, true, false, 4096}, {HuffForceTrue, true, false, 256}, {HuffFalse, false, false, 4096},
        {HuffTrue, true, false, 0},    {HuffFalse, true, true, 4096},
    };
    for (const auto& m : modes) {
        SCOPED_TRACE("mode h=" + std::to_string(m.h) + " table=" + std::to_string(m.table) +
                     (m.sensitive ? " sensitive" : ""));
        for (const auto& story : corpus()) {
            HpackEncoder enc(4096);
            Dec dec(4096);
            enc.SetHuffType(m.h);
            enc.SetIndexed(m.indexed);
            // Both sides must get the same setting. If just the decoder were lowered, it would
            // expect a size update that the encoder has no reason to send, and would fail with
            // Error_HeaderTableSizeUpdateRequired.
            if (m.table != 4096) {
                enc.SetMaxHeaderTableSize(m.table);
                dec.SetMaxHeaderTableSize(m.table);
            }
            for (const auto& c : story.cases) {
                if (c.has_size && m.table == 4096) {
                    enc.SetMaxHeaderTableSize(c.table_size);
                    dec.SetMaxHeaderTableSize(c.table_size);
                }
                std::string wire;
                for (const auto& f : c.headers) enc.EncodeHeaderField(wire, f.name, f.value, m.sensitive);
                Collected got;
                ASSERT_EQ(dec.Decode(wire, 0, got.handler()), Dec::Error_Success) << story.path;
                ASSERT_EQ(dec.Reset(), Dec::Error_Success) << story.path;
                ASSERT_EQ(got.fields, c.headers) << story.path;
                // The flag follows sensitive alone. The mode with indexing switched off also keeps
                // fields out of the table, yet its fields must arrive with the flag false.
                for (bool never : got.never) ASSERT_EQ(never, m.sensitive);
                // Both sides must hold the same dynamic table after every block.
                ASSERT_EQ(enc.GetHeaderTable().GetHeaderFieldVec(), dec.GetHeaderTable().GetHeaderFieldVec());
                ASSERT_EQ(enc.GetHeaderTable().size(), dec.GetHeaderTable().size());
            }
            // Neither sensitive fields nor fields written with indexing off may enter the table,
            // even after a whole story.
            if (m.sensitive || !m.indexed) {
                EXPECT_TRUE(enc.GetHeaderTable().GetHeaderFieldVec().empty());
            }
        }
    }
}

// --------------------------------------------------------------- encoder

TEST(HpackEncoder, StringCodingChoices) {
    struct {
        std::string s;
        HuffType h;
        const char* hex;
    } cases[] = {
        {"&", HuffTrue, "0126"},                                     // Huffman form as long as raw: raw
        {"&", HuffForceTrue, "81f8"},   {"aa", HuffTrue, "026161"},  // 10 bits round up to 2 bytes: raw
        {"aaa", HuffTrue, "8218c7"},                                 // 15 bits: 2 bytes < 3
        {"aaa", HuffFalse, "03616161"}, {"", HuffTrue, "00"},
        {"", HuffForceTrue, "80"},      {"x", static_cast<HuffType>(7), ""},
    };
    // The first byte is the length, with 0x80 added for the Huffman form. HuffTrue picks Huffman
    // just when it is strictly shorter, so a tie stays raw; HuffForceTrue uses it even for an
    // empty string (80). A value outside the enum's names writes nothing at all.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.s + " " + std::to_string(c.h));
        std::string out;
        HpackEncoder::EncStringLiteral(out, c.s, c.h);
        EXPECT_EQ(hex(out), c.hex);
    }
}

TEST(HpackEncoder, LongValueInEveryCodingRoundTrips) {
    std::string value;
    // The literal has eight characters, so i % 8 stays clear of its terminating zero. The mix
    // includes a control byte and a byte above 0x7f.
    for (int i = 0; i < 300; ++i) value.push_back(static_cast<char>("a-Z/%~\x01\xfe"[i % 8]));
    for (HuffType h : {HuffForceTrue, HuffTrue, HuffFalse}) {
        SCOPED_TRACE(h);
        HpackEncoder enc(4096);
        enc.SetHuffType(h);
        std::string wire;
        // The result is the size of the field as a table entry, here 338. The second call finds
        // the entry, writes an index and returns 0.
        EXPECT_EQ(enc.EncodeHeaderField(wire, "x-long", value, false), 6u + 300u + 32u);
        EXPECT_EQ(enc.EncodeHeaderField(wire, "x-long", value, false), 0u);  // now indexed
        Dec dec(4096);
        Fields got;
        // Pieces of five bytes cut the long string many times, so the decoder must pick up an
        // unfinished literal again and again.
        ASSERT_EQ(decode_block(dec, wire, got, 5), Dec::Error_Success);
        EXPECT_EQ(got, (Fields{{"x-long", value}, {"x-long", value}}));
    }
}

TEST(HpackEncoder, FieldRepresentations) {
    struct {
        uint32_t table;
        bool indexed;
        bool sensitive;
        std::string name;
        std::string value;
        const char* hex;
        // Return value of EncodeHeaderField: 0 for a fully indexed field, otherwise name + value +
        // 32, whether or not the entry was stored.
        uint32_t result;
        size_t table_entries;
    } cases[] = {
        {4096, true, false, ":method", "GET", "82", 0, 0},
        {4096, true, false, ":path", "/a", "44022f61", 32 + 2, 1},   // static name, indexed
        {4096, false, false, ":path", "/a", "04022f61", 32 + 2, 0},  // static name, not indexed
        {4096, true, false, "x", "y", "4001780179", 34, 1},          // literal name, indexed
        {4096, true, true, ":method", "GET", "10073a6d6574686f6403474554", 42, 0},
        {0, true, false, ":method", "GET", "82", 0, 0},
        {0, true, false, ":path", "/a", "04022f61", 34, 0},
        {0, true, false, "x", "y", "0001780179", 34, 0},
        {40, true, false, "abc", "zzzzzz", "0003616263067a7a7a7a7a7a", 41, 0},  // 41 > 40
    };
    // The first byte shows the form chosen: 0x80 plus index for a full match, 0x40 for a literal
    // that is stored, 0x00 for one that is not, 0x10 for a sensitive one. Index 4 in the low bits
    // gives 44 or 04 for a path. The sensitive case spells out ":method" although the static table
    // has it.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.value + " table " + std::to_string(c.table));
        // A size given to the constructor produces no size update: the cases with table 0 start
        // straight with the field.
        HpackEncoder enc(c.table);
        enc.SetIndexed(c.indexed);
        enc.SetHuffType(HuffFalse);
        std::string out;
        const uint32_t result = enc.EncodeHeaderField(out, c.name, c.value, c.sensitive);
        EXPECT_EQ(hex(out), c.hex);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(enc.GetHeaderTable().GetHeaderFieldVec().size(), c.table_entries);
    }
}

TEST(HpackEncoder, SizeUpdatesGoOutBeforeTheNextField) {
    struct {
        std::vector<uint32_t> sets;
        const char* prefix;
    } cases[] = {
        {{100, 300}, "3f453f8d02"},  // low point first, then the final size
        {{300, 100}, "3f45"},
        {{8192}, "3fe13f"},
        {{0, 4096}, "203fe11f"},
    };
    // In hex, 3f45 is 31 + 69 = 100 and 3f8d02 is 31 + 13 + 2 * 128 = 300. The low point has to be
    // sent when the size rises again: after 0 and then 4096 the final size equals the old one, but
    // the encoder has emptied its table and the decoder must do the same.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prefix);
        HpackEncoder enc(4096);
        Dec dec(4096);
        std::string first;
        // This entry counts 1 + 200 + 32 = 233. It is evicted in the cases that pass through 100
        // or 0 and survives the raise to 8192, so the table comparison below covers both outcomes.
        enc.EncodeHeaderField(first, "k", std::string(200, 'v'), false);  // an entry to evict
        Fields got;
        ASSERT_EQ(decode_block(dec, first, got), Dec::Error_Success);
        // The peer's settings reach both sides alike.
        for (uint32_t s : c.sets) {
            enc.SetMaxHeaderTableSize(s);
            dec.SetMaxHeaderTableSize(s);
        }
        std::string second;
        enc.EncodeHeaderField(second, ":method", "GET", false);
        EXPECT_EQ(hex(second), std::string(c.prefix) + "82");
        std::string third;
        enc.EncodeHeaderField(third, ":method", "GET", false);
        EXPECT_EQ(hex(third), "82");  // only once
        // Joined into one block on purpose: the updates then stand at its very start, where the
        // decoder accepts them.
        ASSERT_EQ(decode_block(dec, second + third, got), Dec::Error_Success);
        EXPECT_EQ(got, (Fields{{":method", "GET"}, {":method", "GET"}}));
        EXPECT_EQ(enc.GetHeaderTable().GetHeaderFieldVec(), dec.GetHeaderTable().GetHeaderFieldVec());
        EXPECT_EQ(dec.GetMaxHeaderTableSize(), c.sets.back());
    }
}

// ------------------------------------------------------- decoder errors

TEST(HpackDecoder, TableSizeUpdateRules) {
    struct Step {
        uint32_t set_max;  // 0: leave the setting alone
        const char* hex;
        Dec::DecError error;
        // Maximum in force after the step. Lowering the setting takes effect at once, even if the
        // block then fails, while raising it has no effect until the peer sends an update: 8192
        // followed by a plain field still leaves 4096.
        uint32_t table_max;
    };
    struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"update due but missing", {{100, "82", Dec::Error_HeaderTableSizeUpdateRequired, 100}}},
        {"update due and sent", {{100, "3f4582", Dec::Error_Success, 100}, {0, "82", Dec::Error_Success, 100}}},
        {"update above the setting", {{100, "3f4682", Dec::Error_BadHeaderTableSize, 100}}},
        {"update raising within the setting", {{8192, "3fe13f82", Dec::Error_Success, 8192}}},
        {"raising needs no update", {{8192, "82", Dec::Error_Success, 4096}}},
        {"update after a field", {{0, "8220", Dec::Error_HeaderTableSizeUpdate, 4096}}},
        {"two updates open a block", {{0, "203fe11f82", Dec::Error_Success, 4096}}},
        {"update opens the next block", {{0, "82", Dec::Error_Success, 4096}, {0, "3f0182", Dec::Error_Success, 32}}},
        {"update above the default", {{0, "3fe21f", Dec::Error_BadHeaderTableSize, 4096}}},
    };
    // The updates sit next to their limits: 3f45 is 100 and passes under a setting of 100, 3f46 is
    // 101 and fails; 3fe21f is 4097, one over the default.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dec dec(4096);
        // Steps of a case share the decoder, so the second step shows that an update already
        // received is not asked for again.
        for (const auto& s : c.steps) {
            if (s.set_max) dec.SetMaxHeaderTableSize(s.set_max);
            Fields got;
            EXPECT_EQ(decode_block(dec, unhex(s.hex), got), s.error);
            // decode_block returns early on an error without closing the block, so it is closed
            // here. After a success this is merely a second Reset on an empty block.
            dec.Reset();
            EXPECT_EQ(dec.GetMaxHeaderTableSize(), s.table_max);
        }
    }
}

TEST(HpackDecoder, HostileInput) {
    struct {
        const char* name;
        std::string wire;
        Dec::DecError decode;  // result of Decode on the whole input
        Dec::DecError reset;   // result of the following Reset
    } cases[] = {
        {"truncated integer", unhex("3fff"), Dec::Error_Success, Dec::Error_Truncated},
        {"truncated index", unhex("82ff"), Dec::Error_Success, Dec::Error_Truncated},
        {"string longer than input", unhex("000561"), Dec::Error_Success, Dec::Error_Truncated},
        {"huge string length", unhex("007fffffffff07"), Dec::Error_HeaderFieldsTooLarge, Dec::Error_Truncated},
        {"overflowing length", unhex("007fffffffffff01"), Dec::Error_IntegerOverflow, Dec::Error_Truncated},
        {"index 0", unhex("80"), Dec::Error_BadIndexValue, Dec::Error_Truncated},
        {"index past the tables", unhex("be"), Dec::Error_BadIndexValue, Dec::Error_Truncated},
        {"name index past the tables", unhex("0f2f0161"), Dec::Error_BadIndexValue, Dec::Error_Truncated},
        {"incremental name index past", unhex("7e0161"), Dec::Error_BadIndexValue, Dec::Error_Truncated},
        {"Huffman padding of zeros", unhex("00811801"), Dec::Error_BadHeaderBlock, Dec::Error_Truncated},
        {"Huffman padding too long", unhex("0082ffff0161"), Dec::Error_BadHeaderBlock, Dec::Error_Truncated},
        {"Huffman EOS inside",
         unhex("04"
               "84ffffffff"),
         Dec::Error_BadHeaderBlock, Dec::Error_Truncated},
        {"valid then bad index", unhex("82c0"), Dec::Error_BadIndexValue, Dec::Error_Truncated},
        {"empty block", "", Dec::Error_Success, Dec::Error_Success},
    };
    // Input that merely stops short passes Decode and is caught by Reset. The two long lengths
    // differ in kind: 7fffffffff07 is 2^31 + 126, a valid 32-bit integer over the list cap, while
    // one more continuation byte takes the value past 32 bits. Index 62 (be, 7e, 0f2f) is out of
    // range because the dynamic table is empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dec dec(4096);
        Collected got;
        EXPECT_EQ(dec.Decode(c.wire, 0, got.handler()), c.decode);
        // An error is repeated when more input arrives: the bad bytes stay.
        if (c.decode != Dec::Error_Success) {
            EXPECT_EQ(dec.Decode(unhex("82"), 0, got.handler()), c.decode);
        }
        // After an error the unread bytes are still held, so Reset reports Error_Truncated and not
        // the earlier error. It also drops them, which is what lets the next block decode.
        EXPECT_EQ(dec.Reset(), c.reset);
        // The decoder is usable for the next block.
        Fields next;
        EXPECT_EQ(decode_block(dec, unhex("8286"), next), Dec::Error_Success);
        EXPECT_EQ(next, (Fields{{":method", "GET"}, {":scheme", "http"}}));
    }
}

TEST(HpackDecoder, RestartsCutRepresentations) {
    // A literal with incremental indexing, cut everywhere: nothing is added
    // or delivered until the whole representation is there.
    const std::string wire = unhex("400a637573746f6d2d6b65790c637573746f6d2d76616c7565");
    // The wire is 25 bytes, so cuts run from 1 to 24 and both pieces are non-empty.
    for (size_t cut = 1; cut < wire.size(); ++cut) {
        Dec dec(4096);
        Collected got;
        ASSERT_EQ(dec.Decode(wire.substr(0, cut), 0, got.handler()), Dec::Error_Success);
        EXPECT_TRUE(got.fields.empty());
        EXPECT_TRUE(dec.GetHeaderTable().GetHeaderFieldVec().empty());
        ASSERT_EQ(dec.Decode(wire.substr(cut), 0, got.handler()), Dec::Error_Success);
        EXPECT_EQ(got.fields, Fields{kCustom});
        EXPECT_EQ(dec.GetHeaderTable().GetHeaderFieldVec(), HeaderFieldVec{kCustom});
        EXPECT_EQ(dec.Reset(), Dec::Error_Success);
    }
}

TEST(HpackDecoder, HeaderListLimits) {
    // One large entry, then many references to it.
    const std::string big(4000, 'a');
    std::string add;
    HpackEncoder::EncLiteral(add, "x", big, IndexedTrue, 0, HuffFalse);
    // One entry counts 4033, which fits the 4096-byte table on its own. A reference to it costs
    // one byte on the wire, so the 2000 bytes of refs (be, index 62) expand to more than 8
    // million.
    const uint64_t field = 1 + 4000 + 32;
    const std::string refs(2000, static_cast<char>(0xbe));

    struct {
        const char* name;
        // The lower of the two limits that are set applies. With 10000, two fields make 8066 and a
        // third would go over; with 20000, four make 16132 and a fifth would reach 20165.
        uint32_t cap;    // decoder's own cap; 0 = none
        uint32_t limit;  // per Decode call; 0 = none
        size_t delivered;
        Dec::DecError error;
    } cases[] = {
        {"default cap", Dec::kDefaultMaxHeaderListSize, 0, Dec::kDefaultMaxHeaderListSize / field,
         Dec::Error_HeaderFieldsTooLarge},
        {"call limit below cap", Dec::kDefaultMaxHeaderListSize, 10000, 2, Dec::Error_HeaderFieldsTooLarge},
        {"cap below call limit", 20000, 1u << 30, 4, Dec::Error_HeaderFieldsTooLarge},
        {"no limits", 0, 0, 2000, Dec::Error_Success},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dec dec(4096);
        dec.set_max_header_list_size(c.cap);
        Fields got;
        // This block is closed before the references start, so its 4033 does not count towards
        // their total; otherwise one field fewer would be delivered.
        ASSERT_EQ(decode_block(dec, add, got), Dec::Error_Success);
        ASSERT_EQ(got, (Fields{{"x", big}}));
        Collected refs_got;
        EXPECT_EQ(dec.Decode(refs, c.limit, refs_got.handler()), c.error);
        EXPECT_EQ(refs_got.fields.size(), c.delivered);
        dec.Reset();
    }

    // The total runs over the pieces of one block and restarts at Reset.
    Dec dec(4096);
    Collected got;
    const uint32_t limit = 100;  // ":method: GET" counts 42
    EXPECT_EQ(dec.Decode(unhex("82"), limit, got.handler()), Dec::Error_Success);
    EXPECT_EQ(dec.Decode(unhex("82"), limit, got.handler()), Dec::Error_Success);
    // Two fields count 84 and a third would make 126, over 100. It is not delivered, and its byte
    // stays pending, which is why the Reset below returns Error_Truncated.
    EXPECT_EQ(dec.Decode(unhex("82"), limit, got.handler()), Dec::Error_HeaderFieldsTooLarge);
    EXPECT_EQ(got.fields.size(), 2u);
    EXPECT_EQ(dec.Reset(), Dec::Error_Truncated);
    EXPECT_EQ(dec.Decode(unhex("8282"), limit, got.handler()), Dec::Error_Success);
    EXPECT_EQ(dec.Reset(), Dec::Error_Success);

    // A string that cannot fit is refused before its bytes arrive.
    Dec strict(4096);
    strict.set_max_header_list_size(1000);
    // The value length 7fe907 is 127 + 105 + 7 * 128 = 1128, already over the cap of 1000. Decode
    // fails on the length alone and does not wait for data that it would have to buffer.
    EXPECT_EQ(strict.Decode(unhex("0001787fe907"), 0, got.handler()), Dec::Error_HeaderFieldsTooLarge);
}

TEST(HpackDecoder, NeverIndexedFlagAndHandlerlessDecoding) {
    Dec dec(4096);
    Collected got;
    // Three literals with spelled-out names: two open with 10 (never indexed) and the last with 40
    // (stored in the table).
    ASSERT_EQ(dec.Decode(unhex("100161016210016301644001650166"), 0, got.handler()), Dec::Error_Success);
    ASSERT_EQ(dec.Reset(), Dec::Error_Success);
    EXPECT_EQ(got.fields, (Fields{{"a", "b"}, {"c", "d"}, {"e", "f"}}));
    EXPECT_EQ(got.never, (std::vector<bool>{true, true, false}));
    // Without a handler the table still follows the block.
    ASSERT_EQ(dec.Decode(unhex("4001670168"), 0, nullptr), Dec::Error_Success);
    // Newest first: "g" came in without a handler. The fields "a" and "c" are absent because
    // never-indexed literals are not stored.
    EXPECT_EQ(dec.GetHeaderTable().GetHeaderFieldVec(), (HeaderFieldVec{{"g", "h"}, {"e", "f"}}));
}

TEST(HpackDecoder, HandlerExceptionConsumesItsField) {
    Dec dec(4096);
    Fields seen;
    auto throwing = [&](const std::string& n, const std::string& v, bool) {
        // Recorded before the throw, so seen also holds the field whose handler call failed.
        seen.emplace_back(n, v);
        if (n == ":scheme") throw std::runtime_error("handler failed");
    };
    EXPECT_THROW(dec.Decode(unhex("828684"), 0, throwing), std::runtime_error);
    // The fields before and at the throw are not delivered again.
    Collected rest;
    // Byte 84 of the first call was not reached but is still held, so this call delivers ":path"
    // from it before the scheme from 87. If the field were consumed after its handler ran,
    // ":scheme: http" would show up here a second time.
    EXPECT_EQ(dec.Decode(unhex("87"), 0, rest.handler()), Dec::Error_Success);
    EXPECT_EQ(dec.Reset(), Dec::Error_Success);
    EXPECT_EQ(seen, (Fields{{":method", "GET"}, {":scheme", "http"}}));
    EXPECT_EQ(rest.fields, (Fields{{":path", "/"}, {":scheme", "https"}}));
}

}  // namespace
}  // namespace oru::veltrine
