#include "veltrine/detail/session_impl.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "veltrine/core.h"
#include "veltrine/event_loops.h"

#include "line_codec.h"

using namespace oru::veltrine;
using namespace std::chrono_literals;

namespace {

// Lines as messages, answered "<r>\n"; an idle time-out is answered by the
// codec itself ("[timeout]\n"), as HTTP/2 and WebSocket answer theirs.
class TimeoutAnsweringLines : public test_support::LineCodec {
public:
    using LineCodec::LineCodec;
    std::string encode(const char* data, int32_t size) override {
        return "<" + std::string(data, static_cast<size_t>(size)) + ">\n";
    }
    bool handle_signal(SignalCode code, int64_t value) override {
        if (code != WIRE_TIMEOUT) return Codec::handle_signal(code, value);
        if (wire_.write) wire_.write("[timeout]\n", true);
        wire_.exit();
        return true;
    }
};

struct Register {
    Register() {
        Wire::register_codec("timeout_lines",
                             [](Wire& w, Codec* p) -> Codec* { return new TimeoutAnsweringLines(w, p); });
    }
} register_once;

std::shared_ptr<SessionImpl> make_session(EventLoops& ctx, size_t timeout_ms, int& peer) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = fds[1];
    auto socket = std::make_shared<SessionImpl::socket_type>(ctx.next_io());
    socket->assign(boost::asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), fds[0]);
    auto session = std::make_shared<SessionImpl>(socket, timeout_ms, KeepAliveSettings{});
    session->wire().upgrade("timeout_lines");
    return session;
}

bool server_side_closed(int peer, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd pfd{peer, POLLRDHUP, 0};
        if (::poll(&pfd, 1, 20) == 1 && (pfd.revents & (POLLHUP | POLLRDHUP))) return true;
    }
    return false;
}

// A peer that asks for a large reply and never reads it: the write never
// ends, the idle time-out comes, the codec answers it, and that answer
// cannot go out either. The connection must still end.
TEST(SessionDeadline, TimedOutConnectionWhoseAnswerCannotLeaveIsClosedAnyway) {
    EventLoops ctx(1);
    int peer = -1;
    auto session = make_session(ctx, 200, peer);
    MsgHandler big = [](const std::string&) { return std::string(8 << 20, 'x'); };
    session->start(big);
    ASSERT_EQ(::write(peer, "big\n", 4), 4);
    // Time-out at about 200 ms, then at most a linger's second.
    EXPECT_TRUE(server_side_closed(peer, 4000ms)) << "the connection is never closed";
    session->stop();
    ::close(peer);
}

// A connection that ended leaves nothing behind in the loop's idle checks:
// not its storage, not for as long as its idle limit.
TEST(SessionDeadline, EndedConnectionsDoNotKeepTheirStorageUntilTheirDeadline) {
    EventLoops ctx(1);
    auto churn = [&](int n) {
        for (int i = 0; i < n; ++i) {
            int peer = -1;
            auto session = make_session(ctx, 600000, peer);
            session->start();
            std::weak_ptr<SessionImpl> weak = session;
            session->stop();
            session.reset();
            ::close(peer);
            const auto end = std::chrono::steady_clock::now() + 5s;
            while (!weak.expired() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(100us);
            ASSERT_TRUE(weak.expired());
        }
    };
    churn(200);  // warm-up: pools, thread caches
    const size_t before = mallinfo2().uordblks;
    const int n = 4000;
    churn(n);
    const size_t after = mallinfo2().uordblks;
    const size_t grown = after > before ? after - before : 0;
    std::printf("sizeof(SessionImpl) %zu, grown %zu bytes over %d ended connections (%zu each)\n", sizeof(SessionImpl),
                grown, n, grown / n);
    EXPECT_LT(grown, static_cast<size_t>(n) * sizeof(SessionImpl) / 4);
}

}  // namespace
