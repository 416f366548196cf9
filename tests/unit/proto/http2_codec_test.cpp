/*
 * Drives a server-side HTTP/2 codec from an in-memory client and compares what it writes with the
 * expected frames, mostly byte for byte. Client owns a bare Wire: read() feeds bytes to decode(),
 * makes the resulting stream current and runs the handler, and replies gather in `out` until
 * take() empties it. In async mode the streams are held and the test writes the replies itself,
 * which is how the window, budget, reset and time-out tests control the order of events. The
 * header coder, the flow-control windows and the codec carry state from one read to the next, so
 * the order of the reads within a test matters. Counters and properties are shared by the process,
 * so tests compare differences or put a set value back.
 */
#include "veltrine/detail/http2_codec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.h"
#include "test_transport.h"
#include "veltrine/core.h"
#include "veltrine/detail/builtin_counter.h"
#include "veltrine/property.h"

using namespace oru::veltrine;
using namespace oru::veltrine::h2;
using namespace oru::veltrine::test_support;
using namespace std::chrono_literals;

// Counts heap allocations of this thread while `counting` is set.
namespace {
// Both variables are thread_local, so allocations made by other threads while a test is counting
// leave its result alone.
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Replaces the global operator for the whole test binary. The default array and nothrow forms
// forward here, so a string's or a vector's buffer is counted too. Over-aligned allocations go
// through other operators and are not counted.
void* operator new(size_t n) {
    if (counting) ++allocations;
    // malloc(0) may return null, while operator new(0) has to return a usable pointer. Asking for
    // one octet keeps a zero-size request from being taken for exhausted memory.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The memory comes from malloc, so both delete forms must hand it to free. Replacing operator new
// alone would leave the pairing to the library's own delete.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// ---- frame builders: tests/support/h2_frames.h -------------------------------------

const std::string kClientPreface = client_preface();
const std::string kServerSettings = server_settings();
const std::string kSettingsAck = settings_ack();

// ---- parsing what the server wrote ------------------------------------------------

std::vector<Frame> parse(const std::string& bytes) {
    // read_frames reports here how many octets made up whole frames. Whatever lies beyond is a
    // frame cut short, or a remainder too small for a frame header.
    size_t used = 0;
    std::vector<Frame> frames = read_frames(bytes, used);
    // A frame header is 9 octets and its first three hold the payload length. When a header is
    // there but its payload is not, this names the failure as a truncated frame before the general
    // check on leftover octets also fails.
    if (used + 9 <= bytes.size()) {
        EXPECT_LE(used + 9 + read_u24(bytes.data() + used), bytes.size()) << "truncated frame";
    }
    EXPECT_EQ(used, bytes.size()) << "trailing bytes";
    return frames;
}

std::map<std::string, std::string> decode_block(const std::string& block) {
    // A new decoder starts with an empty dynamic table, so this suits only a block that does not
    // refer to entries added by an earlier block of the connection.
    HpackDecoder dec(4096);
    std::map<std::string, std::string> fields;
    // Decode and Reset must both return 0 for the block to count as well formed. A field name that
    // occurs twice keeps its last value in the map.
    EXPECT_EQ(dec.Decode(block, 0, [&](const std::string& n, const std::string& v, bool) { fields[n] = v; }), 0);
    EXPECT_EQ(dec.Reset(), 0);
    return fields;
}

// ---- a client driving a bare wire the way a session does ----------------------------

struct Client {
    // The callbacks capture `this`, so a Client must stay where it was built: a copied or moved
    // one would still write into the first object.
    Client() {
        // Raw bytes go out as they are. Anything else is a reply and passes through the codec
        // first, which turns it into frames for the current stream.
        wire.write = [this](const std::string& bytes, bool raw) { out += raw ? bytes : wire.encode(bytes); };
        wire.transport_ = transport;
        wire.sig_hook = [this](const std::string& key, const std::string& value) {
            signals.emplace_back(key, value);
            log.push_back(key + "=" + value);
            return false;
        };
    }

    // One read: decoded until the input is used up, each request handled
    // with its stream current, as the session does.
    void read(const std::string& bytes) {
        // The bytes are copied into a member because decode() is called several times with the
        // same pointer and length. Only the first call says the input is fresh; the later ones go
        // on from where the codec stopped. Changing `input` inside the loop would pull the buffer
        // away from under it.
        input = bytes;
        bool fresh = true;
        // Once the codec has ended the connection the rest of the input is left unread, as with
        // the frames that follow a fatal one in the same read.
        while (!wire.exit_) {
            std::string* msg = wire.decode(input.data(), input.size(), fresh);
            fresh = false;
            if (!msg) break;
            // handle() finds its stream through Session::current(), and the signal and the encode
            // on the wire act for that stream, so the scope has to last until the handler is done.
            Session::Scope scope(wire.codec->message_session());
            handle(*msg);
        }
    }
    void feed_bytes(const std::string& bytes) {
        // Each octet is a read of its own, the hardest split the decoder can be given.
        for (char c : bytes) read(std::string(1, c));
    }
    void handle(const std::string& msg) {
        bodies.push_back(msg);
        log.push_back("message " + msg);
        // The shared pointer lets a stream outlive this read, which async tests need to answer
        // later. The static cast takes for granted that the current session is an Http2Stream,
        // which read() arranges.
        auto stream = std::static_pointer_cast<Http2Stream>(Session::current()->shared_from_this());
        try {
            std::string reply = handler(msg);
            // In async mode the handler still runs, but its return value is thrown away. The
            // stream is kept and the test decides when, and with what, it is answered.
            if (async)
                held.push_back(stream);
            else
                out += wire.encode(reply);
        } catch (const handler_exception& e) {
            // The code must be signalled before the text is encoded: it is what makes the next
            // encode produce an error reply instead of a message.
            wire.signaling(WIRE_ERROR_CODE, e.code());
            out += wire.encode(e.what());
        }
    }
    // Hands over what was written since the last call and leaves `out` empty, so each expectation
    // covers one step only. Calling it twice in one check would give an empty second result.
    std::string take() {
        std::string s;
        s.swap(out);
        return s;
    }
    // A request's header block from the client's own coder.
    std::string headers(uint32_t id, uint8_t flags, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::string block;
        // Pseudo-fields come first because HTTP/2 rejects them after a regular field; the extra
        // fields then follow. `enc` keeps its table between calls, so blocks must reach the server
        // in the order they were built.
        for (auto& [n, v] : std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                                             {":scheme", "http"},
                                                                             {":path", "/svc/Call"},
                                                                             {"content-type", "application/grpc"}})
            enc.EncodeHeaderField(block, n, v, false);
        for (auto& [n, v] : extra) enc.EncodeHeaderField(block, n, v, false);
        return frame(HEADERS, flags, id, block);
    }
    // A trailers block: regular fields only.
    std::string trailers(uint32_t id, uint8_t flags) {
        // The flags are left to the caller, since a trailers block without END_STREAM is one of
        // the malformed inputs under test.
        std::string block;
        enc.EncodeHeaderField(block, "x-checksum", "1234", false);
        return frame(HEADERS, flags, id, block);
    }
    // Gives one complete request: HEADERS without END_STREAM, then a DATA frame that ends the
    // stream. The body is the message behind its 5-octet gRPC prefix, so "four" costs 9 octets of
    // window.
    std::string request(uint32_t id, const std::string& msg) {
        std::string h = headers(id, END_HEADERS);
        return h + data(id, grpc(msg));
    }
    // The wire must already have chosen an HTTP2Codec. With no codec or another one the cast
    // yields null and there is nothing to refer to.
    HTTP2Codec& codec() { return *dynamic_cast<HTTP2Codec*>(wire.codec); }
    // Must be the first read of the connection. It consumes the server's SETTINGS and its
    // acknowledgement, so the test's own expectations begin with an empty output.
    void open() {
        read(kClientPreface);
        EXPECT_EQ(take(), kServerSettings + kSettingsAck);
    }

    // Declared first, so it is built before the transport and the wire that write into it and
    // destroyed after them. Anything written while the streams and the wire are being torn down
    // still has a string to go to.
    std::string out;
    // What the connection sends by itself, such as replies to held streams, arrives here already
    // framed and is appended without another encode.
    std::shared_ptr<test_support::TestTransport> transport =
        std::make_shared<test_support::TestTransport>([this](std::string bytes) { out += bytes; });
    Wire wire;
    std::string input;
    HpackEncoder enc{4096};
    std::function<std::string(const std::string&)> handler = [](const std::string& m) { return "echo:" + m; };
    bool async = false;
    std::vector<std::string> bodies;
    // These references keep requests alive while their reply is due. Dropping the last one without
    // an answer makes the codec reset the stream, which one test relies on.
    std::vector<std::shared_ptr<Http2Stream>> held;
    std::vector<std::pair<std::string, std::string>> signals;
    std::vector<std::string> log;  // signals and messages as they came
};

// The last frame is a GOAWAY with this code, and the connection reads no more.
void expect_goaway(Client& c, uint32_t last, uint32_t code) {
    // The output is taken whole, so replies written before the GOAWAY are allowed and just the
    // final frame is checked. A failed ASSERT leaves this helper, not the test that called it.
    auto frames = parse(c.take());
    ASSERT_FALSE(frames.empty());
    const Frame& g = frames.back();
    ASSERT_EQ(g.type, GOAWAY);
    EXPECT_EQ(g.id, 0u);
    ASSERT_GE(g.payload.size(), 8u);
    // A GOAWAY payload is the last stream identifier in four octets, the error code in four more,
    // then free text. The text is printed if the code differs.
    EXPECT_EQ(read_u32(g.payload.data()), last);
    EXPECT_EQ(read_u32(g.payload.data() + 4), code) << g.payload.substr(8);
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    // A PING would normally be answered and a request delivered. Getting no message and no output
    // shows that the codec is really finished, not merely between frames.
    const std::string more = ping("12345678") + c.request(101, "late");
    EXPECT_EQ(c.wire.decode(more.data(), more.size(), true), nullptr);
    EXPECT_EQ(c.take(), "");
}

// Sets the body limit for one test and puts 67108864 (64 MiB) back at the end of the scope,
// whatever was set before. Declared ahead of the Client, it outlives the connection that uses it.
struct MaxBody {
    explicit MaxBody(int64_t v) { default_properties().put<std::string>("rpc.http.max_body_size", std::to_string(v)); }
    ~MaxBody() { default_properties().put<std::string>("rpc.http.max_body_size", "67108864"); }
};

// ---- the exchange, byte for byte ------------------------------------------------------

TEST(Http2Codec, ReplyBytesForASplitRequestAreExactAtEveryBoundary) {
    HpackEncoder enc(4096);
    std::string block;
    enc.EncodeHeaderField(block, ":method", "POST", false);
    enc.EncodeHeaderField(block, ":scheme", "http", false);
    enc.EncodeHeaderField(block, ":path", "/a/b", false);
    // The length 5 is spelled out because the prefix begins with NUL octets, at which a plain C
    // string would end. Five octets of prefix and two of body make the seven that the server
    // credits.
    const std::string input =
        kClientPreface + frame(HEADERS, END_HEADERS, 1, block) + data(1, std::string("\0\0\0\0\x02", 5) + "ab");
    // The reply to a request of seven DATA octets with five reply octets.
    const std::string expected = kServerSettings + kSettingsAck + unhex("000004 08 00 00000000 00000007") +
                                 unhex(
                                     "00002c 01 04 00000001"
                                     "10 07 3a737461747573 03 323030"
                                     "10 0c 636f6e74656e742d74797065 10 6170706c69636174696f6e2f67727063"
                                     "00000a 00 00 00000001 00 00000005 68656c6c6f"
                                     "00000f 01 05 00000001 10 0b 677270632d737461747573 01 30");
    // Every run gets a Client of its own, since the preface can be read only once on a connection
    // and the header table must start empty.
    auto run = [&](const std::vector<std::string>& pieces) {
        Client c;
        c.handler = [](const std::string& m) {
            EXPECT_EQ(m, "ab");
            return std::string("hello");
        };
        for (const auto& p : pieces) c.read(p);
        EXPECT_EQ(hex(c.out), hex(expected));
        EXPECT_EQ(c.bodies, std::vector<std::string>{"ab"});
    };
    run({input});
    // Cuts the input at each inner position in turn, so that a boundary falls inside the preface,
    // the frame headers, the header block and the message prefix.
    for (size_t i = 1; i < input.size(); ++i) run({input.substr(0, i), input.substr(i)});
    Client bytewise;
    bytewise.handler = [](const std::string&) { return std::string("hello"); };
    bytewise.feed_bytes(input);
    EXPECT_EQ(hex(bytewise.out), hex(expected));
}

TEST(Http2Codec, ErrorReplyBytesAreExactAtEveryBoundary) {
    // Serves only as a source of request bytes and is never opened. Its blocks can be replayed to
    // many connections because each of them starts with the same empty header table.
    Client probe;
    // The braces of join() fix the evaluation order from left to right. Operands of + may be
    // evaluated in either order, which could build the block of stream 3 first and put the coder
    // out of step with the order sent.
    const std::string input = join({kClientPreface, probe.request(1, "m"), probe.request(3, "n")});
    const std::string expected = kServerSettings + kSettingsAck + window_update(0, 6) +
                                 error_reply(1, "450", "450", "server busy") + window_update(0, 6) +
                                 error_reply(3, "450", "450", "server busy");
    // Both ends are included, so the first or the last read is empty once. An empty read must
    // leave the output as it is.
    for (size_t i = 0; i <= input.size(); ++i) {
        Client c;
        c.handler = [](const std::string&) -> std::string { throw handler_exception(450, "server busy"); };
        c.read(input.substr(0, i));
        c.read(input.substr(i));
        // ASSERT stops at the first split that differs; the later ones would mostly repeat the
        // same long hex dump.
        ASSERT_EQ(hex(c.out), hex(expected)) << "split at " << i;
    }
}

TEST(Http2Codec, PingBetweenSettingsAndRequestIsAnsweredInItsPlace) {
    Client c;
    // The second PING carries ACK and must not be answered. The first is answered before the
    // request's window credit of 4 + 5 = 9, in the order the frames arrived.
    c.read(kClientPreface + ping("abcdefgh") + ping("ignored!", true) + c.request(1, "four"));
    EXPECT_EQ(hex(c.take()), hex(kServerSettings + kSettingsAck + ping("abcdefgh", true) + window_update(0, 9) +
                                 ok_reply(1, "echo:four")));
}

TEST(Http2Codec, EmptyReplyStillCarriesOneMessage) {
    Client c;
    c.handler = [](const std::string&) { return std::string(); };
    c.open();
    c.read(c.request(1, "x"));
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 6) + ok_reply(1, "")));
}

TEST(Http2Codec, BodySplitOverDataFramesIsJoinedWithoutItsPrefix) {
    Client c;
    c.open();
    // The payload is 5 + 11 = 16 octets, cut into 3, 6 and 7. The first cut falls inside the
    // message prefix, so the prefix must be removed from the joined body and not from single
    // frames.
    const std::string payload = grpc("hello world");
    c.read(c.headers(1, END_HEADERS) + data(1, payload.substr(0, 3), false) + data(1, payload.substr(3, 6), false) +
           data(1, payload.substr(9), true));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"hello world"});
    // Each DATA frame is given back on the connection; those that do not end
    // the stream on the stream too.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 3) + window_update(1, 3) + window_update(0, 6) + window_update(1, 6) +
                                 window_update(0, 7) + ok_reply(1, "echo:hello world")));
}

TEST(Http2Codec, HeadersWithEndStreamIsARequestWithAnEmptyBody) {
    Client c;
    c.open();
    // With no DATA there is nothing to credit, so no WINDOW_UPDATE comes before the reply. A body
    // of no octets is taken as an empty message although it lacks the 5-octet prefix.
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    EXPECT_EQ(c.bodies, std::vector<std::string>{""});
    EXPECT_EQ(hex(c.take()), hex(ok_reply(1, "echo:")));
}

TEST(Http2Codec, AuthorizationIsSignalledAndNothingElse) {
    Client c;
    c.open();
    // The date field must not be signalled, and the second request, which has no authorization,
    // must not bring the first one's value up again.
    c.read(c.headers(1, END_HEADERS | END_STREAM, {{"authorization", "Bearer t0k"}, {"date", "today"}}));
    c.read(c.headers(3, END_HEADERS | END_STREAM));
    ASSERT_EQ(c.signals.size(), 1u);
    EXPECT_EQ(c.signals[0], (std::pair<std::string, std::string>{"Authorization", "Bearer t0k"}));
    EXPECT_EQ(c.bodies.size(), 2u);
}

TEST(Http2Codec, EachRequestsAuthorizationIsSignalledRightBeforeIt) {
    Client c;
    c.open();
    // Interleaved: the second stream's headers arrive before the first ends.
    std::string a = c.headers(1, END_HEADERS, {{"authorization", "token-a"}});
    std::string b = c.headers(3, END_HEADERS, {{"authorization", "token-b"}});
    std::string n = c.headers(5, END_HEADERS);
    // The bodies end in the order 3, 5, 1, while the headers came as 1, 3, 5. Each token has to
    // stay with its stream until that stream's message is handed over, and stream 5, which has
    // none, must not inherit token-b.
    c.read(a + b + n + data(3, grpc("B")) + data(5, grpc("N")) + data(1, grpc("A")));
    EXPECT_EQ(c.log, (std::vector<std::string>{"Authorization=token-b", "message B", "message N",
                                               "Authorization=token-a", "message A"}));
}

TEST(Http2Codec, UnknownFramesAndPrioritiesAreSkippedWhole) {
    Client c;
    c.open();
    // The skipped PRIORITY names stream 7, yet stream 1 is opened after it: the frame does not
    // count as using an identifier. The 300 octets of the unknown frame are not charged to the
    // window either, as the credit is 5 + 5 = 10 for the request alone.
    c.read(frame(0xfa, 0xff, 1, std::string(300, 'z')) + frame(PRIORITY, 0, 7, std::string(5, '\x01')) +
           c.request(1, "after"));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"after"});
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 10) + ok_reply(1, "echo:after")));
}

TEST(Http2Codec, PaddedAndPriorityFlagsAreParsed) {
    Client c;
    c.open();
    HpackEncoder enc(4096);
    std::string block;
    enc.EncodeHeaderField(block, ":method", "POST", false);
    enc.EncodeHeaderField(block, ":scheme", "http", false);
    enc.EncodeHeaderField(block, ":path", "/p", false);
    const std::string pad(7, '\0');
    // The dependency is stream 3 with the exclusive bit set, followed by one octet of weight.
    // These five octets must be cut off before the header block is decoded.
    const std::string priority = be32(0x80000003) + std::string(1, '\x10');
    // The order inside HEADERS is pad length, priority, block, padding. The DATA frame holds 1 + 8
    // + 3 = 12 octets: the pad length, the prefixed message and the padding.
    c.read(frame(HEADERS, END_HEADERS | PADDED | PRIORITY_FLAG, 1, std::string(1, '\x07') + priority + block + pad) +
           frame(DATA, END_STREAM | PADDED, 1, std::string(1, '\x03') + grpc("pad") + std::string(3, '\0')));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"pad"});
    // Padding counts against the window and is given back.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 12) + ok_reply(1, "echo:pad")));
}

TEST(Http2Codec, ContinuationFramesAreReassembled) {
    Client c;
    c.open();
    std::string block;
    HpackEncoder enc(4096);
    for (auto& [n, v] : std::vector<std::pair<std::string, std::string>>{{":method", "POST"},
                                                                         {":scheme", "http"},
                                                                         {":path", "/svc/M"},
                                                                         {"authorization", "secret"},
                                                                         {"x-long", std::string(100, 'v')}})
        enc.EncodeHeaderField(block, n, v, false);
    // Cut inside a representation: the decoder carries it over.
    c.read(frame(HEADERS, 0, 1, block.substr(0, 10)) + frame(CONTINUATION, 0, 1, block.substr(10, 30)) +
           frame(CONTINUATION, END_HEADERS, 1, block.substr(40)) + data(1, grpc("q")));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"q"});
    ASSERT_EQ(c.signals.size(), 1u);
    EXPECT_EQ(c.signals[0].second, "secret");
}

TEST(Http2Codec, TrailersEndTheRequest) {
    Client c;
    c.open();
    c.read(join({c.headers(1, END_HEADERS), data(1, grpc("body"), false), c.trailers(1, END_HEADERS | END_STREAM)}));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"body"});
    // Trailers without END_STREAM are malformed: that stream is reset.
    c.take();
    // Headers and trailers both come from the client's coder, so join() is needed here as well to
    // keep their order. The request never completes and its handler must not run.
    c.read(join({c.headers(3, END_HEADERS), c.trailers(3, END_HEADERS)}));
    EXPECT_EQ(hex(c.take()), hex(rst(3, PROTOCOL_ERROR)));
    EXPECT_FALSE(c.wire.exit_);
}

TEST(Http2Codec, ErrorReplyStatusFollowsTheCode) {
    // A null status stands for an ordinary reply: code 200 sends the text as a message even though
    // it was thrown. 199 and 600 lie just outside the codes passed on as they are; they give
    // :status 500, while grpc-status keeps the number thrown, even -7.
    struct Case {
        int code;
        const char* status;
        const char* grpc_status;
    } cases[] = {{450, "450", "450"}, {401, "401", "401"}, {599, "599", "599"},   {200, nullptr, nullptr},
                 {199, "500", "199"}, {600, "500", "600"}, {2000, "500", "2000"}, {-7, "500", "-7"},
                 {100, "500", "100"}, {408, "408", "408"}};
    for (const Case& k : cases) {
        Client c;
        c.handler = [&k](const std::string&) -> std::string { throw handler_exception(k.code, "text"); };
        c.open();
        c.read(c.headers(1, END_HEADERS | END_STREAM));
        if (!k.status)
            EXPECT_EQ(hex(c.take()), hex(ok_reply(1, "text"))) << k.code;
        else
            EXPECT_EQ(hex(c.take()), hex(error_reply(1, k.status, k.grpc_status, "text"))) << k.code;
    }
}

TEST(Http2Codec, GrpcMessageIsPercentEncoded) {
    Client c;
    // The text mixes what must be escaped with what must not. The percent sign becomes %25, the
    // newline %0A and the two octets of the accented letter %C3%A9, while the tilde and the
    // trailing space stay.
    c.handler = [](const std::string&) -> std::string { throw handler_exception(500, "50% off\n\xc3\xa9~ "); };
    c.open();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    // Taken once and kept, because it is checked twice: first as raw bytes, then decoded. An error
    // reply is a single HEADERS frame, so frame 0 holds both the status and the message.
    const std::string out = c.take();
    EXPECT_EQ(hex(out), hex(error_reply(1, "500", "500", "50%25 off%0A%C3%A9~ ")));
    auto fields = decode_block(parse(out).at(0).payload);
    EXPECT_EQ(fields["grpc-message"], "50%25 off%0A%C3%A9~ ");
    EXPECT_EQ(fields[":status"], "500");
}

TEST(Http2Codec, ErrorSignalledBeforeTheWriteMakesAnErrorReply) {
    Client c;
    c.async = true;
    c.open();
    c.read(join({c.request(1, "a"), c.request(3, "b"), c.request(5, "c")}));
    // The credit for the bodies waits for the first reply.
    EXPECT_EQ(c.take(), "");
    ASSERT_EQ(c.held.size(), 3u);
    // The first two streams are given their error in the two forms a signal can take, the numeric
    // key and the named one. The third passes code 0 with the write, which means no error.
    c.held[0]->signaling(WIRE_ERROR_CODE, 500);
    c.held[0]->write("bad processor response");
    c.held[1]->signaling("_error-code_", "401");
    c.held[1]->write("Authorization failed.");
    c.held[2]->write("fine", 0);
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 6) + window_update(0, 6) + window_update(0, 6) +
                                 error_reply(1, "500", "500", "bad processor response") +
                                 error_reply(3, "401", "401", "Authorization failed.") + ok_reply(5, "fine")));
    // Each stream answers once.
    c.held[2]->write("again");
    c.held[0]->write("again", 450);
    EXPECT_EQ(c.take(), "");
}

TEST(Http2Codec, RepliesAreCountedByClass) {
    // The counters belong to the process and other tests have moved them already, so the values
    // from before are noted and only the differences are compared.
    BuiltinCounter& n = local_builtin_counter();
    const size_t ok = n.response_success, busy = n.response_queue_isfull, failed = n.response_processor_failed,
                 auth = n.response_auth_failed, requests = n.requests, in = n.traffic_in, conns = n.connections;
    Client c;
    c.handler = [](const std::string& m) -> std::string {
        if (m == "busy") throw handler_exception(450, "server busy");
        if (m == "auth") throw handler_exception(401, "Authorization failed.");
        if (m == "boom") throw handler_exception(2000, "x");
        return m;
    };
    c.wire.signaling(CNT_TRAFFIC_IN, 1000);  // the read before the codec takes over
    c.open();
    // One request for each class, again in join() to keep the header coder in order. Code 2000 has
    // no class of its own and is counted as a failed processor; "ok" comes twice, here and on
    // stream 9.
    c.read(join({c.request(1, "busy"), c.request(3, "auth"), c.request(5, "boom"), c.request(7, "ok")}));
    c.wire.signaling(CNT_TRAFFIC_IN, 77);
    c.read(c.request(9, "ok"));
    EXPECT_EQ(n.response_success - ok, 2u);
    EXPECT_EQ(n.response_queue_isfull - busy, 1u);
    EXPECT_EQ(n.response_auth_failed - auth, 1u);
    EXPECT_EQ(n.response_processor_failed - failed, 1u);
    EXPECT_EQ(n.requests - requests, 5u);
    EXPECT_EQ(n.connections - conns, 1u);
    // 1000 + 77: the octets reported before a codec was chosen are counted once, neither lost nor
    // added again when HTTP/2 takes over.
    EXPECT_EQ(n.traffic_in - in, 1077u);
}

// The classes are HTTP/1.1's, but a reply here is never an upgrade.
TEST(Http2Codec, ReplyClassesFollowTheSharedMappingButFor101) {
    struct Case {
        int status;
        // A pointer to member lets each row name the counter that must move, so one loop body
        // serves the whole table.
        Counter BuiltinCounter::*counter;
    } cases[] = {
        {101, &BuiltinCounter::response_processor_failed}, {408, &BuiltinCounter::response_timeout},
        {401, &BuiltinCounter::response_auth_failed},      {450, &BuiltinCounter::response_queue_isfull},
        {503, &BuiltinCounter::response_processor_failed},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.status);
        BuiltinCounter& n = local_builtin_counter();
        // Read before the request for each row, since earlier rows have already raised some of the
        // same counters.
        const size_t before = n.*k.counter, upgrades = n.response_upgrade;
        Client c;
        c.handler = [&k](const std::string&) -> std::string { throw handler_exception(k.status, "no"); };
        c.open();
        c.read(c.request(1, "m"));
        EXPECT_EQ(n.*k.counter - before, 1u);
        EXPECT_EQ(n.response_upgrade - upgrades, 0u);
    }
}

// ---- protocol errors ------------------------------------------------------------------

TEST(Http2Codec, ProtocolErrorsEndTheConnectionWithGoaway) {
    Client probe;
    // Built by a coder that has sent nothing before, so the same bytes are valid as the first
    // block of any new connection.
    const std::string ok_headers = probe.headers(1, END_HEADERS);
    struct Case {
        const char* name;
        std::string input;
        // The identifier shows how far the codec got. Bad padding on HEADERS leaves it at 0, since
        // the stream was not yet taken, while a block that fails to decode already gives 1. In
        // "lower stream", 5 counts as used even though its empty block is no valid request.
        uint32_t last;
        // Where two rules are broken the code tells which is checked first. 65536 octets of DATA
        // on an idle stream give FLOW_CONTROL_ERROR, not the PROTOCOL_ERROR of a small DATA frame
        // there, so the connection window (65535) is looked at before the state of the stream.
        uint32_t code;
    } cases[] = {
        {"DATA on stream 0", data(0, grpc("x")), 0, PROTOCOL_ERROR},
        {"HEADERS on stream 0", frame(HEADERS, END_HEADERS, 0, ""), 0, PROTOCOL_ERROR},
        {"SETTINGS on a stream", frame(SETTINGS, 0, 1, ""), 0, PROTOCOL_ERROR},
        {"PING on a stream", frame(PING, 0, 3, "12345678"), 0, PROTOCOL_ERROR},
        {"GOAWAY on a stream", frame(GOAWAY, 0, 3, std::string(8, '\0')), 0, PROTOCOL_ERROR},
        {"RST_STREAM on stream 0", rst(0, 0), 0, PROTOCOL_ERROR},
        {"PRIORITY on stream 0", frame(PRIORITY, 0, 0, std::string(5, '\0')), 0, PROTOCOL_ERROR},
        {"frame beyond our frame size", frame(0xee, 0, 0, std::string(4194305, 'x')), 0, FRAME_SIZE_ERROR},
        {"PING of 7", frame(PING, 0, 0, "1234567"), 0, FRAME_SIZE_ERROR},
        {"SETTINGS of 5", frame(SETTINGS, 0, 0, "12345"), 0, FRAME_SIZE_ERROR},
        {"SETTINGS ACK with payload", frame(SETTINGS, ACK, 0, std::string(6, '\0')), 0, FRAME_SIZE_ERROR},
        {"WINDOW_UPDATE of 3", frame(WINDOW_UPDATE, 0, 0, "123"), 0, FRAME_SIZE_ERROR},
        {"RST_STREAM of 5", frame(RST_STREAM, 0, 1, "12345"), 0, FRAME_SIZE_ERROR},
        {"PRIORITY of 4", frame(PRIORITY, 0, 1, "1234"), 0, FRAME_SIZE_ERROR},
        {"GOAWAY of 7", frame(GOAWAY, 0, 0, "1234567"), 0, FRAME_SIZE_ERROR},
        {"MAX_FRAME_SIZE too small", settings({{SETTINGS_MAX_FRAME_SIZE, 16383}}), 0, PROTOCOL_ERROR},
        {"MAX_FRAME_SIZE 10", settings({{SETTINGS_MAX_FRAME_SIZE, 10}}), 0, PROTOCOL_ERROR},
        {"MAX_FRAME_SIZE too large", settings({{SETTINGS_MAX_FRAME_SIZE, 16777216}}), 0, PROTOCOL_ERROR},
        {"ENABLE_PUSH 2", settings({{SETTINGS_ENABLE_PUSH, 2}}), 0, PROTOCOL_ERROR},
        {"INITIAL_WINDOW_SIZE 2^31", settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0x80000000u}}), 0, FLOW_CONTROL_ERROR},
        {"PUSH_PROMISE", frame(PUSH_PROMISE, END_HEADERS, 1, std::string(4, '\0')), 0, PROTOCOL_ERROR},
        {"even stream", frame(HEADERS, END_HEADERS | END_STREAM, 2, ""), 0, PROTOCOL_ERROR},
        {"lower stream", frame(HEADERS, END_HEADERS | END_STREAM, 5, "") + frame(HEADERS, END_HEADERS, 3, ""), 5,
         PROTOCOL_ERROR},
        {"DATA on idle stream", data(7, grpc("x")), 0, PROTOCOL_ERROR},
        {"RST_STREAM on idle stream", rst(9, CANCEL), 0, PROTOCOL_ERROR},
        {"WINDOW_UPDATE on idle stream", window_update(9, 1), 0, PROTOCOL_ERROR},
        {"zero connection window increment", window_update(0, 0), 0, PROTOCOL_ERROR},
        {"connection window overflow", window_update(0, 0x7fffffff), 0, FLOW_CONTROL_ERROR},
        {"DATA beyond the connection window", data(1, std::string(65536, 'x')), 0, FLOW_CONTROL_ERROR},
        {"DATA padding too long", ok_headers + frame(DATA, PADDED, 1, std::string(1, '\x05') + "1234"), 1,
         PROTOCOL_ERROR},
        {"HEADERS padding too long", frame(HEADERS, END_HEADERS | PADDED, 1, std::string(1, '\x09') + "12"), 0,
         PROTOCOL_ERROR},
        {"bad index", frame(HEADERS, END_HEADERS, 1, "\xff\x7f"), 1, COMPRESSION_ERROR},
        {"block cut short", frame(HEADERS, END_HEADERS, 1, "\x40\x05"), 1, COMPRESSION_ERROR},
        {"CONTINUATION without HEADERS", frame(CONTINUATION, END_HEADERS, 1, ""), 0, PROTOCOL_ERROR},
        {"frame inside a header block", frame(HEADERS, 0, 1, "") + ping("12345678"), 1, PROTOCOL_ERROR},
        {"CONTINUATION of another stream", frame(HEADERS, 0, 1, "") + frame(CONTINUATION, END_HEADERS, 3, ""), 1,
         PROTOCOL_ERROR},
        {"DATA inside a header block", frame(HEADERS, 0, 1, "") + data(1, grpc("x")), 1, PROTOCOL_ERROR},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A connection takes one fatal error only, so each case needs its own.
        Client c;
        c.open();
        c.read(k.input);
        expect_goaway(c, k.last, k.code);
    }
}

// Padding and priority fields that do not fit: the GOAWAY names which.
TEST(Http2Codec, PaddingAndPriorityFaultsAreNamedInTheGoaway) {
    Client probe;
    const std::string ok_headers = probe.headers(1, END_HEADERS);
    struct Case {
        std::string input;
        uint32_t last;
        // With PADDED and PRIORITY together, three zero octets mean no padding, and the two left
        // are too few for the five of a priority: "bad priority". A pad length of 2 followed by
        // exactly five octets satisfies the priority but leaves nothing to pad with: "bad
        // padding".
        const char* debug;
    } cases[] = {
        {frame(HEADERS, END_HEADERS | PADDED, 1, ""), 0, "bad padding"},
        {frame(HEADERS, END_HEADERS | PADDED, 1, std::string(1, '\x09') + "12"), 0, "bad padding"},
        {frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, std::string(3, '\0')), 0, "bad priority"},
        {frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, ""), 0, "bad priority"},
        {frame(HEADERS, END_HEADERS | PADDED | PRIORITY_FLAG, 1, std::string(3, '\0')), 0, "bad priority"},
        {frame(HEADERS, END_HEADERS | PADDED | PRIORITY_FLAG, 1, std::string(1, '\x02') + be32(0) + "\x10"), 0,
         "bad padding"},
        {ok_headers + frame(DATA, PADDED, 1, ""), 1, "bad padding"},
        {ok_headers + frame(DATA, PADDED, 1, std::string(1, '\x05') + "1234"), 1, "bad padding"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(hex(k.input.substr(0, 16)));
        Client c;
        c.open();
        c.read(k.input);
        auto frames = parse(c.take());
        ASSERT_FALSE(frames.empty());
        // Compares the whole payload, so the text must match exactly and nothing may follow it.
        EXPECT_EQ(hex(frames.back().payload), hex(be32(k.last) + be32(PROTOCOL_ERROR) + k.debug));
    }
}

TEST(Http2Codec, PrefaceAndFirstSettingsAreRequired) {
    {
        Client c;
        // Only the last octet differs from the real preface, a carriage return where a line feed
        // belongs. The server must not have sent its SETTINGS yet.
        c.read("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\r");
        EXPECT_EQ(hex(c.take()), hex(goaway(0, PROTOCOL_ERROR, "bad connection preface")));
        EXPECT_TRUE(c.wire.exit_);
    }
    {
        Client c;
        // Here the preface is right, so the server's SETTINGS go out first, and the GOAWAY follows
        // because the first frame is a PING.
        c.read(Http2Magic + ping("12345678"));
        EXPECT_EQ(hex(c.take()), hex(kServerSettings + goaway(0, PROTOCOL_ERROR, "SETTINGS expected")));
    }
}

TEST(Http2Codec, HpackBombIsRefused) {
    Client c;
    c.open();
    // One 4 KB entry in the table, referenced until the list passes what we announce.
    std::string block = "\x40\x01x";
    // Writes the value's length with the Huffman bit clear. HPACK counts an entry as name + value
    // + 32, here 1 + 4000 + 32 = 4033, which just fits a table of 4096.
    HpackEncoder::EncInteger(block, 0x00, 7, 4000);
    block += std::string(4000, 'a');
    // Past the hard cap on a decoded list, not only past what we announce.
    for (int i = 0; i < 17; ++i) block += "\xbe";  // index 62
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 1, block));
    // Eighteen fields of 4033 make a list of 72594 octets out of roughly 4000 sent. This ends the
    // connection, unlike a list that is only a little over the announced size, which gets a 431
    // reply.
    expect_goaway(c, 1, COMPRESSION_ERROR);
    EXPECT_TRUE(c.bodies.empty());
}

TEST(Http2Codec, HeaderBlockIsBounded) {
    Client c;
    c.open();
    std::string input = frame(HEADERS, 0, 1, "");
    // The frames carry no payload, so only their 9-octet headers can use up the bound. Were they
    // not counted, a client could go on sending empty CONTINUATION frames without end. The loop
    // stops at the last frame that still fits.
    for (size_t used = 9; used + 9 <= HTTP2Codec::kMaxHeaderBlock; used += 9) input += frame(CONTINUATION, 0, 1, "");
    c.read(input);
    EXPECT_EQ(c.take(), "");  // up to the bound, still waiting
    // An unfinished header block is timed, so a client that stops here does not hold the
    // connection for ever.
    EXPECT_GT(c.codec().partial_since_ms(), 0);
    c.read(frame(CONTINUATION, END_HEADERS, 1, ""));
    expect_goaway(c, 1, ENHANCE_YOUR_CALM);
}

// ---- bounds -------------------------------------------------------------------------

TEST(Http2Codec, StreamsBeyondTheAnnouncedLimitAreRefused) {
    Client c;
    c.async = true;
    c.open();
    std::string input;
    // The identifiers run from 1 to 2 * 10239 + 1 = 20479. No request has a body, so no window
    // credit shows up in the output.
    for (uint32_t i = 0; i < 10240; ++i) input += c.headers(2 * i + 1, END_HEADERS | END_STREAM);
    c.read(input);
    ASSERT_EQ(c.held.size(), 10240u);
    EXPECT_EQ(c.take(), "");
    // One refused request would be complete and the other still expects a body; both are turned
    // away at their HEADERS.
    c.read(join({c.headers(20481, END_HEADERS | END_STREAM), c.headers(20483, END_HEADERS)}));
    EXPECT_EQ(hex(c.take()), hex(rst(20481, REFUSED_STREAM) + rst(20483, REFUSED_STREAM)));
    EXPECT_EQ(c.held.size(), 10240u);
    // An answered stream frees its place; the header blocks kept the coder in step.
    c.held[7]->write("done");
    EXPECT_EQ(hex(c.take()), hex(ok_reply(15, "done")));
    c.read(c.headers(20485, END_HEADERS | END_STREAM, {{"k", "v"}}));
    ASSERT_EQ(c.held.size(), 10241u);
    // The refused blocks came from the same coder, so these values are right only if the server
    // decoded those blocks as well before refusing the streams.
    EXPECT_EQ(c.held.back()->headers().at("k"), "v");
    EXPECT_EQ(c.held.back()->headers().at(":path"), "/svc/Call");
}

TEST(Http2Codec, BodyOverTheLimitIsAnswered413AndTheStreamReset) {
    MaxBody limit(100);
    Client c;
    c.open();
    // The two frames hold 65 + 41 = 106 octets, that is 101 of message behind the prefix, one
    // above the limit. The reset with NO_ERROR comes after the reply because the client has not
    // ended its side.
    c.read(c.headers(1, END_HEADERS) + data(1, grpc(std::string(60, 'a')), false) +
           data(1, std::string(41, 'b'), false));
    EXPECT_EQ(hex(c.take()),
              hex(window_update(0, 65) + window_update(1, 65) + window_update(0, 41) + window_update(1, 41) +
                  error_reply(1, "413", "413", "request body too large") + rst(1, NO_ERROR)));
    // What the client still sends is given back on the connection only.
    c.read(data(1, std::string(10, 'c'), true) + c.request(3, std::string(100, 'd')));
    // The 100-octet message on stream 3 arrives as 105 octets and is accepted, so the limit
    // applies to the message without its prefix.
    EXPECT_EQ(hex(c.take()),
              hex(window_update(0, 10) + window_update(0, 105) + ok_reply(3, "echo:" + std::string(100, 'd'))));
    EXPECT_TRUE(c.bodies.size() == 1 && c.bodies[0].size() == 100);
}

TEST(Http2Codec, RequestsOfOneConnectionShareABoundedBuffer) {
    MaxBody limit(100000);
    // The case rests on this figure: ten bodies of 100000 octets fit into 1048576 and an eleventh
    // does not.
    ASSERT_EQ(HTTP2Codec::max_buffered(), size_t{1} << 20);
    Client c;
    c.open();
    c.read(settings({}));  // nothing changes
    c.take();
    // Eleven unfinished requests of 100000 octets each: the eleventh does not fit.
    for (uint32_t id = 1; id <= 21; id += 2) {
        std::string body(100000, 'x');
        std::string in = c.headers(id, END_HEADERS);
        // No frame ends its stream, so the bodies stay buffered and are never looked at as gRPC
        // messages. The server's credit is not awaited; the client simply sends on.
        for (size_t pos = 0; pos < body.size(); pos += 16000) in += data(id, body.substr(pos, 16000), false);
        c.read(in);
    }
    std::vector<Frame> resets;
    for (const Frame& f : parse(c.take()))
        if (f.type == RST_STREAM) resets.push_back(f);
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(resets[0].id, 21u);
    EXPECT_EQ(read_u32(resets[0].payload.data()), uint32_t{REFUSED_STREAM});
    // Refusing stream 21 must also give back what was already buffered for it. Ten streams go on
    // receiving and the connection stays open.
    EXPECT_LE(c.codec().buffered(), HTTP2Codec::max_buffered());
    EXPECT_EQ(c.codec().receiving_streams(), 10u);
    EXPECT_FALSE(c.wire.exit_);
}

// ---- flow control of replies ------------------------------------------------------------

// Reassembles the DATA of one stream; true once its trailers arrived.
struct Collected {
    std::string payload;
    std::vector<size_t> sizes;
    // Set by a HEADERS frame that ends the stream. An error reply, which is a single such frame,
    // would set it as well.
    bool trailers = false;
};

Collected collect(const std::string& bytes, uint32_t id) {
    Collected c;
    // parse() fails on a frame cut short, so the bytes passed in must begin and end on frame
    // boundaries.
    for (const Frame& f : parse(bytes)) {
        if (f.id != id) continue;
        if (f.type == DATA) {
            c.payload += f.payload;
            c.sizes.push_back(f.payload.size());
        }
        if (f.type == HEADERS && (f.flags & END_STREAM)) c.trailers = true;
    }
    return c;
}

TEST(Http2Codec, ReplyDataWaitsForTheConnectionAndStreamWindows) {
    Client c;
    const std::string body(100000, 'r');
    c.handler = [&](const std::string&) { return body; };
    c.open();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    Collected first = collect(c.take(), 1);
    // The reply is 100000 + 5 octets and both windows start at 65535: three full frames make 49152
    // and 16383 remain. Of the reply, 34470 octets still wait.
    EXPECT_EQ(first.sizes, (std::vector<size_t>{16384, 16384, 16384, 16383}));
    EXPECT_FALSE(first.trailers);
    // The connection window alone is not enough.
    c.read(window_update(0, 50000));
    EXPECT_EQ(c.take(), "");
    // The stream window now allows 20000 octets, sent as 16384 + 3616, although the connection
    // would allow 50000. The smaller of the two windows decides.
    c.read(window_update(1, 20000));
    Collected second = collect(c.take(), 1);
    EXPECT_EQ(second.sizes, (std::vector<size_t>{16384, 3616}));
    EXPECT_FALSE(second.trailers);
    c.read(window_update(1, 50000));
    Collected third = collect(c.take(), 1);
    // 34470 - 20000 = 14470, the rest of the reply. The trailers use no window and follow in the
    // same output.
    EXPECT_EQ(third.sizes, (std::vector<size_t>{14470}));
    EXPECT_TRUE(third.trailers);
    EXPECT_EQ(first.payload + second.payload + third.payload, grpc(body));
    // More window after the end finds nothing to send and must not repeat the trailers.
    c.read(window_update(1, 1000) + window_update(0, 1000));
    EXPECT_EQ(c.take(), "");
}

TEST(Http2Codec, InitialWindowSizeChangesApplyToOpenStreams) {
    Client c;
    c.async = true;
    c.read(Http2Magic + settings({{SETTINGS_INITIAL_WINDOW_SIZE, 1000}}));
    c.take();
    c.read(join({c.headers(1, END_HEADERS | END_STREAM), c.headers(3, END_HEADERS | END_STREAM)}));
    ASSERT_EQ(c.held.size(), 2u);
    // With its prefix the reply is 3000 octets, which go out as 1000 + 1400 + 600 as the window
    // changes.
    const std::string body(2995, 'w');
    c.held[0]->write(body);
    EXPECT_EQ(collect(c.take(), 1).sizes, (std::vector<size_t>{1000}));
    // Lowering takes the window below zero: nothing more for now.
    c.read(settings({{SETTINGS_INITIAL_WINDOW_SIZE, 500}}));
    EXPECT_EQ(c.take(), kSettingsAck);
    c.read(window_update(1, 400));
    EXPECT_EQ(c.take(), "");
    c.read(settings({{SETTINGS_INITIAL_WINDOW_SIZE, 2000}}));
    std::string out = c.take();
    // The acknowledgement is a bare 9-octet frame header and comes before the DATA that the new
    // setting releases.
    EXPECT_EQ(out.substr(0, 9), kSettingsAck);
    // -500 after the first change, +400, then +1500 with the second.
    Collected more = collect(out.substr(9), 1);
    EXPECT_EQ(more.sizes, (std::vector<size_t>{1400}));
    EXPECT_FALSE(more.trailers);
    c.read(window_update(1, 600));
    Collected last = collect(c.take(), 1);
    EXPECT_EQ(last.sizes, (std::vector<size_t>{600}));
    EXPECT_TRUE(last.trailers);
    // The other stream had its window raised the same way.
    c.held[1]->write(std::string(1995, 'v'));
    EXPECT_EQ(collect(c.take(), 3).sizes, (std::vector<size_t>{2000}));
}

TEST(Http2Codec, ZeroWindowSendsTheHeadersAndWaits) {
    Client c;
    // A window of zero blocks DATA only, so the reply's HEADERS may leave at once.
    c.read(Http2Magic + settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    c.take();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    auto frames = parse(c.take());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, HEADERS);
    EXPECT_EQ(frames[0].flags, END_HEADERS);
    // The handler answers the empty body with "echo:", 5 octets plus the prefix. The 10 go out as
    // 3 and 7, so even the message prefix may be split over two DATA frames.
    c.read(window_update(1, 3));
    EXPECT_EQ(collect(c.take(), 1).sizes, (std::vector<size_t>{3}));
    c.read(window_update(1, 7));
    Collected rest = collect(c.take(), 1);
    EXPECT_EQ(rest.sizes, (std::vector<size_t>{7}));
    EXPECT_TRUE(rest.trailers);
}

TEST(Http2Codec, PeerMaxFrameSizeLimitsDataFrames) {
    Client c;
    const std::string body(60000, 'm');
    c.handler = [&](const std::string&) { return body; };
    c.read(Http2Magic + settings({{SETTINGS_MAX_FRAME_SIZE, 20000}}));
    c.take();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    Collected got = collect(c.take(), 1);
    // 60005 octets in frames of at most 20000, the size the peer announced, instead of the default
    // 16384. The whole reply fits into the first window.
    EXPECT_EQ(got.sizes, (std::vector<size_t>{20000, 20000, 20000, 5}));
    EXPECT_EQ(got.payload, grpc(body));
    EXPECT_TRUE(got.trailers);
}

TEST(Http2Codec, BlockedRepliesShareTheConnectionWindowInOrder) {
    Client c;
    c.async = true;
    c.open();
    c.read(join({c.headers(1, END_HEADERS | END_STREAM), c.headers(3, END_HEADERS | END_STREAM)}));
    c.held[0]->write(std::string(65531, 'a'));  // one octet more than the connection window
    // Stream 3 has plenty of window of its own, but stream 1 has used up the connection's, so only
    // its HEADERS go out.
    c.held[1]->write(std::string(10, 'b'));
    std::string out = c.take();
    EXPECT_EQ(parse(out).size(), 1u + 4 + 1);  // headers and DATA of 1, headers of 3
    EXPECT_FALSE(collect(out, 1).trailers);
    c.read(window_update(1, 100));
    EXPECT_EQ(c.take(), "");
    // The first waiting reply is served first.
    c.read(window_update(0, 10));
    out = c.take();
    Collected one = collect(out, 1), three = collect(out, 3);
    EXPECT_EQ(one.sizes, (std::vector<size_t>{1}));
    EXPECT_TRUE(one.trailers);
    EXPECT_EQ(three.sizes, (std::vector<size_t>{9}));
    EXPECT_FALSE(three.trailers);
    // The second reply is 15 octets long. Nine went out with what stream 1 left over, and the
    // remaining six follow now.
    c.read(window_update(0, 100));
    three = collect(c.take(), 3);
    EXPECT_EQ(three.sizes, (std::vector<size_t>{6}));
    EXPECT_TRUE(three.trailers);
}

TEST(Http2Codec, ResetStreamDropsItsReply) {
    Client c;
    c.async = true;
    c.open();
    c.read(join(
        {c.headers(1, END_HEADERS | END_STREAM), c.headers(3, END_HEADERS | END_STREAM), c.headers(5, END_HEADERS)}));
    // With its prefix the reply is larger than the window, so part of it still waits when the
    // reset comes. The three streams are thus reset while due, while sending and while receiving.
    c.held[1]->write(std::string(70000, 'x'));  // waits for window
    c.take();
    c.read(rst(1, CANCEL) + rst(3, CANCEL) + rst(5, CANCEL));
    EXPECT_FALSE(c.held[0]->is_open());
    c.held[0]->write("too late");
    c.read(window_update(0, 100000) + window_update(3, 100000));
    // Neither the late write nor the part that waited may go out, and window for a closed stream
    // is no error.
    EXPECT_EQ(c.take(), "");
    EXPECT_EQ(c.codec().receiving_streams(), 0u);
    // Late DATA of a stream the client reset is given back and refused.
    c.read(data(5, "zz"));
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 2) + rst(5, STREAM_CLOSED)));
}

// ---- malformed requests ----------------------------------------------------------------

using Fields = std::vector<std::pair<std::string, std::string>>;

// A header block of exactly these fields, literals without indexing.
std::string block_of(const Fields& fields) {
    std::string block;
    for (const auto& [n, v] : fields) {
        // A zero octet announces a literal with a new name that is not added to the table. These
        // blocks leave the header coders untouched, so they can be built in any order and mixed
        // with blocks from `enc`.
        block += '\0';
        HpackEncoder::EncInteger(block, 0x00, 7, n.size());
        block += n;
        HpackEncoder::EncInteger(block, 0x00, 7, v.size());
        block += v;
    }
    return block;
}

const Fields kGood = {{":method", "POST"}, {":scheme", "http"}, {":path", "/svc/Call"}, {":authority", "a"}};

// Appends `extra`, so the argument order decides the field order. The "twice" cases pass the
// duplicate first and kGood as the extra, which keeps the pseudo-fields together.
Fields with(Fields fields, const Fields& extra) {
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}

Fields without(Fields fields, const std::string& name) {
    // Removes each field of that name from a copy; kGood itself stays whole for the next case.
    std::erase_if(fields, [&](const auto& f) { return f.first == name; });
    return fields;
}

// Each malformed request is reset on its own stream; a valid request on the
// same connection right after it is answered, and only it reaches the handler.
TEST(Http2Codec, MalformedRequestsAreResetAndNeverHandled) {
    // grpc("hidden") is 5 + 6 = 11 octets and content-length is held against that, prefix
    // included: 9 and 3 do not match it, 12 does not match 11 + 2 = 13, and 20 does not match the
    // 11 that the trailers close. Two differing values are refused even though one of them is 11.
    struct Case {
        const char* name;
        std::string frames;  // on stream 1
    } cases[] = {
        {"content-length above the body",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "9"}}))) + data(1, grpc("hidden"))},
        {"content-length below the body",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "3"}}))) + data(1, grpc("hidden"))},
        {"content-length over two DATA frames",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "12"}}))) +
             data(1, grpc("hidden"), false) + data(1, "xx")},
        {"content-length with END_STREAM on HEADERS",
         frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of(with(kGood, {{"content-length", "1"}})))},
        {"content-length not a number",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "1x"}}))) + data(1, grpc("hidden"))},
        {"two content-lengths that differ",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "11"}, {"content-length", "12"}}))) +
             data(1, grpc("hidden"))},
        {"content-length against the trailers' end",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"content-length", "20"}}))) +
             data(1, grpc("hidden"), false) + frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of({{"x-t", "1"}}))},
        {"connection",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"connection", "close"}}))) + data(1, grpc("hidden"))},
        {"keep-alive",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"keep-alive", "5"}}))) + data(1, grpc("hidden"))},
        {"proxy-connection",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"proxy-connection", "x"}}))) + data(1, grpc("hidden"))},
        {"transfer-encoding",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"transfer-encoding", "chunked"}}))) +
             data(1, grpc("hidden"))},
        {"upgrade",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"upgrade", "h2c"}}))) + data(1, grpc("hidden"))},
        {"te other than trailers",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"te", "gzip"}}))) + data(1, grpc("hidden"))},
        {":method missing",
         frame(HEADERS, END_HEADERS, 1, block_of(without(kGood, ":method"))) + data(1, grpc("hidden"))},
        {":scheme missing",
         frame(HEADERS, END_HEADERS, 1, block_of(without(kGood, ":scheme"))) + data(1, grpc("hidden"))},
        {":path missing", frame(HEADERS, END_HEADERS, 1, block_of(without(kGood, ":path"))) + data(1, grpc("hidden"))},
        {":path empty", frame(HEADERS, END_HEADERS, 1, block_of(with(without(kGood, ":path"), {{":path", ""}}))) +
                            data(1, grpc("hidden"))},
        {":method twice",
         frame(HEADERS, END_HEADERS, 1, block_of(with({{":method", "POST"}}, kGood))) + data(1, grpc("hidden"))},
        {":path twice",
         frame(HEADERS, END_HEADERS, 1, block_of(with({{":path", "/b"}}, kGood))) + data(1, grpc("hidden"))},
        {":scheme twice",
         frame(HEADERS, END_HEADERS, 1, block_of(with({{":scheme", "http"}}, kGood))) + data(1, grpc("hidden"))},
        {"unknown pseudo-field",
         frame(HEADERS, END_HEADERS, 1, block_of(with({{":foo", "x"}}, kGood))) + data(1, grpc("hidden"))},
        {":status in a request",
         frame(HEADERS, END_HEADERS, 1, block_of(with({{":status", "200"}}, kGood))) + data(1, grpc("hidden"))},
        {"pseudo-field after a regular one",
         frame(HEADERS, END_HEADERS, 1,
               block_of({{":method", "POST"}, {":scheme", "http"}, {"x-a", "1"}, {":path", "/svc/Call"}})) +
             data(1, grpc("hidden"))},
        {"pseudo-field in trailers", frame(HEADERS, END_HEADERS, 1, block_of(kGood)) + data(1, grpc("hidden"), false) +
                                         frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of({{":path", "/t"}}))},
        {"upper-case field name",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"X-Upper", "1"}}))) + data(1, grpc("hidden"))},
        {"upper-case pseudo-field value name",
         frame(HEADERS, END_HEADERS, 1, block_of(with(without(kGood, ":path"), {{":Path", "/"}}))) +
             data(1, grpc("hidden"))},
        {"blank in a field name",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"x a", "1"}}))) + data(1, grpc("hidden"))},
        {"empty field name",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"", "1"}}))) + data(1, grpc("hidden"))},
        {"CR LF in a value",
         frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"x-a", "1\r\nx-b: 2"}}))) + data(1, grpc("hidden"))},
        {"NUL in a value", frame(HEADERS, END_HEADERS, 1, block_of(with(kGood, {{"x-a", std::string("1\0", 2)}}))) +
                               data(1, grpc("hidden"))},
        {"HEADERS depending on itself",
         frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, be32(1) + std::string(1, '\x10') + block_of(kGood)) +
             data(1, grpc("hidden"))},
        {"PRIORITY on itself while receiving", frame(HEADERS, END_HEADERS, 1, block_of(kGood)) +
                                                   frame(PRIORITY, 0, 1, be32(0x80000001) + std::string(1, '\x10')) +
                                                   data(1, grpc("hidden"))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.open();
        // The valid request travels in the same read as the malformed one, so a reset that lost
        // its place in the input, or a handler called for stream 1, would show.
        c.read(k.frames + frame(HEADERS, END_HEADERS, 3, block_of(kGood)) + data(3, grpc("valid")));
        EXPECT_EQ(c.bodies, std::vector<std::string>{"valid"});
        auto frames = parse(c.take());
        bool reset = false, answered = false;
        for (const Frame& f : frames) {
            EXPECT_NE(f.type, GOAWAY);
            if (f.id == 1) {
                // Nothing but window credit and the reset on the malformed stream.
                EXPECT_TRUE(f.type == RST_STREAM || f.type == WINDOW_UPDATE) << int(f.type);
                // The code is checked along with the frame: a reset for another reason leaves
                // `reset` false.
                if (f.type == RST_STREAM) reset = read_u32(f.payload.data()) == PROTOCOL_ERROR;
            }
            if (f.id == 3 && f.type == DATA) answered = f.payload == grpc("echo:valid");
        }
        EXPECT_TRUE(reset);
        EXPECT_TRUE(answered);
        EXPECT_FALSE(c.wire.exit_);
    }
    // The rules leave well-formed requests alone.
    Client c;
    c.open();
    // The same length given twice is accepted when both agree: 8 is the prefix plus "abc". The
    // length 6 is settled only when the trailers end stream 3.
    c.read(frame(HEADERS, END_HEADERS, 1,
                 block_of(with(kGood, {{"te", "trailers"}, {"content-length", "8"}, {"content-length", "8"}}))) +
           data(1, grpc("abc")) + frame(HEADERS, END_HEADERS, 3, block_of(with(kGood, {{"content-length", "6"}}))) +
           data(3, grpc("x"), false) + frame(HEADERS, END_HEADERS | END_STREAM, 3, block_of({{"x-t", "1"}})) +
           frame(HEADERS, END_HEADERS | END_STREAM, 5,
                 block_of({{":method", "GET"}, {":scheme", "http"}, {":path", "/"}})));
    EXPECT_EQ(c.bodies, (std::vector<std::string>{"abc", "x", ""}));
}

TEST(Http2Codec, MethodsNotServedGet501WithoutData) {
    Client c;
    c.open();
    const Fields head = {{":method", "HEAD"}, {":scheme", "http"}, {":path", "/"}};
    const Fields options = {{":method", "OPTIONS"}, {":scheme", "http"}, {":path", "*"}};
    // CONNECT carries neither scheme nor path. It must get the 501 reply and not be reset as a
    // request with missing pseudo-fields.
    const Fields connect = {{":method", "CONNECT"}, {":authority", "a:1"}};
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of(head)) +
           frame(HEADERS, END_HEADERS, 3, block_of(options)) + data(3, grpc("body")) +
           frame(HEADERS, END_HEADERS | END_STREAM, 5, block_of(connect)));
    EXPECT_TRUE(c.bodies.empty());
    const std::string refused = error_reply(1, "501", "501", "method not implemented");
    // Stream 3 is answered at its HEADERS while the client still owes a body. That is why a reset
    // with NO_ERROR follows and its DATA, 5 + 4 = 9, is credited on the connection only. The other
    // two had ended and need no reset.
    EXPECT_EQ(hex(c.take()), hex(refused + error_reply(3, "501", "501", "method not implemented") + rst(3, NO_ERROR) +
                                 window_update(0, 9) + error_reply(5, "501", "501", "method not implemented")));
}

TEST(Http2Codec, HeaderListOverTheAnnouncedSizeIs431AndTheConnectionGoesOn) {
    Client c;
    c.open();
    // Over 8192 octets of fields, the 8192 announced, within the hard cap.
    // The big field is added to the table, so the next request shows whether
    // the decoder kept in step.
    std::string block = block_of(kGood);
    // 0x40 announces a literal that is added to the table. The entry counts 5 + 2000 + 32 = 2037;
    // four of them make 8148, and the four fields of kGood add 175, for 8323 in all.
    block += "\x40";
    HpackEncoder::EncInteger(block, 0x00, 7, 5);
    block += "x-big";
    HpackEncoder::EncInteger(block, 0x00, 7, 2000);
    block += std::string(2000, 'b');
    block += "\xbe\xbe\xbe";  // the same field again, from the table
    c.read(frame(HEADERS, END_HEADERS, 1, block) + data(1, grpc("hidden")));
    EXPECT_TRUE(c.bodies.empty());
    EXPECT_EQ(hex(c.take()), hex(error_reply(1, "431", "431", "request header fields too large") + rst(1, NO_ERROR) +
                                 window_update(0, 11)));
    // 0xbe is index 62, the newest table entry. It can be decoded only if the block refused with
    // 431 was still read to its end.
    c.read(frame(HEADERS, END_HEADERS, 3, block_of(kGood) + "\xbe") + data(3, grpc("next")));
    EXPECT_EQ(c.bodies, std::vector<std::string>{"next"});
    EXPECT_FALSE(c.wire.exit_);
}

TEST(Http2Codec, FramesOnClosedStreams) {
    Client c;
    c.open();
    // Streams 1 and 13 end both ways; we reset stream 3 (a self-dependency
    // does it); the client resets stream 5.
    c.read(c.request(1, "one"));
    // The dependency on itself makes this a stream reset by the server, which is treated
    // differently from one reset by the client further down.
    c.read(frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 3, be32(3) + std::string(1, '\x10') + block_of(kGood)));
    c.read(c.headers(5, END_HEADERS) + rst(5, CANCEL));
    c.read(c.request(13, "thirteen"));
    c.take();
    // DATA on an ended stream: STREAM_CLOSED, the window still given back
    // (HEADERS there ends the connection: HeadersOnAStreamEndedBothWaysEndTheConnection).
    c.read(data(1, "x") + data(13, "y"));
    EXPECT_EQ(hex(c.take()),
              hex(window_update(0, 1) + rst(1, STREAM_CLOSED) + window_update(0, 1) + rst(13, STREAM_CLOSED)));
    // Once reset, the stream's late frames are ignored.
    c.read(data(1, "x"));
    // The reset is not sent a second time, yet the octet still has to be credited. Otherwise late
    // DATA would slowly use up the connection window.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 1)));
    // What the client sent before it saw our reset is ignored.
    c.read(data(3, "yy") + frame(HEADERS, END_HEADERS, 3, block_of({{"x-t", "1"}})));
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 2)));
    c.read(data(5, "z"));
    // A client that reset a stream itself should send nothing more on it, so its DATA is answered
    // with STREAM_CLOSED. On stream 3, which the server reset, the same kind of frame was silently
    // dropped.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 1) + rst(5, STREAM_CLOSED)));
    // A lone PRIORITY on itself resets an idle stream without opening it.
    c.read(frame(PRIORITY, 0, 9, be32(9) + std::string(1, '\x10')));
    EXPECT_EQ(hex(c.take()), hex(rst(9, PROTOCOL_ERROR)));
    c.read(c.request(15, "fifteen"));
    EXPECT_EQ(c.bodies.back(), "fifteen");
    EXPECT_FALSE(c.wire.exit_);
    // An identifier below one used, never opened: the connection ends.
    c.read(frame(HEADERS, END_HEADERS, 11, block_of(kGood)));
    expect_goaway(c, 15, PROTOCOL_ERROR);
}

TEST(Http2Codec, HeadersOnAStreamEndedBothWaysEndTheConnection) {
    Client c;
    c.open();
    c.read(join({c.request(1, "one"), c.request(3, "three")}));
    c.take();
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of({{"x-t", "1"}})));
    // Both requests were answered in full, so 3 is the highest stream taken. DATA in the same
    // position would have reset only the stream.
    expect_goaway(c, 3, STREAM_CLOSED);
}

// After our RST_STREAM nothing more goes out on the stream.
TEST(Http2Codec, HeadersOnAStreamWhoseReplyIsDueResetItAndDropTheReply) {
    Client c;
    c.async = true;
    // With no stream window, a reply's HEADERS go out and its DATA stays behind, which holds
    // stream 3 halfway through its answer.
    c.read(Http2Magic + settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    c.take();
    c.read(join({frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of(kGood)),
                 frame(HEADERS, END_HEADERS | END_STREAM, 3, block_of(kGood)),
                 frame(HEADERS, END_HEADERS, 5, block_of(kGood))}));
    // Stream 5 has not ended its request, so only 1 and 3 have reached the handler.
    ASSERT_EQ(c.held.size(), 2u);
    c.held[1]->write("waits for window");  // its HEADERS go, its DATA waits
    EXPECT_EQ(parse(c.take()).size(), 1u);
    // Stream 1 waits for its reply, 3 sends it, the client reset 5.
    c.read(rst(5, CANCEL));
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of({{"x-t", "1"}})) +
           frame(HEADERS, END_HEADERS | END_STREAM, 3, block_of({{"x-t", "2"}})) +
           frame(HEADERS, END_HEADERS | END_STREAM, 5, block_of({{"x-t", "3"}})));
    EXPECT_EQ(hex(c.take()), hex(rst(1, STREAM_CLOSED) + rst(3, STREAM_CLOSED) + rst(5, STREAM_CLOSED)));
    EXPECT_TRUE(c.held[0]->closed());
    c.held[0]->write("late");
    // Window is opened for the connection and for both streams, so a reply that was kept by
    // mistake would now appear.
    c.read(window_update(0, 1000) + window_update(1, 1000) + window_update(3, 1000));
    EXPECT_EQ(c.take(), "");
    // Later frames of those streams are ignored; the connection goes on.
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of({{"x-t", "4"}})) + data(3, "x"));
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 1)));
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, 7, block_of(kGood)));
    ASSERT_EQ(c.held.size(), 3u);
    c.held[2]->write("fine");
    auto frames = parse(c.take());
    // Only HEADERS, since the initial stream window is still zero.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].id, 7u);
    EXPECT_FALSE(c.wire.exit_);
}

// ---- frames that move nothing forward --------------------------------------------------

TEST(Http2Codec, FloodsOfFramesWithoutProgressEndTheConnection) {
    // Each setup ends in progress, so the count starts from nothing.
    const std::string opened = frame(HEADERS, END_HEADERS, 1, block_of(kGood));
    const std::string answered = opened + data(1, grpc("x"));
    // A stream we reset (it depends on itself), then one answered.
    const std::string reset_by_us = frame(HEADERS, END_HEADERS | PRIORITY_FLAG, 1, be32(1) + "\x10" + block_of(kGood)) +
                                    frame(HEADERS, END_HEADERS | END_STREAM, 3, block_of(kGood));
    struct Case {
        const char* name;
        std::string setup;
        std::string frame;  // one frame, or `frames` of them
        // The last stream the setup opened: 3 where the setup goes on to an answered request after
        // the reset stream, otherwise 1.
        uint32_t last;
        // The continued header block takes two frames for each repetition. The loop divides by
        // this number so that the frames sent, not the repetitions, come to the limit.
        uint32_t frames = 1;
    } cases[] = {
        {"empty DATA", opened, data(1, "", false), 1},
        {"DATA of padding only", opened, frame(DATA, PADDED, 1, std::string("\x03\0\0\0", 4)), 1},
        {"DATA on a stream reset by us", reset_by_us, data(1, "x", false), 3},
        {"HEADERS on a stream reset by us", reset_by_us, frame(HEADERS, END_HEADERS, 1, block_of({{"x-t", "1"}})), 3},
        {"HEADERS continued on a stream reset by us", reset_by_us,
         frame(HEADERS, 0, 1, block_of({{"x-t", "1"}})) + frame(CONTINUATION, END_HEADERS, 1, block_of({{"x-u", "2"}})),
         3, 2},
        {"PING", answered, ping("12345678"), 1},
        {"PING ACK", answered, ping("12345678", true), 1},
        {"SETTINGS without a change", answered, settings({}), 1},
        {"SETTINGS ACK", answered, frame(SETTINGS, ACK, 0, ""), 1},
        {"PRIORITY", opened, frame(PRIORITY, 0, 1, be32(0) + std::string(1, '\x10')), 1},
        {"frame of an unknown type", answered, frame(0xfa, 0, 0, ""), 1},
        {"WINDOW_UPDATE while nothing waits", answered, window_update(0, 1), 1},
        {"WINDOW_UPDATE of an ended stream", answered, window_update(1, 1), 1},
        {"RST_STREAM of an ended stream", answered, rst(1, CANCEL), 1},
        {"GOAWAY", answered, goaway(0, NO_ERROR), 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.open();
        c.read(k.setup);
        std::string flood;
        // Sends as many idle frames as are allowed and the connection must survive them. The one
        // repetition that follows has to end it, which pins the limit from both sides.
        for (uint32_t i = 0; i < HTTP2Codec::kMaxIdleFrames / k.frames; ++i) flood += k.frame;
        c.read(flood);
        EXPECT_FALSE(c.wire.exit_);
        c.take();
        c.read(k.frame);
        expect_goaway(c, k.last, ENHANCE_YOUR_CALM);
    }
}

TEST(Http2Codec, ProgressStartsTheCountOfIdleFramesAgain) {
    Client c;
    c.handler = [](const std::string& m) { return m == "big" ? std::string(100000, 'r') : "echo:" + m; };
    c.open();
    std::string idle;
    // One frame short of the limit. If a step between two batches did not count as progress, the
    // next batch would run over it.
    for (uint32_t i = 1; i < HTTP2Codec::kMaxIdleFrames; ++i) idle += ping("12345678");
    // A request, DATA with a body, the END_STREAM of a body, a window that
    // lets a waiting reply go: each is progress.
    c.read(idle + c.request(1, "a"));
    c.read(idle + c.headers(3, END_HEADERS) + data(3, grpc("b"), false));
    // An empty DATA frame counts as progress here because it ends the request. Without END_STREAM
    // the same frame is among the idle ones.
    c.read(idle + data(3, "", true));
    c.read(idle + c.request(5, "big"));
    // The earlier replies used 22 octets of the connection window, so 34492 of the big reply's
    // 100005 are waiting. Both windows must grow before anything can leave.
    c.read(idle + window_update(5, 50000) + window_update(0, 50000));
    c.read(idle);
    EXPECT_FALSE(c.wire.exit_);
    EXPECT_EQ(c.bodies, (std::vector<std::string>{"a", "b", "big"}));
    EXPECT_TRUE(collect(c.take(), 5).trailers);
}

// ---- streams the client resets -----------------------------------------------------------

TEST(Http2Codec, StreamsResetFasterThanTheBucketAllowsEndTheConnection) {
    Client c;
    c.async = true;
    c.open();
    // Captured by reference, so the identifiers keep rising from one batch to the next; reusing
    // one would be an error of a different kind.
    uint32_t id = 1;
    auto opened_and_reset = [&](int n) {
        std::string in;
        for (int i = 0; i < n; ++i, id += 2)
            in += frame(HEADERS, END_HEADERS | END_STREAM, id, block_of(kGood)) + rst(id, CANCEL);
        return in;
    };
    // Uses up the whole burst and no more. The requests still reach the handler, since each is
    // complete before its reset is read.
    c.read(opened_and_reset(static_cast<int>(HTTP2Codec::kResetBurst)));
    EXPECT_FALSE(c.wire.exit_);
    ASSERT_EQ(c.held.size(), static_cast<size_t>(HTTP2Codec::kResetBurst));
    // A queue that still holds them drops them: their streams are closed.
    for (auto& s : c.held) ASSERT_TRUE(s->closed());
    // Resets of streams already closed take nothing from the bucket.
    c.read(rst(1, CANCEL) + rst(3, CANCEL));
    EXPECT_FALSE(c.wire.exit_);
    // It fills again at its rate.
    std::this_thread::sleep_for(200ms);
    // The pause earns back at least one reset, so a single further one must be accepted.
    c.read(opened_and_reset(1));
    EXPECT_FALSE(c.wire.exit_);
    c.take();
    // Far more than the bucket can hold after so short a time. Reading stops at the reset that
    // finds it empty, and the streams behind it are never opened.
    c.read(opened_and_reset(2000));
    EXPECT_TRUE(c.wire.exit_);
    auto frames = parse(c.take());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().type, GOAWAY);
    EXPECT_EQ(read_u32(frames.back().payload.data() + 4), uint32_t{ENHANCE_YOUR_CALM});
    for (auto& s : c.held) s->write("never sent");
    EXPECT_EQ(c.take(), "");
}

// ---- replies that wait for window ---------------------------------------------------------

size_t held_by(Client& c) {
    auto& conn = *c.codec().connection();
    // The amount belongs to the connection and is read under its mutex, the same one the tests
    // take around EncodeFrame.
    MutexLock lock(conn.mutex_);
    return conn.held_;
}

TEST(Http2Codec, RepliesWaitingBeyondTheBudgetRefuseNewStreamsUntilTheWindowOpens) {
    Client c;
    c.async = true;
    c.read(Http2Magic + settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    c.take();
    // Three replies pass the budget, two do not.
    const uint32_t n = 3;
    // A third of the budget plus one octet: three such replies exceed it by up to three octets,
    // while two stay well below.
    const size_t reply = Http2Connection::kMaxHeld / n + 1;
    std::string in;
    for (uint32_t i = 0; i <= n; ++i) in += frame(HEADERS, END_HEADERS | END_STREAM, 2 * i + 1, block_of(kGood));
    c.read(in);
    ASSERT_EQ(c.held.size(), n + 1);
    for (uint32_t i = 0; i < n; ++i) c.held[i]->write(std::string(reply, 'r'));
    c.take();
    // The budget is a threshold and not a hard cap. The reply that crosses it is still taken; what
    // is turned away is the next new stream.
    EXPECT_GT(held_by(c), Http2Connection::kMaxHeld);
    // The four streams so far are 1, 3, 5 and 7, so the next identifier is 2 * 4 + 1 = 9.
    const uint32_t next = 2 * (n + 1) + 1;
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, next, block_of(kGood)));
    EXPECT_EQ(hex(c.take()), hex(rst(next, REFUSED_STREAM)));
    // A request taken before still gets its reply.
    c.held[n]->write("small");
    // One frame, the HEADERS; the small body waits for window like the others.
    EXPECT_EQ(parse(c.take()).size(), 1u);
    // One reply goes whole: below the budget again, new streams come.
    c.read(window_update(3, reply + 5) + window_update(0, reply));
    EXPECT_TRUE(collect(c.take(), 3).trailers);
    EXPECT_LE(held_by(c), Http2Connection::kMaxHeld);
    c.read(frame(HEADERS, END_HEADERS | END_STREAM, next + 2, block_of(kGood)));
    EXPECT_EQ(c.held.size(), n + 2u);
    // Resets free their share.
    std::string resets;
    for (uint32_t i = 0; i <= n; ++i) resets += rst(2 * i + 1, CANCEL);
    c.read(resets + rst(next + 2, CANCEL));
    // Stream 3 had already gone out whole and its reset changes nothing. The others release what
    // they held, so the account ends at exactly zero.
    EXPECT_EQ(held_by(c), 0u);
}

// Sets the idle limit in milliseconds for one test. Its end writes 5000 back, not the value found
// at the start.
struct IdleLimit {
    explicit IdleLimit(int ms) { default_properties().put<std::string>("rpc.keepalive", std::to_string(ms)); }
    ~IdleLimit() { default_properties().put<std::string>("rpc.keepalive", "5000"); }
};

TEST(Http2Codec, RepliesStalledLongerThanTheIdleLimitAreReset) {
    IdleLimit limit(1000);
    Client c;
    c.async = true;
    c.read(Http2Magic + settings({{SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
    c.read(join({frame(HEADERS, END_HEADERS | END_STREAM, 1, block_of(kGood)),
                 frame(HEADERS, END_HEADERS | END_STREAM, 3, block_of(kGood))}));
    c.held[0]->write("one");
    c.held[1]->write("three");
    c.take();
    // Reads come and go; DATA of stream 3 goes out in between, 1 has none.
    std::this_thread::sleep_for(600ms);
    // This signal announces a read, and it is also the moment at which stalled replies are looked
    // for. After 600 ms neither has waited the full second.
    c.wire.signaling(CNT_TRAFFIC_IN, 1);
    c.read(window_update(3, 2));
    EXPECT_EQ(collect(c.take(), 3).sizes, (std::vector<size_t>{2}));
    std::this_thread::sleep_for(600ms);
    c.wire.signaling(CNT_TRAFFIC_IN, 1);
    // Stream 1 has now waited 1200 ms with nothing sent and is reset. Stream 3 sent two octets 600
    // ms ago, which started its time again.
    EXPECT_EQ(hex(c.take()), hex(rst(1, CANCEL)));
    c.read(window_update(1, 100) + window_update(3, 100));
    const std::string out = c.take();
    EXPECT_TRUE(collect(out, 3).trailers);
    EXPECT_TRUE(collect(out, 1).sizes.empty());
    EXPECT_EQ(held_by(c), 0u);
    EXPECT_FALSE(c.wire.exit_);
}

// A request body is taken as one uncompressed gRPC message or not at all.
TEST(Http2Codec, BodiesThatAreNotOneGrpcMessageAreRefused) {
    // Where several rules fail, the reply shows the order of the checks: "hi" is reported as an
    // incomplete prefix, not for its first octet, although the "h" of "hello-world" is refused as
    // a flag. A set compression flag is a 415 that also names the encoding accepted.
    struct Case {
        const char* name;
        std::string body;
        std::string reply;
    } cases[] = {
        {"a plain body", "hello-world",
         error_reply(1, "400", "400", "request is not a grpc message: bad compressed flag")},
        {"shorter than a prefix", "hi",
         error_reply(1, "400", "400", "request is not a grpc message: its 5-byte prefix is incomplete")},
        {"two messages", grpc("first") + grpc("second"),
         error_reply(1, "400", "400", "request holds more than one grpc message")},
        {"a length beyond the body", std::string("\0\0\0\0\x09", 5) + "abc",
         error_reply(1, "400", "400", "request is not a grpc message: its length exceeds the body")},
        {"a compressed message", std::string("\x01\0\0\0\x03", 5) + "abc",
         frame(HEADERS, END_STREAM | END_HEADERS, 1,
               lit(":status", "415") + lit("content-type", "application/grpc") + lit("grpc-status", "415") +
                   lit("grpc-accept-encoding", "identity") +
                   lit("grpc-message", "compressed grpc messages are not accepted"))},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c;
        c.open();
        c.read(c.headers(1, END_HEADERS) + data(1, k.body));
        EXPECT_TRUE(c.bodies.empty());
        // The body is credited in full even though it is refused, and the stream has ended, so no
        // reset follows.
        EXPECT_EQ(hex(c.take()), hex(window_update(0, static_cast<uint32_t>(k.body.size())) + k.reply));
        c.read(c.request(3, "next"));
        EXPECT_EQ(c.bodies, std::vector<std::string>{"next"});
    }
    // An empty body is an empty message; one whole message is delivered without its prefix.
    Client c;
    c.open();
    // The body comes in one DATA frame of 60005 octets, so the server takes frames well above
    // 16384 and hands the message over in one piece.
    c.read(join({c.headers(1, END_HEADERS | END_STREAM), c.request(3, std::string(60000, 'm'))}));
    EXPECT_EQ(c.bodies, (std::vector<std::string>{"", std::string(60000, 'm')}));
}

TEST(Http2Codec, StreamErrorsResetOnlyTheirStream) {
    Client c;
    c.async = true;
    c.open();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    // An increment of zero on stream 0 ends the connection; on a stream it costs only that stream.
    c.read(window_update(1, 0));
    EXPECT_EQ(hex(c.take()), hex(rst(1, PROTOCOL_ERROR)));
    // The window starts at 65535, and adding 2^31 - 1 takes it past the largest value HTTP/2
    // allows.
    c.read(c.headers(3, END_HEADERS | END_STREAM) + window_update(3, 0x7fffffff));
    EXPECT_EQ(hex(c.take()), hex(rst(3, FLOW_CONTROL_ERROR)));
    // DATA after the request's end, while the reply is due.
    c.read(c.headers(5, END_HEADERS | END_STREAM) + data(5, "x"));
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 1) + rst(5, STREAM_CLOSED)));
    for (auto& s : c.held) s->write("dropped");
    EXPECT_EQ(c.take(), "");
    c.read(c.request(7, "still"));
    // No output yet: the request's credit of 5 + 5 = 10 is kept back to travel with the reply.
    EXPECT_EQ(c.take(), "");
    c.held.back()->write("fine");
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 10) + ok_reply(7, "fine")));
}

TEST(Http2Codec, EncodingAReplyAllocatesOnce) {
    Client c;
    c.async = true;
    c.open();
    c.read(join({c.headers(1, END_HEADERS | END_STREAM), c.headers(3, END_HEADERS | END_STREAM),
                 c.headers(5, END_HEADERS | END_STREAM)}));
    auto& conn = *c.codec().connection();
    // The bodies are made before counting begins, so their own buffers do not enter the result.
    const std::string body(50000, 'q');
    std::string big(90000, 'z');
    std::string bytes;
    {
        // EncodeFrame is called directly, so the test has to hold the connection's mutex itself.
        // Counting is switched on only around the call, to leave out the lock and the checks.
        MutexLock lock(conn.mutex_);
        allocations = 0;
        counting = true;
        bytes = c.held[0]->EncodeFrame(body);
        counting = false;
    }
    // One allocation means that the output gets its full size at the start: headers, four DATA
    // frames and trailers are written into it without growing it.
    EXPECT_EQ(allocations, 1u);
    EXPECT_EQ(collect(bytes, 1).payload, grpc(body));
    {
        // Beyond the window, the body's own string is kept, not copied.
        MutexLock lock(conn.mutex_);
        allocations = 0;
        counting = true;
        // The first reply left 65535 - 50005 = 15530 octets of the connection window, so most of
        // this one must wait. Passing the string's address lets the codec take its buffer; `big`
        // must not be used afterwards.
        bytes = c.held[1]->EncodeFrame(big, &big);
        counting = false;
    }
    EXPECT_LE(allocations, 2u);  // the output and at most one slot of the waiting list
    c.held[2]->signaling(WIRE_ERROR_CODE, 503);
    {
        MutexLock lock(conn.mutex_);
        allocations = 0;
        counting = true;
        bytes = c.held[2]->EncodeFrame("unavailable");
        counting = false;
    }
    EXPECT_EQ(allocations, 1u);
    // The connection window is used up by now, yet the error reply goes out at once: it is HEADERS
    // only, and flow control covers DATA alone.
    EXPECT_EQ(hex(bytes), hex(error_reply(5, "503", "503", "unavailable")));
}

TEST(Http2Codec, DroppedUnansweredStreamIsReset) {
    Client c;
    c.async = true;
    c.open();
    c.read(c.headers(1, END_HEADERS | END_STREAM));
    // This drops the test's reference, but the codec still holds the last request, so nothing is
    // sent yet. The signal below stands for the start of the next read.
    c.held.clear();
    // The codec lets go of the request it handed out at the next read.
    c.wire.signaling(CNT_TRAFFIC_IN, 0);
    EXPECT_EQ(hex(c.take()), hex(rst(1, INTERNAL_ERROR)));
    c.read(c.request(3, "next"));
    EXPECT_EQ(c.take(), "");
    // Dropped as well: the credit still goes out, ahead of the reset.
    c.held.clear();
    c.wire.signaling(CNT_TRAFFIC_IN, 0);
    // "next" took 4 + 5 = 9 octets of window. Had the credit been tied to a reply that never
    // comes, it would have been lost for the connection.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 9) + rst(3, INTERNAL_ERROR)));
}

TEST(Http2Codec, CreditWaitsForTheReplyOnlyWhileThePeerHasWindowToSpare) {
    Client c;
    c.async = true;
    c.open();
    // Small bodies: their credit leaves with the reply, in the same write.
    c.read(c.request(1, "small"));
    EXPECT_EQ(c.take(), "");
    c.held.back()->write("r");
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 10) + ok_reply(1, "r")));
    // Half the connection window unanswered: the credit goes out at once.
    const std::string big(32762, 'b');
    c.read(c.request(3, big));
    // 32762 + 5 = 32767 octets are about half of 65535. Holding that credit back as well could
    // leave the client without window while the reply is still being worked on.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 32767)));
    // Other frames (a PING answer) are never held.
    c.read(c.request(5, "x") + ping("12345678"));
    // The PING answer takes the waiting credit along in front of it, although stream 5 has no
    // reply yet.
    EXPECT_EQ(hex(c.take()), hex(window_update(0, 6) + ping("12345678", true)));
}

// ---- time-outs ---------------------------------------------------------------------------

TEST(Http2Codec, TimeoutAnswersWaitingStreamsThenGoesAway) {
    Client c;
    c.async = true;
    c.open();
    c.read(join(
        {c.headers(1, END_HEADERS | END_STREAM), c.headers(3, END_HEADERS | END_STREAM), c.headers(5, END_HEADERS)}));
    // This leaves one stream in each state: 1 answered, 3 waiting for its reply, 5 still sending
    // its request.
    c.held[0]->write("answered");
    c.take();
    // Waiting for replies is not a partly read message.
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    const size_t timeouts = local_builtin_counter().response_timeout;
    EXPECT_TRUE(c.wire.signaling(WIRE_TIMEOUT, 0));
    // Only stream 3 gets the 408. Stream 5 is merely covered by the GOAWAY, whose last identifier
    // is 5, and nothing is written again on stream 1.
    EXPECT_EQ(hex(c.take()),
              hex(error_reply(3, "408", "408", "Response Timeout.") + goaway(5, NO_ERROR, "Response Timeout.")));
    EXPECT_EQ(local_builtin_counter().response_timeout - timeouts, 1u);
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_FALSE(c.held[1]->is_open());
    c.held[1]->write("late");
    EXPECT_EQ(c.take(), "");
}

TEST(Http2Codec, IdleTimeoutGoesAwayQuietly) {
    Client c;
    c.open();
    c.read(c.request(1, "x"));
    c.take();
    // The time-out arrives here by name, as the other test sends it by number. No stream is
    // waiting, so there is neither a 408 nor any text in the GOAWAY.
    EXPECT_TRUE(c.wire.handle_signal("_timeout_", ""));
    EXPECT_EQ(hex(c.take()), hex(goaway(1, NO_ERROR)));
}

TEST(Http2Codec, PartlyReadHeadsAreTimedButBodiesAreNot) {
    Client c;
    // Ten octets of the preface are enough to start the clock, even though no frame has been seen.
    c.read(kClientPreface.substr(0, 10));
    EXPECT_GT(c.codec().partial_since_ms(), 0);
    c.read(kClientPreface.substr(10));
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    const std::string h = c.headers(1, END_HEADERS);
    // The signal comes before the octets, as it would for a real read. Four octets do not even
    // complete a 9-octet frame header, and the time still has to run.
    c.wire.signaling(CNT_TRAFFIC_IN, 4);
    c.read(h.substr(0, 4));
    EXPECT_GT(c.codec().partial_since_ms(), 0);
    c.wire.signaling(CNT_TRAFFIC_IN, static_cast<int64_t>(h.size() - 4));
    c.read(h.substr(4));
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    // A body on its way is not timed.
    const std::string d = data(1, grpc(std::string(1000, 'b')));
    c.wire.signaling(CNT_TRAFFIC_IN, 100);
    c.read(d.substr(0, 100));
    // The first 100 octets include the whole frame header, so the codec knows that it is inside
    // DATA. A large body on a slow line may take its time, unlike a partly read header.
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    c.wire.signaling(CNT_TRAFFIC_IN, static_cast<int64_t>(d.size() - 100));
    c.read(d.substr(100));
    EXPECT_EQ(c.bodies.size(), 1u);
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    // A header block waiting for its CONTINUATION is.
    c.read(frame(HEADERS, 0, 3, ""));
    // The frame itself is complete, but without END_HEADERS the block is not, and nothing else may
    // come until it is.
    EXPECT_GT(c.codec().partial_since_ms(), 0);
}

}  // namespace
