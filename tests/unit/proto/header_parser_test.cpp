/*
 * Checks how single lines of an HTTP head are parsed, what they signal and what state they leave
 * behind. A test feeds a request, status or header line through a Line fixture to a recording
 * codec on its own Wire, then compares the ordered signal log, the wire's flag bits, the message
 * context and any refusal status. Most tests are tables that build a fresh Line for each row, so
 * no row sees another's leftovers; tests about state carried between lines reuse one Line on
 * purpose. Codec registration and the request counter outlive a Line, so the codec must be
 * registered before the first Line and counts are compared as differences.
 */
#include "veltrine/detail/header_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/http_codec.h"
#include "veltrine/utils.h"

#include "http_codec_inspector.h"
#include "recording_codec.h"

using namespace oru::veltrine;
using namespace std::string_literals;

namespace {

using test_support::RecordingCodec;
using test_support::StubWebSocket;

// The namespace-scope object runs this registration before main, so the codec name is known by the
// time a Line calls upgrade with it.
struct Register {
    Register() {
        Wire::register_codec("test-recording-http",
                             [](Wire& w, Codec* p) -> Codec* { return new RecordingCodec(w, p); });
    }
} register_once;

// Called at the start of the tests that send a WebSocket key on a server wire, so that the name
// "websocket" has a codec to resolve to. The registry belongs to the Wire class and not to one
// wire, so the stub stays registered for tests that run later in the same process.
void ensure_websocket_codec() {
    Wire::register_codec("websocket", [](Wire& w, Codec* p) -> Codec* { return new StubWebSocket(w, p); });
}

// The three framing and connection bits that belong to one message. Tests mask with all of them at
// once, so comparing the result with a single bit also proves that the other two are clear.
constexpr int32_t kBits = WIRE_HTTP_CHUNK_ENCODING | WIRE_HTTP_CONTENT_LENGTH | WIRE_HTTP_KEEP_ALIVE;

// One wire with the recording codec; named signals go to the same log.
struct Line {
    // The upgrade has to come first, because it makes the recording codec current and the cast
    // then picks it up from the wire. The codec keeps a pointer to log and the hook captures this,
    // so a Line must stay where it was built: a copied or moved one would still write to the old
    // object's log.
    explicit Line(bool server = true) {
        wire.upgrade("test-recording-http");
        codec = dynamic_cast<RecordingCodec*>(wire.codec);
        codec->log = &log;
        wire.server_ = server;
        wire.sig_hook = [this](const std::string& k, const std::string& v) {
            log.push_back(k + "=" + v);
            return false;
        };
    }
    // The first line of a message (request or status line).
    bool first(const std::string& line) { return codec->parse_line(line, true); }
    // A header line of the head.
    bool field(const std::string& line) { return codec->parse_line(line, false); }
    // Reads the context of the codec taken at construction, not of whatever wire.codec points to
    // after a later upgrade.
    HTTPContext& ctx() { return HTTPCodecInspector::context(*codec); }

    // Members are destroyed in reverse order, so log goes before wire. Nothing that runs while the
    // wire is torn down may append to the log.
    Wire wire;
    RecordingCodec* codec = nullptr;
    std::vector<std::string> log;
};

using Log = std::vector<std::string>;
// Numeric signals are logged as "#<id>=<value>", which keeps them apart from named ones such as
// "Date=...". The start signal carries 0 and the request count carries 1. The two keep-alive
// prefixes end at "=" so that each case can append the number it expects.
const std::string kStart = "#" + std::to_string(TIME_REQUEST_START) + "=0";
const std::string kCount = "#" + std::to_string(CNT_REQUESTS) + "=1";
const std::string kKaTimeout = "#" + std::to_string(WIRE_KEEPALIVE_TIMEOUT) + "=";
const std::string kKaMax = "#" + std::to_string(WIRE_KEEPALIVE_MAX) + "=";

// ---- request lines ---------------------------------------------------------

struct RequestCase {
    std::string line;
    // When this is false, method, uri and protocol are expected to stay empty, even if signals had
    // already gone out before the line broke off.
    bool accepted;  // a complete request line: fields stored
    Log signals;    // signals delivered, in order
    std::string method, uri, protocol;
};

// The rows show the stages of the scan. A method followed by a blank signals the method and the
// start time, a target followed by a blank signals the target and the count, and only a complete
// version stores the fields. So "GET /only-target" delivers two signals, "POST / HTTP/1." delivers
// four and still stores nothing, and "GET" alone delivers none. Whoever acts on a signal therefore
// can't take it as proof that the line will be accepted.
TEST(HeaderParser, RequestLines) {
    const std::vector<RequestCase> cases = {
        {"GET /a/b?x=1&y=2 HTTP/1.1",
         true,
         {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/a/b?x=1&y=2", kCount},
         "GET",
         "/a/b?x=1&y=2",
         "HTTP/1.1"},
        {"POST /p HTTP/1.0",
         true,
         {"_Request-Method=POST", kStart, "_Canonicalized-Resource=/p", kCount},
         "POST",
         "/p",
         "HTTP/1.0"},
        {"GET\t/t\tHTTP/1.1",
         true,
         {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/t", kCount},
         "GET",
         "/t",
         "HTTP/1.1"},
        {"POST /x HTTP/1.1\r",
         true,
         {"_Request-Method=POST", kStart, "_Canonicalized-Resource=/x", kCount},
         "POST",
         "/x",
         "HTTP/1.1"},
        // 8-bit bytes belong to the target.
        {"GET /\xff%20 HTTP/1.1",
         true,
         {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/\xff%20", kCount},
         "GET",
         "/\xff%20",
         "HTTP/1.1"},
        // Breaks off after the method: only the method's actions ran.
        {"GET  / HTTP/1.1", false, {"_Request-Method=GET", kStart}, "", "", ""},
        {"GET /only-target", false, {"_Request-Method=GET", kStart}, "", "", ""},
        {"GET ", false, {"_Request-Method=GET", kStart}, "", "", ""},
        // Breaks off in the version: the target was signalled, nothing stored.
        {"GET / HTTP/1.1 ", false, {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        {"GET / HTTP/11.1", false, {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        {"GET / HTTP/1.10", false, {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        {"GET /  HTTP/1.1", false, {"_Request-Method=GET", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        {"POST / http/1.1", false, {"_Request-Method=POST", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        {"POST / HTTP/1.", false, {"_Request-Method=POST", kStart, "_Canonicalized-Resource=/", kCount}, "", "", ""},
        // Other methods and spellings are not request lines at all.
        {"HEAD / HTTP/1.1", false, {}, "", "", ""},
        {"PUT / HTTP/1.1", false, {}, "", "", ""},
        {"DELETE / HTTP/1.1", false, {}, "", "", ""},
        {"get / HTTP/1.1", false, {}, "", "", ""},
        {"GETX / HTTP/1.1", false, {}, "", "", ""},
        {"GET", false, {}, "", "", ""},
        {"", false, {}, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Line p;
        // All three bits and a length of 77 stand in for an earlier message's leftovers. On a
        // fresh wire, a parser that forgot to clear them would go unnoticed.
        p.wire.flags_ |= kBits;
        HTTPCodecInspector::set_chunk_size(*p.codec, 77);
        EXPECT_EQ(p.first(c.line), c.accepted);
        EXPECT_EQ(p.log, c.signals);
        EXPECT_EQ(p.ctx().method_, c.method);
        EXPECT_EQ(p.ctx().uri_, c.uri);
        EXPECT_EQ(p.ctx().protocol_, c.protocol);
        // A context starts with code_ 1, and a complete request line sets it to 0. The value 1
        // therefore means that no start line was stored, which other tests here rely on too.
        EXPECT_EQ(p.ctx().code_, c.accepted ? 0 : 1);
        EXPECT_EQ(p.codec->start_line_ok(), c.accepted);
        if (c.signals.empty()) {
            // Nothing of the line was recognised: the bits stay as they were.
            EXPECT_EQ(p.wire.flag(kBits), kBits);
        } else if (c.signals[0] == "_Request-Method=GET") {
            // A GET has an empty body; the earlier message's bits are gone.
            EXPECT_EQ(p.wire.flag(kBits), WIRE_HTTP_CONTENT_LENGTH);
            // GET replaces the stale 77 with 0 and sets the length bit, so the message counts as
            // having a known, empty body. This happens when the method is recognised, so it holds
            // for GET lines that break off later as well.
            EXPECT_EQ(p.codec->chunk_size(), 0);
        } else {
            // POST clears the bits but leaves the old 77 in place. The chunk size means nothing
            // for the new message until a length bit is set again.
            EXPECT_EQ(p.wire.flag(kBits), 0);
            EXPECT_EQ(p.codec->chunk_size(), 77);
        }
    }
}

// The request line clears exit_ and tracing_ but must leave header_ alone, since extra header
// lines may have been put there before the line is read.
TEST(HeaderParser, RequestLineResetsTheMessageContext) {
    Line p;
    p.ctx().exit_ = true;
    p.ctx().tracing_ = true;
    p.ctx().header_ = "Kept: 1\r\n";
    p.wire.protocol_ = "h2c";
    ASSERT_TRUE(p.first("POST /next HTTP/1.1"));
    EXPECT_FALSE(p.ctx().exit_);
    EXPECT_FALSE(p.ctx().tracing_);
    EXPECT_EQ(p.ctx().header_, "Kept: 1\r\n");
    // The Upgrade token belongs to one request only.
    EXPECT_EQ(p.wire.protocol_, "");
}

// The start time is taken whether or not recording is on, while the request count goes up only
// when need_record_ is set. The clock is read before and after the call, so the stored time must
// lie between the two readings.
TEST(HeaderParser, RequestLineTimingAndCountDefaults) {
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording);
        Line p;
        p.wire.tracker_.need_record_ = recording;
        // The counter isn't reset between rounds or tests, so only the difference from this
        // reading says anything about the line just parsed.
        const size_t before = local_builtin_counter().requests.value();
        const long t0 = static_cast<long>(get_timestamp_us());
        ASSERT_TRUE(p.first("GET / HTTP/1.1"));
        EXPECT_GE(p.wire.tracker_(Wire::REQUEST_START), t0);
        EXPECT_LE(p.wire.tracker_(Wire::REQUEST_START), static_cast<long>(get_timestamp_us()));
        EXPECT_EQ(local_builtin_counter().requests.value() - before, recording ? 1u : 0u);
    }
    // A codec that takes both signals itself leaves the defaults undone.
    Line p;
    // With this set, the recording codec claims the start and count signals. The stored start time
    // then stays 0 and the counter doesn't move, even though recording is on.
    p.codec->consume_timing = true;
    p.wire.tracker_.need_record_ = true;
    const size_t before = local_builtin_counter().requests.value();
    ASSERT_TRUE(p.first("GET / HTTP/1.1"));
    EXPECT_EQ(p.wire.tracker_(Wire::REQUEST_START), 0);
    EXPECT_EQ(local_builtin_counter().requests.value(), before);
}

// A start line counts only when the caller says that a message begins here, and only in the
// direction that the wire reads: requests on a server, status lines on a client. In the other
// cases nothing is signalled and code_ keeps its initial 1.
TEST(HeaderParser, StartLinesOnlyWhereAMessageBeginsAndOnTheirSide) {
    Line server;
    EXPECT_FALSE(server.field("GET / HTTP/1.1"));
    EXPECT_FALSE(server.first("HTTP/1.1 200 OK"));
    EXPECT_TRUE(server.log.empty());
    EXPECT_EQ(server.ctx().code_, 1);

    Line client(false);
    EXPECT_FALSE(client.first("GET / HTTP/1.1"));
    EXPECT_FALSE(client.field("HTTP/1.1 200 OK"));
    EXPECT_TRUE(client.log.empty());
    EXPECT_EQ(client.ctx().code_, 1);
}

// ---- status lines ----------------------------------------------------------

TEST(HeaderParser, StatusLines) {
    // The code is read as exactly three digits, and what follows is not looked at: "2000" and
    // "200x" both give 200, while "20" is too short. One blank or tab must separate the version
    // from the code, so two spaces or none make the line unrecognised.
    struct Case {
        std::string line;
        int code;  // 1 = untouched
    };
    const std::vector<Case> cases = {
        {"HTTP/1.1 404 Not Found", 404},
        {"HTTP/1.1 200", 200},
        {"HTTP/1.0 500 x", 500},
        {"HTTP/1.1 200x", 200},
        {"HTTP/1.1 2000", 200},
        {"HTTP/1.1\t301 Moved", 301},
        {"HTTP/1.1 20", 1},
        {"HTTP/1.1  200", 1},
        {"HTTP/1.1 2a0", 1},
        {"HTTP/2 200", 1},
        {"HTTP/1.1200", 1},
        {"HTTP/11.1 200", 1},
        {"HTTPS/1.1 200", 1},
        {"http/1.1 200", 1},
        {"H", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Line p(false);
        p.wire.flags_ |= kBits;
        // These values belong to the previous exchange. An accepted status line must wipe them,
        // and a rejected one must leave every one of them as it was.
        p.ctx().uri_ = "/asked";
        p.ctx().method_ = "POST";
        p.ctx().exit_ = p.ctx().tracing_ = true;
        const bool accepted = c.code != 1;
        EXPECT_EQ(p.first(c.line), accepted);
        EXPECT_EQ(p.ctx().code_, c.code);
        EXPECT_TRUE(p.log.empty());
        EXPECT_EQ(p.wire.flag(kBits), accepted ? 0 : kBits);
        EXPECT_EQ(p.ctx().uri_, accepted ? "" : "/asked");
        EXPECT_EQ(p.ctx().method_, accepted ? "" : "POST");
        EXPECT_EQ(p.ctx().exit_, !accepted);
        // The version is the first eight characters of the line, for example "HTTP/1.1".
        EXPECT_EQ(p.ctx().protocol_, accepted ? c.line.substr(0, 8) : "");
    }
}

// ---- header fields ---------------------------------------------------------

struct FieldCase {
    std::string line;
    // False doesn't mean refused. Text fields such as Authorization are signalled and still return
    // false, and unknown fields return false with no refusal; only the refused member tells
    // whether the message was turned down.
    bool result;     // parse_header's result
    Log signals;     // named and numeric signals delivered
    int32_t bits;    // per-message bits set
    int64_t length;  // chunk_size_ afterwards (starts at -1)
    int refused;     // status of a refusal, 0 = none
};

void run_fields(const std::vector<FieldCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Line p;
        // Starting at -1 lets "Content-Length: 0" be told apart from a field that never touched
        // the length.
        HTTPCodecInspector::set_chunk_size(*p.codec, -1);
        EXPECT_EQ(p.field(c.line), c.result);
        EXPECT_EQ(p.log, c.signals);
        EXPECT_EQ(p.wire.flag(kBits), c.bits);
        EXPECT_EQ(p.codec->chunk_size(), c.length);
        EXPECT_EQ(p.codec->refused(), c.refused);
        // No row run through here may write extra header lines or change the code. Fields that do
        // so, such as Error-Code or the WebSocket ones, need tests of their own.
        EXPECT_EQ(p.ctx().header_, "");
        EXPECT_EQ(p.ctx().code_, 1);
    }
}

// The name is passed on in the spelling that was sent, so a hook sees "authorization" and
// "Authorization" as different keys. Blanks before the value are dropped but trailing ones are
// kept: "Authorization:  ORU sig\t" arrives as "ORU sig\t". A spelling that isn't recognised is
// skipped without a refusal, whereas a line without a colon is refused with 400.
TEST(HeaderParser, TextFieldsAreSignalledUnderTheirNameAsSent) {
    run_fields({
        {"Authorization: Bearer abc", false, {"Authorization=Bearer abc"}, 0, -1, 0},
        {"authorization:x", false, {"authorization=x"}, 0, -1, 0},
        {"Authorization:  ORU sig\t", false, {"Authorization=ORU sig\t"}, 0, -1, 0},
        {"Authorization: a b  ", false, {"Authorization=a b  "}, 0, -1, 0},
        {"Content-MD5: abc==", false, {"Content-MD5=abc=="}, 0, -1, 0},
        {"Content-Md5: abc", false, {"Content-Md5=abc"}, 0, -1, 0},
        {"Content-Type: application/json", false, {"Content-Type=application/json"}, 0, -1, 0},
        {"Content-type: a", false, {"Content-type=a"}, 0, -1, 0},
        {"Date: Tue, 15 Nov 1994 08:12:31 GMT", false, {"Date=Tue, 15 Nov 1994 08:12:31 GMT"}, 0, -1, 0},
        // Empty or blank values deliver nothing.
        {"Authorization:", false, {}, 0, -1, 0},
        {"Authorization: \t ", false, {}, 0, -1, 0},
        // Spellings outside the rules are not recognised.
        {"AUTHORIZATION: x", false, {}, 0, -1, 0},
        {"content-md5: x", false, {}, 0, -1, 0},
        {"content-type: a", false, {}, 0, -1, 0},
        {"CONTENT-TYPE: a", false, {}, 0, -1, 0},
        {"date: x", false, {}, 0, -1, 0},
        {"DATE: x", false, {}, 0, -1, 0},
        {"Dates: x", false, {}, 0, -1, 0},
        {"Date x", false, {}, 0, -1, 400},
        {"Date", false, {}, 0, -1, 400},
        {"X-Date: x", false, {}, 0, -1, 0},
        {"Host: example", false, {}, 0, -1, 0},
        {": x", false, {}, 0, -1, 400},
        {"", false, {}, 0, -1, 0},
    });
}

// The body limit is 67108864 bytes (64 * 1024 * 1024), and one byte more gives 413. A number too
// large to be represented gives 400 instead, because its value is unknown. All-capital spellings
// are refused and not skipped as they are for the text fields: skipping a length would leave the
// end of the body undecided.
TEST(HeaderParser, ContentLength) {
    run_fields({
        {"Content-Length: 12", true, {}, WIRE_HTTP_CONTENT_LENGTH, 12, 0},
        {"content-length:12", true, {}, WIRE_HTTP_CONTENT_LENGTH, 12, 0},
        {"Content-length:\t0", true, {}, WIRE_HTTP_CONTENT_LENGTH, 0, 0},
        // Trailing blanks are optional white space, not part of the number.
        {"Content-Length: 12 ", true, {}, WIRE_HTTP_CONTENT_LENGTH, 12, 0},
        {"Content-Length: 67108864", true, {}, WIRE_HTTP_CONTENT_LENGTH, 67108864, 0},
        // A length that cannot be read exactly makes the framing unknowable.
        {"Content-Length: -5", false, {}, 0, -1, 400},
        {"Content-Length: +5", false, {}, 0, -1, 400},
        {"Content-Length: 12a", false, {}, 0, -1, 400},
        {"Content-Length: 1,2", false, {}, 0, -1, 400},
        {"Content-Length: 1 2", false, {}, 0, -1, 400},
        {"Content-Length:", false, {}, 0, -1, 400},
        {"Content-Length: 0x10", false, {}, 0, -1, 400},
        {"Content-Length: 99999999999999999999999999", false, {}, 0, -1, 400},
        {"CONTENT-LENGTH: 5", false, {}, 0, -1, 400},
        {"Content-LENGTH: 5", false, {}, 0, -1, 400},
        // Beyond the body limit.
        {"Content-Length: 67108865", false, {}, 0, -1, 413},
        {"Content-Length: 12345678901234", false, {}, 0, -1, 413},
        // Not the field.
        {"Content-Lengths: 5", false, {}, 0, -1, 0},
        {"Content-Length-X: 5", false, {}, 0, -1, 0},
    });
}

// Repeating the same value is harmless and accepted. Two different values would give the body two
// possible ends, so the second one is refused with 400.
TEST(HeaderParser, RepeatedContentLengthMustAgree) {
    Line p;
    ASSERT_TRUE(p.field("Content-Length: 5"));
    EXPECT_TRUE(p.field("Content-Length: 5"));
    EXPECT_EQ(p.codec->refused(), 0);
    EXPECT_EQ(p.codec->chunk_size(), 5);
    EXPECT_FALSE(p.field("Content-Length: 6"));
    EXPECT_EQ(p.codec->refused(), 400);
}

// The coding name matches in any case, but only "chunked" on its own is served; lists and other
// codings give 501. Connection is searched token by token, so "TE, keep-alive" sets the bit while
// "keep-alive-x" does not. "Connection: close" returns true without setting a bit, and the capital
// spelling of Connection is merely skipped, unlike that of Transfer-Encoding.
TEST(HeaderParser, TransferEncodingAndConnection) {
    run_fields({
        {"Transfer-Encoding: chunked", true, {}, WIRE_HTTP_CHUNK_ENCODING, -1, 0},
        {"transfer-encoding: Chunked", true, {}, WIRE_HTTP_CHUNK_ENCODING, -1, 0},
        {"Transfer-Encoding: chunked  ", true, {}, WIRE_HTTP_CHUNK_ENCODING, -1, 0},
        // Codings other than chunked cannot be served.
        {"Transfer-Encoding: gzip, chunked", false, {}, 0, -1, 501},
        {"Transfer-Encoding: gzip", false, {}, 0, -1, 501},
        {"Transfer-Encoding: chunked, gzip", false, {}, 0, -1, 501},
        {"Transfer-Encoding: CHUNKED", true, {}, WIRE_HTTP_CHUNK_ENCODING, -1, 0},
        {"Transfer-Encoding: cHuNkEd", true, {}, WIRE_HTTP_CHUNK_ENCODING, -1, 0},
        {"Transfer-Encoding:", false, {}, 0, -1, 501},
        {"TRANSFER-ENCODING: chunked", false, {}, 0, -1, 400},
        {"Connection: keep-alive", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"connection:Keep-Alive", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        // A list of tokens in any case; "close" takes effect at the end of the head.
        {"Connection: close", true, {}, 0, -1, 0},
        {"Connection: KEEP-ALIVE", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"Connection: Keep-Alive", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"Connection: keep-alive, Upgrade", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"Connection: TE, keep-alive", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"Connection: keep-alive ", true, {}, WIRE_HTTP_KEEP_ALIVE, -1, 0},
        {"Connection: keep-alive-x", false, {}, 0, -1, 0},
        {"Connection: Upgrade", false, {}, 0, -1, 0},
        {"CONNECTION: keep-alive", false, {}, 0, -1, 0},
    });
}

// A request's head lines must be token ":" value; anything else is refused
// whatever the field, so no other reader can frame the message differently.
TEST(HeaderParser, RequestFieldLinesOutsideTheGrammarAreRefused) {
    // Entries with an embedded NUL need the s suffix, which keeps their full length. A plain
    // literal would end at the NUL and test a shorter line.
    const std::vector<std::string> refused = {"Transfer-Encoding : chunked",
                                              "Transfer-Encoding\t: chunked",
                                              "Content-Length : 5",
                                              "X-Any : v",
                                              "Content\0Length: 5"s,
                                              "Content-Length\v: 5",
                                              "Content\x7fLength: 5",
                                              "Content Length: 5",
                                              "\"Content-Length\": 5",
                                              "Content-Length@: 5",
                                              "Content(Length): 5",
                                              "X-\xc3\xa9: v",
                                              "X-A: a\0b"s,
                                              "X-A: a\rb",
                                              "X-A: a\nb",
                                              "X-A: \x7f",
                                              "X-A: \x1b[0m",
                                              "Content-Length: 5\0"s,
                                              "no colon at all",
                                              ":",
                                              " X-A: v"};
    for (const std::string& line : refused) {
        SCOPED_TRACE(line);
        Line p;
        EXPECT_FALSE(p.field(line));
        EXPECT_EQ(p.codec->refused(), 400);
        EXPECT_EQ(p.wire.flag(kBits), 0);
        EXPECT_EQ(p.log, Log{});
    }
    // Tabs and 8-bit bytes are field text; a token may hold any tchar.
    for (const char* line : {"X-A: a\tb", "X-A: \xff\x80", "!#$%&'*+-.^_`|~09azAZ: v", "X-A:", "X-A: \t"}) {
        SCOPED_TRACE(line);
        Line p;
        p.field(line);
        EXPECT_EQ(p.codec->refused(), 0);
    }
    // Responses a client reads are left as they are.
    Line client(false);
    // The same line is refused with 400 on a server wire, as the list above shows. The grammar
    // check applies to requests only.
    client.field("Content-Length : 5");
    EXPECT_EQ(client.codec->refused(), 0);
}

// A line of the right shape with an unserved method gives 501, and method names are
// case-sensitive, so "get" counts as another method. For a served method with an unserved version,
// the 505 comes after the method and start signals but before the target is signalled. This
// differs from a malformed version such as "HTTP/11.1", where the target has already been
// signalled.
TEST(HeaderParser, RequestLinesOfOtherMethodsAndVersionsAreRefused) {
    struct Case {
        const char* line;
        int refused;
        Log signals;
    };
    const std::vector<Case> cases = {
        {"HEAD / HTTP/1.1", 501, {}},
        {"PUT /x?y HTTP/1.0", 501, {}},
        {"OPTIONS * HTTP/1.1", 501, {}},
        {"get / HTTP/1.1", 501, {}},
        {"GETX / HTTP/1.1", 501, {}},
        // Not a request line at all: refused by the codec as 400 later.
        {"HEAD /", 0, {}},
        {"HE AD / HTTP/1.1", 0, {}},
        {"HEAD  / HTTP/1.1", 0, {}},
        // A served method in a version this server does not speak.
        {"POST / HTTP/2.0", 505, {"_Request-Method=POST", kStart}},
        {"GET / HTTP/0.9", 505, {"_Request-Method=GET", kStart}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Line p;
        EXPECT_FALSE(p.first(c.line));
        EXPECT_EQ(p.codec->refused(), c.refused);
        EXPECT_EQ(p.log, c.signals);
        EXPECT_FALSE(p.codec->start_line_ok());
    }
}

// The method may already be in the log when the bad byte is found, so the loop looks only for the
// target's key and doesn't expect an empty log.
TEST(HeaderParser, ControlBytesInTheRequestTargetAreRefused) {
    for (const char* line : {"GET /a\nb HTTP/1.1", "POST /a\rb HTTP/1.1", "GET /\x01 HTTP/1.1", "GET /\x7f HTTP/1.1"}) {
        SCOPED_TRACE(line);
        Line p;
        EXPECT_FALSE(p.first(line));
        EXPECT_EQ(p.codec->refused(), 400);
        // The target never reaches routing.
        for (const auto& entry : p.log) EXPECT_EQ(entry.find("_Canonicalized-Resource"), std::string::npos);
    }
}

// Sizes are hexadecimal, so "00a" is 10 and "fF" is 255. The largest accepted value is INT64_MAX,
// and "8000000000000000", one above it, is refused instead of wrapping negative. Blanks may stand
// around ";" and "=" but not at the end of the line: "5 ;a=b" passes and "5 " doesn't. An
// extension needs a name, and after "=" a token or a closed quoted string, in which a backslash
// escapes the next character.
TEST(HeaderParser, ChunkSizeLines) {
    const std::vector<std::pair<std::string, int64_t>> accepted = {
        {"5", 5},
        {"0", 0},
        {"00a", 10},
        {"fF", 255},
        {"7fffffffffffffff", INT64_MAX},
        {"5;a", 5},
        {"5;a=b", 5},
        {"5 ;a=b", 5},
        {"5\t; a = b", 5},
        {"5;a;b=c;d=\"q\"", 5},
        {"5;a=\"x y;z\\\"\\\\\"", 5},
        {"5;a=\"\"", 5},
        {"5;name=\"\xff\"", 5},
    };
    for (const auto& [line, size] : accepted) {
        SCOPED_TRACE(line);
        // No expected size is -1, so a call that returned true without storing the size would fail
        // the next comparison.
        int64_t n = -1;
        EXPECT_TRUE(parse_chunk_size_line(line, n));
        EXPECT_EQ(n, size);
    }
    const std::vector<std::string> refused = {
        "",
        " 5",
        "5 ",
        "5\t",
        "x",
        "-1",
        "+5",
        "0x5",
        "5 x",
        "5;",
        "5; ",
        "5;a ",
        "5;a=",
        "5;a= ",
        "5;a=b ",
        "5;a=\"b",
        "5;a=\"b\\",
        "5;a=\"b\" ",
        "5;a=\"\x01\"",
        "5;a=b c",
        "5;=b",
        "5;a==b",
        "5,a",
        "5;a=b;",
        "8000000000000000",
        "10000000000000000",
        std::string("5\0", 2),
        "5;a=\"\x7f\"",
    };
    for (const std::string& line : refused) {
        SCOPED_TRACE(line);
        int64_t n = 0;
        EXPECT_FALSE(parse_chunk_size_line(line, n));
    }
}

// Unlike Content-Length, even an identical repeat is refused, since two fields together would mean
// that the coding was applied twice.
TEST(HeaderParser, RepeatedTransferEncodingIsRefused) {
    Line p;
    ASSERT_TRUE(p.field("Transfer-Encoding: chunked"));
    EXPECT_FALSE(p.field("Transfer-Encoding: chunked"));
    EXPECT_EQ(p.codec->refused(), 400);
}

// Each parameter is signalled as soon as it has been read, so those before a bad one stand:
// "timeout=5, maxx=1" returns false but has already delivered the timeout. A number must be
// followed by a comma or the end of the line, so "timeout=5x" delivers nothing. Repeats are all
// signalled in order, leaving it to the receiver which one wins.
TEST(HeaderParser, KeepAliveParameters) {
    run_fields({
        {"Keep-Alive: timeout=5, max=100", true, {kKaTimeout + "5", kKaMax + "100"}, 0, -1, 0},
        {"Keep-Alive:max=3,timeout=2", true, {kKaMax + "3", kKaTimeout + "2"}, 0, -1, 0},
        {"Keep-Alive: max=3, max=2", true, {kKaMax + "3", kKaMax + "2"}, 0, -1, 0},
        {"Keep-Alive: timeout=5, max=100, foo=1", false, {kKaTimeout + "5", kKaMax + "100"}, 0, -1, 0},
        {"Keep-Alive: timeout=5, maxx=1", false, {kKaTimeout + "5"}, 0, -1, 0},
        {"Keep-Alive: timeout=5,", false, {kKaTimeout + "5"}, 0, -1, 0},
        {"Keep-Alive: timeout=5x", false, {}, 0, -1, 0},
        {"Keep-Alive: timeout=", false, {}, 0, -1, 0},
        {"Keep-Alive: timeout = 5", false, {}, 0, -1, 0},
        {"Keep-Alive: Timeout=5", false, {}, 0, -1, 0},
        {"Keep-Alive : timeout=5", false, {}, 0, -1, 400},
        {"keep-alive: timeout=5", false, {}, 0, -1, 0},
        {"Keep-Alive: timeout=-5", false, {}, 0, -1, 0},
        // A huge number is cut to a 32-bit value, never wrapped below it.
        {"Keep-Alive: max=99999999999999999999", true, {kKaMax + "2147483647"}, 0, -1, 0},
    });
}

// A protocol name other than websocket is kept exactly as sent, and no reply is prepared for it.
// The value must be one token, so a blank, a comma or an empty value leaves protocol_ unset.
TEST(HeaderParser, UpgradeWithoutHandOverOnlyStoresTheToken) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Upgrade: h2c", "h2c"}, {"upgrade:websocket2", "websocket2"}, {"Upgrade: WebSockets", "WebSockets"}};
    for (const auto& [line, token] : cases) {
        SCOPED_TRACE(line);
        Line p;
        EXPECT_TRUE(p.field(line));
        EXPECT_EQ(p.wire.protocol_, token);
        EXPECT_EQ(p.ctx().header_, "");
        EXPECT_EQ(p.ctx().code_, 1);
        EXPECT_EQ(p.wire.flag(kBits), 0);
    }
    Line p;
    EXPECT_FALSE(p.field("Upgrade: web socket"));
    EXPECT_FALSE(p.field("Upgrade: a,b"));
    EXPECT_FALSE(p.field("Upgrade:"));
    EXPECT_EQ(p.wire.protocol_, "");
}

// The stored name is the lower-case "websocket" however it was sent. The reply code is kept
// negated, -101 for status 101, as Error-Code does with its number. The keep-alive bit is set
// although no Connection field was fed in. The key and accept value are the example pair of RFC
// 6455, so the expected text doesn't depend on this parser's own arithmetic.
TEST(HeaderParser, WebSocketFieldsPrepareTheSwitchingReply) {
    ensure_websocket_codec();
    // The protocol name is compared in any case.
    for (const char* line : {"Upgrade: websocket", "Upgrade: WebSocket", "upgrade: WEBSOCKET"}) {
        SCOPED_TRACE(line);
        Line p;
        EXPECT_TRUE(p.field(line));
        EXPECT_TRUE(p.field("sec-websocket-key: dGhlIHNhbXBsZSBub25jZQ=="));
        EXPECT_TRUE(p.field("Sec-WebSocket-Protocol: chat"));
        EXPECT_EQ(p.wire.protocol_, "websocket");
        EXPECT_EQ(p.ctx().code_, -101);
        EXPECT_EQ(p.wire.flag(kBits), WIRE_HTTP_KEEP_ALIVE);
        EXPECT_EQ(p.ctx().header_,
                  "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
                  "Sec-WebSocket-Protocol: chat\r\n");
    }

    // A client reading a reply prepares nothing.
    Line client(false);
    // The fields are still recognised on the client side, hence the true results, but only a
    // server builds the switching lines and changes the code.
    EXPECT_TRUE(client.field("Upgrade: websocket"));
    EXPECT_TRUE(client.field("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="));
    EXPECT_EQ(client.ctx().header_, "");
    EXPECT_EQ(client.ctx().code_, 1);
}

// The timestamp line overwrites header_ instead of being appended, so the WebSocket lines prepared
// by the key are gone afterwards. The assertion on a non-empty header_ makes sure that there was
// something to replace. The line is written with a canonical field name even though it was sent in
// lower case, and a value that isn't all digits changes neither header_ nor tracing_.
TEST(HeaderParser, ClientTimestampReplacesTheExtraLines) {
    ensure_websocket_codec();
    Line p;
    ASSERT_TRUE(p.field("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="));
    ASSERT_FALSE(p.ctx().header_.empty());
    EXPECT_TRUE(p.field("client-timestamp: 1700000000123"));
    EXPECT_EQ(p.ctx().header_, "Client-Timestamp: 1700000000123\r\n");
    EXPECT_TRUE(p.ctx().tracing_);

    for (const char* bad : {"Client-Timestamp: 12a", "Client-Timestamp: -1", "Client-Timestamp:"}) {
        SCOPED_TRACE(bad);
        Line q;
        EXPECT_FALSE(q.field(bad));
        EXPECT_EQ(q.ctx().header_, "");
        EXPECT_FALSE(q.ctx().tracing_);
    }
}

TEST(HeaderParser, ClientTimestampInAReplyKeepsTheClientsRequestLines) {
    // The client's extra lines (its Authorization) go out with every request.
    Line client(false);
    client.ctx().header_ = "Authorization: token\r\n";
    client.field("Client-Timestamp: 12");
    EXPECT_EQ(client.ctx().header_, "Authorization: token\r\n");
}

// The code is stored negated, so 503 becomes -503, and large numbers are capped at 1000, so
// 99999999999 becomes -1000. A parsed value is thus never above 0, which leaves 1 free to mean
// that the field was not accepted.
TEST(HeaderParser, ErrorCode) {
    struct Case {
        std::string line;
        int code;
    };
    for (const Case& c : std::vector<Case>{{"Error-Code: 503", -503},
                                           {"error-code:404", -404},
                                           {"Error-Code: 0", 0},
                                           {"Error-Code: 99999999999", -1000},
                                           {"Error-Code: -503", 1},
                                           {"Error-Code: 5x", 1},
                                           {"Error-Code:", 1}}) {
        SCOPED_TRACE(c.line);
        Line p;
        EXPECT_EQ(p.field(c.line), c.code != 1);
        EXPECT_EQ(p.ctx().code_, c.code);
    }
}

// If the second request line didn't clear the bits, the chunked body of /b would also carry the
// length bit of /a, and the two ways of finding its end would conflict.
TEST(HeaderParser, BitsOfAnEarlierMessageDoNotCarryOver) {
    Line p;
    ASSERT_TRUE(p.first("POST /a HTTP/1.1"));
    ASSERT_TRUE(p.field("Content-Length: 3"));
    ASSERT_TRUE(p.field("Connection: keep-alive"));
    ASSERT_EQ(p.wire.flag(kBits), WIRE_HTTP_CONTENT_LENGTH | WIRE_HTTP_KEEP_ALIVE);
    ASSERT_TRUE(p.first("POST /b HTTP/1.1"));
    EXPECT_EQ(p.wire.flag(kBits), 0);
    ASSERT_TRUE(p.field("Transfer-Encoding: chunked"));
    EXPECT_EQ(p.wire.flag(kBits), WIRE_HTTP_CHUNK_ENCODING);
}

// The hook swaps the codec during the very first signal, so the parser has to notice that its
// codec is no longer current and stop before it stores or signals more. This hook takes the place
// of the one that logs named signals, so the empty log shows that the old codec received no
// numeric signal, such as the start time. Reading through before relies on the wire keeping the
// replaced codec alive.
TEST(HeaderParser, HookThatReplacesTheCodecEndsTheScan) {
    Line p;
    Wire& wire = p.wire;
    wire.sig_hook = [&wire](const std::string& key, const std::string&) {
        if (key == "_Request-Method") wire.upgrade("test-recording-http");
        return false;
    };
    RecordingCodec* before = p.codec;
    EXPECT_FALSE(p.first("GET /x HTTP/1.1"));
    EXPECT_NE(wire.codec, before);
    // The old codec stored nothing after the hand-over.
    EXPECT_EQ(before->context().uri_, "");
    EXPECT_EQ(p.log, Log{});
}

// This wire never had an HTTP codec installed, so parse_header must return false without setting a
// flag, even for lines that it would accept elsewhere.
TEST(HeaderParser, OtherCodecsAreLeftAlone) {
    Wire wire;  // the protocol sniffer is current
    EXPECT_FALSE(parse_header("GET / HTTP/1.1", wire));
    EXPECT_FALSE(parse_header("Content-Length: 5", wire));
    EXPECT_EQ(wire.flags_, 0);
}

}  // namespace
