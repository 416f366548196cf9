#include "veltrine/detail/idle_deadlines.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "veltrine/detail/session_impl.h"

namespace oru::veltrine {

boost::asio::execution_context::id IdleDeadlines::id;

IdleDeadlines::IdleDeadlines(boost::asio::execution_context& ctx)
    : service(ctx), timer_(static_cast<boost::asio::io_context&>(ctx)) {}

IdleDeadlines::~IdleDeadlines() = default;

void IdleDeadlines::shutdown() {
    MutexLock lock(mutex_);
    boost::system::error_code ec;
    timer_.cancel(ec);
    heap_.clear();
}

void IdleDeadlines::add(const std::shared_ptr<SessionImpl>& session, clock::time_point at, uint32_t stamp) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(at.time_since_epoch()).count();
    MutexLock lock(mutex_);
    // Entries of ended connections hold their storage until due: dropped
    // whenever the heap has doubled since the last sweep.
    if (heap_.size() >= sweep_at_) {
        std::erase_if(heap_, [](const Entry& e) { return e.session.expired(); });
        std::make_heap(heap_.begin(), heap_.end(), later);
        sweep_at_ = std::max<size_t>(64, 2 * heap_.size());
    }
    heap_.push_back(Entry{static_cast<uint64_t>(ms), stamp_bits(stamp), session});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (time_of(heap_.front()) < waiting_for_) wait();
}

void IdleDeadlines::wait() {
    waiting_for_ = time_of(heap_.front());
    timer_.expires_at(waiting_for_);
    // Replaces a wait for a later deadline, which completes as cancelled.
    timer_.async_wait([this](const boost::system::error_code& ec) { on_timer(ec); });
}

void IdleDeadlines::on_timer(const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    // Taken out before any check runs: a check arms again at once.
    std::vector<Entry> due;
    {
        MutexLock lock(mutex_);
        waiting_for_ = clock::time_point::max();
        const auto now = clock::now();
        while (!heap_.empty() && time_of(heap_.front()) <= now) {
            std::pop_heap(heap_.begin(), heap_.end(), later);
            due.push_back(std::move(heap_.back()));
            heap_.pop_back();
        }
        // A loop that once held many connections does not keep their room.
        if (due.size() > 64) heap_.shrink_to_fit();
        if (!heap_.empty()) wait();
    }
    for (Entry& e : due)
        if (auto session = e.session.lock()) session->deadline_due(static_cast<uint32_t>(e.stamp));
}

}  // namespace oru::veltrine
