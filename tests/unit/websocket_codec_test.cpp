/*
 * Tests the server side of the WebSocket framing by feeding it bytes a client would send and
 * parsing the bytes that come back. Frame builders make masked client input, Conn pushes it
 * through a Wire and its codec, collects the decoded messages and appends all output to one
 * string, and server_frames turns that string into frames to compare. Replaced allocation
 * operators record the largest request while a flag is set. Size-bound tests change a process-wide
 * property that later tests depend on, so it has to be put back. The last tests start from
 * HTTP/1.1 to cover the upgrade and the access guard.
 */
#include "veltrine/detail/websocket_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/core.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/detail/http_codec.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"

#include "wire_driver.h"

// ---- allocation watch --------------------------------------------------------
// The largest single allocation made while watching, to show that a claimed
// payload length never reserves memory before the bytes arrive.

namespace {
// Off except around the reads being measured, because the operators below serve the whole process,
// including gtest and the test's own strings.
std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

void* counted_alloc(size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        // Raises the maximum without a lock. A failed exchange reloads `seen` with the value
        // another thread stored, so the loop ends once that value is at least `size` or this one
        // has been written.
        while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which operator new would take for exhaustion and turn into
    // bad_alloc, so a request for zero bytes asks for one.
    void* p = std::malloc(size ? size : 1);
    return p;
}
// Out of line, so the compiler does not pair inlined deletes with malloc.
[[gnu::noinline]] void counted_free(void* p) noexcept { std::free(p); }
}  // namespace

// The plain, array, sized and nothrow forms are replaced together so that memory from malloc goes
// back through free whichever pair a caller uses. The throwing forms turn null into bad_alloc; the
// nothrow forms pass the null on.
void* operator new(size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t size) {
    if (void* p = counted_alloc(size)) return p;
    throw std::bad_alloc();
}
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

// ---- client frames -------------------------------------------------------------

const std::string kKey = std::string("\x37\xfa\x21\x3d", 4);

// A client frame: `first` is the first header byte (FIN, reserved bits,
// opcode). `form` forces the length form (0 = shortest, 126 or 127).
std::string client_frame(uint8_t first, const std::string& payload, bool masked = true, int form = 0,
                         const std::string& key = kKey) {
    std::string out(1, static_cast<char>(first));
    const uint64_t n = payload.size();
    const uint8_t mask_bit = masked ? 0x80 : 0;
    // Picks the shortest form: 125 bytes stay in the second header byte, 126 to 65535 take form
    // 126 and 65536 takes form 127. A forced form skips this choice, which is how a 3-byte payload
    // can get a 16-bit length.
    if (form == 0) form = n < 126 ? 0 : (n <= 0xffff ? 126 : 127);
    if (form == 0) {
        out.push_back(static_cast<char>(mask_bit | n));
    } else if (form == 126) {
        out.push_back(static_cast<char>(mask_bit | 126));
        // Extended lengths go high byte first, so 200 is written as 00 c8.
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xff));
    } else {
        out.push_back(static_cast<char>(mask_bit | 127));
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((n >> s) & 0xff));
    }
    // An unmasked frame has neither the mask bit nor the four key bytes, so the payload follows
    // the length directly.
    if (!masked) return out + payload;
    out += key;
    // The key repeats every four bytes, counted from the start of this frame's payload, so each
    // fragment begins again at key[0].
    for (size_t i = 0; i < payload.size(); ++i) out.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
    return out;
}

// The top bit of the first byte is FIN and the low four bits are the opcode: 0x81 is a complete
// text message, 0x01 its first fragment. Later fragments use opcode 0 through cont().
std::string text(const std::string& p, bool fin = true) { return client_frame(fin ? 0x81 : 0x01, p); }
std::string binary(const std::string& p, bool fin = true) { return client_frame(fin ? 0x82 : 0x02, p); }
std::string cont(const std::string& p, bool fin = true) { return client_frame(fin ? 0x80 : 0x00, p); }
std::string ping(const std::string& p) { return client_frame(0x89, p); }
std::string pong(const std::string& p) { return client_frame(0x8a, p); }
std::string close_frame(const std::string& p) { return client_frame(0x88, p); }
std::string code_bytes(uint16_t code) {
    // High byte first, so 1000 (0x03e8) becomes the bytes 03 e8.
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// A header that claims `length` bytes with the 64-bit form, and its key.
std::string head64(uint8_t first, uint64_t length) {
    // No payload is added, so a test can claim any length, even one with the top bit set, without
    // building that much data.
    std::string out{static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((length >> s) & 0xff));
    return out + kKey;
}

// ---- server frames -------------------------------------------------------------

struct Frame {
    bool fin;
    int opcode;
    std::string payload;
    bool operator==(const Frame& o) const { return fin == o.fin && opcode == o.opcode && payload == o.payload; }
};

// gtest prints frames with this when a comparison fails; giving the length in place of the payload
// keeps a 65536-byte mismatch readable.
std::ostream& operator<<(std::ostream& os, const Frame& f) {
    return os << "{fin=" << f.fin << " op=" << f.opcode << " len=" << f.payload.size() << "}";
}

// Parses what the server sent; server frames are never masked and never
// use reserved bits.
std::vector<Frame> server_frames(const std::string& bytes) {
    std::vector<Frame> out;
    size_t i = 0;
    while (i < bytes.size()) {
        EXPECT_GE(bytes.size() - i, 2u) << "truncated head";
        // EXPECT_GE records the failure but does not stop the function, so the break is what keeps
        // the next two reads inside the string. The payload check further down is paired with a
        // break for the same reason.
        if (bytes.size() - i < 2) break;
        const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
        const unsigned char b1 = static_cast<unsigned char>(bytes[i + 1]);
        EXPECT_EQ(b0 & 0x70, 0) << "reserved bits";
        EXPECT_EQ(b1 & 0x80, 0) << "masked server frame";
        uint64_t n = b1 & 0x7f;
        i += 2;
        if (n == 126 || n == 127) {
            const int bytes_n = n == 126 ? 2 : 8;
            // The 126 or 127 was only a marker, so the value is cleared before the real length is
            // shifted in from 2 or 8 bytes: 00 c8 gives 0 * 256 + 200 = 200.
            n = 0;
            for (int k = 0; k < bytes_n; ++k) n = (n << 8) | static_cast<unsigned char>(bytes[i + k]);
            i += bytes_n;
        }
        EXPECT_LE(i + n, bytes.size()) << "truncated payload";
        if (i + n > bytes.size()) break;
        out.push_back({(b0 & 0x80) != 0, b0 & 0x0f, bytes.substr(i, n)});
        i += n;
    }
    return out;
}

// Expected replies are complete binary frames (opcode 2), also when the client's message was text.
Frame reply_frame(const std::string& p) { return {true, 2, p}; }
// Code 0 stands for a close without a status, whose payload is empty rather than two zero bytes.
Frame close_reply(uint16_t code) { return {true, 8, code ? code_bytes(code) : std::string()}; }
Frame pong_reply(const std::string& p) { return {true, 10, p}; }

// ---- a connection as the session drives it -----------------------------------------

// Decodes each read until the input is used up, a message waits for its
// reply, or the wire closes; answers every message the way the session does
// (a handler_exception becomes the error code and the text as the reply).
struct Conn {
    explicit Conn(bool upgrade = true) {
        // Output the wire writes on its own lands in the same string as the replies, so their
        // relative order can be checked. Raw bytes are appended unchanged; others are encoded
        // first. The lambda holds `this`, so a Conn has to stay at the address where it was built.
        wire.write = [this](const std::string& bytes, bool raw) { sent += raw ? bytes : wire.encode(bytes); };
        if (upgrade) wire.upgrade("websocket");
    }
    // Looked up on each call because the wire's codec changes during an upgrade; the result is
    // null while a codec of another type is in place.
    WebSocketCodec* codec() { return dynamic_cast<WebSocketCodec*>(wire.codec); }

    // Replaces the previous input, so whatever an earlier read left undecoded is gone. A test that
    // wants the rest of a read calls drain() before reading again.
    void read(std::string data) {
        input = std::move(data);
        fresh = true;
        drain();
    }
    void drain() {
        while (!wire.exit_) {
            std::string* msg = test_support::decode_and_send(wire, input.data(), input.size(), fresh,
                                                             [this](const std::string& bytes) { sent += bytes; });
            // Only the first decode of a read sees the flag set. Later rounds, including a drain()
            // after a late reply, pass false and carry on within the same input.
            fresh = false;
            // Null means the input holds no further complete message. An empty message is a
            // non-null pointer to an empty string and is still recorded and answered.
            if (!msg) break;
            messages.push_back(*msg);
            // With no answer function the message stays unanswered, and the awaiting_reply() check
            // below then ends the loop until the test encodes a reply itself.
            if (answer) {
                try {
                    sent += wire.encode(answer(*msg));
                } catch (const handler_exception& e) {
                    // The code has to be signalled before the text is encoded, since encoding is
                    // the step that emits the text and, for a failing code, the close frame after
                    // it.
                    wire.signaling(WIRE_ERROR_CODE, e.code());
                    sent += wire.encode(std::string(e.what()));
                }
            }
            // Like the session: the next message waits for this one's reply.
            if (wire.codec->awaiting_reply()) break;
        }
    }
    // Feeds in pieces of the given sizes (the last piece takes the rest).
    void read_in(const std::string& data, const std::vector<size_t>& cuts) {
        size_t at = 0;
        for (size_t c : cuts) {
            // Stops once the connection has ended, as no more input would be read from it, or when
            // the cuts add up to more than the data. substr shortens a last cut that runs past the
            // end.
            if (wire.exit_ || at >= data.size()) break;
            read(data.substr(at, c));
            at += c;
        }
        if (!wire.exit_ && at < data.size()) read(data.substr(at));
    }
    void read_bytes(const std::string& data) {
        for (char ch : data) {
            if (wire.exit_) break;
            read(std::string(1, ch));
        }
    }
    std::vector<Frame> frames() const { return server_frames(sent); }

    Wire wire;
    std::string input;
    // True when `input` has just been replaced and decoding must start at its beginning.
    bool fresh = true;
    std::function<std::string(const std::string&)> answer = [](const std::string& m) { return "re:" + m; };
    std::vector<std::string> messages;
    // All output in order: the HTTP response if there was an upgrade, then replies, pongs and
    // closes.
    std::string sent;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The bytes run 7, 38, 69 and so on. As 31 is odd, all 256 values appear before the sequence
    // repeats, and neighbouring bytes differ, so a payload shifted by one or unmasked from the
    // wrong key byte does not compare equal.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
    return s;
}

// Sets the message bound for one test.
struct MaxMessage {
    explicit MaxMessage(int64_t v) {
        default_properties().put<std::string>("rpc.websocket.max_message_size", std::to_string(v));
    }
    // Puts back the 64 MiB default, not the value found at construction, so two of these must not
    // be nested. Doing it in the destructor also covers a test that leaves early through a failed
    // ASSERT.
    ~MaxMessage() { default_properties().put<std::string>("rpc.websocket.max_message_size", "67108864"); }
};

// ---- framing ---------------------------------------------------------------------

TEST(WebSocketCodec, RegisteredAtLoad) {
    ASSERT_TRUE(Wire::has_codec("websocket"));
    Conn c;
    ASSERT_NE(c.codec(), nullptr);
    EXPECT_EQ(websocket_max_message_size(), 67108864);
}

TEST(WebSocketCodec, MaskedTextFrameIsDeliveredAndAnsweredAsBinary) {
    Conn c;
    c.answer = [](const std::string&) { return std::string("Hi"); };
    // Built by hand rather than with client_frame, so the helper is not its own proof. 0x85 is the
    // mask bit plus length 5, and the fifth letter wraps round to key[0].
    c.read(std::string("\x81\x85", 2) + kKey +
           std::string{static_cast<char>('H' ^ kKey[0]), static_cast<char>('e' ^ kKey[1]),
                       static_cast<char>('l' ^ kKey[2]), static_cast<char>('l' ^ kKey[3]),
                       static_cast<char>('o' ^ kKey[0])});
    EXPECT_EQ(c.messages, std::vector<std::string>{"Hello"});
    EXPECT_EQ(c.sent, std::string("\x82\x02Hi", 4));
    EXPECT_FALSE(c.wire.exit_);
}

struct SizeCase {
    size_t size;
    std::string reply_head;  // the first bytes of a reply of that size
};

class WebSocketSizes : public ::testing::TestWithParam<SizeCase> {};

// The payload is echoed, so one size exercises the same length form when decoding and when
// encoding. Text and binary input must both give a binary reply.
TEST_P(WebSocketSizes, MessagesOfEveryLengthFormRoundTrip) {
    const SizeCase& sc = GetParam();
    const std::string payload = pattern(sc.size);
    for (uint8_t first : {uint8_t{0x81}, uint8_t{0x82}}) {
        Conn c;
        c.answer = [](const std::string& m) { return m; };
        c.read(client_frame(first, payload));
        ASSERT_EQ(c.messages.size(), 1u);
        EXPECT_EQ(c.messages[0], payload);
        ASSERT_GE(c.sent.size(), sc.reply_head.size());
        EXPECT_EQ(c.sent.substr(0, sc.reply_head.size()), sc.reply_head);
        // Head plus payload accounts for the whole reply, which leaves no room for a mask key.
        EXPECT_EQ(c.sent.size(), sc.reply_head.size() + sc.size);
        EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame(payload)});
    }
}

// The last byte is held back and then sent alone. For size 0 the frame is two head bytes and four
// key bytes, so here it is the end of the key that an empty message has to wait for.
TEST_P(WebSocketSizes, NothingIsDeliveredBeforeTheLastByte) {
    const SizeCase& sc = GetParam();
    if (sc.size > 70000) GTEST_SKIP();
    const std::string payload = pattern(sc.size);
    const std::string frame = binary(payload);
    Conn c;
    // All but the last byte, in pieces of 997 bytes.
    std::vector<size_t> cuts(frame.size() / 997 + 1, 997);
    c.read_in(frame.substr(0, frame.size() - 1), cuts);
    EXPECT_TRUE(c.messages.empty());
    c.read(frame.substr(frame.size() - 1));
    EXPECT_EQ(c.messages, std::vector<std::string>{payload});
}

// The sizes sit on both sides of each change of form, 125/126 and 65535/65536. The heads contain
// zero bytes, so their lengths are given explicitly; a plain literal would end at the first zero.
// 70000 is 0x11170, hence the trailing 01 11 70.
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
        c.read(client_frame(0x82, "abc", true, form));
        EXPECT_EQ(c.messages, std::vector<std::string>{"abc"}) << form;
    }
}

TEST(WebSocketCodec, ReadsTheHeadThenTheExtendedLengthAndKeyThenThePayload) {
    Conn c;
    // 0xfe is the mask bit plus 126. These two bytes are enough to know the rest of the header, so
    // frame_length() becomes 2 head bytes, 2 length bytes and 4 key bytes.
    c.read(std::string("\x82\xfe", 2));
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStateExtended);
    EXPECT_EQ(c.codec()->frame_length(), 2 + 2 + 4);
    c.read(std::string("\x00\xc8", 2) + kKey);
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStatePayload);
    EXPECT_EQ(c.codec()->payload_length(), 200u);
    EXPECT_TRUE(c.codec()->has_mask());
    // One byte short of the 200 announced, so the state must stay at the payload until the next
    // read.
    c.read(std::string(199, 'x'));
    EXPECT_TRUE(c.messages.empty());
    c.read("x");
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.codec()->byte_cnt_, WebSocketCodec::kStateHead);
    // The header buffer is zeroed after each message. Its 14 bytes are the longest header: 2 head,
    // 8 length and 4 key bytes.
    EXPECT_EQ(c.codec()->head_, std::string(14, '\0'));
}

TEST(WebSocketCodec, MessagesInOneReadAreAnsweredInOrder) {
    Conn c;
    // The empty message counts like the others: it is delivered, gets its own reply and is
    // included in msg_cnt_.
    c.read(text("one") + binary("two") + text("") + binary("four"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"one", "two", "", "four"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("re:one"), reply_frame("re:two"), reply_frame("re:"),
                                              reply_frame("re:four")}));
    EXPECT_EQ(c.codec()->msg_cnt_, 4);
}

TEST(WebSocketCodec, AMessageWaitsForItsReplyBeforeTheNextIsRead) {
    Conn c;
    c.answer = nullptr;  // the host answers later
    c.read(text("first") + text("second"));
    EXPECT_EQ(c.messages, std::vector<std::string>{"first"});
    EXPECT_TRUE(c.codec()->awaiting_reply());
    // Encoding the reply is what clears the waiting state; until then the second message stays
    // unread in the same input.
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
    // The ping is answered while the message is still incomplete, so its pong comes before the
    // reply. The unasked pong yields nothing and does not disturb the joining.
    c.read(text("Hel", false) + ping("p1") + cont("lo", false) + pong("unasked") + cont(" world") + binary("next"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"Hello world", "next"}));
    EXPECT_EQ(c.frames(),
              (std::vector<Frame>{pong_reply("p1"), reply_frame("re:Hello world"), reply_frame("re:next")}));
}

TEST(WebSocketCodec, LargeFragmentedBinaryMessageIsJoined) {
    const std::string payload = pattern(200000);
    // The fragments hold 70000, 1, 65535 and 64464 bytes, together 200000, so one message mixes
    // the 64-bit, short and 16-bit forms. Reads of 8192 bytes cut across the frame borders.
    std::string stream = binary(payload.substr(0, 70000), false);
    stream += cont(payload.substr(70000, 1), false);
    stream += ping("");
    stream += cont(payload.substr(70001, 65535), false);
    stream += cont(payload.substr(135536));
    Conn c;
    c.answer = [](const std::string& m) { return std::to_string(m.size()); };
    c.read_in(stream, std::vector<size_t>(stream.size() / 8192 + 1, 8192));
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_EQ(c.messages[0], payload);
    EXPECT_EQ(c.frames(), (std::vector<Frame>{pong_reply(""), reply_frame("200000")}));
}

TEST(WebSocketCodec, PingIsAnsweredWithItsPayloadAndNotDelivered) {
    // 125 is the longest payload a control frame may carry; 126 is covered among the violations.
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
    // `limit` such frames in a row are allowed and one more closes. An opening fragment that
    // carries "a" is progress, so limit + 1 empty ones follow it, while an empty opening fragment
    // counts itself and needs only `limit` more.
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
        c.read(bc.stream + text("never"));
        EXPECT_TRUE(c.messages.empty());
        std::vector<Frame> frames = c.frames();
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), close_reply(1008));
        // Pongs for the pings may come before the close, but no reply, as no message was
        // completed.
        for (size_t i = 0; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].opcode, 10);  // pongs of the pings
        EXPECT_TRUE(c.wire.exit_);
    }
}

TEST(WebSocketCodec, ProgressEndsARunOfEmptyFrames) {
    // Each run is exactly as long as allowed, so a single count carried over from the run before
    // would close the connection. The run is ended in turn by a byte of payload, by the end of a
    // message and by a whole message.
    const size_t limit = WebSocketCodec::kMaxIdleFrames;
    Conn c;
    // Up to the limit each time, with a byte of the message or a whole
    // message between the runs.
    c.read(text("a", false) + repeat(cont("", false), limit) + cont("b", false) + repeat(cont("", false), limit) +
           cont("c") + repeat(pong(""), limit) + text("d") + repeat(pong(""), limit));
    EXPECT_FALSE(c.wire.exit_);
    EXPECT_EQ(c.messages, (std::vector<std::string>{"abc", "d"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("re:abc"), reply_frame("re:d")}));
}

TEST(WebSocketCodec, AHeartbeatOfPongsSlowerThanTheWindowIsNeverClosed) {
    // Twice the limit arrives without any progress between, so only the passing of the window can
    // keep the connection open. The extra 100 ms keep the second run clear of its edge.
    const size_t limit = WebSocketCodec::kMaxIdleFrames;
    Conn c;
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
    std::string payload;
    uint16_t answer;  // the code of the close sent back, 0 = none
};

TEST(WebSocketCodec, CloseIsAnsweredWithACloseAndEndsTheConnection) {
    // A valid code is sent back without the reason text, so "bye" does not return. Codes that may
    // not appear in a frame, or a payload of one byte, which cannot hold a code, are answered with
    // 1002 instead.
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
        // The message before the close must still get its reply, and the one after it, though in
        // the same read, must not be delivered.
        c.read(text("before") + close_frame(cc.payload) + text("after the close"));
        EXPECT_EQ(c.messages, std::vector<std::string>{"before"}) << cc.name;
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
    // 0xc1, 0xa1 and 0x91 are 0x81 with one reserved bit added each. Cases that would be well
    // formed alone, such as a continuation or a second text frame, are wrong only because of the
    // message state they meet.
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
        // Each stream is sent whole and byte by byte, so the refusal cannot depend on how much of
        // the frame one read holds. The text frame at the end must stay undelivered both ways.
        for (bool bytewise : {false, true}) {
            Conn c;
            if (bytewise)
                c.read_bytes(bc.stream + text("never"));
            else
                c.read(bc.stream + text("never"));
            EXPECT_TRUE(c.messages.empty()) << bc.name;
            EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1002)}) << bc.name;
            EXPECT_TRUE(c.wire.exit_) << bc.name;
            EXPECT_FALSE(c.codec()->awaiting_reply()) << bc.name;
        }
    }
}

TEST(WebSocketCodec, ViolationIsRefusedAsSoonAsTheHeadShowsIt) {
    // No key, no payload: the two head bytes are enough.
    Conn c;
    // 0x05 announces five bytes without the mask bit, so waiting for them would add nothing.
    c.read(std::string("\x81\x05", 2));
    EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1002)});
}

// ---- size bound --------------------------------------------------------------------

TEST(WebSocketCodec, MessageOverTheBoundIsClosedWith1009) {
    MaxMessage bound(1000);
    // Confirms that the new value is already in force before the cases rely on it.
    ASSERT_EQ(websocket_max_message_size(), 1000);
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> delivered;
        bool closed;
    };
    // The bound itself is allowed and is checked against headers: 0x03e9 is 1001 and closes before
    // any payload arrives. For fragments the sum counts, 600 + 0x0258 (600) = 1200, though each
    // would fit alone. The largest 64-bit claim has a clear top bit, so it is refused for size
    // (1009), not framing (1002). 0x100000000 would become 0 if cut to 32 bits.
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
        // The inner block ends the bound of 10 before the next check, which expects the default to
        // be back.
        MaxMessage bound(10);
        Conn c;
        c.read(binary(std::string(11, 'x')));
        EXPECT_EQ(c.frames(), std::vector<Frame>{close_reply(1009)});
    }
    // An unreadable value keeps the current bound.
    default_properties().put<std::string>("rpc.websocket.max_message_size", "lots");
    EXPECT_EQ(websocket_max_message_size(), 67108864);
    // Replaces the unreadable text, which would otherwise stay in the shared properties for later
    // tests.
    default_properties().put<std::string>("rpc.websocket.max_message_size", "67108864");
}

TEST(WebSocketCodec, ClaimedLengthReservesNothingUpFront) {
    Conn c;
    // 60 MB claimed (under the default bound), 4 KB sent.
    const uint64_t claimed = 60ull << 20;
    g_largest = 0;
    g_watching = true;
    c.read(head64(0x82, claimed));
    c.read(std::string(4096, 'z'));
    // Switched off before the checks, so that what gtest allocates is not counted.
    g_watching = false;
    EXPECT_TRUE(c.messages.empty());
    EXPECT_FALSE(c.wire.exit_);
    // The 1 MiB limit lies far above the 4 KB received and far below the 60 MB claimed, so
    // ordinary buffer growth passes and a reservation of the claimed size does not.
    EXPECT_LT(g_largest.load(), size_t{1} << 20) << "largest single allocation";
}

// ---- replies, errors and time-outs -------------------------------------------------

TEST(WebSocketCodec, HandlerErrorSendsTheTextThenClose1011) {
    Conn c;
    c.answer = [](const std::string& m) -> std::string {
        // Conn catches this as the session would. The client gets the text as a normal reply and
        // then close 1011, which also leaves "never" unread.
        if (m == "bad") throw handler_exception(500, "failed on request");
        return "ok";
    };
    c.read(text("good") + text("bad") + text("never"));
    EXPECT_EQ(c.messages, (std::vector<std::string>{"good", "bad"}));
    EXPECT_EQ(c.frames(), (std::vector<Frame>{reply_frame("ok"), reply_frame("failed on request"), close_reply(1011)}));
    EXPECT_TRUE(c.wire.exit_);
}

TEST(WebSocketCodec, SuccessStatusThroughTheErrorPathIsAPlainReply) {
    // These codes count as success even when signalled as an error, so the reply goes out alone.
    // Each of the codes in the second loop, including 2001, which is no HTTP status, adds the
    // close.
    for (int64_t code : {int64_t{0}, int64_t{200}, int64_t{204}}) {
        Conn c;
        c.answer = nullptr;
        c.read(text("m"));
        c.wire.signaling(WIRE_ERROR_CODE, code);
        c.sent += c.wire.encode(std::string("fine"));
        EXPECT_EQ(c.frames(), std::vector<Frame>{reply_frame("fine")}) << code;
        EXPECT_FALSE(c.wire.exit_) << code;
    }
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
    // A length of -2 encodes to nothing and leaves the connection open, as the close frame from
    // the next call shows. -1 gives a close without status and ends the connection, after which
    // even real data encodes to nothing.
    EXPECT_EQ(c.wire.codec->encode(nullptr, -2), "");
    EXPECT_EQ(c.wire.codec->encode(nullptr, -1), std::string("\x88\x00", 2));
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_EQ(c.wire.codec->encode("x", 1), "");
}

TEST(WebSocketCodec, IdleTimeoutClosesWith1001Once) {
    Conn c;
    // The return value tells whether the codec dealt with the signal. The close reaches `sent`
    // through wire.write, as no reply is being encoded here. The second time-out finds the
    // connection already ended, returns false and writes nothing.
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
    // Passing the name as a string is not the same as WIRE_TIMEOUT: it is refused like the other
    // signals.
    EXPECT_FALSE(c.wire.codec->handle_signal(std::string("_timeout_"), std::string()));
    EXPECT_EQ(c.wire.codec->get_code(), 0);
    EXPECT_TRUE(c.wire.codec->status_success());
}

// ---- split input -------------------------------------------------------------------

// A stream touching every state: short, 16-bit and 64-bit lengths, fragments
// with control frames between, empty messages and a ping of the longest kind.
std::string mixed_stream() {
    // check_mixed() spells out the messages and replies of exactly this stream, so the two have to
    // be changed together.
    return text("alpha") + binary(pattern(300)) + text("frag-", false) + ping(pattern(125)) + cont("", false) +
           cont("mented") + binary("") + binary(pattern(65536)) + ping("") + text("omega");
}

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

TEST(WebSocketCodec, StreamSplitAnywhereGivesTheSameResult) {
    const std::string stream = mixed_stream();
    {
        Conn c;
        c.read(stream);
        check_mixed(c, "whole");
    }
    {
        Conn c;
        c.read_bytes(stream);
        check_mixed(c, "byte by byte");
    }
    // A fixed seed, so a failing round can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 50; ++round) {
        std::vector<size_t> cuts;
        // Draws sizes until they cover the stream. With cuts of up to 9000 bytes the 65536-byte
        // payload takes several reads, while a small cut can fall inside a header.
        for (size_t total = 0; total < stream.size();) {
            size_t n = std::uniform_int_distribution<size_t>(1, 9000)(rng);
            cuts.push_back(n);
            total += n;
        }
        Conn c;
        c.read_in(stream, cuts);
        check_mixed(c, "random cuts, round " + std::to_string(round));
    }
    // Every two-piece split of the first part of the stream.
    const std::string head = stream.substr(0, 600);
    for (size_t cut = 1; cut < head.size(); ++cut) {
        Conn c;
        c.read_in(head, {cut});
        ASSERT_GE(c.messages.size(), 2u) << cut;
        EXPECT_EQ(c.messages[0], "alpha") << cut;
        EXPECT_EQ(c.messages[1], pattern(300)) << cut;
    }
}

// ---- the hand-over from HTTP/1.1 ---------------------------------------------------

const char* const kUpgrade =
    "GET /chat HTTP/1.1\r\nHost: server.example.com\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
// The accept value is computed from the key in the request, so this text matches only requests
// with that key; upgrade_with() uses it too. The tests compare it byte for byte, including the
// order of the headers.
const char* const kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

TEST(WebSocketCodec, UpgradeRequestHandsOverAndTheSameReadContinuesInFrames) {
    Conn c(false);
    c.answer = [](const std::string&) { return std::string("Hi"); };
    c.read(std::string(kUpgrade) + text("Hello"));
    // The connection began without the WebSocket codec, so a non-null result shows that the
    // upgrade put it in place during the read.
    ASSERT_NE(c.codec(), nullptr);
    EXPECT_EQ(c.sent, std::string(kSwitching) + std::string("\x82\x02Hi", 4));
    EXPECT_EQ(c.messages, std::vector<std::string>{"Hello"});
}

TEST(WebSocketCodec, UpgradeSplitAtEveryByte) {
    const std::string stream = std::string(kUpgrade) + text("Hello") + ping("k") + close_frame(code_bytes(1000));
    // The cut passes through the HTTP head, the border to the first frame and each frame after it,
    // and the output must be the same every time.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
        Conn c(false);
        c.read_in(stream, {cut});
        EXPECT_EQ(c.messages, std::vector<std::string>{"Hello"}) << cut;
        EXPECT_EQ(c.sent, std::string(kSwitching) + std::string("\x82\x08re:Hello", 10) + std::string("\x8a\x01k", 3) +
                              std::string("\x88\x02\x03\xe8", 4))
            << cut;
        EXPECT_TRUE(c.wire.exit_) << cut;
    }
}

// ---- the access guard over an upgraded connection ----------------------------------

struct Guarded {
    explicit Guarded(const std::string& token) : conn(false) {
        auto made = api_guard(token, [this](const std::string& body) {
            ++handled;
            return "echo:" + body;
        })();
        // The hook has to be set before the upgrade request is read, since that is when the guard
        // sees the Authorization header. Both halves come from one api_guard call, so what the
        // hook notes decides what the answer function lets through.
        conn.wire.sig_hook = made.second;
        conn.answer = made.first;
    }
    Conn conn;
    // Counts the bodies that got past the guard to the inner handler.
    int handled = 0;
};

std::string upgrade_with(const std::string& extra) {
    // `extra` is either empty or whole header lines, each with its own \r\n, because it is placed
    // directly between two other headers.
    return "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

TEST(WebSocketGuard, AdmittedUpgradeCoversEveryMessage) {
    for (const std::string auth : {"Authorization: tok-1\r\n", "Authorization: Bearer tok-1\r\n"}) {
        Guarded g("tok-1");
        g.conn.read(upgrade_with(auth) + text("a") + text("b") + binary("c"));
        // A separate read, to show that the admission given by the upgrade outlasts the read it
        // came in.
        g.conn.read(text("d"));
        EXPECT_EQ(g.handled, 4) << auth;
        // Skips the HTTP response by its length, as server_frames understands only frames.
        auto frames = server_frames(g.conn.sent.substr(std::string(kSwitching).size()));
        EXPECT_EQ(frames, (std::vector<Frame>{reply_frame("echo:a"), reply_frame("echo:b"), reply_frame("echo:c"),
                                              reply_frame("echo:d")}))
            << auth;
        EXPECT_FALSE(g.conn.wire.exit_);
    }
}

TEST(WebSocketGuard, RefusedUpgradeClosesOnTheFirstMessage) {
    // A missing token, a wrong one and a lower-case "bearer" are all refused. The upgrade itself
    // still succeeds; the refusal comes as the reply to the first message, followed by close 1011,
    // so "b" is not read.
    for (const std::string auth : {"", "Authorization: wrong\r\n", "Authorization: bearer tok-1\r\n"}) {
        Guarded g("tok-1");
        g.conn.read(upgrade_with(auth) + text("a") + text("b"));
        EXPECT_EQ(g.handled, 0) << auth;
        auto frames = server_frames(g.conn.sent.substr(std::string(kSwitching).size()));
        EXPECT_EQ(frames, (std::vector<Frame>{reply_frame("Authorization failed."), close_reply(1011)})) << auth;
        EXPECT_TRUE(g.conn.wire.exit_);
    }
}

TEST(WebSocketGuard, WithoutTheUpgradeEachRequestIsCheckedOnItsOwn) {
    // The plain HTTP guard is unchanged: an admission covers one request.
    auto made = api_guard("tok-1", [](const std::string& b) { return b; })();
    // The hook is called by hand with the method and the header, and no upgrade is signalled. The
    // first call uses up the admission, so the second one throws.
    made.second("_Request-Method", "POST");
    made.second("Authorization", "tok-1");
    EXPECT_EQ(made.first("x"), "x");
    EXPECT_THROW(made.first("y"), handler_exception);
}

}  // namespace
