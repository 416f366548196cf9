#include "veltrine/detail/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>

#include <boost/asio/io_context.hpp>

#include "veltrine/detail/session_impl.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

boost::asio::execution_context::id HangupWatch::id;

HangupWatch::HangupWatch(boost::asio::execution_context& ctx) : service(ctx), ctx_(ctx) {}

HangupWatch::~HangupWatch() = default;

void HangupWatch::shutdown() {
    events_.reset();
    by_fd_.clear();
}

bool HangupWatch::watch(int fd, const std::shared_ptr<SessionImpl>& session) {
    if (failed_ || fd < 0) return false;
    if (!events_) {
        const int efd = ::epoll_create1(EPOLL_CLOEXEC);
        if (efd < 0) {
            LOG_DEBUG("no hang-up watch: %s",
                      boost::system::error_code(errno, boost::system::system_category()).message().c_str());
            failed_ = true;
            return false;
        }
        epoll_fd_ = efd;
        events_ =
            std::make_unique<boost::asio::posix::stream_descriptor>(static_cast<boost::asio::io_context&>(ctx_), efd);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    if (by_fd_.size() <= static_cast<size_t>(fd)) by_fd_.resize(static_cast<size_t>(fd) + 1);
    by_fd_[static_cast<size_t>(fd)] = session;
    if (!waiting_) wait();
    return true;
}

void HangupWatch::unwatch(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= by_fd_.size()) return;
    by_fd_[static_cast<size_t>(fd)].reset();
    // The set forgets the descriptor itself when it is closed.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::wait() {
    waiting_ = true;
    events_->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                        [this](const boost::system::error_code& ec) { on_ready(ec); });
}

void HangupWatch::on_ready(const boost::system::error_code& ec) {
    waiting_ = false;
    if (ec || !events_) return;
    std::array<epoll_event, 64> ready;
    int n = 0;
    do {
        n = ::epoll_wait(epoll_fd_, ready.data(), static_cast<int>(ready.size()), 0);
        for (int i = 0; i < n; ++i) {
            const size_t fd = static_cast<size_t>(ready[static_cast<size_t>(i)].data.fd);
            if (fd >= by_fd_.size()) continue;
            if (auto session = by_fd_[fd].lock()) session->peer_hung_up();
        }
    } while (n == static_cast<int>(ready.size()));
    wait();
}

}  // namespace oru::veltrine
