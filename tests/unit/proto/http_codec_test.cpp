/*
 * Feeds request and response bytes to the HTTP/1.x codec and compares the messages it yields, the
 * exact bytes it sends and whether the connection ends. Conn joins a Wire to a driver that
 * collects this and answers "ok"; with `client` set it plays the side that sends requests.
 * serve(), split_replies() and refusal() run input to a comparable result, read replies back and
 * build expected error replies. Properties and builtin counters outlive a single test, so tests
 * restore the settings they change and compare counters as differences.
 */
#include "veltrine/detail/http_codec.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/codec_settings.h"
#include "veltrine/property.h"

#include "grind.h"
#include "http_codec_inspector.h"
#include "recording_codec.h"
#include "wire_driver.h"

using namespace oru::veltrine;

namespace {

// ---- helpers ---------------------------------------------------------------

using test_support::RecordingCodec;
using test_support::StubWebSocket;

const char* const kHostName = "worker-0";

// An object at namespace scope, so its constructor runs before main: the codec name is registered
// and the host name stored before a test can build a Conn.
struct Setup {
    Setup() {
        Wire::register_codec("test-recording-http",
                             [](Wire& w, Codec* p) -> Codec* { return new RecordingCodec(w, p); });
        // Read once per process, at the first traced reply.
        default_properties().put<std::string>("oru.hostname", kHostName);
    }
} setup_once;

// Properties are shared by the whole process and the codec follows a change, so a value left
// behind would alter the expected bytes of later tests.
void put_text(const std::string& key, const std::string& value) { default_properties().put<std::string>(key, value); }

// A connection as the session drives it (wire_driver.h), answering "ok";
// as a client it sends requests and reads their replies.
struct Conn : test_support::WireDriver {
    // A server Conn gets its codec from the first bytes it reads; a client has none to go by and
    // is switched to HTTP explicitly. The keep-alive settings, 5000 ms and 10000 requests, are
    // what the client then announces as timeout=5, max=10000.
    explicit Conn(bool client = false) {
        answer = [](const std::string&) { return std::string("ok"); };
        if (client) {
            wire.keepalive_settings_ = {5000, 10000};
            wire.handle_signal("_upgrade_", "http");
        }
    }
    // Holds only while the wire runs on an HTTPCodec: before enough bytes have arrived, or after a
    // WebSocket hand-over, the cast yields null and must not be dereferenced.
    HTTPCodec& codec() { return *dynamic_cast<HTTPCodec*>(wire.codec); }
};

// A client connection sends a request with `body` to /x, as a channel does.
void send_request(Conn& c, const std::string& body) {
    // The path must be signalled before the body is encoded, because it belongs to the request
    // that encode() builds. An empty body makes it a GET, other bodies a POST.
    c.wire.handle_signal("_request_", "/x");
    c.wire.encode(body);
}

enum class Feed { kWhole, kBytes };

// Feeds `input` whole or byte by byte.
void feed(Conn& c, const std::string& input, Feed how) {
    if (how == Feed::kWhole) {
        c.read(input);
        return;
    }
    c.read_bytes(input);
}

struct Result {
    std::vector<std::string> messages;
    std::string sent;
    bool closed = false;
    int writes = 0;  // replies the codec wrote itself
    // All four fields take part, so two runs that send the same bytes but differ in closing, or in
    // who wrote the reply, count as different.
    bool operator==(const Result& o) const {
        return messages == o.messages && sent == o.sent && closed == o.closed && writes == o.writes;
    }
};

Result serve(const std::vector<std::string>& reads) {
    Conn c;
    for (const auto& r : reads) {
        // Reading stops once exit_ is set, so bytes behind a closing reply do not reach the codec.
        if (c.wire.exit_) break;
        c.read(r);
    }
    return {c.messages, c.sent, c.wire.exit_, c.writes};
}

// The same result whole, byte by byte and cut in two at every point, each
// read against an inaccessible page.
void expect_split_invariant(const std::string& input, const Result& expected) {
    // Each pass builds a fresh Conn, since decoder state and messages from one way of cutting the
    // input must not reach the next. The check on exit_ mirrors serve(), which keeps the two
    // results comparable.
    test_support::grind(input, expected, [](test_support::Pass& pass) {
        Conn c;
        for (std::string_view piece : pass) {
            if (c.wire.exit_) break;
            c.read_view(piece);
        }
        return Result{c.messages, c.sent, c.wire.exit_, c.writes};
    });
}

// One reply taken apart by its Content-Length.
struct Reply {
    std::string status;                // the status line
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    bool has(const std::string& header) const {
        for (const auto& h : headers)
            if (h == header) return true;
        return false;
    }
};

// Takes the bytes as replies placed back to back. A reply without Content-Length counts as having
// no body, which fits interim replies; a head without its blank line records a failure and ends
// the loop.
std::vector<Reply> split_replies(const std::string& bytes) {
    std::vector<Reply> out;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t end = bytes.find("\r\n\r\n", at);
        if (end == std::string::npos) {
            ADD_FAILURE() << "unterminated head: " << bytes.substr(at);
            break;
        }
        Reply r;
        // The cut keeps the CR LF of the last header line and drops the blank line, so the loop
        // below finds a line end for every header. From "S\r\nA: b\r\n\r\n" the head becomes
        // "S\r\nA: b\r\n".
        std::string head = bytes.substr(at, end + 2 - at);
        size_t eol = head.find("\r\n");
        r.status = head.substr(0, eol);
        size_t length = 0;
        for (size_t p = eol + 2; p < head.size();) {
            size_t e = head.find("\r\n", p);
            r.headers.push_back(head.substr(p, e - p));
            if (r.headers.back().rfind("Content-Length: ", 0) == 0) length = std::stoul(r.headers.back().substr(16));
            p = e + 2;
        }
        at = end + 4;
        r.body = bytes.substr(at, length);
        // If fewer body bytes exist than announced, substr returns what there is and `at` lands
        // beyond the end, which finishes the loop and leaves a short body for the caller to
        // compare.
        at += length;
        out.push_back(r);
    }
    return out;
}

const std::string kKeepAliveLines = "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=1000\r\n";

// ---- framing ---------------------------------------------------------------

struct FramingCase {
    const char* name;
    std::string input;
    std::vector<std::string> messages;
};

TEST(HttpCodecFraming, MessagesWholeBytewiseAndSplitEverywhere) {
    // A request is kept open only when it asks for it, even under HTTP/1.1. Messages followed by
    // another therefore carry this line and the last one omits it, which is why `closed` is
    // expected in every case.
    const std::string ka = "Connection: keep-alive\r\n";
    // The binary body holds a NUL and so needs an explicit size: 38 octets of head plus 7 of body
    // make 45. Chunk sizes A and b are 10 and 11, 21 characters together. The chunk of 9 is "Date:
    // x" with its CR LF, which must come through as data and not as a field.
    const std::vector<FramingCase> cases = {
        {"sized post", "POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", {"hello"}},
        {"post without body fields", "POST /p HTTP/1.1\r\nHost: h\r\n\r\n", {""}},
        {"get", "GET /g?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", {""}},
        {"get with a length", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", {"abc"}},
        {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {""}},
        {"binary body",
         std::string("POST / HTTP/1.1\r\nContent-Length: 7\r\n\r\n\r\n\r\n\0\xff!", 45),
         {std::string("\r\n\r\n\0\xff!", 7)}},
        {"sized then empty",
         "POST /a HTTP/1.1\r\n" + ka + "Content-Length: 5\r\n\r\nhelloPOST /b HTTP/1.1\r\n\r\n",
         {"hello", ""}},
        {"chunked",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         {"hello world"}},
        {"chunk data that looks like a field",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nDate: x\r\n\r\n0\r\n\r\n",
         {"Date: x\r\n"}},
        {"chunk sizes in hex with extensions",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nA;n=v\r\n0123456789\r\nb ;x\r\nabcdefghijk\r\n0\r\n\r\n",
         {"0123456789abcdefghijk"}},
        {"empty chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", {""}},
        {"trailers are dropped",
         "POST / HTTP/1.1\r\n" + ka +
             "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Trailer: 1\r\nDate: y\r\n\r\n"
             "POST /n HTTP/1.1\r\nContent-Length: 2\r\n\r\nok",
         {"hi", "ok"}},
        {"other upgrade token keeps the framing",
         "POST / HTTP/1.1\r\nUpgrade: h2c\r\n" + ka + "Content-Length: 3\r\n\r\nabc" +
             "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nxy",
         {"abc", "xy"}},
        {"empty lines between messages", "GET /1 HTTP/1.1\r\n" + ka + "\r\n\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", {"", ""}},
        {"three pipelined",
         "GET /1 HTTP/1.1\r\n" + ka + "\r\nPOST /2 HTTP/1.1\r\n" + ka +
             "Content-Length: 1\r\n\r\nxPOST /3 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\ny\r\n0\r\n\r\n",
         {"", "x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result whole = serve({c.input});
        EXPECT_EQ(whole.messages, c.messages);
        EXPECT_TRUE(whole.closed);  // the last message of each case is not keep-alive
        auto replies = split_replies(whole.sent);
        ASSERT_EQ(replies.size(), c.messages.size());
        for (size_t i = 0; i < replies.size(); ++i) {
            EXPECT_EQ(replies[i].status, "HTTP/1.1 200 OK");
            EXPECT_EQ(replies[i].body, "ok");
            EXPECT_EQ(replies[i].has("Connection: close"), i + 1 == replies.size());
        }
        // The run in a single read has been checked against the table and now serves as the
        // reference for the other cuts.
        expect_split_invariant(c.input, whole);
    }
}

TEST(HttpCodecFraming, ChunkDataNeverReachesTheLineParser) {
    Conn c;
    std::vector<std::string> seen;
    c.wire.sig_hook = [&](const std::string& k, const std::string& v) {
        seen.push_back(k + "=" + v);
        return false;
    };
    // 1b is 27: "Authorization: x" with its line end takes 18 octets and "Date: y" takes 9. Both
    // names are signalled when they are header fields, so their absence from `seen` shows that
    // chunk data bypassed the field handling.
    c.read("POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1b\r\nAuthorization: x\r\nDate: y\r\n\r\n0\r\n\r\n");
    EXPECT_EQ(c.messages, std::vector<std::string>{"Authorization: x\r\nDate: y\r\n"});
    EXPECT_EQ(seen, (std::vector<std::string>{"_Request-Method=POST", "_Canonicalized-Resource=/c"}));
}

TEST(HttpCodecFraming, SignalsOfARequestInOrder) {
    Wire wire;
    wire.upgrade("test-recording-http");
    std::vector<std::string> log;
    // Numbered signals are logged by the codec as "#number=value" and named ones by the hook as
    // "key=value", into one vector, which makes the order between the two kinds visible.
    dynamic_cast<RecordingCodec*>(wire.codec)->log = &log;
    wire.sig_hook = [&](const std::string& k, const std::string& v) {
        log.push_back(k + "=" + v);
        return false;
    };
    const std::string in =
        "GET /x?q=1 HTTP/1.1\r\nAuthorization: t\r\nContent-Type: a/b\r\nContent-MD5: m\r\nDate: d\r\n"
        "X-Other: o\r\nKeep-Alive: timeout=3\r\n\r\n";
    std::string* msg = wire.decode(in, true);
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(*msg, "");
    const std::string n = "#";
    // X-Other leaves no entry, as it is not a field the codec signals. The timeout is signalled as
    // 3, the seconds of the header, not as milliseconds.
    EXPECT_EQ(log, (std::vector<std::string>{"_Request-Method=GET", n + std::to_string(TIME_REQUEST_START) + "=0",
                                             "_Canonicalized-Resource=/x?q=1", n + std::to_string(CNT_REQUESTS) + "=1",
                                             "Authorization=t", "Content-Type=a/b", "Content-MD5=m", "Date=d",
                                             n + std::to_string(WIRE_KEEPALIVE_TIMEOUT) + "=3"}));
    EXPECT_TRUE(wire.codec->awaiting_reply());

    // Encoding: start, reply class, end, all offered to the codec first.
    log.clear();
    wire.encode(std::string("r"));
    EXPECT_EQ(log, (std::vector<std::string>{n + std::to_string(TIME_ENCODE_START) + "=0",
                                             n + std::to_string(CNT_RESPONSE_SUCCESS) + "=1",
                                             n + std::to_string(TIME_ENCODE_END) + "=0"}));
    EXPECT_FALSE(wire.codec->awaiting_reply());
}

TEST(HttpCodecFraming, OneRequestInFlight) {
    Conn c;
    // Without an answer function the message stays open until reply(), which is how the test holds
    // a request in flight.
    c.answer = nullptr;
    c.read("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\nGET /2 HTTP/1.1\r\n\r\n");
    ASSERT_EQ(c.messages.size(), 1u);
    EXPECT_TRUE(c.codec().awaiting_reply());
    // The second request is already buffered, yet nothing counts as partly read while the first
    // awaits its reply.
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
    EXPECT_EQ(c.codec().context().protocol_, "HTTP/1.1");
    c.reply("first");
    EXPECT_FALSE(c.codec().awaiting_reply());
    // The reply closes the message context.
    EXPECT_EQ(c.codec().context().protocol_, "");
    EXPECT_EQ(c.codec().context().code_, 0);
    EXPECT_FALSE(c.codec().context().exit_);
    // Replying does not decode what is buffered; drain() takes up the pipelined request, now that
    // no reply is awaited.
    c.drain();
    ASSERT_EQ(c.messages.size(), 2u);
    EXPECT_TRUE(c.codec().awaiting_reply());
    c.reply("second");
    EXPECT_TRUE(c.wire.exit_);
    auto replies = split_replies(c.sent);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].body, "first");
    EXPECT_EQ(replies[1].body, "second");
}

TEST(HttpCodecFraming, PartlyReadHeadIsTimed) {
    Conn c;
    c.read("POST / HTTP/1.1\r\nHost: x\r\n");
    // Non-zero while the message is incomplete, and back to 0 once the head and its two octets of
    // body have arrived.
    EXPECT_GT(c.codec().partial_since_ms(), 0);
    c.read("Content-Length: 2\r\n\r\nab");
    EXPECT_EQ(c.codec().partial_since_ms(), 0);
}

// ---- replies ---------------------------------------------------------------

struct ReplyCase {
    const char* name;
    std::string request;
    std::string body;
    KeepAliveSettings settings;
    std::string expected;
};

TEST(HttpCodecReply, ExactBytes) {
    const KeepAliveSettings normal{5000, 1000};
    // Replies are compared byte for byte, order of lines included. Milliseconds are cut to whole
    // seconds, so 3500 gives timeout=3, and a maximum of 0 leaves out max. Keep-Alive values of a
    // request can lower the settings but not raise them: 2 and 7 replace 5 and 1000, while 50 and
    // 5000 do not. max=0 is the exception, as it lifts the limit.
    const std::vector<ReplyCase> cases = {
        {"one request per connection", "GET / HTTP/1.1\r\n\r\n", "hello", normal,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
        {"keep-alive", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "hello", normal,
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kKeepAliveLines + "\r\nhello"},
        {"version kept", "POST / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "", normal,
         "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n" + kKeepAliveLines + "\r\n"},
        {"no request limit",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
         "x",
         {3500, 0},
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=3\r\n\r\nx"},
        {"request lowers the settings",
         "GET / HTTP/1.1\r\nConnection: keep-alive\r\nKeep-Alive: timeout=2, max=7\r\n\r\n", "x", normal,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=2, max=7\r\n\r\nx"},
        {"request cannot raise them",
         "GET / HTTP/1.1\r\nKeep-Alive: timeout=50, max=5000\r\nConnection: keep-alive\r\n\r\n", "x", normal,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n" + kKeepAliveLines + "\r\nx"},
        {"a maximum of zero removes the limit", "GET / HTTP/1.1\r\nKeep-Alive: max=0\r\nConnection: keep-alive\r\n\r\n",
         "x", normal,
         "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n\r\nx"},
        {"chunked request gets a sized reply",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n1\r\na\r\n0\r\n\r\n", "abc",
         normal, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n" + kKeepAliveLines + "\r\nabc"},
        {"status asked by the request", "GET / HTTP/1.1\r\nError-Code: 503\r\n\r\n", "no", normal,
         "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        conn.wire.keepalive_settings_ = c.settings;
        conn.answer = [&](const std::string&) { return c.body; };
        conn.read(c.request);
        ASSERT_EQ(conn.messages.size(), 1u);
        EXPECT_EQ(conn.sent, c.expected);
        // The connection must end exactly when the reply says so, so the expected flag is derived
        // from the expected text.
        EXPECT_EQ(conn.wire.exit_, c.expected.find("Connection: close") != std::string::npos);
    }
}

TEST(HttpCodecReply, KeepAliveValuesApplyOnlyBeforeTheFirstExchange) {
    Conn c;
    c.read("GET /1 HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    // The first exchange has fixed the settings, so timeout=1, max=2 changes neither this reply
    // nor the stored values. In ExactBytes such a header takes effect because it comes with the
    // first request.
    c.read("GET /2 HTTP/1.1\r\nConnection: keep-alive\r\nKeep-Alive: timeout=1, max=2\r\n\r\n");
    auto replies = split_replies(c.sent);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(replies[1].has("Keep-Alive: timeout=5, max=1000"));
    EXPECT_EQ(c.wire.keepalive_settings_.timeout_, 5000u);
    EXPECT_EQ(c.wire.keepalive_settings_.max_request_, 1000u);
}

TEST(HttpCodecReply, TracingHeadersInOrder) {
    put_text("rpc.http.default_headers", "X-Default: 1\r\nX-Other: 2");
    Conn c;
    c.answer = nullptr;
    c.read("POST / HTTP/1.1\r\nConnection: keep-alive\r\nClient-Timestamp: 99\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(c.messages, std::vector<std::string>{"hello"});
    auto& t = c.wire.tracker_;
    // Set between read and reply, because the reply prints what the tracker holds at that time.
    // Distinct numbers tie each mark to its line: 11 to Server-Timestamp, 44 to
    // Response-Timestamp, 5 to Queue-Length.
    t(Wire::REQUEST_START) = 11;
    t(Wire::REQUEST_EQ) = 22;
    t(Wire::REQUEST_DQ) = 33;
    t(Wire::REQUEST_WRITE) = 44;
    t(Wire::QUEUE_SIZE) = 5;
    c.reply("world");
    EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + kKeepAliveLines + "Instance-Name: " + kHostName +
                          "\r\nServer-Timestamp: 11\r\nEnqueue-Timestamp: 22\r\nDequeue-Timestamp: 33\r\n"
                          "Response-Timestamp: 44\r\nQueue-Length: 5\r\nClient-Timestamp: 99\r\n"
                          "X-Default: 1\r\nX-Other: 2\r\n\r\nworld");

    // The first three are unsigned, the last two signed; tracing is per request.
    c.read("POST / HTTP/1.1\r\nClient-Timestamp: 1\r\n\r\n");
    // -1 read as an unsigned 64-bit number is 2^64 - 1, which is 18446744073709551615;
    // Response-Timestamp and Queue-Length keep their sign.
    t(Wire::REQUEST_START) = -1;
    t(Wire::REQUEST_WRITE) = -2;
    t(Wire::QUEUE_SIZE) = -3;
    c.sent.clear();
    c.reply("");
    EXPECT_NE(c.sent.find("Server-Timestamp: 18446744073709551615\r\n"), std::string::npos) << c.sent;
    EXPECT_NE(c.sent.find("Response-Timestamp: -2\r\nQueue-Length: -3\r\n"), std::string::npos) << c.sent;
    put_text("rpc.http.default_headers", "");

    // Without Client-Timestamp a request asks for no tracing, and the default headers just cleared
    // must be gone for a new connection.
    Conn plain;
    plain.read("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(plain.sent.find("Instance-Name"), std::string::npos);
    EXPECT_EQ(plain.sent.find("X-Default"), std::string::npos);
}

TEST(HttpCodecReply, DefaultHeadersFollowEveryWrite) {
    for (const std::string& text : {std::string("X-A: 1"), std::string("X-A: 1\r\nX-B: 2"), std::string()}) {
        SCOPED_TRACE(text);
        put_text("rpc.http.default_headers", text);
        Conn c;
        c.read("GET / HTTP/1.1\r\n\r\n");
        // An empty setting must add nothing at all: an extra CR LF would end the head early and
        // push the real blank line into the body. With "X-A: 1" the tail is CR LF, that line, the
        // blank line and "ok".
        const std::string tail = text.empty() ? "\r\n\r\nok" : "\r\n" + text + "\r\n\r\nok";
        EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close" + tail);
    }
}

// The configuration at load comes from the environment, so this runs in a
// child process started with SERVICE_CONFIG.
TEST(HttpCodecReply, DefaultHeadersGivenAtLoadApply) {
    // The child takes this branch and so does not fork again; its test result becomes the exit
    // status the parent checks.
    if (std::getenv("HTTP_CODEC_TEST_CHILD")) {
        Conn c;
        c.read("GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\nX-Load: 1\r\n\r\nok");
        return;
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("HTTP_CODEC_TEST_CHILD", "1", 1);
        setenv("SERVICE_CONFIG", R"({"rpc":{"http":{"default_headers":"X-Load: 1"}}})", 1);
        // exec starts the program afresh, which a bare fork would not do: the child would keep the
        // configuration its parent has already loaded. The filter limits it to this one test.
        execl("/proc/self/exe", "http_codec_test", "--gtest_filter=HttpCodecReply.DefaultHeadersGivenAtLoadApply",
              static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit leaves without running the parent's exit handlers or
        // flushing its buffered output a second time, and 127 makes the status check fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

struct StatusCase {
    int64_t signalled;  // WIRE_ERROR_CODE value
    int status;         // status written
    // A pointer to member naming the counter that must go up for this status, so one loop can read
    // a different counter per row.
    Counter BuiltinCounter::*counted;
};

TEST(HttpCodecReply, StatusAndReplyClass) {
    // 0 stands for success and a negative code is taken by its magnitude, so -404 is written as
    // 404. The low 32 bits of 1LL << 40 are zero: cut to an int before the range check it would
    // become 0 and be answered with 200, so the check has to see the full 64-bit value.
    const std::vector<StatusCase> cases = {
        {0, 200, &BuiltinCounter::response_success},
        {200, 200, &BuiltinCounter::response_success},
        {450, 450, &BuiltinCounter::response_queue_isfull},
        {401, 401, &BuiltinCounter::response_auth_failed},
        {408, 408, &BuiltinCounter::response_timeout},
        {404, 404, &BuiltinCounter::response_processor_failed},
        {599, 599, &BuiltinCounter::response_processor_failed},
        // Out of range, or an interim status, cannot be a final reply.
        {7, 500, &BuiltinCounter::response_processor_failed},
        {600, 500, &BuiltinCounter::response_processor_failed},
        {101, 500, &BuiltinCounter::response_processor_failed},
        {100, 500, &BuiltinCounter::response_processor_failed},
        {-404, 404, &BuiltinCounter::response_processor_failed},
        {1LL << 40, 500, &BuiltinCounter::response_processor_failed},
    };
    for (bool recording : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.signalled) + (recording ? " recorded" : ""));
            Conn conn;
            conn.answer = nullptr;
            conn.wire.tracker_.need_record_ = recording;
            conn.read("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
            BuiltinCounter& counters = local_builtin_counter();
            // Counters run on from earlier cases, so the difference is what counts. With recording
            // off the reply is the same but the counter stays where it was.
            const size_t before = (counters.*c.counted).value();
            const size_t encode_before = counters.encode_time.value();
            conn.fail(c.signalled, "text");
            (void)encode_before;
            auto replies = split_replies(conn.sent);
            ASSERT_EQ(replies.size(), 1u);
            EXPECT_EQ(replies[0].status, "HTTP/1.1 " + std::to_string(c.status) + " " + reason_phrase(c.status));
            EXPECT_EQ(replies[0].body, "text");
            EXPECT_EQ((counters.*c.counted).value() - before, recording ? 1u : 0u);
            // A 408 is always the connection's last reply.
            EXPECT_EQ(conn.wire.exit_, c.status == 408);
        }
    }
}

TEST(HttpCodecReply, RequestLimitClosesTenRepliesAfterTheAdvertisedMaximum) {
    Conn c;
    c.wire.keepalive_settings_ = {5000, 5};
    std::string in;
    for (int i = 0; i < 20; ++i) in += "GET /" + std::to_string(i) + " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    c.read(in);
    // The advertised maximum is 5, but the connection ends after 5 + 10 = 15 replies, which leaves
    // room for requests already on their way. Twenty are sent, and the last five yield no message.
    EXPECT_EQ(c.messages.size(), 15u);
    auto replies = split_replies(c.sent);
    ASSERT_EQ(replies.size(), 15u);
    for (size_t i = 0; i < 14; ++i) {
        EXPECT_TRUE(replies[i].has("Keep-Alive: timeout=5, max=5")) << i;
        EXPECT_FALSE(replies[i].has("Connection: close")) << i;
    }
    EXPECT_TRUE(replies[14].has("Connection: close"));
    EXPECT_FALSE(replies[14].has("Connection: Keep-Alive"));
    EXPECT_TRUE(c.wire.exit_);
    EXPECT_EQ(c.wire.tracker_.get_request_count(), 15);
    // Nothing follows the last reply.
    EXPECT_EQ(c.wire.encode(std::string("late")), "");
}

TEST(HttpCodecReply, TimeoutWhileARequestWaits) {
    for (bool keep_alive : {false, true}) {
        SCOPED_TRACE(keep_alive);
        Conn c;
        c.answer = nullptr;
        c.wire.tracker_.need_record_ = true;
        const size_t before = local_builtin_counter().response_timeout.value();
        c.read(std::string("POST / HTTP/1.1\r\n") + (keep_alive ? "Connection: keep-alive\r\n" : "") +
               "Content-Length: 1\r\n\r\nxGET /next HTTP/1.1\r\n\r\n");
        ASSERT_EQ(c.messages.size(), 1u);
        // true means the codec took the timeout itself: it writes the 408 for the unanswered
        // request, clears the wait and ends the connection, keep-alive or not. The pipelined GET
        // /next gets no reply.
        EXPECT_TRUE(c.wire.codec->handle_signal(WIRE_TIMEOUT, 0));
        EXPECT_EQ(c.sent, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.wire.exit_);
        EXPECT_FALSE(c.wire.codec->awaiting_reply());
        EXPECT_EQ(local_builtin_counter().response_timeout.value() - before, 1u);
        // The late answer is dropped.
        c.reply("late");
        EXPECT_EQ(c.sent, "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_FALSE(c.wire.codec->handle_signal(WIRE_TIMEOUT, 0));
    }
}

TEST(HttpCodecReply, TimeoutWithoutAWaitingRequestIsLeftToTheSession) {
    Conn fresh;
    fresh.read("GET ");
    // Four bytes are enough for the wire to settle on the HTTP codec, so this connection too tests
    // that codec's own answer to the signal.
    ASSERT_NE(dynamic_cast<HTTPCodec*>(fresh.wire.codec), nullptr);
    Conn half;
    half.read("POST / HTTP/1.1\r\nHost: x\r\n");
    Conn answered;
    answered.read("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    Conn client(true);
    client.wire.handle_signal("_request_", "/");
    client.wire.encode(std::string(""));
    // None of the four has a request to answer: too few bytes, an unfinished head, an answered
    // request, and a client waiting for its peer. false hands the timeout back to the caller, with
    // nothing written and the connection left open.
    for (Conn* c : {&fresh, &half, &answered, &client}) {
        const std::string before = c->sent;
        EXPECT_FALSE(c->wire.codec->handle_signal(WIRE_TIMEOUT, 0));
        EXPECT_EQ(c->sent, before);
        EXPECT_FALSE(c->wire.exit_);
    }
}

// ---- refusals --------------------------------------------------------------

std::string refusal(int status, const std::string& text) {
    // The form these refusals share: the text is the whole body and the connection ends. With an
    // empty text Content-Length is 0, as HEAD gets it.
    return "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) +
           "\r\nContent-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

struct RefusalCase {
    const char* name;
    std::string input;
    // The status of the single refusal, or 0 for rows whose first request is served before the
    // input runs into a limit.
    int status;
};

TEST(HttpCodecRefusal, EveryPath) {
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    std::string big_head = "POST / HTTP/1.1\r\n";
    // 70 lines of a little over 1000 octets, about 70,800 together: no single line is too long, so
    // it is the limit on the whole head that refuses them.
    for (int i = 0; i < 70; ++i) big_head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
    big_head += "\r\n";
    // 67108865 is 64 * 1024 * 1024 + 1, one octet over the limit. 184467440737095516160 is ten
    // times 2^64 and the chunk size 10000000000000000 is 2^64; both would wrap to 0 in 64-bit
    // arithmetic and pass for an empty body. 7fffffffffffffff still fits a signed 64-bit value, so
    // it counts as too large (413) and not as malformed (400).
    const std::vector<RefusalCase> cases = {
        {"long request line", "GET /" + std::string(17000, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"long header line", "GET / HTTP/1.1\r\nX: " + std::string(16400, 'b') + "\r\n\r\n", 431},
        {"long head", big_head, 431},
        {"bare line feeds", "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n" + std::string(70000, '\n'), 0},
        {"many empty lines",
         [] {
             std::string s = "GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
             for (int i = 0; i < 40000; ++i) s += "\r\n";
             return s;
         }(),
         0},
        {"body over the limit", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", 413},
        {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
        {"overflowing length", "POST / HTTP/1.1\r\nContent-Length: 184467440737095516160\r\n\r\n", 400},
        {"text length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400},
        {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
        {"length and chunked", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
         400},
        {"chunked and length", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\nabc", 400},
        {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
        {"coding list", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
        {"two codings", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        {"bad chunk size", chunked + "zz\r\n", 400},
        {"empty chunk size", chunked + "\r\n", 400},
        {"chunk size with junk", chunked + "5 x\r\nhello\r\n0\r\n\r\n", 400},
        {"overflowing chunk size", chunked + "10000000000000000\r\n", 400},
        {"chunk over the limit", chunked + "7fffffffffffffff\r\n", 413},
        {"long chunk size line", chunked + std::string(20000, '0') + "\r\n", 400},
        {"no CR LF after chunk data", chunked + "5\r\nhelloXY0\r\n\r\n", 400},
        {"long trailer", chunked + "0\r\nX: " + std::string(17000, 't') + "\r\n\r\n", 431},
        {"two blanks after the method", "GET  / HTTP/1.1\r\n\r\n", 400},
        {"unknown method after the sniff", "POSTS / HTTP/1.1\r\n\r\n", 501},
        {"unserved methods", "PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 501},
        {"OPTIONS", "OPTIONS * HTTP/1.1\r\n\r\n", 501},
        {"version 2.0", "POST / HTTP/2.0\r\nContent-Length: 1\r\n\r\nx", 505},
        {"version 0.9", "GET / HTTP/0.9\r\n\r\n", 505},
        {"no request line at all", "GETTING THERE\r\n\r\n", 400},
        {"a body without a request line", "{\"numbers\": [1, 2, 3]}", 400},
        {"first bytes that no method has", "GE{T / HTTP/1.1\r\n\r\n", 400},
        {"bad version", "GET / HTTP/1.12\r\n\r\n", 400},
        {"no version", "GET /\r\n\r\n", 400},
        {"folded line", "POST / HTTP/1.1\r\nX-A: a\r\n b\r\n\r\n", 400},
        {"odd spelling of the length", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 3\r\n\r\nabc", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Result whole = serve({c.input});
        if (c.status == 0) {
            // Bounded, but not refused: the empty lines are skipped until the
            // head limit closes the connection.
            auto replies = split_replies(whole.sent);
            ASSERT_EQ(replies.size(), 2u);
            EXPECT_EQ(replies[1].status, "HTTP/1.1 431 Request Header Fields Too Large");
            EXPECT_TRUE(whole.closed);
            continue;
        }
        EXPECT_TRUE(whole.messages.empty());
        const char* text = c.status == 501   ? "Not Implemented"
                           : c.status == 505 ? "HTTP Version Not Supported"
                           : c.status == 400 ? "Bad Request"
                           : c.status == 413 ? "Payload Too Large"
                           : c.status == 431 ? "Request Header Fields Too Large"
                                             : "Not Implemented";
        EXPECT_EQ(whole.sent, refusal(c.status, text));
        EXPECT_TRUE(whole.closed);
        EXPECT_EQ(whole.writes, 1);
        std::vector<std::string> bytes;
        // One string per byte. serve() stops at exit_, so the refusal may come before the input is
        // used up, yet the whole Result must be the same.
        for (char ch : c.input) bytes.emplace_back(1, ch);
        EXPECT_EQ(serve(bytes), whole) << "byte by byte";
        const size_t mid = c.input.size() / 2;
        EXPECT_EQ(serve({c.input.substr(0, mid), c.input.substr(mid)}), whole) << "halves";
    }
}

TEST(HttpCodecRefusal, HeadGets501WithoutContent) {
    Conn c;
    c.read("HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.messages.empty());
    // A reply to HEAD may not carry content, so the reason text that other 501 replies have is
    // left out and the length is 0.
    EXPECT_EQ(c.sent, refusal(501, ""));
    EXPECT_TRUE(c.wire.exit_);
}

TEST(HttpCodecRefusal, AfterAnAnsweredRequest) {
    Conn c;
    c.read("POST /a HTTP/1.1\r\nConnection: keep-alive\r\n\r\nPUT /b HTTP/1.1\r\n\r\nGET /c HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.messages, std::vector<std::string>{""});
    EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n" + kKeepAliveLines + "\r\nok" +
                          refusal(501, "Not Implemented"));
    EXPECT_TRUE(c.wire.exit_);
    // Nothing more is read or written.
    c.wire.exit_ = false;
    // With the flag cleared the driver reads on, which puts the codec itself to the test: having
    // refused, it must ignore input without relying on its caller to stop.
    c.read("GET /d HTTP/1.1\r\n\r\n");
    EXPECT_EQ(c.messages.size(), 1u);
}

TEST(HttpCodecRefusal, ChunkedBodyOverTheConfiguredLimit) {
    default_properties().put<int>("rpc.http.max_body_size", 10);
    ASSERT_EQ(http_max_body_size(), 10);
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 6 + 5 = 11 is over the limit of 10, and the refusal must come with the second size line,
    // before its data has arrived. The next run adds up to 6 + 4 = 10, which is still allowed.
    Result over = serve({chunked + "6\r\nabcdef\r\n5\r\n"});
    Result at = serve({chunked + "6\r\nabcdef\r\n4\r\nghij\r\n0\r\n\r\n"});
    Result sized = serve({"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n"});
    default_properties().put<int>("rpc.http.max_body_size", 64 * 1024 * 1024);
    EXPECT_EQ(over.sent, refusal(413, "Payload Too Large"));
    EXPECT_EQ(at.messages, std::vector<std::string>{"abcdefghij"});
    EXPECT_EQ(sized.sent, refusal(413, "Payload Too Large"));
    // Values that cannot be a size leave the limit as it was.
    default_properties().put<std::string>("rpc.http.max_body_size", "-3");
    EXPECT_EQ(http_max_body_size(), 64 * 1024 * 1024);
}

// ---- Expect: 100-continue ---------------------------------------------------

struct ExpectCase {
    const char* name;
    std::string head;
    std::string body;
    std::string message;
    bool continued;  // the interim 100 goes out before the body is read
};

TEST(HttpCodecExpect, ContinueGoesOutBeforeTheBodyAndTheReplyAfterIt) {
    const std::string expect = "Expect: 100-continue\r\n";
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::vector<ExpectCase> cases = {
        {"sized", "POST / HTTP/1.1\r\n" + expect + "Content-Length: 5\r\n\r\n", "hello", "hello", true},
        {"chunked", "POST / HTTP/1.1\r\n" + expect + "Transfer-Encoding: chunked\r\n\r\n", "2\r\nhi\r\n0\r\n\r\n", "hi",
         true},
        {"no body", "POST / HTTP/1.1\r\n" + expect + "Content-Length: 0\r\n\r\n", "", "", false},
        {"HTTP/1.0 knows no interim replies", "POST / HTTP/1.0\r\n" + expect + "Content-Length: 5\r\n\r\n", "hello",
         "hello", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn;
        conn.answer = nullptr;
        // Only the head is sent, the way a client waits for leave to send its body. A length of 0
        // leaves nothing to wait for, so that message is already complete and no interim reply
        // goes out.
        conn.read(c.head);
        EXPECT_EQ(conn.sent, c.continued ? kContinue : "");
        EXPECT_EQ(conn.writes, c.continued ? 1 : 0);
        if (!c.body.empty()) conn.read(c.body);
        ASSERT_EQ(conn.messages, std::vector<std::string>{c.message});
        conn.reply("done");
        // The interim reply is cut off first: split_replies() would count it as a reply of its own
        // with an empty body.
        auto replies = split_replies(conn.sent.substr(c.continued ? kContinue.size() : 0));
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].body, "done");
        EXPECT_EQ(conn.sent.rfind(kContinue, 0) == 0, c.continued);
    }
}

TEST(HttpCodecExpect, AGuardThatRefusesAnswersInsteadOfTheInterimReply) {
    Conn c;
    // Returning true claims the signal, and a claimed _expect_continue_ makes the codec answer 401
    // in place of the 100. The body came in the same read, yet it does not become a message.
    c.wire.sig_hook = [](const std::string& key, const std::string&) { return key == "_expect_continue_"; };
    c.read("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    EXPECT_TRUE(c.messages.empty());
    EXPECT_EQ(c.sent, refusal(401, "Authorization failed."));
    EXPECT_EQ(c.writes, 1);
    EXPECT_TRUE(c.wire.exit_);
}

// ---- WebSocket hand-over ---------------------------------------------------

TEST(HttpCodecWebSocket, HandOverWritesTheSwitchingReplyAndPassesTheRest) {
    Wire::register_codec("websocket", [](Wire& w, Codec* p) -> Codec* { return new StubWebSocket(w, p); });
    put_text("rpc.http.default_headers", "X-Default: 1");
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: chat\r\n\r\n";
    // Seven octets: two of frame header and five of text. StubWebSocket takes them in pairs, so
    // six arrive and the seventh does not, which shows that bytes behind the request head go to
    // the new codec and not to HTTP.
    const std::string frames = "\x81\x05hello";
    for (Feed how : {Feed::kWhole, Feed::kBytes}) {
        SCOPED_TRACE(how == Feed::kWhole ? "whole" : "bytes");
        Conn c;
        c.wire.tracker_.need_record_ = true;
        const size_t before = local_builtin_counter().response_upgrade.value();
        feed(c, request + frames, how);
        EXPECT_TRUE(c.messages.empty());
        // The 101 has neither a body nor the configured X-Default line. Its accept value follows
        // from the request's key by the rule of the WebSocket handshake.
        EXPECT_EQ(c.sent,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n");
        EXPECT_EQ(c.writes, 1);
        auto* ws = dynamic_cast<StubWebSocket*>(c.wire.codec);
        ASSERT_NE(ws, nullptr);
        // Two-byte frames: all but the odd last byte arrived.
        EXPECT_EQ(ws->received, frames.substr(0, 6));
        EXPECT_FALSE(c.wire.exit_);
        EXPECT_EQ(local_builtin_counter().response_upgrade.value() - before, 1u);
    }
    put_text("rpc.http.default_headers", "");
}

TEST(HttpCodecWebSocket, TokenInAnyCaseHandsOver) {
    Wire::register_codec("websocket", [](Wire& w, Codec* p) -> Codec* { return new StubWebSocket(w, p); });
    for (const char* token : {"WebSocket", "WEBSOCKET", "webSocket"}) {
        SCOPED_TRACE(token);
        Conn c;
        c.read(std::string("GET /ws HTTP/1.1\r\nUpgrade: ") + token +
               "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        EXPECT_TRUE(c.messages.empty());
        // No subprotocol was asked for, so its line is missing, and Upgrade is answered in lower
        // case whatever the spelling in the request.
        EXPECT_EQ(c.sent,
                  "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
        EXPECT_NE(dynamic_cast<StubWebSocket*>(c.wire.codec), nullptr);
    }
}

TEST(HttpCodecWebSocket, OtherTokenIsAPlainRequest) {
    Wire::register_codec("websocket", [](Wire& w, Codec* p) -> Codec* { return new StubWebSocket(w, p); });
    // The token is compared whole: "WebSockets" begins with the right name but is another token.
    // Such a request is answered like a plain GET, and the connection closes.
    for (const char* token : {"h2c", "WebSockets"}) {
        SCOPED_TRACE(token);
        Conn c;
        c.read(std::string("GET /ws HTTP/1.1\r\nUpgrade: ") + token + "\r\n\r\n");
        EXPECT_EQ(c.messages, std::vector<std::string>{""});
        EXPECT_EQ(c.sent, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
        EXPECT_NE(dynamic_cast<HTTPCodec*>(c.wire.codec), nullptr);
    }
}

// ---- client side -----------------------------------------------------------

struct ClientRequestCase {
    const char* name;
    std::string host, auth, path, body;
    KeepAliveSettings settings;
    std::string expected;
};

TEST(HttpCodecClient, RequestEncoding) {
    // The body picks the method: "data" gives a POST with a Content-Length, an empty body a GET
    // without one. An empty path becomes "/". Unlike a server's reply, a request writes max=0 out;
    // 2500 ms is cut to timeout=2.
    const std::vector<ClientRequestCase> cases = {
        {"post",
         "svc",
         "tok",
         "/api/predict",
         "data",
         {5000, 10000},
         "POST /api/predict HTTP/1.1\r\nHOST: svc\r\nContent-Length: 4\r\nConnection: Keep-Alive\r\n"
         "Keep-Alive: timeout=5, max=10000\r\nAuthorization: tok\r\n\r\ndata"},
        {"get",
         "",
         "",
         "/health",
         "",
         {5000, 10000},
         "GET /health HTTP/1.1\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5, max=10000\r\n\r\n"},
        {"empty path",
         "h",
         "",
         "",
         "",
         {2500, 0},
         "GET / HTTP/1.1\r\nHOST: h\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=2, max=0\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Conn conn(true);
        ASSERT_NE(dynamic_cast<HTTPCodec*>(conn.wire.codec), nullptr);
        conn.wire.keepalive_settings_ = c.settings;
        // Host and authorization are signalled once and stay with the connection, whereas the path
        // is signalled for each request.
        if (!c.host.empty()) conn.wire.handle_signal("_host_", c.host);
        if (!c.auth.empty()) conn.wire.handle_signal("_auth_", c.auth);
        conn.wire.handle_signal("_request_", c.path);
        EXPECT_FALSE(conn.wire.is_server());
        EXPECT_EQ(conn.wire.encode(c.body), c.expected);
        // The same lines go with the next request too.
        conn.wire.handle_signal("_request_", c.path);
        EXPECT_EQ(conn.wire.encode(c.body), c.expected);
    }
}

struct ClientResponseCase {
    const char* name;
    std::string response;
    std::string message;
    int code;
};

TEST(HttpCodecClient, ResponseParsing) {
    const std::vector<ClientResponseCase> cases = {
        {"ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok", 200},
        {"error", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 3\r\n\r\nbad", "bad", 500},
        {"no body", "HTTP/1.1 204 No Content\r\n\r\n", "", 204},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde",
         200},
        {"keep-alive lines",
         "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 1\r\n\r\nz", "z", 200},
    };
    for (const auto& c : cases) {
        for (Feed how : {Feed::kWhole, Feed::kBytes}) {
            SCOPED_TRACE(std::string(c.name) + (how == Feed::kWhole ? " whole" : " bytes"));
            Conn conn(true);
            conn.answer = nullptr;
            // A response needs a request it belongs to, so one goes first; its bytes come back
            // from encode() and are not counted in conn.sent.
            send_request(conn, "q");
            feed(conn, c.response, how);
            EXPECT_EQ(conn.messages, std::vector<std::string>{c.message});
            EXPECT_EQ(conn.wire.codec->get_code(), c.code);
            // Success means code 200 exactly: the 204 row completes normally and yet reports no
            // success.
            EXPECT_EQ(conn.wire.codec->status_success(), c.code == 200);
            EXPECT_FALSE(conn.wire.codec->awaiting_reply());
            EXPECT_EQ(conn.writes, 0);
            EXPECT_FALSE(conn.wire.exit_);
        }
    }
}

struct ClientFramingCase {
    const char* name;
    std::string response;
    std::vector<std::string> before_close;  // messages delivered while the connection is open
    // An empty string stands for "the close completes nothing", in which case the loop expects a
    // null pointer and not an empty message.
    std::string at_close;                   // the message the peer's close completes, if any
    bool closes;                            // the connection ends after the response
    int code;
};

TEST(HttpCodecClient, ResponseFramingAndTheEndOfReuse) {
    // Without a length or chunks a 200 or 500 body runs to the close, so text in it that looks
    // like a status line stays data. 204 and 304 end with their head, and a 100 is skipped. The
    // close option is matched as a whole list item in any case: "CLOSE" counts, "closed" does not.
    // HTTP/1.0 ends the connection unless the response says keep-alive.
    const std::vector<ClientFramingCase> cases = {
        {"body until close",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nfirst\r\n\r\nHTTP/1.1 200\r\n",
         {},
         "first\r\n\r\nHTTP/1.1 200\r\n",
         true,
         200},
        {"error body until close", "HTTP/1.0 500\r\n\r\nbroken", {}, "broken", true, 500},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", {""}, "", false, 204},
        {"not modified", "HTTP/1.1 304 Not Modified\r\n\r\n", {""}, "", false, 304},
        {"zero length", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", {""}, "", false, 200},
        {"interim first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         {"ok"},
         "",
         false,
         200},
        {"connection close", "HTTP/1.1 200\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", {"ok"}, "", true, 200},
        {"close in a list",
         "HTTP/1.1 200\r\nconnection : Keep-Alive, CLOSE\r\nContent-Length: 1\r\n\r\nk",
         {"k"},
         "",
         true,
         200},
        {"not the close token",
         "HTTP/1.1 200\r\nConnection: closed\r\nContent-Length: 1\r\n\r\nk",
         {"k"},
         "",
         false,
         200},
        {"1.0 without keep-alive", "HTTP/1.0 200\r\nContent-Length: 1\r\n\r\nk", {"k"}, "", true, 200},
        {"status zero", "HTTP/1.1 000\r\nContent-Length: 1\r\n\r\nz", {"z"}, "", false, 0},
    };
    for (const auto& c : cases) {
        for (Feed how : {Feed::kWhole, Feed::kBytes}) {
            SCOPED_TRACE(std::string(c.name) + (how == Feed::kWhole ? " whole" : " bytes"));
            Conn conn(true);
            conn.answer = nullptr;
            send_request(conn, "q");
            feed(conn, c.response, how);
            EXPECT_EQ(conn.messages, c.before_close);
            // Tells the codec that the peer has closed and returns the message this completes, or
            // null. exit_ is checked after the call, when a body that runs to the close has ended
            // as well.
            std::string* last = conn.wire.codec->end_of_input();
            EXPECT_EQ(last != nullptr, !c.at_close.empty());
            if (last) {
                EXPECT_EQ(*last, c.at_close);
            }
            EXPECT_EQ(conn.wire.exit_, c.closes);
            EXPECT_EQ(conn.wire.codec->get_code(), c.code);
            EXPECT_EQ(conn.wire.codec->status_success(), c.code == 200);
            EXPECT_EQ(conn.writes, 0);
            // Delivered once: a second close finds nothing.
            EXPECT_EQ(conn.wire.codec->end_of_input(), nullptr);
        }
    }
}

TEST(HttpCodecClient, BodyUntilCloseIsBounded) {
    put_text("rpc.http.max_body_size", "16");
    Conn conn(true);
    conn.answer = nullptr;
    send_request(conn, "");
    conn.read("HTTP/1.1 200\r\n\r\n0123456789");
    EXPECT_FALSE(conn.wire.exit_);
    // Ten octets stay under the limit of 16, twenty do not. The partial body is given up: no
    // message now, and none at the close.
    conn.read("0123456789");
    put_text("rpc.http.max_body_size", std::to_string(64 * 1024 * 1024));
    EXPECT_TRUE(conn.wire.exit_);
    EXPECT_TRUE(conn.messages.empty());
    EXPECT_EQ(conn.wire.codec->end_of_input(), nullptr);
}

TEST(HttpCodecClient, ClosesAfterTheMaximumOfExchanges) {
    for (size_t max : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(max);
        Conn conn(true);
        conn.answer = nullptr;
        conn.wire.keepalive_settings_.max_request_ = max;
        // 0 means the loop ended with the connection still open, which is the expected outcome for
        // a maximum of 0, no limit, so one comparison covers both. With 2, exit_ is set by the
        // second exchange; the client has no margin of ten as the server does.
        size_t closed_after = 0;
        for (size_t i = 1; i <= 4 && !conn.wire.exit_; ++i) {
            send_request(conn, "q");
            conn.read("HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\n" + std::to_string(i));
            ASSERT_EQ(conn.messages.size(), i);
            if (conn.wire.exit_) closed_after = i;
        }
        EXPECT_EQ(closed_after, max);
        EXPECT_EQ(static_cast<size_t>(conn.wire.tracker_.get_request_count()), max == 0 ? 4 : max);
    }
}

TEST(HttpCodecClient, ResponseKeepAliveLowersTheSettingsBeforeTheFirstExchange) {
    Conn conn(true);
    conn.answer = nullptr;
    send_request(conn, "");
    conn.read("HTTP/1.1 200 OK\r\nKeep-Alive: timeout=1, max=1\r\nContent-Length: 0\r\n\r\n");
    // timeout=1 is stored as 1000 ms, and max=1 replaces the higher 10000. The exchange that
    // brought the new maximum counts towards it, so the connection ends right there.
    EXPECT_EQ(conn.wire.keepalive_settings_.timeout_, 1000u);
    EXPECT_EQ(conn.wire.keepalive_settings_.max_request_, 1u);
    EXPECT_TRUE(conn.wire.exit_);
}

TEST(HttpCodecClient, ResponseFieldsDoNotChangeLaterRequests) {
    Conn conn(true);
    conn.answer = nullptr;
    conn.wire.handle_signal("_auth_", "tok");
    conn.wire.handle_signal("_request_", "/x");
    const std::string first = conn.wire.encode(std::string("q"));
    // In a request these two fields ask for tracing and belong to the WebSocket handshake; read
    // from a response they must not leave state that alters the next encode(). `first` was taken
    // before the response, for comparison.
    conn.read("HTTP/1.1 200 OK\r\nClient-Timestamp: 5\r\nSec-WebSocket-Key: abc\r\nContent-Length: 0\r\n\r\n");
    ASSERT_EQ(conn.messages.size(), 1u);
    conn.wire.handle_signal("_request_", "/x");
    EXPECT_EQ(conn.wire.encode(std::string("q")), first);
}

TEST(HttpCodecClient, MalformedResponseClosesWithoutWriting) {
    // The rows break the protocol name, the status code (two digits), the length, the chunk size
    // and, with an unterminated line, the limit on the head. A server would write a refusal; a
    // client has no request to answer, so it closes in silence.
    for (const std::string& bad : {std::string("XTTP/1.1 200\r\n\r\n"), std::string("HTTP/1.1 20\r\n\r\n"),
                                   std::string("HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n"),
                                   std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\n"),
                                   std::string("HTTP/1.1 200 OK\r\n") + std::string(70000, 'h')}) {
        SCOPED_TRACE(bad.substr(0, 40));
        Conn conn(true);
        conn.answer = nullptr;
        send_request(conn, "");
        conn.read(bad);
        EXPECT_TRUE(conn.messages.empty());
        EXPECT_TRUE(conn.wire.exit_);
        EXPECT_EQ(conn.writes, 0);
        EXPECT_EQ(conn.sent, "");
    }
}

}  // namespace
