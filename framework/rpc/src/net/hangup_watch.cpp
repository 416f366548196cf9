#include "veltrine/detail/hangup_watch.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <deque>
#include <mutex>

#include <boost/asio/io_context.hpp>

#include "veltrine/detail/loop_strand.h"
#include "veltrine/detail/session_impl.h"
#include "veltrine/logging.h"

namespace oru::veltrine {

boost::asio::execution_context::id HangupWatch::id;

namespace {

// The watched sessions by descriptor, one table for the whole process: a
// descriptor belongs to one loop at a time, and a table per loop would
// hold a slot for every descriptor of the process in each loop. Touched
// when a connection starts, ends or hangs up, never per request.
struct WatchedSessions {
    std::mutex mutex;
    std::deque<std::weak_ptr<SessionImpl>> by_fd;  // grows in blocks, not to twice its size
};

WatchedSessions& watched() {
    // Never destroyed: loops may still end connections while the process exits.
    static auto* table = new WatchedSessions;
    return *table;
}

}  // namespace

HangupWatch::HangupWatch(boost::asio::execution_context& ctx)
    : service(ctx), ctx_(ctx), failed_(!LoopStrand::one_thread(static_cast<boost::asio::io_context&>(ctx))) {}

HangupWatch::~HangupWatch() = default;

void HangupWatch::shutdown() { events_.reset(); }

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
    {
        WatchedSessions& table = watched();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (table.by_fd.size() <= static_cast<size_t>(fd)) table.by_fd.resize(static_cast<size_t>(fd) + 1);
        table.by_fd[static_cast<size_t>(fd)] = session;
    }
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        forget(fd);
        return false;
    }
    if (!waiting_) wait();
    return true;
}

void HangupWatch::unwatch(int fd) {
    if (fd < 0) return;
    forget(fd);
    // The set forgets the descriptor itself when it is closed.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void HangupWatch::forget(int fd) {
    WatchedSessions& table = watched();
    std::lock_guard<std::mutex> lock(table.mutex);
    if (static_cast<size_t>(fd) < table.by_fd.size()) table.by_fd[static_cast<size_t>(fd)].reset();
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
            std::shared_ptr<SessionImpl> session;
            {
                WatchedSessions& table = watched();
                std::lock_guard<std::mutex> lock(table.mutex);
                if (fd < table.by_fd.size()) session = table.by_fd[fd].lock();
            }
            if (session) session->peer_hung_up();
        }
    } while (n == static_cast<int>(ready.size()));
    wait();
}

}  // namespace oru::veltrine
