#include "veltrine/detail/session_impl.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "veltrine/core.h"
#include "veltrine/event_loops.h"
#include "veltrine/utils.h"

#include "line_codec.h"
#include "socket_io.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

// Holds the thread that encodes the reply to "slow" until opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    void pass() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 5s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        cv.notify_all();
    }
} slow_gate;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each line "xyz\n" is one message; a reply "r" goes out as "<r>\n". A
// message "hold" keeps the connection waiting for its reply like an HTTP/1.1
// request does; "bye" closes the connection after its reply. Decoding "ask"
// sends "[ask]\n" itself, as an interim answer; "refuse" is answered
// "[refused]\n" by decode and closes the connection; the reply to "slow"
// waits at slow_gate while it is encoded.
class LineMessages : public test_support::LineCodec {
public:
    using LineCodec::LineCodec;
    std::string encode(const char* data, int32_t size) override {
        if (line() == "slow") slow_gate.pass();
        waiting_ = false;
        if (line() == "bye") wire_.exit();
        return "<" + std::string(data, static_cast<size_t>(size)) + ">\n";
    }
    bool awaiting_reply() const override { return waiting_; }

private:
    std::string* on_line(std::string& msg) override {
        if (msg == "ask") wire_.send_from_decode("[ask]\n");
        if (msg == "refuse") {
            wire_.send_from_decode("[refused]\n");
            wire_.exit();
            wire_.clear_type();
            return nullptr;
        }
        waiting_ = true;
        return LineCodec::on_line(msg);
    }

    bool waiting_ = false;
};

struct Register {
    Register() {
        Wire::register_codec("lines", [](Wire& w, Codec* p) -> Codec* { return new LineMessages(w, p); });
    }
} register_once;

// A loop that several threads run, unlike a context's.
struct SharedLoop {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    SharedLoop() {
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~SharedLoop() {
        io.stop();
        for (auto& t : threads) t.join();
    }
};

// A connection over a socket pair, on a context's loop or on `loop`.
struct Pair {
    EventLoops ctx{2};
    int peer = -1;
    std::shared_ptr<SessionImpl> session;

    explicit Pair(size_t timeout_ms = 5000, bool async = false, SharedLoop* loop = nullptr) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[1];
        auto socket = std::make_shared<SessionImpl::socket_type>(loop ? loop->io : ctx.next_io());
        socket->assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
        session = std::make_shared<SessionImpl>(socket, timeout_ms, KeepAliveSettings{});
        session->set_async(async);
        session->wire().upgrade("lines");
    }
    ~Pair() {
        session->stop();
        if (peer >= 0) ::close(peer);
    }
    void send(const std::string& s) const {
        ASSERT_EQ(::write(peer, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    // Reads until `want` bytes arrived, the peer closed, or the time ran out.
    std::string read(size_t want, std::chrono::milliseconds limit = 3000ms) const {
        return test_support::read_until(
            peer, [want](const std::string& got) { return got.size() >= want; }, limit, 50ms);
    }
    bool closed_by_server(std::chrono::milliseconds limit = 3000ms) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            timeval tv{0, 50000};
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[256];
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n == 0) return true;
        }
        return false;
    }
};

TEST(Session, PipelinedMessagesAnsweredInOrder) {
    Pair p;
    MsgHandler echo = [](const std::string& m) { return "echo:" + m; };
    p.session->start(echo);
    p.send("a\nbb\nccc\n");
    EXPECT_EQ(p.read(29), "<echo:a>\n<echo:bb>\n<echo:ccc>\n");
}

TEST(Session, AsyncRepliesFromAnotherThreadKeepOrder) {
    Pair p(5000, true);
    std::atomic<int> seen{0};
    std::promise<std::weak_ptr<Session>> got;
    MsgHandler take = [&](const std::string&) {
        if (seen++ == 0) got.set_value(Session::current()->weak_from_this());
        return std::string();
    };
    p.session->start(take);
    p.send("one\ntwo\n");
    auto weak = got.get_future().get();
    std::this_thread::sleep_for(100ms);
    // Decoding waits for the first reply: the second message is not handled yet.
    EXPECT_EQ(seen.load(), 1);
    std::thread([weak] { weak.lock()->write("first"); }).join();
    EXPECT_EQ(p.read(8), "<first>\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(seen.load(), 2);
    p.session->write("second");
    EXPECT_EQ(p.read(9), "<second>\n");
}

// A codec that writes from other threads (HTTP/2) may send on the socket
// itself while the connection only waits for input; the bytes keep their
// place after what the strand wrote, and a stopped connection is not offered.
TEST(Session, SendNowWritesFromAnotherThreadOnlyWhileTheConnectionWaitsForInput) {
    Pair p;
    MsgHandler echo = [](const std::string& m) { return "echo:" + m; };
    p.session->start(echo);
    auto send_now = [&p](std::string bytes) {
        bool took = false;
        std::thread([&] { took = p.session->send_now(bytes); }).join();
        return std::make_pair(took, bytes);
    };
    // Not offered before a codec asked for it.
    EXPECT_FALSE(send_now("early\n").first);
    p.send("a\n");
    EXPECT_EQ(p.read(9), "<echo:a>\n");
    std::pair<bool, std::string> sent{false, ""};
    for (int i = 0; i < 300 && !sent.first; ++i) {
        sent = send_now("direct\n");
        if (!sent.first) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(sent.first);
    EXPECT_EQ(sent.second, "");  // all of it went
    EXPECT_EQ(p.read(7), "direct\n");
    // The strand goes on reading and answering after it.
    p.send("b\n");
    EXPECT_EQ(p.read(9), "<echo:b>\n");
    p.session->stop();
    EXPECT_TRUE(p.closed_by_server());
    EXPECT_FALSE(send_now("late\n").first);
}

TEST(Session, HandlerErrorsBecomeRepliesAndReadingGoesOn) {
    Pair p;
    MsgHandler h = [](const std::string& m) -> std::string {
        if (m == "auth") throw handler_exception(401, "Authorization failed.");
        if (m == "boom") throw std::runtime_error("unexpected");
        return "ok";
    };
    p.session->start(h);
    p.send("auth\nboom\nfine\n");
    EXPECT_EQ(p.read(44), "<Authorization failed.>\n<internal error>\n<ok>\n");
}

TEST(Session, WhatDecodeSendsGoesOutBeforeTheReplyAndARefusalCloses) {
    Pair p;
    std::mutex lock;
    std::vector<std::string> handled;
    MsgHandler h = [&](const std::string& m) {
        std::lock_guard<std::mutex> guard(lock);
        handled.push_back(m);
        return "ok:" + m;
    };
    p.session->start(h);
    p.send("ask\n");
    EXPECT_EQ(p.read(16), "[ask]\n<ok:ask>\n");
    p.send("refuse\nlater\n");
    EXPECT_EQ(p.read(10), "[refused]\n");
    EXPECT_TRUE(p.closed_by_server());
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(handled, std::vector<std::string>{"ask"});
}

TEST(Session, ExitClosesOnlyAfterTheReplyIsOut) {
    Pair p;
    MsgHandler h = [](const std::string& m) { return std::string(100000, m[0]); };
    p.session->start(h);
    p.send("bye\nignored\n");
    std::string got = p.read(100003);
    EXPECT_EQ(got.size(), 100003u);
    EXPECT_TRUE(p.closed_by_server());
}

TEST(Session, IdleConnectionIsClosed) {
    Pair p(200);
    p.session->start();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(p.closed_by_server(3000ms));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

TEST(Session, WriteAfterStopIsDropped) {
    Pair p;
    p.session->start();
    p.session->stop();
    p.session->write("late");
    EXPECT_TRUE(p.closed_by_server());
}

TEST(Session, ClientRequestOnClosedSocketReportsClosed) {
    EventLoops ctx(1);
    auto session = SessionImpl::create(
        ctx, [] { return false; }, true);
    std::promise<std::string> reply;
    session->request(
        "x",
        [&](const std::string& r) {
            reply.set_value(r);
            return std::string();
        },
        1000);
    EXPECT_EQ(reply.get_future().get(), "socket is closed");
    EXPECT_EQ(session->status(), Session::ERROR_CLOSED);
    EXPECT_FALSE(session->connect("127.0.0.1", "1"));
}

// A host thread answering a waiting connection by itself races the
// connection's own stop, its idle time-out and the peer's close. Whoever
// wins, the connection answers or ends cleanly; TSan checks the hand-over.
void race_direct_answers(SharedLoop* loop) {
    struct Seen {
        std::mutex mutex;
        std::condition_variable cv;
        std::shared_ptr<Session> session;
        std::atomic<int> messages{0};
    };
    for (int round = 0; round < 300; ++round) {
        const int mode = round % 4;  // 0: nothing else, 1: stop, 2: idle time-out, 3: peer close
        SCOPED_TRACE(round);
        Pair p(mode == 2 ? 1 : 5000, true, loop);
        auto seen = std::make_shared<Seen>();
        MsgHandler handler = [seen](const std::string&) {
            std::lock_guard<std::mutex> lock(seen->mutex);
            if (seen->messages.fetch_add(1) == 0) seen->session = Session::current()->shared_from_this();
            seen->cv.notify_all();
            return std::string();
        };
        p.session->start(handler);
        p.send("hold\n");
        std::shared_ptr<Session> s;
        {
            std::unique_lock<std::mutex> lock(seen->mutex);
            seen->cv.wait_for(lock, 5s, [&] { return seen->session != nullptr; });
            s = seen->session;
        }
        ASSERT_TRUE(s);
        // Half the rounds answer once the connection has surely paused (the
        // hand-over path), half at once (racing the pause itself).
        if (round % 8 < 4) std::this_thread::sleep_for(2ms);
        std::thread answerer([&] { s->answer("r", 0, static_cast<int64_t>(get_timestamp_us()), true); });
        std::thread other([&] {
            if (mode == 1) s->stop();
            if (mode == 3) ::shutdown(p.peer, SHUT_RDWR);
        });
        answerer.join();
        other.join();
        if (mode == 0) {
            EXPECT_EQ(p.read(4), "<r>\n");
            // The connection reads on after an answer from outside.
            p.send("next\n");
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (seen->messages.load() < 2 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(1ms);
            EXPECT_EQ(seen->messages.load(), 2);
        }
        if (mode == 1) {
            // Answered before the stop took effect, or not at all; closed either way.
            const std::string got = p.read(4, 2000ms);
            EXPECT_TRUE(got == "<r>\n" || got.empty()) << got;
            EXPECT_TRUE(p.closed_by_server());
        }
        if (mode == 2) {
            EXPECT_TRUE(p.closed_by_server());
        }
        // The session's handler holds `seen`: let go of the session there.
        std::lock_guard<std::mutex> lock(seen->mutex);
        seen->session.reset();
    }
}

TEST(Session, DirectAnswersRaceStopTimeOutAndPeerClose) { race_direct_answers(nullptr); }

// On a loop that several threads run, a connection's work still runs one
// piece at a time and in order: the same races, and pipelined messages
// answered in turn from host threads.
TEST(Session, OnALoopOfSeveralThreadsDirectAnswersRaceStopTimeOutAndPeerClose) {
    SharedLoop loop;
    race_direct_answers(&loop);
}

TEST(Session, OnALoopOfSeveralThreadsAsyncRepliesKeepOrder) {
    SharedLoop loop;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        Pair p(5000, true, &loop);
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::weak_ptr<Session>> waiting;
        MsgHandler take = [&](const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            waiting.push_back(Session::current()->weak_from_this());
            cv.notify_all();
            return std::string();
        };
        p.session->start(take);
        std::string sent, expected;
        for (int i = 0; i < 50; ++i) {
            sent += "m" + std::to_string(i) + "\n";
            expected += "<r" + std::to_string(i) + ">\n";
        }
        p.send(sent);
        // Each message waits for its reply, which a host thread gives while
        // the connection's other work (the next read, the idle check) runs.
        std::vector<std::thread> answerers;
        for (int i = 0; i < 50; ++i) {
            std::weak_ptr<Session> next;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return waiting.size() > static_cast<size_t>(i); }));
                next = waiting[static_cast<size_t>(i)];
            }
            answerers.emplace_back([next, i] {
                if (auto s = next.lock()) s->answer("r" + std::to_string(i), 0, 0, i % 2 == 0);
            });
        }
        for (auto& t : answerers) t.join();
        EXPECT_EQ(p.read(expected.size()), expected);
    }
}

TEST(Session, WorkForAConnectionAHostThreadHoldsWaitsForItWithoutSpinningTheLoop) {
    Pair p(5000, true);
    std::promise<std::shared_ptr<Session>> got;
    MsgHandler take = [&](const std::string&) {
        got.set_value(Session::current()->shared_from_this());
        return std::string();
    };
    p.session->start(take);
    p.send("slow\n");
    std::shared_ptr<Session> s = got.get_future().get();
    // Paused for its reply by now: the host thread takes it and answers it
    // itself, held inside the encoding.
    std::this_thread::sleep_for(50ms);
    std::thread answerer([&] { s->answer("r", 0, 0, true); });
    ASSERT_TRUE(slow_gate.wait_entered());
    const double before = process_cpu_seconds();
    p.session->stop();
    std::this_thread::sleep_for(300ms);
    const double spent = process_cpu_seconds() - before;
    slow_gate.release();
    answerer.join();
    // The stop waited for the answer and then closed the connection.
    EXPECT_EQ(p.read(4), "<r>\n");
    EXPECT_TRUE(p.closed_by_server());
    // Waiting is not retrying: the loop thread stayed idle meanwhile.
    EXPECT_LT(spent, 0.15);
}

}  // namespace
