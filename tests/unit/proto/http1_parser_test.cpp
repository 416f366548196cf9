#include "veltrine/detail/http1_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "grind.h"

using namespace oru::veltrine;

namespace {

using Event = Http1Parser::Event;
using Phase = Http1Parser::Phase;
using Log = std::vector<std::string>;
using test_support::grind;
using test_support::Pass;

const Http1Parser::Limits kLimits{16 * 1024 + 2, 64 * 1024, 64 * 1024 * 1024};
const Http1Parser::Limits kSmall{32, 96, 16};

const char* phase_name(Phase phase) {
    switch (phase) {
        case Phase::kStartLine: return "start";
        case Phase::kFields: return "fields";
        case Phase::kBody: return "body";
        case Phase::kChunkSize: return "chunks";
        case Phase::kChunkData: return "chunk data";
        case Phase::kTrailer: return "trailer";
        case Phase::kUntilClose: return "until close";
        case Phase::kRefused: return "refused";
        case Phase::kClosed: return "closed";
    }
    return "?";
}

// What the head's record says, in one line.
std::string summary(const Http1Parser& p) {
    const Http1Parser::Message& m = p.message();
    std::string s = phase_name(p.phase());
    if (p.phase() == Phase::kBody) s += " " + std::to_string(p.body_left());
    if (!m.version().empty()) s += " " + std::string(m.version());
    if (m.status) s += " status=" + std::to_string(m.status);
    if (m.length_seen) s += " length";
    if (m.chunked) s += " chunked";
    if (m.keep_alive) s += " keep-alive";
    if (m.close) s += " close";
    if (m.expect_continue) s += " expect";
    if (!m.upgrade().empty()) s += " upgrade=" + m.upgrade();
    if (!m.websocket_key().empty()) s += " key=" + m.websocket_key();
    if (!m.websocket_protocol().empty()) s += " protocol=" + m.websocket_protocol();
    if (m.client_timestamp >= 0) s += " ts=" + std::to_string(m.client_timestamp);
    if (m.error_code >= 0) s += " error=" + std::to_string(m.error_code);
    return s;
}

const char* method_name(Http1Parser::Method m) {
    switch (m) {
        case Http1Parser::Method::kGet: return "GET";
        case Http1Parser::Method::kPost: return "POST";
        case Http1Parser::Method::kHead: return "HEAD";
        case Http1Parser::Method::kOther: return "other";
        case Http1Parser::Method::kNone: return "-";
    }
    return "?";
}

// Every event in order; body bytes are joined up to the end of their
// message, so the log does not depend on where the input was cut.
struct Recorder {
    explicit Recorder(const Http1Parser::Limits& limits, bool server) : parser(limits, server) {}

    void read(std::string_view in) {
        for (Event e; (e = parser.feed(in)) != Event::kNone;) record(e);
        // Everything is taken, except by a parser that reads no more.
        if (!parser.closed()) {
            EXPECT_TRUE(in.empty());
        }
    }
    void record(Event e) {
        const Http1Parser::Message& m = parser.message();
        switch (e) {
            case Event::kStartLine:
                log.push_back(std::string("start ") + method_name(m.method) + " " + m.target);
                break;
            case Event::kField:
                log.push_back("field " + std::string(parser.line().name) + "=" + std::string(parser.line().value));
                break;
            case Event::kHeadEnd: log.push_back("head " + summary(parser)); break;
            case Event::kData: body += parser.data(); break;
            case Event::kMessage:
                log.push_back("message " + body);
                body.clear();
                break;
            case Event::kRefused:
                // A refused message's bytes are dropped, however many arrived.
                log.push_back("refused " + std::to_string(m.refusal));
                body.clear();
                break;
            case Event::kNone: break;
        }
    }
    Log finish() {
        if (Event e = parser.finish(); e != Event::kNone) record(e);
        if (!body.empty()) log.push_back("partial " + body);
        log.push_back(std::string("then ") + phase_name(parser.phase()));
        return log;
    }

    Http1Parser parser;
    Log log;
    std::string body;
};

struct Case {
    const char* name;
    bool server;
    Http1Parser::Limits limits;
    std::string input;
    Log events;  // finished with the phase the parser is left in
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grind(c.input, c.events, [&c](Pass& pass) {
            Recorder r(c.limits, c.server);
            for (std::string_view piece : pass) r.read(piece);
            return r.finish();
        });
    }
}

TEST(Http1Parser, RequestsWholeBytewiseAndCutEverywhere) {
    run({
        {"sized post",
         true,
         kLimits,
         "POST /p?q=1 HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         {"start POST /p?q=1", "field Host=h", "field Content-Length=5", "head body 5 HTTP/1.1 length", "message hello",
          "then start"}},
        {"get without a body",
         true,
         kLimits,
         "GET / HTTP/1.0\r\n\r\n",
         {"start GET /", "head body 0 HTTP/1.0", "message ", "then start"}},
        {"get with a length",
         true,
         kLimits,
         "GET / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
         {"start GET /", "field Content-Length=2", "head body 2 HTTP/1.1 length", "message ab", "then start"}},
        {"post without framing fields has no body",
         true,
         kLimits,
         "POST / HTTP/1.1\r\n\r\nPOST",
         {"start POST /", "head body 0 HTTP/1.1", "message ", "then start"}},
        {"chunked with extensions and a trailer",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;a=\"b\"\r\nhello\r\nB \t;x\r\n world, ok!\r\n"
         "0\r\nX-T: 1\r\n\r\n",
         {"start POST /", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 chunked", "message hello world, ok!",
          "then start"}},
        {"chunk data that looks like lines",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n\r\n\r\n\r\n0\r\n\r\n",
         {"start POST /", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 chunked", "message \r\n\r\n",
          "then start"}},
        {"pipelined, with empty lines between and a record of its own each",
         true,
         kLimits,
         "POST /1 HTTP/1.1\r\nConnection: keep-alive, close\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx"
         "\r\n\r\nGET /2 HTTP/1.1\r\nUpgrade: websocket\r\nSec-WebSocket-Key: k==\r\n"
         "Sec-WebSocket-Protocol: chat\r\nClient-Timestamp: 12\r\nError-Code: 503\r\n\r\nGET /3 HTTP/1.1\r\n\r\n",
         {"start POST /1", "field Connection=keep-alive, close", "field Expect=100-continue", "field Content-Length=1",
          "head body 1 HTTP/1.1 length keep-alive close expect", "message x", "start GET /2", "field Upgrade=websocket",
          "field Sec-WebSocket-Key=k==", "field Sec-WebSocket-Protocol=chat", "field Client-Timestamp=12",
          "field Error-Code=503", "head body 0 HTTP/1.1 upgrade=websocket key=k== protocol=chat ts=12 error=503",
          "message ", "start GET /3", "head body 0 HTTP/1.1", "message ", "then start"}},
        {"a bare LF ends no line",
         true,
         kLimits,
         "GET / HTTP/1.1\r\nX-A: a\nb\r\n\r\n",
         {"start GET /", "field =", "refused 400", "then closed"}},
        {"a head cut short waits",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nab",
         {"start POST /", "field Content-Length=3", "head body 3 HTTP/1.1 length", "partial ab", "then body"}},
    });
}

TEST(Http1Parser, RefusalsWholeBytewiseAndCutEverywhere) {
    const std::string chunked = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const Log chunked_head = {"start POST /", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 chunked"};
    auto after_chunked_head = [&](std::vector<std::string> more) {
        Log log = chunked_head;
        log.insert(log.end(), more.begin(), more.end());
        return log;
    };
    run({
        {"folded line",
         true,
         kLimits,
         "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
         {"start GET /", "field X=a", "refused 400", "then closed"}},
        {"no request line", true, kLimits, "GETTING THERE\r\n\r\n", {"start - ", "refused 400", "then closed"}},
        {"a method not served",
         true,
         kLimits,
         "PUT /x HTTP/1.1\r\n\r\n",
         {"start other ", "refused 501", "then closed"}},
        {"HEAD is named", true, kLimits, "HEAD / HTTP/1.1\r\n\r\n", {"start HEAD ", "refused 501", "then closed"}},
        {"a version not spoken",
         true,
         kLimits,
         "POST / HTTP/2.0\r\n\r\n",
         {"start POST ", "refused 505", "then closed"}},
        {"control bytes in the target",
         true,
         kLimits,
         "GET /a\x01 HTTP/1.1\r\n\r\n",
         {"start GET ", "refused 400", "then closed"}},
        {"length and chunks",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"start POST /", "field Content-Length=1", "field Transfer-Encoding=chunked", "refused 400", "then closed"}},
        {"chunks in HTTP/1.0",
         true,
         kLimits,
         "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         {"start POST /", "field Transfer-Encoding=chunked", "refused 400", "then closed"}},
        {"two lengths that differ",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         {"start POST /", "field Content-Length=1", "field Content-Length=2", "refused 400", "then closed"}},
        {"a coding not served",
         true,
         kLimits,
         "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
         {"start POST /", "field Transfer-Encoding=gzip", "refused 501", "then closed"}},
        {"a length past the body limit",
         true,
         kSmall,
         "POST / HTTP/1.1\r\nContent-Length: 17\r\n\r\n",
         {"start POST /", "field Content-Length=17", "refused 413", "then closed"}},
        {"a line past the line limit",
         true,
         kSmall,
         "GET /" + std::string(40, 'a') + " HTTP/1.1\r\n\r\n",
         {"refused 431", "then closed"}},
        {"a head past the head limit",
         true,
         kSmall,
         "GET / HTTP/1.1\r\nX-1: 0123456789012345\r\nX-2: 0123456789012345\r\nX-3: 0123456789012345\r\n"
         "X-4: 0123456789012345\r\n\r\n",
         {"start GET /", "field X-1=0123456789012345", "field X-2=0123456789012345", "field X-3=0123456789012345",
          "refused 431", "then closed"}},
        {"a bad chunk size", true, kLimits, chunked + "5x\r\nhello\r\n0\r\n\r\n",
         after_chunked_head({"refused 400", "then closed"})},
        {"chunks past the body limit",
         true,
         kSmall,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n8\r\n",
         {"start POST /", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 chunked", "refused 413",
          "then closed"}},
        {"a chunk size line past the line limit",
         true,
         kSmall,
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(40, '0') + "\r\n",
         {"start POST /", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 chunked", "refused 400",
          "then closed"}},
        {"no CR LF after chunk data", true, kLimits, chunked + "2\r\nhiX\r\n",
         after_chunked_head({"refused 400", "then closed"})},
        {"a trailer line outside the field grammar", true, kLimits, chunked + "0\r\nno colon\r\n\r\n",
         after_chunked_head({"refused 400", "then closed"})},
        {"nothing is read after a refusal",
         true,
         kLimits,
         "PUT / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n",
         {"start other ", "refused 501", "then closed"}},
    });
}

TEST(Http1Parser, ResponsesWholeBytewiseAndCutEverywhere) {
    run({
        {"sized",
         false,
         kLimits,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
         {"start - ", "field Content-Length=2", "head body 2 HTTP/1.1 status=200 length", "message ok", "then start"}},
        {"an interim response first",
         false,
         kLimits,
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
         {"start - ", "head start HTTP/1.1 status=100", "start - ", "field Content-Length=0",
          "head body 0 HTTP/1.1 status=201 length", "message ", "then start"}},
        {"no content",
         false,
         kLimits,
         "HTTP/1.1 204 No Content\r\n\r\n",
         {"start - ", "head body 0 HTTP/1.1 status=204", "message ", "then start"}},
        {"a body the close ends",
         false,
         kLimits,
         "HTTP/1.0 200 OK\r\n\r\nall\r\n\r\nof it",
         {"start - ", "head until close HTTP/1.0 status=200", "message all\r\n\r\nof it", "then closed"}},
        {"a body the close ends, past the limit",
         false,
         kSmall,
         "HTTP/1.0 200 OK\r\n\r\n0123456789abcdefg",
         {"start - ", "head until close HTTP/1.0 status=200", "refused 413", "then closed"}},
        {"chunked",
         false,
         kLimits,
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         {"start - ", "field Transfer-Encoding=chunked", "head chunks HTTP/1.1 status=200 chunked", "message abc",
          "then start"}},
        {"a request line is no status line",
         false,
         kLimits,
         "GET / HTTP/1.1\r\n\r\n",
         {"start - ", "refused 400", "then closed"}},
        // A response's lines are read as they are, whatever their grammar.
        {"lines outside the field grammar",
         false,
         kLimits,
         "HTTP/1.1 200\r\nbad line\r\nContent-Length: 0\r\n\r\n",
         {"start - ", "field =", "field Content-Length=0", "head body 0 HTTP/1.1 status=200 length", "message ",
          "then start"}},
    });
}

TEST(Http1Parser, ViewsPointIntoTheInputWhenALineIsWhole) {
    Http1Parser p(kLimits, true);
    const std::string in = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
    std::string_view rest = in;
    ASSERT_EQ(p.feed(rest), Event::kStartLine);
    ASSERT_EQ(p.feed(rest), Event::kField);
    // Read in place: the value is a view of the input itself.
    EXPECT_EQ(p.line().value.data(), in.data() + in.find("3\r\n"));
    ASSERT_EQ(p.feed(rest), Event::kHeadEnd);
    ASSERT_EQ(p.feed(rest), Event::kData);
    EXPECT_EQ(p.data().data(), in.data() + in.size() - 3);
    EXPECT_EQ(p.feed(rest), Event::kMessage);
    EXPECT_EQ(p.feed(rest), Event::kNone);
    EXPECT_TRUE(rest.empty());
    // The record stays until the next message begins.
    EXPECT_EQ(p.message().target, "/x");
    EXPECT_EQ(p.chunk_size(), 3);
}

TEST(Http1Parser, ALineCutBetweenInputsIsKeptAndLimitsApplyToTheWhole) {
    Http1Parser p({20, 1024, 100}, true);
    std::string_view a = "GET /0123";
    EXPECT_EQ(p.feed(a), Event::kNone);
    EXPECT_TRUE(a.empty());
    std::string_view b = "456789 HTTP/1.1\r";  // 26 bytes with the first part: over the line limit
    EXPECT_EQ(p.feed(b), Event::kRefused);
    EXPECT_EQ(p.message().refusal, 431);
    EXPECT_TRUE(p.closed());
    std::string_view c = "\n\r\n";
    EXPECT_EQ(p.feed(c), Event::kNone);
    EXPECT_EQ(c.size(), 3u);  // nothing more is read
}

TEST(Http1Parser, LimitsAndSideApplyFromTheNextByte) {
    Http1Parser p(kLimits, true);
    std::string_view first = "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n01234567890123456789";
    Event e;
    while ((e = p.feed(first)) != Event::kNone && e != Event::kMessage) {
    }
    EXPECT_EQ(e, Event::kMessage);
    p.set_limits(kSmall);
    std::string_view second = "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\n";
    while ((e = p.feed(second)) != Event::kNone && e != Event::kRefused) {
    }
    EXPECT_EQ(e, Event::kRefused);
    EXPECT_EQ(p.message().refusal, 413);

    Http1Parser client(kLimits, true);
    client.set_server(false);
    std::string_view status = "HTTP/1.1 404 Not Found\r\n";
    EXPECT_EQ(client.feed(status), Event::kStartLine);
    EXPECT_EQ(client.message().status, 404);
}

TEST(Http1Parser, RefusalsItsReaderDecides) {
    Http1Parser p(kLimits, true);
    std::string_view in = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab";
    EXPECT_EQ(p.feed(in), Event::kStartLine);
    p.refuse(401);
    EXPECT_EQ(p.feed(in), Event::kRefused);
    EXPECT_EQ(p.message().refusal, 401);
    EXPECT_EQ(p.feed(in), Event::kNone);
    EXPECT_EQ(p.phase(), Phase::kClosed);

    // A close leaves nothing to read; finish() completes only a body that
    // the close ends.
    Http1Parser q(kLimits, true);
    q.close();
    std::string_view more = "GET / HTTP/1.1\r\n\r\n";
    EXPECT_EQ(q.feed(more), Event::kNone);
    EXPECT_EQ(more.size(), 18u);
    EXPECT_EQ(q.finish(), Event::kNone);
}

TEST(Http1Parser, OneLineAtATimeAppliesToTheRecord) {
    Http1Parser p(kLimits, true);
    const HeadLine& start = p.read_line("GET /a HTTP/1.1", true);
    EXPECT_EQ(start.kind, HeadLine::kRequest);
    EXPECT_TRUE(p.message().start_line_ok);
    EXPECT_EQ(p.chunk_size(), 0);  // a GET announces an empty body
    EXPECT_EQ(p.read_line("Content-Length: 7", false).refuse, 0);
    EXPECT_EQ(p.chunk_size(), 7);
    EXPECT_EQ(p.read_line("Content-Length: 8", false).refuse, 400);
    EXPECT_EQ(p.message().refusal, 400);
    // A new message starts with a fresh record; the announced length stays.
    p.read_line("POST /b HTTP/1.1", true);
    EXPECT_EQ(p.message().refusal, 0);
    EXPECT_FALSE(p.message().length_seen);
    EXPECT_EQ(p.message().target, "/b");
    EXPECT_EQ(p.chunk_size(), 7);
}

}  // namespace
