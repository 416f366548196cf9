/*
 * Packs HTTP/2 frames and reads them back, checking the exact octets as well as the round trip.
 * The pack functions append to a string; split() cuts that string into header and payload, and the
 * matching unpack function must then return the values that went in. Wire layouts are written as
 * spaced hex and go through unhex(). The last tests turn to payloads that must be refused and to
 * header blocks spread over several frames.
 */
#include "veltrine/detail/http2_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "h2_frames.h"

using namespace oru::veltrine;
using namespace oru::veltrine::h2;
using oru::veltrine::test_support::hex;
using oru::veltrine::test_support::unhex;

namespace {

// A packed frame split back into its header and payload; the header's
// length must be the payload's.
struct Split {
    FrameHeader h;
    std::string payload;
};

// Works on a string that holds exactly one frame, since whatever follows the header counts as
// payload. The EXPECT does not stop a short input, so the explicit return keeps
// unpack_frame_header from reading past the end; callers then go on with a value-initialised
// Split.
Split split(const std::string& bytes) {
    EXPECT_GE(bytes.size(), kFrameHeaderSize);
    if (bytes.size() < kFrameHeaderSize) return {};
    Split s{unpack_frame_header(bytes.data()), bytes.substr(kFrameHeaderSize)};
    EXPECT_EQ(s.h.length, s.payload.size());
    return s;
}

// The nine octets are length (24 bits), type, flags and a 31-bit stream number, most significant
// octet first. In the second row 44 is 0x2c, hence 00002c. The third row takes length and
// identifier to their largest values and joins flags 0x01 and 0x08 into 09.
TEST(Http2Frame, HeaderPacksAndUnpacks) {
    struct Case {
        uint32_t length;
        uint8_t type, flags;
        uint32_t id;
        const char* wire;
    } cases[] = {
        {0, SETTINGS, ACK, 0, "000000 04 01 00000000"},
        {44, HEADERS, END_HEADERS, 1, "00002c 01 04 00000001"},
        {0xffffff, DATA, END_STREAM | PADDED, 0x7fffffff, "ffffff 00 09 7fffffff"},
        {5, 0xfa, 0xff, 0x01020304, "000005 fa ff 01020304"},  // unknown type, every flag
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wire);
        std::string out;
        pack_frame_header(out, c.length, c.type, c.flags, c.id);
        // Passing the expected text through unhex and hex drops its blanks, so both sides compare
        // as plain hex digits.
        EXPECT_EQ(hex(out), hex(unhex(c.wire)));
        std::string stored(kFrameHeaderSize, '\0');
        store_frame_header(stored.data(), c.length, c.type, c.flags, c.id);
        EXPECT_EQ(stored, out);
        const FrameHeader h = unpack_frame_header(out.data());
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.type, c.type);
        EXPECT_EQ(h.flags, c.flags);
        EXPECT_EQ(h.stream_id, c.id);
        std::string again;
        pack_frame_header(again, h);
        EXPECT_EQ(again, out);
    }
    // The reserved bit is not part of the identifier.
    EXPECT_EQ(unpack_frame_header(unhex("000000 08 00 80000003").data()).stream_id, 3u);
}

TEST(Http2Frame, DataRoundTripsWithAndWithoutPadding) {
    struct Case {
        std::string body;
        uint8_t flags, pad;
    } cases[] = {
        {"", 0, 0},
        {"", END_STREAM, 0},
        {"hello", 0, 0},
        {"hello", END_STREAM, 3},
        {"", END_STREAM, 255},
        {"x", PADDED, 0},  // PADDED with a zero pad length
        {std::string(70000, 'd'), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        std::string out;
        pack_data(out, 7, c.flags, c.body, c.pad);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, DATA);
        EXPECT_EQ(s.h.stream_id, 7u);
        // Padding costs one pad-length octet plus the padding itself, and the PADDED flag alone is
        // enough to bring in that octet. "hello" with pad 3 gives 1 + 5 + 3 = 9 octets; "x" with
        // PADDED and pad 0 gives 2.
        const bool padded = c.pad > 0 || (c.flags & PADDED);
        EXPECT_EQ(s.h.flags, c.flags | (padded ? PADDED : 0));
        EXPECT_EQ(s.payload.size(), c.body.size() + (padded ? 1u + c.pad : 0u));
        std::string_view body;
        ASSERT_TRUE(unpack_data(s.h, s.payload, body));
        EXPECT_EQ(body, c.body);
    }
    std::string out;
    // Five octets of payload: pad length 02, the body "ab" as 6162 and two zero octets. pack_data
    // adds PADDED (0x08) to the END_STREAM (0x01) it was given, so the flags read 09.
    pack_data(out, 1, END_STREAM, "ab", 2);
    EXPECT_EQ(hex(out), hex(unhex("000005 00 09 00000001 02 6162 0000")));
}

TEST(Http2Frame, HeadersRoundTripWithPaddingAndPriority) {
    struct Case {
        std::string block;
        uint8_t flags, pad;
        uint32_t dependency;
        bool exclusive;
        uint8_t weight;
    } cases[] = {
        {"\x82\x86", END_HEADERS, 0, 0, false, 15},
        {"\x82\x86", END_HEADERS | END_STREAM, 4, 0, false, 15},
        {"\x82", END_HEADERS | PRIORITY_FLAG, 0, 3, false, 200},
        {"\x82", PRIORITY_FLAG, 9, 0x7fffffff, true, 0},
        {"", END_HEADERS | PRIORITY_FLAG | PADDED, 0, 5, true, 255},
        {std::string(20000, 'b'), 0, 1, 0, false, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(hex(c.block.substr(0, 4)));
        std::string out;
        pack_headers(out, 11, c.flags, c.block, c.pad, c.dependency, c.exclusive, c.weight);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, HEADERS);
        EXPECT_EQ(s.h.stream_id, 11u);
        std::string_view block;
        // The outputs start from values that differ from the defaults, so rows without
        // PRIORITY_FLAG prove that unpack_headers writes 0, false and 15 itself instead of leaving
        // the caller's variables alone.
        uint32_t dependency = 1;
        bool exclusive = true;
        uint8_t weight = 1;
        ASSERT_TRUE(unpack_headers(s.h, s.payload, block, dependency, exclusive, weight));
        EXPECT_EQ(block, c.block);
        EXPECT_EQ(dependency, c.dependency);
        EXPECT_EQ(exclusive, c.exclusive);
        EXPECT_EQ(weight, c.weight);
    }
    std::string out;
    // The length 8 is 1 pad length + 5 priority + 1 block + 1 padding. Flags 2c join 0x04, 0x20
    // and the 0x08 that the padding brings. The exclusive bit is the top bit of the dependency,
    // giving 80000001, and weight 16 goes out unchanged as 10.
    pack_headers(out, 3, END_HEADERS | PRIORITY_FLAG, "\x82", 1, 1, true, 16);
    EXPECT_EQ(hex(out), hex(unhex("000008 01 2c 00000003 01 80000001 10 82 00")));
}

TEST(Http2Frame, PriorityRstWindowUpdatePingGoawayContinuationRoundTrip) {
    {
        std::string out;
        pack_priority_frame(out, 5, 3, true, 42);
        EXPECT_EQ(hex(out), hex(unhex("000005 02 00 00000005 80000003 2a")));
        const Split s = split(out);
        uint32_t dependency = 0;
        bool exclusive = false;
        uint8_t weight = 0;
        ASSERT_TRUE(unpack_priority_frame(s.payload, dependency, exclusive, weight));
        EXPECT_EQ(dependency, 3u);
        EXPECT_TRUE(exclusive);
        EXPECT_EQ(weight, 42);
    }
    // The last value names no defined error and must still pass through unchanged, since error
    // codes are not filtered here. `got` starts at 1 so that a zero code has to be written.
    for (uint32_t error : {uint32_t{NO_ERROR}, uint32_t{CANCEL}, 0xffffffffu}) {
        std::string out;
        pack_rst_stream(out, 9, error);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, RST_STREAM);
        EXPECT_EQ(s.h.stream_id, 9u);
        uint32_t got = 1;
        ASSERT_TRUE(unpack_rst_stream(s.payload, got));
        EXPECT_EQ(got, error);
    }
    for (uint32_t increment : {1u, 65535u, 0x7fffffffu}) {
        std::string out;
        pack_window_update(out, 0, increment);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, WINDOW_UPDATE);
        uint32_t got = 0;
        ASSERT_TRUE(unpack_window_update(s.payload, got));
        EXPECT_EQ(got, increment);
    }
    // The reserved bit of an increment is not part of it.
    uint32_t increment = 0;
    ASSERT_TRUE(unpack_window_update(unhex("80000010"), increment));
    EXPECT_EQ(increment, 16u);
    for (uint8_t flags : {uint8_t{0}, uint8_t{ACK}}) {
        std::string out;
        pack_ping(out, flags, "12345678");
        const Split s = split(out);
        EXPECT_EQ(s.h.type, PING);
        EXPECT_EQ(s.h.flags, flags);
        EXPECT_EQ(s.h.stream_id, 0u);
        std::string_view opaque;
        ASSERT_TRUE(unpack_ping(s.payload, opaque));
        EXPECT_EQ(opaque, "12345678");
    }
    for (std::string debug : {std::string(), std::string("Response Timeout.")}) {
        std::string out;
        pack_goaway(out, 77, ENHANCE_YOUR_CALM, debug);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, GOAWAY);
        EXPECT_EQ(s.h.stream_id, 0u);
        uint32_t last = 0, error = 0;
        std::string_view got;
        ASSERT_TRUE(unpack_goaway(s.payload, last, error, got));
        EXPECT_EQ(last, 77u);
        EXPECT_EQ(error, uint32_t{ENHANCE_YOUR_CALM});
        EXPECT_EQ(got, debug);
    }
    std::string out;
    pack_continuation(out, 13, END_HEADERS, "\x82\x84");
    EXPECT_EQ(hex(out), hex(unhex("000002 09 04 0000000d 8284")));
}

TEST(Http2Frame, SettingsRoundTrip) {
    Settings settings = protocol_defaults();
    settings[SETTINGS_MAX_FRAME_SIZE] = kMaxMaxFrameSize;
    std::string out;
    pack_settings(out, settings);
    const Split s = split(out);
    EXPECT_EQ(s.h.type, SETTINGS);
    EXPECT_EQ(s.h.flags, 0);
    ASSERT_EQ(setting_count(s.payload), 6u);
    for (size_t i = 0; i < setting_count(s.payload); ++i) {
        uint16_t id = 0;
        uint32_t value = 0;
        unpack_setting(s.payload, i, id, value);
        // Entries go out in ascending identifier order from 1, so index 0 carries identifier 1 and
        // index 5 identifier 6; `settings` is indexed by identifier, not by position.
        EXPECT_EQ(id, i + 1);
        EXPECT_EQ(value, settings[id]);
    }
    std::string one;
    pack_setting(one, 0x1234, 0xdeadbeef);
    EXPECT_EQ(hex(one), "1234deadbeef");
    std::string ack;
    pack_settings_ack(ack);
    EXPECT_EQ(hex(ack), hex(unhex("000000 04 01 00000000")));
}

TEST(Http2Frame, PushPromiseRoundTripsWithPadding) {
    for (uint8_t pad : {uint8_t{0}, uint8_t{6}}) {
        std::string out;
        // The reserved top bit is set on purpose: 0x80000002 must come back as stream 2. With pad
        // 6 the payload is 1 + 4 + 2 + 6 = 13 octets.
        pack_push_promise(out, 1, END_HEADERS, 0x80000002u, "\x82\x87", pad);
        const Split s = split(out);
        EXPECT_EQ(s.h.type, PUSH_PROMISE);
        EXPECT_EQ(s.h.flags, END_HEADERS | (pad ? PADDED : 0));
        uint32_t promised = 0;
        std::string_view block;
        ASSERT_TRUE(unpack_push_promise(s.h, s.payload, promised, block));
        EXPECT_EQ(promised, 2u);
        EXPECT_EQ(block, "\x82\x87");
    }
}

TEST(Http2Frame, MalformedPayloadsAreRefused) {
    // The length stays 0 although the payloads handed over are mostly not empty, and the
    // well-formed cases at the end still succeed: the unpack functions take their bounds from the
    // payload and the flags from the header.
    const FrameHeader padded{0, DATA, PADDED, 1};
    const FrameHeader prio{0, HEADERS, PRIORITY_FLAG, 1};
    const FrameHeader both{0, HEADERS, PADDED | PRIORITY_FLAG, 1};
    std::string_view view;
    uint32_t u = 0, v = 0;
    bool b = false;
    uint8_t w = 0;
    // The unpack calls run while the table is being filled and share the output variables; the
    // loop below then reports by name. "03 6162" announces three octets of padding where two
    // follow; in "01 00000003 10" the priority uses up what the padding would need.
    struct Case {
        const char* what;
        bool refused;
    } cases[] = {
        {"DATA, PADDED without a pad length", !unpack_data(padded, "", view)},
        {"DATA, padding longer than the payload", !unpack_data(padded, unhex("03 6162"), view)},
        {"HEADERS, PADDED without a pad length", !unpack_headers({0, HEADERS, PADDED, 1}, "", view, u, b, w)},
        {"HEADERS, priority cut short", !unpack_headers(prio, unhex("00000003"), view, u, b, w)},
        {"HEADERS, padding past the priority", !unpack_headers(both, unhex("01 00000003 10"), view, u, b, w)},
        {"PUSH_PROMISE, promised stream cut short", !unpack_push_promise({0, PUSH_PROMISE, 0, 1}, "\0\0", u, view)},
        {"PUSH_PROMISE, padding too long",
         !unpack_push_promise({0, PUSH_PROMISE, PADDED, 1}, unhex("05 00000002 82"), u, view)},
        {"PRIORITY of four octets", !unpack_priority_frame(unhex("00000003"), u, b, w)},
        {"RST_STREAM of five octets", !unpack_rst_stream(unhex("0000000000"), u)},
        {"WINDOW_UPDATE of three octets", !unpack_window_update(unhex("000001"), u)},
        {"PING of seven octets", !unpack_ping("1234567", view)},
        {"GOAWAY of seven octets", !unpack_goaway(unhex("00000001000000"), u, v, view)},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.refused) << c.what;
    // The edges that are still well formed: padding that takes the whole rest.
    ASSERT_TRUE(unpack_data(padded, unhex("02 0000"), view));
    EXPECT_EQ(view, "");
    // Pad length 1, dependency 3, weight 0x10 and one octet of padding use up the payload exactly,
    // which leaves an empty header block and not an error.
    ASSERT_TRUE(unpack_headers(both, unhex("01 00000003 10 00"), view, u, b, w));
    EXPECT_EQ(view, "");
}

TEST(Http2Frame, HeaderBlockContinuesBeyondTheFrameSize) {
    // An empty block still needs its HEADERS frame, and a block of exactly max_frame octets must
    // not be followed by an empty CONTINUATION.
    struct Case {
        size_t block;
        uint32_t max_frame;
        std::vector<size_t> sizes;  // of HEADERS, then each CONTINUATION
    } cases[] = {
        {0, 16, {0}},
        {16, 16, {16}},
        {17, 16, {16, 1}},
        {40, 16, {16, 16, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        std::string block;
        for (size_t i = 0; i < c.block; ++i) block.push_back(static_cast<char>('a' + i % 26));
        std::string out = "kept";
        pack_header_block(out, 7, END_STREAM, block, c.max_frame);
        ASSERT_EQ(out.substr(0, 4), "kept");
        std::string joined;
        size_t at = 4;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            ASSERT_GE(out.size(), at + kFrameHeaderSize);
            const FrameHeader h = unpack_frame_header(out.data() + at);
            EXPECT_EQ(h.length, c.sizes[i]);
            EXPECT_EQ(h.type, i == 0 ? HEADERS : CONTINUATION);
            const bool last = i + 1 == c.sizes.size();
            // END_STREAM belongs to HEADERS alone and END_HEADERS to the final frame. A block that
            // fits has both on its one frame; 40 octets at a limit of 16 give HEADERS with
            // END_STREAM, a CONTINUATION without flags and a CONTINUATION with END_HEADERS.
            const uint8_t want = static_cast<uint8_t>((i == 0 ? END_STREAM : 0) | (last ? END_HEADERS : 0));
            EXPECT_EQ(h.flags, want);
            EXPECT_EQ(h.stream_id, 7u);
            joined += out.substr(at + kFrameHeaderSize, h.length);
            at += kFrameHeaderSize + h.length;
        }
        EXPECT_EQ(at, out.size());
        EXPECT_EQ(joined, block);
    }
}

}  // namespace
