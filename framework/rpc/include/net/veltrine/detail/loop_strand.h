#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace oru::veltrine {

// The order of one connection's work on its loop. A loop that EventLoops
// runs has one thread, so nothing of it runs concurrently anyway: what a
// strand adds is its order (work handed over runs in turn, after what was
// handed over before) and knowing whether the connection's own work runs
// now. That is all this keeps there: no lock, no queue of its own, nothing
// allocated per connection. On any other loop (one that several threads
// may run) it is an Asio strand. Work handed over must keep its connection
// alive.
class LoopStrand {
public:
    explicit LoopStrand(boost::asio::io_context& io);
    LoopStrand(const LoopStrand&) = delete;
    LoopStrand& operator=(const LoopStrand&) = delete;

    // Marks `io` as run by one thread only, for good; before any connection
    // of it is made.
    static void mark_one_thread(boost::asio::io_context& io);
    static bool one_thread(boost::asio::io_context& io);

    // The connection's own work runs on this thread now.
    bool running_in_this_thread() const;

    // Runs `work` at once when the connection's work runs here now, or when
    // this is its loop's thread and nothing handed over waits; otherwise in
    // turn, like post().
    template <typename Work>
    void dispatch(Work&& work) {
        if (strand_) {
            boost::asio::dispatch(*strand_, std::forward<Work>(work));
            return;
        }
        if (running_in_this_thread()) {
            work();
            return;
        }
        if (queued_.load(std::memory_order_acquire) == 0 && loop_.running_in_this_thread()) {
            Inside inside(this);
            work();
            return;
        }
        post(std::forward<Work>(work));
    }

    // Runs `work` on the loop after what was handed over before.
    template <typename Work>
    void post(Work&& work) {
        if (strand_) {
            boost::asio::post(*strand_, std::forward<Work>(work));
            return;
        }
        queued_.fetch_add(1, std::memory_order_acq_rel);
        boost::asio::post(loop_, [this, work = std::forward<Work>(work)]() mutable {
            queued_.fetch_sub(1, std::memory_order_acq_rel);
            Inside inside(this);
            work();
        });
    }

    // A completion handler that runs as dispatch() would run it.
    template <typename Handler>
    auto wrap(Handler handler) {
        return [this, handler = std::move(handler)](auto... args) mutable {
            this->dispatch([handler = std::move(handler), args...]() mutable { handler(args...); });
        };
    }

private:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    // Marks the connection's work as running for its scope.
    class Inside {
    public:
        explicit Inside(const LoopStrand* strand);
        ~Inside();

    private:
        const LoopStrand* outer_;
    };

    boost::asio::io_context::executor_type loop_;
    std::atomic<int> queued_{0};      // handed over, not run yet
    std::unique_ptr<Strand> strand_;  // only on a loop that several threads may run
};

}  // namespace oru::veltrine
