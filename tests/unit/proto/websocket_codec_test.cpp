/*
 * Feeds client bytes into an in-memory connection and compares the delivered messages, the frames
 * sent back and the exit flag with exact expectations. A test sets the connection's answer
 * callback or leaves the default, which replies with "re:" and the message, then calls read and
 * inspects messages, sent or frames(). With a null callback the test encodes the reply itself,
 * which shows the codec holding back the next message. The global operator new is replaced as
 * well, so one test can measure the largest allocation. The message bound is a process-wide
 * property, so a test that changes it has to put the default back.
 */
#include "veltrine/detail/websocket_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/http_codec.h"
#include "veltrine/property.h"

#include "grind.h"
#include "websocket_frames.h"

// ---- allocation watch --------------------------------------------------------
// The largest single allocation made while watching, to show that a claimed
// payload length never reserves memory before the bytes arrive.

namespace {
// Both atomics are constant-initialized, so they are ready for allocations made by other static
// initializers before main.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

// Raises g_largest to the size asked for if that is a new maximum. A failed exchange reloads seen,
// so the loop ends either when this size is stored or when another thread has stored one at least
// as large.
void* counted_alloc(size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // A request for zero bytes still needs a non-null pointer from operator new. malloc(0) may
    // return null, which the throwing forms would report as bad_alloc, so one byte is requested
    // instead.
    void* p = std::malloc(size ? size : 1);
    return p;
}
// Out of line, so the compiler does not pair inlined deletes with malloc.
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

// These replacements serve the whole test program, including strings and vectors allocated inside
// the codec. Every new form here uses malloc and every delete form uses free; they have to stay
// paired.
void* operator new(size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms hand a null from malloc to the caller instead of throwing.
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { counted_free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { counted_free(p); }

using namespace oru::veltrine;

namespace {

// Client and server frames, the sample handshake and the connection as the
// session drives it: websocket_frames.h.
using namespace test_support;
using Conn = WebSocketConn;

// Byte i is (i * 31 + 7) mod 256, so the text starts 7, 38, 69. As 31 is odd, all 256 values occur
// before the sequence repeats, and a byte lost, swapped or unmasked with the wrong key byte
// changes the comparison.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return s;
}

// Sets the message bound for one test.
struct MaxMessage {
    explicit MaxMessage(int64_t v) {
        default_properties().put<std::string>("rpc.websocket.max_message_size", std::to_string(v));
    }
    // Writes back the literal default, 64 MiB, not the value found on entry. Running in the
    // destructor, it also takes effect when an ASSERT leaves the test early.
    ~MaxMessage() { default_properties().put<std::string>("rpc.websocket.max_message_size", "67108864"); }
};

// ---- framing ---------------------------------------------------------------------

TEST(WebSocketCodec, RegisteredAtLoad) {
    // The test registers nothing itself: the codec has to be known by name already.
    ASSERT_TRUE(Wire::has_codec("websocket"));
    Conn c;
    ASSERT_NE(c.codec(), nullptr);
    EXPECT_EQ(websocket_max_message_size(), 67108864);
}

TEST(WebSocketCodec, MaskedTextFrameIsDeliveredAndAnsweredAsBinary) {
    Conn c;
    c.answer = [](const std::string&) { return std::string("Hi"); };
    // 0x81 is a final text frame and 0x85 is the mask bit plus length 5. Payload byte i is XORed
    // with key byte i mod 4, so the "o" at index 4 uses kKey[0] again.
    c.read(std::string("\x81\x85", 2) + kKey +
           std::string{static_cast<char>('H' ^ kKey[0]), static_cast<char>('e' ^ kKey[1]),
                       static_cast<char>('l' ^ kKey[2]), static_cast<char>('l' ^ kKey[3]),
                       static_cast<char>('o' ^ kKey[0])});
    EXPECT_EQ(c.messages, std::vector<std::string>{"Hello"});
    // The reply is a final binary frame (0x82) although the request was text, and it is unmasked:
    // the length byte is a plain 2.
    EXPECT_EQ(c.sent, std::string("\x82\x02Hi", 4));
    EXPECT_FALSE(c.wire.exit_);
}

struct SizeCase {
    size_t size;
    std::string reply_head;  // the first bytes of a reply of that size
};

// The fixture holds no state; each test body creates its own connection.
class WebSocketSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(WebSocketSizes, MessagesOfEveryLengthFormRoundTrip) {
    const SizeCase& sc = GetParam();
    const std::string payload = pattern(sc.size);
    // Text and binary requests must produce the same reply head, since replies are binary either
    // way.
    for (uint8_t first : {uint8_t{0x81}, uint8_t{0x82}}) {
        Conn c;
        c.answer = [](const std::string& m) { return m; };
        c.read(client_frame(first, payload));
        ASSERT_EQ(c.messages.size(), 1u);
        EXPECT_EQ(c.messages[0], payload);
        ASSERT_GE(c.sent.size(), sc.reply_head.size());
        EXPECT_EQ(c.sent.substr(0, sc.reply_head.size()), sc.reply_head);
        // The total size shows that nothing but the head and the payload was sent, which a check
        // of the first bytes alone would miss.
        EXPECT_EQ(c.sent.size(), sc.reply_head.size() + sc.size);
        EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame(payload)});
    }
}

TEST_P(WebSocketSizes, NothingIsDeliveredBeforeTheLastByte) {
    const SizeCase& sc = GetParam();
    if (sc.size > 70000) GTEST_SKIP();
    const std::string payload = pattern(sc.size);
    const std::string frame = binary(payload);
    Conn c;
    // All but the last byte, in pieces of 997 bytes.
    std::vector<size_t> cuts(frame.size() / 997 + 1, 997);
    // The cuts add up to more than the frame. For 70000 bytes the masked frame is 70014 bytes
    // long, giving 71 cuts of 997, or 70787 bytes.
    c.read_in(frame.substr(0, frame.size() - 1), cuts);
    EXPECT_TRUE(c.messages.empty());
    // For the empty payload the last byte belongs to the masking key, so even an empty message
    // waits until its key is complete.
    c.read(frame.substr(frame.size() - 1));
    EXPECT_EQ(c.messages, std::vector<std::string>{payload});
}

// The sizes sit on both sides of each change of length form: up to 125 the length is in the second
// byte, from 126 a 0x7e marker and two bytes follow, from 65536 a 0x7f marker and eight bytes. For
// example, 70000 is 0x11170, sent as 00 00 00 00 00 01 11 70. The string lengths are given
// explicitly because the heads contain zero bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, WebSocketSizes,
    ::testing::Values(SizeCase{0, std::string("\x82\x00", 2)}, SizeCase{1, std::string("\x82\x01", 2)},
                      SizeCase{125, std::string("\x82\x7d", 2)}, SizeCase{126, std::string("\x82\x7e\x00\x7e", 4)},
                      SizeCase{200, std::string("\x82\x7e\x00\xc8", 4)},
                      SizeCase{65535, std::string("\x82\x7e\xff\xff", 4)},
                      SizeCase{65536, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
                      SizeCase{70000, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10)}));

TEST(WebSocketCodec, LongerLengthFormsThanNeededAreAccepted) {
    for (int form : {126, 127}) {
        Conn c;
        // Three bytes would fit the short form, but the length is written in the 16-bit or 64-bit
        // field. Only data frames get this tolerance; a ping in a long form is refused with 1002
        // below.
        c.read(client_frame(0x82, "abc", true, form));
        EXPECT_EQ(c.messages, std::vector<std::string>{"abc"}) << form;
    }
}

TEST(WebSocketCodec, ReadsTheHeadThenTheExtendedLengthAndKeyThenThePayload) {
    Conn c;
    // 0xfe is the mask bit plus 126, so two length bytes and four key bytes are still to come.
    // Until they arrive, frame_length() covers just the header: 2 + 2 + 4 = 8.
    c.read(std::string("\x82\xfe", 2));
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStateExtended);
    EXPECT_EQ(c.codec()->frame_length(), 2 + 2 + 4);
    // 0x00c8 is 200, so the 199 bytes sent next leave the message one byte short.
    c.read(std::string("\x00\xc8", 2) + kKey);
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStatePayload);
    EXPECT_EQ(c.codec()->payload_length(), 200u);
    EXPECT_TRUE(c.codec()->has_mask());
    c.read(std::string(199, 'x'));
    EXPECT_TRUE(c.messages.empty());
    c.read("x");
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStateHead);
    // The header buffer is zeroed again for the next frame. Its 14 bytes fit the longest header: 2
    // head bytes, 8 length bytes and 4 key bytes.
    EXPECT_EQ(c.codec()->head_, std::string(14, '\0'));
}

TEST(WebSocketCodec, MessagesInOneReadAreAnsweredInOrder) {
    Conn c;
    // The empty text frame is a message like the others: it is delivered, answered and counted.
    c.read(text("one") + binary("two") + text("") + binary("four"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"one", "two", "", "four"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("re:one"), reply_frame("re:two"), reply_frame("re:"),
                                              reply_frame("re:four")}));
    EXPECT_EQ(c.codec()->msg_cnt_, 4);
}

TEST(WebSocketCodec, AMessageWaitsForItsReplyBeforeTheNextIsRead) {
    Conn c;
    c.answer = nullptr;  // the host answers later
    // Both frames arrive together, but decoding stops after the first because no reply has been
    // encoded yet.
    c.read(text("first") + text("second"));
    EXPECT_EQ(c.messages, std::vector<std::string>{"first"});
    EXPECT_TRUE(c.codec()->awaiting_reply());
    // Encoding the reply ends the wait. It does not resume decoding by itself; drain() below does
    // that with the bytes left over.
    c.sent += c.wire.encode(std::string("late"));
    EXPECT_FALSE(c.codec()->awaiting_reply());
    c.drain();  // the rest of the same read
    EXPECT_EQ(c.messages, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(c.codec()->awaiting_reply());
    EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame("late")});
}

// ---- fragments and control frames --------------------------------------------------

TEST(WebSocketCodec, FragmentsAreJoinedWithControlFramesBetween) {
    Conn c;
    // The ping is answered at once, so its pong precedes the reply to the message it interrupts.
    // The pong from the client neither ends the message nor adds to it.
    c.read(text("Hel", false) + ping("p1") + cont("lo", false) + pong("unasked") + cont(" world") + binary("next"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"Hello world", "next"}));
    EXPECT_EQ(c.frames(),
              (std::vector<Frame>{pong_reply("p1"), reply_frame("re:Hello world"), reply_frame("re:next")}));
}

TEST(WebSocketCodec, LargeFragmentedBinaryMessageIsJoined) {
    const std::string payload = pattern(200000);
    // The fragments are 70000, 1, 65535 and 64464 bytes, 200000 together, so one message mixes the
    // 64-bit, short and 16-bit length forms.
    std::string stream = binary(payload.substr(0, 70000), false);
    stream += cont(payload.substr(70000, 1), false);
    stream += ping("");
    stream += cont(payload.substr(70001, 65535), false);
    stream += cont(payload.substr(135536));
    Conn c;
    // Replying with the size keeps the reply small; the joined content is compared through
    // messages.
    c.answer = [](const std::string& m) { return std::to_string(m.size()); };
    c.read_in(stream, std::vector<size_t>(stream.size() / 8192 + 1, 8192));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], payload);
    EXPECT_EQ(c.frames(), (std::vector<Frame>{pong_reply(""), reply_frame("200000")}));
}

TEST(WebSocketCodec, PingIsAnsweredWithItsPayloadAndNotDelivered) {
    // 125 is the largest payload a control frame may carry; 126 is refused further down.
    for (size_t n : {size_t{0}, size_t{1}, size_t{4}, size_t{125}}) {
        Conn c;
        const std::string payload = pattern(n);
        c.read(ping(payload));
        EXPECT_TRUE(c.messages.empty());
        EXPECT_EQ(c.frames(), std::vector<Frame>{pong_reply(payload)}) << n;
        EXPECT_FALSE(c.wire.exit_);
    }
}

TEST(WebSocketCodec, PongsFromTheClientAreDropped) {
    Conn c;
    c.read(pong("x") + pong("") + text("after"));
    EXPECT_EQ(c.messages, std::vector<std::string>{"after"});
    EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame("re:after")});
}

// ---- frames without progress ---------------------------------------------------------

std::string repeat(const std::string& frame, size_t n) {
    std::string out;
    out.reserve(frame.size() * n);
    for (size_t i = 0; i < n; ++i) out += frame;
    return out;
}

TEST(WebSocketCodec, FramesWithoutProgressInARowCloseWith1008) {
    // The limit itself is still allowed; the next idle frame closes the connection. An empty first
    // fragment counts as idle too, so the second case needs only limit continuations after it,
    // while the others send limit + 1.
    const size_t limit = WebSocketCodec::kMaxIdleFrames;
    struct Flood {
        const char* name;
        std::string stream;
    };
    const std::vector<Flood> cases = {
        {"empty continuations", text("a", false) + repeat(cont("", false), limit + 1)},
        {"an empty first fragment, then empty continuations", binary("", false) + repeat(cont("", false), limit)},
        {"unsolicited pongs", repeat(pong(""), limit + 1)},
        {"pongs with payload", repeat(pong("beat"), limit + 1)},
        {"pings do not end the run", text("a", false) + repeat(cont("", false) + ping(""), limit + 1)},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.name);
        Conn c;
        // The trailing text shows that input after the close is ignored, even when it came in the
        // same read.
        c.read(bc.stream + text("never"));
        EXPECT_TRUE(c.messages.empty());
        std::vector<Frame> frames = c.frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), close_reply(1008));
        // Only the case with pings has frames before the close: the pings are answered, yet they
        // do not reset the count.
        for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].opcode, 10);  // pongs of the pings
        EXPECT_TRUE(c.wire.exit_);
    }
}

TEST(WebSocketCodec, ProgressEndsARunOfEmptyFrames) {
    const size_t limit = WebSocketCodec::kMaxIdleFrames;
    Conn c;
    // Up to the limit each time, with a byte of the message or a whole
    // message between the runs.
    c.read(text("a", false) + repeat(cont("", false), limit) + cont("b", false) + repeat(cont("", false), limit) +
           cont("c") + repeat(pong(""), limit) + text("d") + repeat(pong(""), limit));
    // Four full runs have passed, each exactly at the limit. A single payload byte in a
    // continuation or a completed message restarts the count; otherwise the second run would have
    // closed the connection.
    EXPECT_FALSE(c.wire.exit_);
    EXPECT_EQ(c.messages, (std::vector<std::string>{"abc", "d"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("re:abc"), reply_frame("re:d")}));
}

TEST(WebSocketCodec, AHeartbeatOfPongsSlowerThanTheWindowIsNeverClosed) {
    const size_t limit = WebSocketCodec::kMaxIdleFrames;
    Conn c;
    // This uses up the whole allowance, so one more idle frame within the window would close with
    // 1008.
    c.read(repeat(pong(""), limit));
    // The next run starts after the window: its count begins anew.
    std::this_thread::sleep_for(std::chrono::milliseconds(WebSocketCodec::kIdleFramesWindowMs + 100));
    c.read(repeat(pong(""), limit));
    EXPECT_FALSE(c.wire.exit_);
    c.read(text("still here"));
    EXPECT_EQ(c.messages, std::vector<std::string>{"still here"});
}

struct CloseCase {
    const char* name;
    // A close payload is empty or starts with a two-byte code, high byte first, followed by an
    // optional reason.
    std::string payload;
    uint16_t answer;  // the code of the close sent back, 0 = none
};

TEST(WebSocketCodec, CloseIsAnsweredWithACloseAndEndsTheConnection) {
    // An accepted code is echoed without its reason; a code that may not appear on the wire is
    // answered with 1002. The one-byte payload is refused because it cannot hold a code.
    const std::vector<CloseCase> cases = {
        {"no status", "", 0},
        {"normal", code_bytes(1000), 1000},
        {"going away with reason", code_bytes(1001) + "bye", 1001},
        {"registered 1014", code_bytes(1014), 1014},
        {"application 3000", code_bytes(3000), 3000},
        {"private 4999", code_bytes(4999), 4999},
        {"one byte", "\x03", 1002},
        {"below 1000", code_bytes(999), 1002},
        {"reserved 1004", code_bytes(1004), 1002},
        {"no status 1005", code_bytes(1005), 1002},
        {"abnormal 1006", code_bytes(1006), 1002},
        {"tls 1015", code_bytes(1015), 1002},
        {"unassigned 2000", code_bytes(2000), 1002},
        {"above 4999", code_bytes(5000), 1002},
    };
    for (const auto& cc : cases) {
        Conn c;
        c.read(text("before") + close_frame(cc.payload) + text("after the close"));
        EXPECT_EQ(c.messages, std::vector<std::string>{"before"}) << cc.name;
        // The message ahead of the close still gets its reply first, and the close is answered
        // exactly once.
        EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("re:before"), close_reply(cc.answer)})) << cc.name;
        EXPECT_TRUE(c.wire.exit_) << cc.name;
        // Nothing follows a close: a late reply is dropped.
        EXPECT_EQ(c.wire.encode(std::string("late")), "") << cc.name;
    }
}

// ---- protocol violations -------------------------------------------------------------

struct BadCase {
    const char* name;
    std::string stream;
};

TEST(WebSocketCodec, ProtocolViolationsCloseWith1002) {
    // The first byte holds the final bit 0x80, the reserved bits 0x40, 0x20 and 0x10, and the
    // opcode in the low four bits. So 0xc1 is a final text frame with the first reserved bit set,
    // and 0x09 is a ping without the final bit.
    const std::vector<BadCase> cases = {
        {"unmasked data frame", client_frame(0x81, "hi", false)},
        {"unmasked ping", client_frame(0x89, "", false)},
        {"reserved bit 1", client_frame(0xc1, "hi")},
        {"reserved bit 2", client_frame(0xa1, "hi")},
        {"reserved bit 3", client_frame(0x91, "hi")},
        {"data opcode 3", client_frame(0x83, "hi")},
        {"data opcode 7", client_frame(0x87, "hi")},
        {"control opcode 0xb", client_frame(0x8b, "")},
        {"control opcode 0xf", client_frame(0x8f, "")},
        {"ping of 126 bytes", client_frame(0x89, std::string(126, 'p'))},
        {"close of 126 bytes", client_frame(0x88, code_bytes(1000) + std::string(124, 'r'))},
        {"short ping in a long form", client_frame(0x89, "p", true, 126)},
        {"fragmented ping", client_frame(0x09, "p")},
        {"fragmented close", client_frame(0x08, "")},
        {"continuation first", cont("x")},
        {"unfinished continuation first", cont("x", false)},
        {"new message inside a fragmented one", text("a", false) + text("b")},
        {"64-bit length with the top bit", head64(0x82, 0x8000000000000000ull)},
    };
    for (const auto& bc : cases) {
        // The outcome must not depend on how much of the frame has arrived when the violation is
        // noticed.
        for (bool bytewise : {false, true}) {
            Conn c;
            if (bytewise)
                c.read_bytes(bc.stream + text("never"));
            else
                c.read(bc.stream + text("never"));
            EXPECT_TRUE(c.messages.empty()) << bc.name;
            // One close and nothing else: neither the offending frame nor the text after it gets a
            // reply.
            EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1002)}) << bc.name;
            EXPECT_TRUE(c.wire.exit_) << bc.name;
            // A refused frame must not leave the codec waiting for a reply that no handler will
            // give.
            EXPECT_FALSE(c.codec()->awaiting_reply()) << bc.name;
        }
    }
}

TEST(WebSocketCodec, ViolationIsRefusedAsSoonAsTheHeadShowsIt) {
    // No key, no payload: the two head bytes are enough.
    Conn c;
    // 0x05 is length 5 without the mask bit 0x80, which a client frame must set.
    c.read(std::string("\x81\x05", 2));
    EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1002)});
}

// ---- size bound --------------------------------------------------------------------

TEST(WebSocketCodec, MessageOverTheBoundIsClosedWith1009) {
    MaxMessage bound(1000);
    ASSERT_EQ(websocket_max_message_size(), 1000);
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> delivered;
        bool closed;
    };
    // The closing cases send headers only, so the refusal has to come from the claimed length.
    // 0x03e9 is 1001, one over the bound. In the fragment case the second header claims 0x0258, or
    // 600, and 600 + 600 exceeds 1000 although each part alone would fit. 0x7fffffffffffffff is a
    // valid length, hence 1009 and not 1002. 0x100000000 would become 0 if cut to 32 bits and pass
    // as an empty message.
    const std::vector<Case> cases = {
        {"exactly the bound", binary(std::string(1000, 'a')), {std::string(1000, 'a')}, false},
        {"one byte over, header only", std::string("\x82\xfe\x03\xe9", 4) + kKey, {}, true},
        {"fragments within",
         binary(std::string(500, 'a'), false) + cont(std::string(500, 'b')),
         {std::string(500, 'a') + std::string(500, 'b')},
         false},
        {"fragments over, at the second header",
         binary(std::string(600, 'a'), false) + std::string("\x80\xfe\x02\x58", 4) + kKey,
         {},
         true},
        {"huge 64-bit claim", head64(0x82, 0x7fffffffffffffffull), {}, true},
        {"claim above 32 bits", head64(0x81, 0x100000000ull), {}, true},
    };
    for (const auto& tc : cases) {
        Conn c;
        c.read(tc.stream);
        EXPECT_EQ(c.messages, tc.delivered) << tc.name;
        if (tc.closed) {
            EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1009)}) << tc.name;
            EXPECT_TRUE(c.wire.exit_) << tc.name;
        } else {
            EXPECT_FALSE(c.wire.exit_) << tc.name;
        }
    }
}

TEST(WebSocketCodec, BoundFollowsTheSetting) {
    {
        // The inner scope ends before the next check, so the destructor has already restored the
        // default that the unreadable value must leave in force.
        MaxMessage bound(10);
        Conn c;
        c.read(binary(std::string(11, 'x')));
        EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1009)});
    }
    // An unreadable value keeps the current bound.
    default_properties().put<std::string>("rpc.websocket.max_message_size", "lots");
    EXPECT_EQ(websocket_max_message_size(), 67108864);
    // Later tests in the same process need a readable value in the property again.
    default_properties().put<std::string>("rpc.websocket.max_message_size", "67108864");
}

TEST(WebSocketCodec, ClaimedLengthReservesNothingUpFront) {
    Conn c;
    // 60 MB claimed (under the default bound), 4 KB sent.
    const uint64_t claimed = 60ull << 20;
    // Watching starts after the connection exists and stops before the checks, so neither set-up
    // nor test output is measured.
    g_largest = 0;
    g_watching = true;
    c.read(head64(0x82, claimed));
    c.read(std::string(4096, 'z'));
    g_watching = false;
    EXPECT_TRUE(c.messages.empty());
    EXPECT_FALSE(c.wire.exit_);
    // One MiB leaves ample room for buffering 4 KB but is far below the claimed 60 MB.
    EXPECT_LT(g_largest.load(), size_t{1} << 20) << "largest single allocation";
}

// ---- replies, errors and time-outs -------------------------------------------------

TEST(WebSocketCodec, HandlerErrorSendsTheTextThenClose1011) {
    Conn c;
    // The exception text is sent as an ordinary binary reply, and the 1011 close follows it. The
    // third message is never delivered.
    c.answer = [](const std::string& m) -> std::string {
        if (m == "bad") throw handler_exception(500, "failed on request");
        return "ok";
    };
    c.read(text("good") + text("bad") + text("never"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"good", "bad"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("ok"), reply_frame("failed on request"), close_reply(1011)}));
    EXPECT_TRUE(c.wire.exit_);
}

TEST(WebSocketCodec, SuccessStatusThroughTheErrorPathIsAPlainReply) {
    for (int64_t code : {int64_t{0}, int64_t{200}, int64_t{204}}) {
        Conn c;
        c.answer = nullptr;
        c.read(text("m"));
        // The code has to be signalled before the reply is encoded, because encode decides from it
        // whether a close follows the text.
        c.wire.signaling(WIRE_ERROR_CODE, code);
        c.sent += c.wire.encode(std::string("fine"));
        EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame("fine")}) << code;
        EXPECT_FALSE(c.wire.exit_) << code;
    }
    // With these codes the same steps send the text and then close, so the host may report a
    // failure without throwing.
    for (int64_t code : {int64_t{401}, int64_t{450}, int64_t{2001}}) {
        Conn c;
        c.answer = nullptr;
        c.read(text("m"));
        c.wire.signaling(WIRE_ERROR_CODE, code);
        c.sent += c.wire.encode(std::string("no"));
        EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("no"), close_reply(1011)})) << code;
        EXPECT_TRUE(c.wire.exit_) << code;
    }
}

TEST(WebSocketCodec, CloseEncodingAndOtherSpecialLengths) {
    Conn c;
    // Negative lengths are commands, not sizes: -2 produces no bytes, and -1 produces a close
    // frame without a status and ends the connection. After that, real data encodes to nothing as
    // well.
    EXPECT_EQ(c.wire.codec->encode(nullptr, -2), "");
    EXPECT_EQ(c.wire.codec->encode(nullptr, -1), std::string("\x88\x00", 2));
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_EQ(c.wire.codec->encode("x", 1), "");
}

TEST(WebSocketCodec, IdleTimeoutClosesWith1001Once) {
    Conn c;
    // The codec returns true when it has acted on the time-out. On the second signal the
    // connection is already closing, so it returns false and sends no second close.
    EXPECT_TRUE(c.wire.codec->handle_signal(WIRE_TIMEOUT, 0));
    EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1001)});
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_FALSE(c.wire.codec->handle_signal(WIRE_TIMEOUT, 0));
    EXPECT_EQ(c.frames().size(), 1u);
}

TEST(WebSocketCodec, OtherSignalsGoToTheTracker) {
    Conn c;
    EXPECT_FALSE(c.wire.codec->handle_signal(TIME_REQUEST_EQ, 0));
    EXPECT_FALSE(c.wire.codec->handle_signal(CNT_TRAFFIC_IN, 10));
    EXPECT_FALSE(c.wire.codec->handle_signal(std::string("a line")));
    // A string signal that merely looks like a time-out is not taken for WIRE_TIMEOUT.
    EXPECT_FALSE(c.wire.codec->handle_signal(std::string("_timeout_"), std::string()));
    EXPECT_EQ(c.wire.codec->get_code(), 0);
    EXPECT_TRUE(c.wire.codec->status_success());
}

// ---- split input -------------------------------------------------------------------

// A stream touching every state: short, 16-bit and 64-bit lengths, fragments
// with control frames between, empty messages and a ping of the longest kind.
std::string mixed_stream() {
    // 300 bytes need the 16-bit length and 65536 the 64-bit one. The ping and an empty
    // continuation fall between "frag-" and "mented", so the pong must come out before the reply
    // to the joined message.
    return text("alpha") + binary(pattern(300)) + text("frag-", false) + ping(pattern(125)) + cont("", false) +
           cont("mented") + binary("") + binary(pattern(65536)) + ping("") + text("omega");
}

// The how text names the split that was used, so a failure can be reproduced.
void check_mixed(const Conn& c, const std::string& how) {
    EXPECT_EQ(c.messages, (std::vector<std::string>{"alpha", pattern(300), "frag-mented", "", pattern(65536), "omega"}))
        << how;
    EXPECT_EQ(c.frames(),
              (std::vector<Frame>{reply_frame("re:alpha"), reply_frame("re:" + pattern(300)), pong_reply(pattern(125)),
                                  reply_frame("re:frag-mented"), reply_frame("re:"),
                                  reply_frame("re:" + pattern(65536)), pong_reply(""), reply_frame("re:omega")}))
        << how;
    EXPECT_FALSE(c.wire.exit_) << how;
}

// What a connection made of its input: the messages, what it sent back
// (as frames or bytes) and whether it closed.
struct Outcome {
    std::vector<std::string> messages;
    std::vector<Frame> frames;
    std::string sent;
    bool closed = false;
    // Compares every member, so the field a run does not use must be empty on both sides.
    bool operator==(const Outcome&) const = default;
};

// Prints counts instead of contents, as a single message here can be 65536 bytes long.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << o.messages.size() << " messages, " << o.frames.size() << " frames, " << o.sent.size() << " bytes sent";
    return os << (o.closed ? ", closed" : "");
}

// Feeds the pieces of one pass to a fresh connection; `raw` keeps what it
// sent as bytes instead of frames (a stream that starts in HTTP/1.1).
Outcome drive(Pass& pass, bool upgraded, bool raw) {
    Conn c(upgraded);
    for (std::string_view piece : pass) {
        // Pieces after the close are not fed in, so a close early in a pass does not affect the
        // result.
        if (c.wire.exit_) break;
        c.read_view(piece);
    }
    // The HTTP response at the start of a raw stream is not a frame, so frames() is not called on
    // it.
    if (raw) return {c.messages, {}, c.sent, c.wire.exit_};
    return {c.messages, c.frames(), "", c.wire.exit_};
}

TEST(WebSocketCodec, StreamSplitAnywhereGivesTheSameResult) {
    const std::string stream = mixed_stream();
    // Whole and byte by byte, and cut in two anywhere in the first part of
    // the stream, each piece against an inaccessible page.
    const Outcome expected{{"alpha", pattern(300), "frag-mented", "", pattern(65536), "omega"},
                           {reply_frame("re:alpha"), reply_frame("re:" + pattern(300)), pong_reply(pattern(125)),
                            reply_frame("re:frag-mented"), reply_frame("re:"), reply_frame("re:" + pattern(65536)),
                            pong_reply(""), reply_frame("re:omega")},
                           "",
                           false};
    // The frames before the 65536-byte message take 485 bytes and its header 14 more, so the first
    // 600 bytes cover every header and reach into that large payload.
    grind(
        stream, expected, [](Pass& pass) { return drive(pass, true, false); }, 600);
    // A fixed seed repeats the same cuts on each run, so a failing round can be run again.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        // Cuts are drawn until they cover the stream; the last one may reach past its end.
        for (size_t total = 0; total < stream.size();) {
            size_t n = std::uniform_int_distribution<size_t>(1, 9000)(rng);
            cuts.push_back(n);
            total += n;
        }
        Conn c;
        c.read_in(stream, cuts);
        check_mixed(c, "random cuts, round " + std::to_string(round));
    }
}

// ---- the hand-over from HTTP/1.1 ---------------------------------------------------

TEST(WebSocketCodec, UpgradeRequestHandsOverAndTheSameReadContinuesInFrames) {
    // The connection starts in HTTP/1.1, and the frame directly follows the request in the same
    // read. The bytes left after the request have to reach the new codec without another read.
    Conn c(false);
    c.answer = [](const std::string&) { return std::string("Hi"); };
    c.read(std::string(kUpgrade) + text("Hello"));
    ASSERT_NE(c.codec(), nullptr);
    // The handshake response must come before the first frame, as the client reads frames only
    // after it.
    EXPECT_EQ(c.sent, std::string(kSwitching) + std::string("\x82\x02Hi", 4));
    EXPECT_EQ(c.messages, std::vector<std::string>{"Hello"});
}

TEST(WebSocketCodec, UpgradeSplitAtEveryByte) {
    const std::string stream = std::string(kUpgrade) + text("Hello") + ping("k") + close_frame(code_bytes(1000));
    // With raw output the frames member stays empty. The reply "re:Hello" has 8 bytes, so its
    // frame is 10 long, and the close carries 0x03e8, which is 1000.
    const Outcome expected{{"Hello"},
                           {},
                           std::string(kSwitching) + std::string("\x82\x08re:Hello", 10) + std::string("\x8a\x01k", 3) +
                               std::string("\x88\x02\x03\xe8", 4),
                           true};
    grind(stream, expected, [](Pass& pass) { return drive(pass, false, true); });
}

}  // namespace
