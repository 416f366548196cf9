// The HTTP/2 codec in a socket session: replies written from other threads
// reach the socket whole and in order per stream, the idle time-out answers
// waiting streams, handler errors become error replies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "h2_frames.h"
#include "socket_io.h"
#include "veltrine/core.h"
#include "veltrine/detail/http2_codec.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/event_loops.h"

using namespace oru::veltrine;
using namespace oru::veltrine::h2;
using namespace oru::veltrine::test_support;
using namespace std::chrono_literals;

namespace {

const std::string kClientPreface = client_preface();
const std::string kServerSettings = server_settings();
const std::string kSettingsAck = settings_ack();

// The frames of `bytes`, which must hold whole frames only.
std::vector<Frame> parse(const std::string& bytes) {
    size_t used = 0;
    std::vector<Frame> frames = read_frames(bytes, used);
    EXPECT_EQ(used, bytes.size()) << "trailing bytes";
    return frames;
}

// The DATA of one stream; true once its trailers arrived.
struct Collected {
    std::string payload;
    bool trailers = false;
};

// Joins a SessionImpl to one end of a Unix socket pair and keeps the other end as a plain
// descriptor, on which the test plays the HTTP/2 client. loops is declared before session, so the
// session member is released while the loops still exist.
struct SocketPeer {
    EventLoops loops{2};
    int fd = -1;
    std::shared_ptr<SessionImpl> session;

    SocketPeer(size_t timeout_ms, MsgHandler handler, bool async) {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        fd = fds[1];
        auto socket = std::make_shared<SessionImpl::socket_type>(loops.next_io());
        // The socket owns fds[0] from here on; fds[1] stays with this struct, whose destructor
        // closes it.
        socket->assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
        session = std::make_shared<SessionImpl>(socket, timeout_ms, KeepAliveSettings{});
        // With async set, the handlers here return an empty string and the reply comes later
        // through Session::write(); without it the returned string is the reply.
        session->set_async(async);
        session->start(handler);
    }
    ~SocketPeer() {
        session->stop();
        ::close(fd);
    }
    void send(const std::string& s) const {
        size_t off = 0;
        while (off < s.size()) {
            // write() may take only part of the data, so the loop goes on from off. A failed write
            // leaves send() only, and the calling test continues.
            ssize_t n = ::write(fd, s.data() + off, s.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    // Reads frames until `done` says so, the peer closes or time runs out.
    std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 10s) {
        return test_support::read_until(fd, done, limit);
    }
};

// Steps from one 9-byte frame header to the next by the length in its first three bytes; true when
// the last frame ends exactly where s does. Frames with payloads of 0 and 5 bytes take 9 + 14 = 23
// bytes: with 22 the check inside the loop fails, with 12 the loop stops at i = 9 and the last
// comparison fails. Empty input counts as complete, so a caller that needs data must test for that
// itself.
bool complete_frames(const std::string& s) {
    size_t i = 0;
    while (i + 9 <= s.size()) {
        size_t len = read_u24(s.data() + i);
        if (i + 9 + len > s.size()) return false;
        i += 9 + len;
    }
    return i == s.size();
}

TEST(Http2Session, ConcurrentRepliesFromHostThreadsArriveWholeAndInOrderPerStream) {
    std::mutex m;
    std::vector<std::shared_ptr<Session>> inbox;
    MsgHandler take = [&](const std::string& msg) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(Session::current()->is_open(), true);
        // The shared pointer keeps this stream's session usable by the host threads after the
        // handler has returned.
        inbox.push_back(Session::current()->shared_from_this());
        (void)msg;
        return std::string();
    };
    SocketPeer peer(5000, take, true);
    HpackEncoder enc(4096);
    const int kStreams = 200;
    std::string input = kClientPreface;
    for (int i = 0; i < kStreams; ++i) {
        // Client streams have odd ids, so request i travels on stream 2 * i + 1: 0 on 1, 199 on
        // 399. One encoder builds all the blocks because HPACK state carries over from one header
        // block to the next on a connection.
        input += frame(HEADERS, END_HEADERS, 2 * i + 1, request_block(enc, "/s/" + std::to_string(i))) +
                 data(2 * i + 1, grpc(std::to_string(i)));
    }
    peer.send(input);
    // Host threads answer concurrently; every fourth reply is larger than the
    // stream window, so the client has to give window for it.
    auto until_all = [&] {
        for (int wait = 0; wait < 500; ++wait) {
            {
                std::lock_guard<std::mutex> lock(m);
                if (inbox.size() == static_cast<size_t>(kStreams)) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    ASSERT_TRUE(until_all());
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            // Thread t takes every fourth index starting at t, so no two threads answer the same
            // stream.
            for (int i = t; i < kStreams; i += 4) {
                // Read without the lock: until_all() has seen all 200 requests arrive and no more
                // are sent. Entry i must belong to stream 2 * i + 1, as the final check expects.
                auto& s = inbox[static_cast<size_t>(i)];
                // For i = 4 this gives 70004 bytes, above HTTP/2's default window of 65535; for i
                // = 5 just 5 bytes. Multiples of 7 ignore the size and send an error.
                const size_t size = i % 4 == 0 ? 70000 + static_cast<size_t>(i) : static_cast<size_t>(i);
                if (i % 7 == 0)
                    s->write("failed " + std::to_string(i), 450);
                else
                    s->write(std::string(size, static_cast<char>('a' + i % 26)));
            }
        });
    }
    std::map<uint32_t, Collected> streams;
    std::string buffer;
    size_t finished = 0;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (finished < static_cast<size_t>(kStreams) && std::chrono::steady_clock::now() < end) {
        buffer += peer.read_until([](const std::string& s) { return !s.empty() && complete_frames(s); }, 200ms);
        // A read that ran out of time can end inside a frame; the piece stays in buffer and the
        // next read is added to it.
        if (!complete_frames(buffer)) continue;
        std::string give;
        for (const Frame& f : parse(buffer)) {
            if (f.id == 0) continue;
            Collected& c = streams[f.id];
            ASSERT_FALSE(c.trailers) << "frame after the end of stream " << f.id;
            if (f.type == DATA) {
                c.payload += f.payload;
                // Credit goes back to the connection (stream 0) as well as to the stream. All
                // streams draw on the connection window, so without the first update they would
                // stall together.
                give += window_update(0, static_cast<uint32_t>(f.payload.size())) +
                        window_update(f.id, static_cast<uint32_t>(f.payload.size()));
            }
            // END_STREAM tells the trailers from the HEADERS that open a reply. Error replies end
            // this way too, with no DATA before.
            if (f.type == HEADERS && (f.flags & END_STREAM)) {
                c.trailers = true;
                ++finished;
            }
        }
        buffer.clear();
        if (!give.empty()) peer.send(give);
    }
    // Joined before the assertion below, which leaves the test on failure: destroying a thread
    // that is still joinable terminates the program.
    for (auto& h : hosts) h.join();
    ASSERT_EQ(finished, static_cast<size_t>(kStreams));
    for (int i = 0; i < kStreams; ++i) {
        const Collected& c = streams[static_cast<uint32_t>(2 * i + 1)];
        if (i % 7 == 0) {
            EXPECT_EQ(c.payload, "") << i;
            continue;
        }
        const size_t size = i % 4 == 0 ? 70000 + static_cast<size_t>(i) : static_cast<size_t>(i);
        EXPECT_EQ(c.payload, grpc(std::string(size, static_cast<char>('a' + i % 26)))) << i;
    }
}

TEST(Http2Session, IdleTimeoutAnswersWaitingStreamsWith408ThenCloses) {
    std::mutex m;
    std::shared_ptr<Session> held;
    MsgHandler take = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(m);
        held = Session::current()->shared_from_this();
        return std::string();
    };
    SocketPeer peer(300, take, true);
    HpackEncoder enc(4096);
    // END_STREAM on the HEADERS means a request without DATA. The handler still runs and leaves
    // stream 1 unanswered when the 300 ms run out.
    peer.send(kClientPreface + frame(HEADERS, END_HEADERS | END_STREAM, 1, request_block(enc, "/x")));
    // The predicate is never satisfied, so reading goes on until the session closes or 3 s pass,
    // and got holds the whole conversation, GOAWAY included.
    const std::string got = peer.read_until([](const std::string&) { return false; }, 3s);
    const std::string expected = kServerSettings + kSettingsAck + error_reply(1, "408", "408", "Response Timeout.") +
                                 goaway(1, NO_ERROR, "Response Timeout.");
    EXPECT_EQ(hex(got), hex(expected));
    std::lock_guard<std::mutex> lock(m);
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->is_open());
    held->write("late");  // dropped, the connection is gone
}

TEST(Http2Session, SyncHandlerErrorsAndEchoesOverASocket) {
    MsgHandler h = [](const std::string& m) -> std::string {
        if (m == "busy") throw handler_exception(450, "server busy");
        // An exception other than handler_exception reaches the client as 500 "internal error";
        // its own text is not sent.
        if (m == "odd") throw std::runtime_error("unexpected");
        return "echo:" + m;
    };
    SocketPeer peer(5000, h, false);
    HpackEncoder enc(4096);
    auto request = [&](uint32_t id, const std::string& msg) {
        return frame(HEADERS, END_HEADERS, id, request_block(enc, "/svc/Call")) + data(id, grpc(msg));
    };
    peer.send(join({kClientPreface, request(1, "hi"), request(3, "busy"), request(5, "odd")}));
    // The window updates return the size of each request's DATA, the message plus gRPC's 5-byte
    // prefix: "hi" 7, "busy" 9, "odd" 8. Their places show that each request is answered before
    // the next one is taken up.
    const std::string expected = kServerSettings + kSettingsAck + window_update(0, 7) + ok_reply(1, "echo:hi") +
                                 window_update(0, 9) + error_reply(3, "450", "450", "server busy") +
                                 window_update(0, 8) + error_reply(5, "500", "500", "internal error");
    // If fewer bytes come, the read ends at its 10 s default and the comparison shows what is
    // absent.
    const std::string got = peer.read_until([&](const std::string& s) { return s.size() >= expected.size(); });
    EXPECT_EQ(hex(got), hex(expected));
}

}  // namespace
