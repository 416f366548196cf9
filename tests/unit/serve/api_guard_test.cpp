/*
 * Checks which requests the guard made by api_guard lets through to the function it wraps. A
 * request is played by signalling its method, resource and headers to the hook and then calling
 * the handler with the body, and send() turns the reply or the thrown handler_exception into one
 * string to compare. Table rows take a fresh pair from connect(), while tests about state carried
 * between requests keep using one pair. The last tests put the same pair behind a WebSocketConn to
 * see how long an admission lasts once the connection is upgraded.
 */
#include <gtest/gtest.h>

// Must stand before md5.h is included: Crypto++ offers MD5 under the name CryptoPP::Weak, which
// md5_of uses, only when this is defined.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/hmac.h>
#include <cryptopp/md5.h>
#include <cryptopp/sha.h>

#include <string>
#include <utility>
#include <vector>

#include "http_date_now.h"
#include "veltrine/core.h"
#include "veltrine/handlers.h"
#include "veltrine/property.h"
#include "websocket_frames.h"

using namespace oru::veltrine;
using namespace oru::veltrine::test_support;

namespace {

const std::string kToken = "T0KEN-abc123";
// SignedTextLayout spells this path and the content type out as literals, so a change to either
// constant has to be made there too.
const std::string kResource = "/api/builtin/ping";
const std::string kType = "text/plain";
// Signed requests must carry a current date.
const std::string kDate = http_date_now();

const CryptoPP::byte* bytes(const std::string& s) { return reinterpret_cast<const CryptoPP::byte*>(s.data()); }

// Computed here with Crypto++ directly, not through the library's helper.
std::string hmac_sha1_b64(const std::string& key, const std::string& text) {
    // The source pumps the whole text in its constructor, so out is complete when that statement
    // ends. Each filter owns and deletes the one attached to it, but hmac is passed by reference
    // and must outlive the chain. The encoder's false turns line breaks off; a newline in the
    // result would spoil the header value.
    std::string out;
    CryptoPP::HMAC<CryptoPP::SHA1> hmac(bytes(key), key.size());
    CryptoPP::StringSource(
        text, true, new CryptoPP::HashFilter(hmac, new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false)));
    return out;
}

std::string md5_of(const std::string& body, bool hex) {
    std::string out;
    CryptoPP::Weak::MD5 md5;
    // The cast gives both branches of the conditional a common pointer type, as the two encoder
    // classes do not convert to each other. The two false arguments differ in meaning: lower-case
    // digits for hex, no line breaks for Base64. The HashFilter below takes ownership of enc.
    CryptoPP::BufferedTransformation* enc = hex ? static_cast<CryptoPP::BufferedTransformation*>(
                                                      new CryptoPP::HexEncoder(new CryptoPP::StringSink(out), false))
                                                : new CryptoPP::Base64Encoder(new CryptoPP::StringSink(out), false);
    CryptoPP::StringSource(body, true, new CryptoPP::HashFilter(md5, enc));
    return out;
}

// One request as the HTTP/1.1 parser signals it; a header is left out when
// its value is nullptr.
struct Request {
    std::string method = "POST";
    std::string resource = kResource;
    // These three pointers own nothing, so the strings behind them must live until send() returns.
    // A nullptr sends no signal, while "" signals a header with an empty value; the guard treats
    // the two differently for Content-MD5.
    const char* md5 = nullptr;
    const char* type = kType.c_str();
    const char* date = kDate.c_str();
    std::string authorization;
    // Kept apart from the string so that a missing header and an empty one can both be expressed.
    bool send_authorization = true;
    std::string body = "hello";
};

void signal(const SigHook& hook, const Request& r) {
    // The method goes first because it marks the start of a new request. The spellings
    // "Content-type" and "authorization" differ from the names the guard stores, so these signals
    // also depend on its case folding.
    hook("_Request-Method", r.method);
    hook("_Canonicalized-Resource", r.resource);
    if (r.md5) hook("Content-MD5", r.md5);
    if (r.type) hook("Content-type", r.type);
    if (r.date) hook("Date", r.date);
    if (r.send_authorization) hook("authorization", r.authorization);
}

// The reply, or "401:<text>" when refused.
std::string send(const std::pair<MsgHandler, SigHook>& conn, const Request& r) {
    // All signals have to reach the hook before the handler runs, because the handler decides from
    // what has been recorded so far.
    signal(conn.second, r);
    try {
        return conn.first(r.body);
    } catch (const handler_exception& e) {
        return std::to_string(e.code()) + ":" + e.what();
    }
}

std::pair<MsgHandler, SigHook> connect(const std::string& token = kToken) {
    // api_guard returns a factory, and the trailing call makes the pair for one connection. The
    // "ok:" prefix proves that the wrapped function ran and was given the body.
    return api_guard(token, [](const std::string& body) { return "ok:" + body; })();
}

std::string sign(const std::string& key, const std::string& method, const std::string& md5,
                 const std::string& date = kDate) {
    // Type and resource are fixed here, so a Request that changes either no longer matches its
    // signature. An empty md5 still takes up its line. The scheme with its blank is four
    // characters long, which TokenForms uses to cut it off.
    return "ORU " + hmac_sha1_b64(key, method + "\n" + md5 + "\n" + kType + "\n" + date + "\n" + kResource);
}

std::string date_text(const char* format, long offset) {
    // The offset is in seconds, negative for the past. The time is broken down as UTC because the
    // formats passed in write GMT or +0000 as plain text.
    const time_t t = ::time(nullptr) + offset;
    struct tm tm {};
    ::gmtime_r(&t, &tm);
    // The longest text the callers ask for, such as "Wednesday, 30-Sep-26 23:59:59 GMT", has 33
    // characters. A format that overflowed the buffer would leave its contents unspecified.
    char text[64];
    ::strftime(text, sizeof text, format, &tm);
    return text;
}

// One text serves for each kind of refusal, so a caller cannot tell a wrong token from an old date
// or a changed body.
const std::string kRefused = "401:Authorization failed.";

TEST(ApiGuard, TokenForms) {
    const std::string good_sig = sign(kToken, "POST", "");
    // A SHA-1 digest has 20 bytes, which Base64 writes as 7 groups of 4 characters, 28 in all,
    // after the 4 of the scheme. The rows below that use substr(4) rely on this layout.
    ASSERT_EQ(good_sig.size(), 4u + 28u);
    struct Case {
        const char* name;
        std::string authorization;
        bool admitted;
    };
    // Schemes are matched with their case and their blank, and the token must match as a whole:
    // one byte less or more is refused. The rows signed with another key or for another method are
    // well formed and fail on the signature alone.
    const std::vector<Case> cases = {
        {"plain", kToken, true},
        {"bearer", "Bearer " + kToken, true},
        {"signed", good_sig, true},
        {"lower-case bearer", "bearer " + kToken, false},
        {"bearer without blank", "Bearer" + kToken, false},
        {"trailing blank", kToken + " ", false},
        {"prefix of token", kToken.substr(0, kToken.size() - 1), false},
        {"token plus byte", kToken + "x", false},
        {"empty", "", false},
        {"signed with other key", sign("other", "POST", ""), false},
        {"signed for other method", sign(kToken, "GET", ""), false},
        {"lower-case scheme", "oru " + good_sig.substr(4), false},
        {"bare signature", good_sig.substr(4), false},
    };
    for (const auto& c : cases) {
        auto conn = connect();
        Request r;
        r.authorization = c.authorization;
        EXPECT_EQ(send(conn, r), c.admitted ? "ok:hello" : kRefused) << c.name;
    }
}

TEST(ApiGuard, SignedRequestsCarryACurrentDate) {
    struct Case {
        const char* name;
        std::string date;
        bool sent;
        bool admitted;
    };
    // The rows close in on the permitted difference from both sides: 14 minutes either way passes,
    // 16 minutes back or an hour ahead does not. The lower-case row sets the ASCII case bit of the
    // first letter, so 'M' (0x4D) becomes 'm' (0x6D).
    const std::vector<Case> cases = {
        {"now", kDate, true, true},
        {"14 minutes ago", http_date_now(-14 * 60), true, true},
        {"14 minutes ahead", http_date_now(14 * 60), true, true},
        {"RFC 850 form, now", date_text("%A, %d-%b-%y %H:%M:%S GMT", 0), true, true},
        {"asctime form, now", date_text("%a %b %e %H:%M:%S %Y", 0), true, true},
        {"from 2001", "Mon, 01 Jan 2001 00:00:00 GMT", true, false},
        {"16 minutes ago", http_date_now(-16 * 60), true, false},
        {"an hour ahead", http_date_now(3600), true, false},
        {"unparsable", "yesterday", true, false},
        {"not GMT", date_text("%a, %d %b %Y %H:%M:%S +0000", 0), true, false},
        {"lower-case day name", std::string(1, static_cast<char>(kDate[0] | 0x20)) + kDate.substr(1), true, false},
        {"empty", "", true, false},
        {"missing", "", false, false},
    };
    for (const auto& c : cases) {
        auto conn = connect();
        Request r;
        r.date = c.sent ? c.date.c_str() : nullptr;
        // The signature covers the very date of the row, so it fits even when that date is old,
        // malformed or empty. A refusal therefore comes from the date check and not from a
        // mismatched signature.
        r.authorization = sign(kToken, "POST", "", c.date);
        EXPECT_EQ(send(conn, r), c.admitted ? "ok:hello" : kRefused) << c.name << ": " << c.date;
    }
    // Plain and Bearer tokens do not look at the date.
    for (const std::string& auth : {kToken, "Bearer " + kToken}) {
        auto conn = connect();
        Request r;
        r.date = "Mon, 01 Jan 2001 00:00:00 GMT";
        r.authorization = auth;
        EXPECT_EQ(send(conn, r), "ok:hello") << auth;
    }
}

TEST(ApiGuard, MissingAuthorizationIsRefused) {
    auto conn = connect();
    Request r;
    r.send_authorization = false;
    EXPECT_EQ(send(conn, r), kRefused);
}

TEST(ApiGuard, SignedTextLayout) {
    // With no Content-MD5 the second line is empty but stays in place, hence the two newlines
    // after POST. No newline follows the resource.
    EXPECT_EQ(APIGuard::signed_text("POST", "", kType, kDate, kResource),
              "POST\n\ntext/plain\n" + kDate + "\n/api/builtin/ping");
}

TEST(ApiGuard, EveryRequestIsExaminedOnItsOwn) {
    auto conn = connect();
    Request admitted;
    admitted.authorization = kToken;
    Request bare;
    bare.send_authorization = false;

    EXPECT_EQ(send(conn, admitted), "ok:hello");
    // Same connection, next request line without Authorization.
    EXPECT_EQ(send(conn, bare), kRefused);
    // A refusal does not poison the connection either.
    EXPECT_EQ(send(conn, admitted), "ok:hello");

    // Without a new request line (HTTP/2 signals only Authorization), one
    // recorded token still admits one request only.
    conn.second("Authorization", kToken);
    // This call uses up the recorded token, so the next one finds no authorization although the
    // hook has heard nothing new in between.
    EXPECT_EQ(conn.first("a"), "ok:a");
    EXPECT_EQ(
        [&] {
            try {
                return conn.first("b");
            } catch (const handler_exception& e) {
                return std::to_string(e.code()) + ":" + e.what();
            }
        }(),
        kRefused);
}

TEST(ApiGuard, HeadersDoNotLeakIntoTheNextRequest) {
    // A signature needs this request's own Content-MD5: one sent on an
    // earlier request must not count.
    auto conn = connect();
    Request first;
    // The wrong digest does no harm here because a plain token is not tied to the body. Were it
    // still recorded for the second request, the text to sign would contain "bogus" and the
    // signature made over an empty line would fail.
    first.md5 = "bogus";
    first.authorization = kToken;
    EXPECT_EQ(send(conn, first), "ok:hello");
    Request second;
    second.authorization = sign(kToken, "POST", "");
    EXPECT_EQ(send(conn, second), "ok:hello");
}

TEST(ApiGuard, ConnectionsDoNotShareAdmission) {
    // One factory serves both connections, so the recorded headers must belong to the pair it
    // returns and not to the factory.
    auto init = api_guard(kToken, [](const std::string& body) { return body; });
    auto a = init();
    auto b = init();
    a.second("_Request-Method", "POST");
    a.second("Authorization", kToken);
    b.second("_Request-Method", "POST");
    EXPECT_EQ(a.first("x"), "x");
    EXPECT_THROW(b.first("y"), handler_exception);
}

TEST(ApiGuard, ContentMd5MustMatchTheBodyOnSignedRequests) {
    const std::string body = "the body";
    const std::string b64 = md5_of(body, false);
    const std::string hex = md5_of(body, true);
    const std::string other = md5_of("another body", false);
    struct Case {
        const char* name;
        std::string md5;
        std::string sent_body;
        bool admitted;
    };
    // An empty Content-MD5 header is refused even though the signature covers the same empty line,
    // whereas a signed request without the header is admitted in TokenForms.
    const std::vector<Case> cases = {
        {"base64 digest", b64, body, true},
        {"hex digest", hex, body, true},
        {"digest of other body", other, body, false},
        {"body changed", b64, "the b0dy", false},
        {"empty header", "", body, false},
    };
    for (const auto& c : cases) {
        auto conn = connect();
        Request r;
        r.md5 = c.md5.c_str();
        r.body = c.sent_body;
        // Signing the digest exactly as sent makes the signature fit in each row. The refusals
        // thus come from comparing the header with the body, as with "the b0dy" sent under the
        // digest of "the body".
        r.authorization = sign(kToken, "POST", c.md5);
        EXPECT_EQ(send(conn, r), c.admitted ? "ok:" + c.sent_body : kRefused) << c.name;
    }
    // A plain token is not tied to the body.
    auto conn = connect();
    Request r;
    r.md5 = other.c_str();
    r.authorization = kToken;
    EXPECT_EQ(send(conn, r), "ok:hello");
}

TEST(ApiGuard, EmptyTokenAdmitsNothing) {
    // An empty token must not turn into one that an empty header, or "Bearer " with nothing after
    // it, would equal.
    auto conn = connect("");
    Request r;
    r.send_authorization = false;
    EXPECT_EQ(send(conn, r), kRefused);
    r.send_authorization = true;
    r.authorization = "";
    EXPECT_EQ(send(conn, r), kRefused);
    r.authorization = "Bearer ";
    EXPECT_EQ(send(conn, r), kRefused);
}

TEST(ApiGuard, HookRecordsOnlyItsNamesWithAsciiFolding) {
    APIGuard guard(kToken, [](const std::string& s) { return s; });
    struct Case {
        const char* sig;
        bool consumed;
        const char* stored_as;
    };
    // Names match whole and regardless of ASCII case: a trailing blank, a missing letter or a
    // non-ASCII byte makes the hook return false. The last column is the spelling under which
    // field() finds the value.
    const std::vector<Case> cases = {
        {"CONTENT-MD5", true, "Content-Md5"},
        {"content-type", true, "Content-Type"},
        {"DATE", true, "Date"},
        {"aUtHoRiZaTiOn", true, "Authorization"},
        {"_canonicalized-resource", true, "_Canonicalized-Resource"},
        {"Host", false, nullptr},
        {"Authorization ", false, nullptr},
        {"D\xc3\xa1te", false, nullptr},
        {"Dat", false, nullptr},
    };
    for (const auto& c : cases) {
        // The signal name doubles as the value, so field() returns the spelling that was sent and
        // shows which row stored it.
        EXPECT_EQ(guard.sig_handler(c.sig, c.sig), c.consumed) << c.sig;
        if (c.stored_as) {
            EXPECT_EQ(guard.field(c.stored_as), c.sig);
        }
    }
    // Once disabled, the hook consumes nothing more but keeps what it has, so Date still holds
    // "DATE" from the third row and not "later".
    guard.disable_header();
    EXPECT_FALSE(guard.sig_handler("Date", "later"));
    EXPECT_EQ(guard.field("Date"), "DATE");
}

TEST(ApiGuard, ReplayedRequestLineAdmitsTheRealMethod) {
    // A guard made mid-request (a route switch) is handed the request line
    // again, so a client signing its real method is admitted.
    auto conn = connect();
    conn.second("_Request-Method", "GET");
    conn.second("_Canonicalized-Resource", kResource);
    conn.second("Content-Type", kType);
    conn.second("Date", kDate);
    conn.second("Authorization", sign(kToken, "GET", ""));
    EXPECT_EQ(conn.first(""), "ok:");
}

// A connection upgraded to WebSocket behind the guard: the admission at the
// upgrade covers every message after it.
struct Guarded {
    // The lambda keeps this to count calls, so a Guarded must stay at its address and must not be
    // copied or moved once built.
    explicit Guarded(const std::string& token) : conn(false) {
        auto made = api_guard(token, [this](const std::string& body) {
            ++handled;
            return "echo:" + body;
        })();
        conn.wire.sig_hook = made.second;
        conn.answer = made.first;
    }
    WebSocketConn conn;
    int handled = 0;
};

// The extra text must bring its own CRLF for each header line; an empty string adds none. The key
// is constant, so the accept value the server derives from it is constant too.
std::string upgrade_with(const std::string& extra) {
    return "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra +
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
}

TEST(WebSocketGuard, AdmittedUpgradeCoversEveryMessage) {
    for (const std::string auth : {"Authorization: tok-1\r\n", "Authorization: Bearer tok-1\r\n"}) {
        Guarded g("tok-1");
        // The upgrade and three messages arrive in a single read and the fourth in another, so the
        // admission has to hold both within a read and across reads.
        g.conn.read(upgrade_with(auth) + text("a") + text("b") + binary("c"));
        g.conn.read(text("d"));
        EXPECT_EQ(g.handled, 4) << auth;
        // Skips the handshake reply by its length so that only frames are parsed. If less than
        // that was sent, substr throws and the test fails.
        auto frames = server_frames(g.conn.sent.substr(std::string(kSwitching).size()));
        EXPECT_EQ(frames, (std::vector<Frame>{reply_frame("echo:a"), reply_frame("echo:b"), reply_frame("echo:c"),
                                              reply_frame("echo:d")}))
            << auth;
        EXPECT_FALSE(g.conn.wire.exit_);
    }
}

TEST(WebSocketGuard, RefusedUpgradeClosesOnTheFirstMessage) {
    for (const std::string auth : {"", "Authorization: wrong\r\n", "Authorization: bearer tok-1\r\n"}) {
        Guarded g("tok-1");
        g.conn.read(upgrade_with(auth) + text("a") + text("b"));
        EXPECT_EQ(g.handled, 0) << auth;
        auto frames = server_frames(g.conn.sent.substr(std::string(kSwitching).size()));
        // The handshake is still answered, and the refusal comes with the first message: its text
        // in a frame, then a close with 1011. Message "b" gets no reply.
        EXPECT_EQ(frames, (std::vector<Frame>{reply_frame("Authorization failed."), close_reply(1011)})) << auth;
        EXPECT_TRUE(g.conn.wire.exit_);
    }
}

TEST(WebSocketGuard, WithoutTheUpgradeEachRequestIsCheckedOnItsOwn) {
    // The plain HTTP guard is unchanged: an admission covers one request.
    auto made = api_guard("tok-1", [](const std::string& b) { return b; })();
    made.second("_Request-Method", "POST");
    made.second("Authorization", "tok-1");
    EXPECT_EQ(made.first("x"), "x");
    EXPECT_THROW(made.first("y"), handler_exception);
}

}  // namespace
