#include "veltrine/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "scripted_peer.h"
#include "veltrine/core.h"
#include "veltrine/event_loops.h"
#include "veltrine/logging.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;
using test_support::http_ok;
using test_support::ScriptedPeer;

namespace {

using Options = std::map<std::string, std::string>;

// Answers every request with "ok:" and its body, keeping the connection.
void echo(ScriptedPeer::Conn& c) {
    for (std::string r = c.read_request(); !r.empty(); r = c.read_request())
        c.send(http_ok("ok:" + r.substr(r.find("\r\n\r\n") + 4)));
}

std::string endpoint(const ScriptedPeer& peer, const std::string& path = "/") {
    return "http://127.0.0.1:" + peer.port_text() + path;
}

template <typename T>
T wait(std::future<T>& f, std::chrono::milliseconds limit = 5000ms) {
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no outcome in time");
    return f.get();
}

struct OptionCase {
    const char* name;
    Options options;
    size_t pool_size;
    int timeout;
    const char* warning;  // part of the WARN line, or null
};

TEST(Channel, OptionConstructorsReadTheirOptions) {
    EventLoops loops(1);
    const std::vector<OptionCase> cases = {
        {"defaults", {}, 32, 0, nullptr},
        {"given", {{"pool_size", "4"}, {"timeout", "200"}, {"token", "Bearer a b"}}, 4, 200, nullptr},
        {"leading number", {{"pool_size", "3x"}}, 3, 0, nullptr},
        {"zero pool", {{"pool_size", "0"}}, 32, 0, "[WARN] pool_size below 1 or not a number, using 32"},
        {"negative pool", {{"pool_size", "-2"}}, 32, 0, "[WARN] pool_size below 1"},
        {"no number", {{"pool_size", "many"}}, 32, 0, "[WARN] pool_size below 1"},
        {"negative timeout", {{"timeout", "-5"}}, 32, 0, "[WARN] negative timeout, using 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        Channel by_endpoint(loops, "127.0.0.1:1", c.options);
        Channel by_function(
            loops, [] { return std::string("127.0.0.1:1"); }, c.options);
        const std::string log = testing::internal::GetCapturedStderr();
        for (const Channel* ch : {&by_endpoint, &by_function}) {
            EXPECT_EQ(ch->pool_size(), c.pool_size);
            EXPECT_EQ(ch->timeout(), c.timeout);
        }
        if (c.warning)
            EXPECT_NE(log.find(c.warning), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("[WARN]"), std::string::npos) << log;
        // The option forms log nothing else.
        EXPECT_EQ(log.find("[INFO]"), std::string::npos) << log;
    }
}

TEST(Channel, TextsThatWouldBreakAHeaderLineAreRefused) {
    EventLoops loops(1);
    using namespace std::string_literals;
    for (const std::string& token : {"a\r\nX-Injected: 1"s, "nul\0x"s, "tab\tx"s, "del\x7f"s}) {
        try {
            Channel ch(loops, "127.0.0.1:1", Options{{"token", token}});
            ADD_FAILURE() << "accepted a token with a control byte";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find(token), std::string::npos);
        }
    }
    for (const std::string& url : {"http://t@h:1/\r\nX: y"s, "http://h:1/a b"s, "http://h:1/\0"s})
        EXPECT_THROW(Channel ch(loops, url), std::invalid_argument);
    Channel ok(loops, "127.0.0.1:1", Options{});
    EXPECT_THROW(ok.async_request("x", MsgHandler(), [](int, const std::string&) {}), std::invalid_argument);
    EXPECT_THROW(ok.async_request(
                     "x", [](const std::string&) { return std::string(); }, nullptr),
                 std::invalid_argument);
}

TEST(Channel, UriFormLogsWithoutItsUserInfoAndSendsTheUserAsToken) {
    ScriptedPeer peer(echo);
    EventLoops loops(1);
    const std::string where = "127.0.0.1:" + peer.port_text() + "/p;pool_size=2;timeout=900";
    testing::internal::CaptureStderr();
    Channel ch(loops, "http://s3cret:pw@" + where);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[INFO] creating new channel: http://" + where + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[INFO] setting pool_size: 2\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(ch.pool_size(), 2u);
    EXPECT_EQ(ch.timeout(), 900);
    EXPECT_EQ(ch.request("a"), "ok:a");
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_NE(peer.requests()[0].find("\r\nAuthorization: s3cret\r\n"), std::string::npos) << peer.requests()[0];
}

TEST(Channel, FunctionEndpointIsAskedAtEveryConnect) {
    // The first peer ends its connection after one answer.
    ScriptedPeer first([](ScriptedPeer::Conn& c) {
        c.read_request();
        c.send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\n1");
        c.wait_close();
    });
    ScriptedPeer second(echo);
    EventLoops loops(2);
    std::atomic<int> asked{0};
    Channel ch(
        loops, [&] { return asked++ == 0 ? endpoint(first, "/a") : endpoint(second, "/b"); },
        Options{{"pool_size", "1"}, {"token", "tok"}});
    EXPECT_EQ(ch.request("x"), "1");
    EXPECT_EQ(ch.request("y"), "ok:y");
    EXPECT_EQ(ch.request("z"), "ok:z");
    EXPECT_EQ(asked.load(), 2);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 1);
    const auto sent = second.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0],
              "POST /b HTTP/1.1\r\nHOST: 127.0.0.1\r\nContent-Length: 1\r\nConnection: Keep-Alive\r\n"
              "Keep-Alive: timeout=5, max=10000\r\nAuthorization: tok\r\n\r\ny");
}

TEST(Channel, CallbacksRunOnLoopThreadsAndAThrowingOneReturnsItsSlot) {
    ScriptedPeer peer(echo);
    EventLoops loops(2);
    Channel ch(loops, endpoint(peer), Options{{"pool_size", "1"}});
    std::promise<std::thread::id> ran;
    auto ran_on = ran.get_future();
    testing::internal::CaptureStderr();
    ASSERT_EQ(ch.async_request(
                  "a",
                  [&](const std::string&) -> std::string {
                      ran.set_value(std::this_thread::get_id());
                      throw std::runtime_error("callback broke");
                  },
                  [](int, const std::string&) {}),
              0);
    EXPECT_NE(wait(ran_on), std::this_thread::get_id());
    // With one slot, this waits for ever unless the throwing callback gave it back.
    auto next = std::async(std::launch::async, [&] { return ch.request("b"); });
    EXPECT_EQ(wait(next), "ok:b");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[ERROR] channel callback failed: callback broke"), std::string::npos) << log;
    EXPECT_EQ(peer.connections(), 1);

    // A failure reported for a request that never started arrives the same way.
    std::promise<std::pair<std::thread::id, std::string>> failed;
    auto failed_on = failed.get_future();
    ch.report_failure(
        [&](int code, const std::string& text) {
            failed.set_value({std::this_thread::get_id(), std::to_string(code) + " " + text});
        },
        1, "cannot establish connection");
    auto [thread, text] = wait(failed_on);
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(text, "1 cannot establish connection");
}

TEST(Channel, DestroyedWhileBusyStillCompletes) {
    ScriptedPeer peer([](ScriptedPeer::Conn& c) {
        c.read_request();
        std::this_thread::sleep_for(300ms);
        c.send(http_ok("late"));
        c.wait_close();
    });
    EventLoops loops(1);
    std::promise<std::string> got;
    auto answer = got.get_future();
    {
        auto ch = std::make_unique<Channel>(loops, endpoint(peer), Options{{"pool_size", "2"}});
        ASSERT_EQ(ch->async_request(
                      "x",
                      [&](const std::string& body) {
                          got.set_value(body);
                          return std::string();
                      },
                      [&](int code, const std::string& text) { got.set_value(std::to_string(code) + text); }),
                  0);
    }
    EXPECT_EQ(wait(answer), "late");
}

TEST(Channel, StoppedContextFailsRequestsInFlightAndNewOnes) {
    ScriptedPeer silent([](ScriptedPeer::Conn& c) { c.wait_close(); });
    EventLoops loops(1);
    Channel ch(loops, endpoint(silent), Options{{"pool_size", "1"}});
    auto in_flight = std::async(std::launch::async, [&] {
        try {
            ch.request("x");
            return std::string("answered");
        } catch (const handler_exception& e) {
            return std::to_string(e.code()) + " " + e.what();
        }
    });
    // A second caller waits for the only slot.
    auto waiting = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(100ms);
        try {
            ch.request("y");
            return std::string("answered");
        } catch (const handler_exception& e) {
            return std::to_string(e.code()) + " " + e.what();
        }
    });
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(silent.connections(), 1);
    loops.stop();
    EXPECT_EQ(wait(in_flight), "-1 channel context is stopped");
    EXPECT_EQ(wait(waiting), "-1 channel context is stopped");

    std::string outcome;
    std::thread::id where;
    EXPECT_EQ(ch.async_request(
                  "z", [](const std::string&) { return std::string(); },
                  [&](int code, const std::string& text) {
                      outcome = std::to_string(code) + " " + text;
                      where = std::this_thread::get_id();
                  }),
              0);
    EXPECT_EQ(outcome, "-1 channel context is stopped");
    EXPECT_EQ(where, std::this_thread::get_id());
    ch.report_failure([&](int code, const std::string& text) { outcome = std::to_string(code) + " " + text; }, 1,
                      "cannot establish connection");
    EXPECT_EQ(outcome, "1 cannot establish connection");
    EXPECT_EQ(silent.connections(), 1);
}

}  // namespace
