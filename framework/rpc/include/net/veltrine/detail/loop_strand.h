#pragma once

#include <atomic>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace oru::veltrine {

// The order of one connection's work on its loop. A loop runs on one
// thread, so nothing of it runs concurrently anyway: what a strand adds is
// its order (work handed over runs in turn, after what was handed over
// before) and knowing whether the connection's own work runs now. That is
// all this keeps: no lock, no queue of its own, nothing allocated per
// connection. Work handed over must keep its connection alive.
class LoopStrand {
public:
    explicit LoopStrand(boost::asio::io_context& io) : loop_(io.get_executor()) {}
    LoopStrand(const LoopStrand&) = delete;
    LoopStrand& operator=(const LoopStrand&) = delete;

    // The connection's own work runs on this thread now.
    bool running_in_this_thread() const;

    // Runs `work` at once when the connection's work runs here now, or when
    // this is its loop's thread and nothing handed over waits; otherwise in
    // turn, like post().
    template <typename Work>
    void dispatch(Work&& work) {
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
            dispatch([handler = std::move(handler), args...]() mutable { handler(args...); });
        };
    }

private:
    // Marks the connection's work as running for its scope.
    class Inside {
    public:
        explicit Inside(const LoopStrand* strand);
        ~Inside();

    private:
        const LoopStrand* outer_;
    };

    boost::asio::io_context::executor_type loop_;
    std::atomic<int> queued_{0};  // handed over, not run yet
};

}  // namespace oru::veltrine
