#pragma once

#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

namespace oru::veltrine {

class SessionImpl;

// Tells the connections of one loop when their peer has closed its sending
// side (EPOLLRDHUP, which the loop's own reactor does not ask for). With it
// a short read may be taken to have drained the socket: a close that
// arrived with the last bytes makes no further readiness edge, and this is
// how the connection still learns of it. Used on the loop's thread only:
// on a loop that several threads may run, watch() declines.
class HangupWatch : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;

    explicit HangupWatch(boost::asio::execution_context& ctx);
    ~HangupWatch() override;

    // Watches `fd` for `session`; false when this loop cannot watch.
    bool watch(int fd, const std::shared_ptr<SessionImpl>& session);
    void unwatch(int fd);

private:
    void shutdown() override;
    void wait();
    void on_ready(const boost::system::error_code& ec);
    void forget(int fd);

    boost::asio::execution_context& ctx_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> events_;  // our epoll set, as the reactor sees it
    int epoll_fd_ = -1;
    bool failed_;  // no watch here: no epoll set, or not a loop of one thread
    bool waiting_ = false;
};

}  // namespace oru::veltrine
