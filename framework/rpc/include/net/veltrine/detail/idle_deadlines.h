#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace oru::veltrine {

class SessionImpl;

// The idle checks of one loop's connections: one timer for the loop and a
// heap of the deadlines its connections armed, instead of a timer and a
// pending wait in every connection. A due deadline runs the connection's
// check, which re-arms for what its activity since then allows. Used on the
// loop's thread only.
class IdleDeadlines : public boost::asio::execution_context::service {
public:
    using clock = std::chrono::steady_clock;
    static boost::asio::execution_context::id id;

    explicit IdleDeadlines(boost::asio::execution_context& ctx);
    ~IdleDeadlines() override;

    // At `at`, `session` is told that its deadline `stamp` is due (unless it
    // is gone by then).
    void add(const std::shared_ptr<SessionImpl>& session, clock::time_point at, uint32_t stamp);

private:
    struct Entry {
        clock::time_point at;
        uint32_t stamp;
        std::weak_ptr<SessionImpl> session;
    };
    static bool later(const Entry& a, const Entry& b) { return a.at > b.at; }

    void shutdown() override;
    void wait();
    void on_timer(const boost::system::error_code& ec);

    boost::asio::steady_timer timer_;
    std::vector<Entry> heap_;  // the earliest deadline first
    clock::time_point waiting_for_ = clock::time_point::max();
};

}  // namespace oru::veltrine
