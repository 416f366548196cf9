#include "veltrine/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "scripted_peer.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;
using test_support::ScriptedPeer;

namespace {

using clock_type = std::chrono::steady_clock;

// Reads one request, answers `reply`, then closes or waits for the client to.
std::function<void(ScriptedPeer::Conn&)> answer(std::string reply, bool close) {
    return [reply = std::move(reply), close](ScriptedPeer::Conn& c) {
        c.read_request();
        c.send(reply);
        if (close)
            c.close();
        else
            c.wait_close();
    };
}

struct Logged {
    template <typename F>
    explicit Logged(F&& call) {
        testing::internal::CaptureStderr();
        call();
        text = testing::internal::GetCapturedStderr();
    }
    bool has(const std::string& part) const { return text.find(part) != std::string::npos; }
    std::string text;
};

TEST(HttpClient, PostSendsOneFormRequest) {
    struct Case {
        std::string data, expected_tail;
    };
    for (const Case& c : {Case{"a=1&b=2",
                               "Content-Length: 7\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                               "Connection: close\r\n\r\na=1&b=2"},
                          Case{"", "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n"}}) {
        SCOPED_TRACE(c.data);
        ScriptedPeer peer(answer("HTTP/1.1 200 OK\r\n\r\n", true));
        int status = 0;
        Logged log([&] { status = simple_http_post("127.0.0.1", peer.port_text(), "/register?pod=1", c.data); });
        EXPECT_EQ(status, 200);
        EXPECT_EQ(log.text, "");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0], "POST /register?pod=1 HTTP/1.0\r\nHost: 127.0.0.1:" + peer.port_text() +
                                          "\r\nAccept: */*\r\n" + c.expected_tail);
    }
}

TEST(HttpClient, PostReadsOnlyTheStatusLine) {
    struct Case {
        const char* name;
        std::string reply;
        bool close;  // the peer closes after its bytes; otherwise it keeps the connection open
        int status;
        const char* log;  // expected log text, "" for none
    };
    const std::vector<Case> cases = {
        {"created, peer stays", "HTTP/1.1 201 Created\r\n", false, 201,
         "[WARN] response returned with status code is 201, not 200\n"},
        {"1.0 ok, peer silent", "HTTP/1.0 200 OK\r\n", false, 200, ""},
        {"with headers", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!", true, 404,
         "[WARN] response returned with status code is 404, not 200\n"},
        {"no version prefix", "HTP/1.1 200 OK\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"lower-case prefix", "http/1.1 200 OK\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"no number", "HTTP/1.1 OK\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"negative", "HTTP/1.1 -5 x\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"too large", "HTTP/1.1 1000 x\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"one word", "hello\r\n", true, -1, "[WARN] got invalid http response\n"},
        {"peer closes first", "", true, -1, "[WARN] unexpected exception when making http post -- "},
        {"line never ends", "HTTP/1.1 200", true, -1, "[WARN] unexpected exception when making http post -- "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(answer(c.reply, c.close));
        int status = 0;
        const auto start = clock_type::now();
        Logged log([&] { status = simple_http_post("127.0.0.1", peer.port_text(), "/p", "x=1"); });
        EXPECT_EQ(status, c.status);
        EXPECT_LT(clock_type::now() - start, 3s);
        if (*c.log)
            EXPECT_EQ(log.text.rfind(c.log, 0), 0u) << log.text;
        else
            EXPECT_EQ(log.text, "");
    }
}

TEST(HttpClient, GetReadsOneWholeResponse) {
    struct Case {
        const char* name;
        std::string reply;
        bool close;
        std::string body;
        const char* log;
    };
    const std::vector<Case> cases = {
        {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, "hello", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         false, "hello world", ""},
        {"until close", "HTTP/1.1 200 OK\r\n\r\nto the end", true, "to the end", ""},
        {"created", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nid", false, "id", ""},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, "", ""},
        {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope", false, "",
         "[ERROR] http GET response status code is not 2xx, but 404\n"},
        {"garbage", "SMTP ready\r\n\r\n", true, "", "[ERROR] Failed in http GET request, "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer peer(answer(c.reply, c.close));
        std::string body = "unset";
        Logged log([&] { body = simple_http_get("127.0.0.1", peer.port_text(), "/status?q=1"); });
        EXPECT_EQ(body, c.body);
        if (*c.log)
            EXPECT_EQ(log.text.rfind(c.log, 0), 0u) << log.text;
        else
            EXPECT_EQ(log.text, "");
        ASSERT_EQ(peer.requests().size(), 1u);
        EXPECT_EQ(peer.requests()[0],
                  "GET /status?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Boost.Beast/144\r\n\r\n");
    }
}

TEST(HttpClient, RefusedAndForbiddenTextsFailBeforeSending) {
    std::string closed_port;
    {
        ScriptedPeer gone([](ScriptedPeer::Conn&) {});
        closed_port = gone.port_text();
    }
    Logged refused([&] {
        EXPECT_EQ(simple_http_post("127.0.0.1", closed_port, "/p", "x"), -1);
        EXPECT_EQ(simple_http_get("127.0.0.1", closed_port, "/p"), "");
    });
    EXPECT_TRUE(refused.has("[WARN] unexpected exception when making http post -- Connection refused\n"))
        << refused.text;
    EXPECT_TRUE(refused.has("[ERROR] Failed in http GET request, Connection refused\n")) << refused.text;

    ScriptedPeer peer(answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true));
    struct Parts {
        std::string host, port, path;
    };
    for (const Parts& p :
         {Parts{"127.0.0.1\r\nX-Injected: 1", peer.port_text(), "/p"},
          Parts{"127.0.0.1", peer.port_text() + "\n", "/p"},
          Parts{"127.0.0.1", peer.port_text(), "/p HTTP/1.1\r\nX: y"}, Parts{"127.0.0.1", peer.port_text(), "/a b"}}) {
        Logged log([&] {
            EXPECT_EQ(simple_http_post(p.host, p.port, p.path, "x"), -1);
            EXPECT_EQ(simple_http_get(p.host, p.port, p.path), "");
        });
        EXPECT_TRUE(log.has("-- host, port or path holds control characters or blanks\n")) << log.text;
        EXPECT_TRUE(log.has("Failed in http GET request, host, port or path holds")) << log.text;
    }
    EXPECT_EQ(peer.connections(), 0);
}

TEST(HttpClient, SilentPeerEndsTheCallWithinItsLimit) {
    ScriptedPeer silent([](ScriptedPeer::Conn& c) { c.wait_close(); });
    const auto start = clock_type::now();
    auto post =
        std::async(std::launch::async, [&] { return simple_http_post("127.0.0.1", silent.port_text(), "/p", ""); });
    auto get = std::async(std::launch::async, [&] { return simple_http_get("127.0.0.1", silent.port_text(), "/p"); });
    testing::internal::CaptureStderr();
    const int status = post.get();
    const std::string body = get.get();
    const std::string log = testing::internal::GetCapturedStderr();
    const auto took = clock_type::now() - start;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(body, "");
    EXPECT_GE(took, 9s);
    EXPECT_LT(took, 13s);
    EXPECT_NE(log.find("[WARN] unexpected exception when making http post -- Connection timed out\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[ERROR] Failed in http GET request, Connection timed out\n"), std::string::npos) << log;
}

}  // namespace
