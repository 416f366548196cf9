#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "veltrine/mutex.h"

namespace oru::veltrine {

class SessionImpl;

// The idle checks of one loop's connections: one timer for the loop and a
// heap of the deadlines its connections armed, instead of a timer and a
// pending wait in every connection. A due deadline runs the connection's
// check, which re-arms for what its activity since then allows. The lock is
// for a loop that several threads run; on EventLoops' loops it is never
// contended, and it is taken only when a deadline is armed or due.
class IdleDeadlines : public boost::asio::execution_context::service {
public:
    using clock = std::chrono::steady_clock;
    static boost::asio::execution_context::id id;

    explicit IdleDeadlines(boost::asio::execution_context& ctx);
    ~IdleDeadlines() override;

    // At `at`, `session` is told that its deadline `stamp` is due (unless it
    // is gone by then).
    void add(const std::shared_ptr<SessionImpl>& session, clock::time_point at, uint32_t stamp)
        VELTRINE_EXCLUDES(mutex_);
    // The low bits of a stamp that an entry keeps.
    static uint32_t stamp_bits(uint32_t stamp) { return stamp & 0xffffff; }

private:
    // 24 bytes: the deadline in milliseconds of the clock (rounded up) and
    // the stamp's low bits share one word.
    struct Entry {
        uint64_t at_ms : 40;
        uint64_t stamp : 24;
        std::weak_ptr<SessionImpl> session;
    };
    static bool later(const Entry& a, const Entry& b) { return a.at_ms > b.at_ms; }
    static clock::time_point time_of(const Entry& e) { return clock::time_point(std::chrono::milliseconds(e.at_ms)); }

    void shutdown() override VELTRINE_EXCLUDES(mutex_);
    void wait() VELTRINE_REQUIRES(mutex_);
    void on_timer(const boost::system::error_code& ec) VELTRINE_EXCLUDES(mutex_);

    Mutex mutex_;
    boost::asio::steady_timer timer_ VELTRINE_GUARDED_BY(mutex_);
    // The earliest deadline first; in blocks, so growing it leaves no room
    // unused beyond a block.
    std::deque<Entry> heap_ VELTRINE_GUARDED_BY(mutex_);
    clock::time_point waiting_for_ VELTRINE_GUARDED_BY(mutex_) = clock::time_point::max();
    size_t sweep_at_ VELTRINE_GUARDED_BY(mutex_) = 64;
};

}  // namespace oru::veltrine
