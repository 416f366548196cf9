/*
 * Tells whether the current thread is running inside a given strand, through a real asio strand
 * or, on a loop marked as run by one thread, through a thread-local pointer alone.
 */
#include "veltrine/detail/loop_strand.h"

namespace oru::veltrine {

namespace {

thread_local const LoopStrand* t_running = nullptr;

// Present on a loop that one thread runs (EventLoops' loops).
class OneThreadLoop : public boost::asio::execution_context::service {
public:
    static boost::asio::execution_context::id id;
    explicit OneThreadLoop(boost::asio::execution_context& ctx) : service(ctx) {}

private:
    void shutdown() override {}
};

boost::asio::execution_context::id OneThreadLoop::id;

}  // namespace

LoopStrand::LoopStrand(boost::asio::io_context& io) : loop_(io.get_executor()) {
    // Decided once: marking the loop after this point leaves this object with its real strand.
    if (!one_thread(io)) strand_ = std::make_unique<Strand>(boost::asio::make_strand(io));
}

void LoopStrand::mark_one_thread(boost::asio::io_context& io) { boost::asio::use_service<OneThreadLoop>(io); }

bool LoopStrand::one_thread(boost::asio::io_context& io) { return boost::asio::has_service<OneThreadLoop>(io); }

bool LoopStrand::running_in_this_thread() const {
    return strand_ ? strand_->running_in_this_thread() : t_running == this;
}

// Scopes nest: entering B within A makes B current, and B's destructor puts A back, so A's later
// checks still hold.
LoopStrand::Inside::Inside(const LoopStrand* strand) : outer_(t_running) { t_running = strand; }

LoopStrand::Inside::~Inside() { t_running = outer_; }

}  // namespace oru::veltrine
