#include "veltrine/event_loops.h"

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "veltrine/detail/loop_strand.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/tools.h"

namespace oru::veltrine {

namespace asio = boost::asio;
using work_guard = asio::executor_work_guard<asio::io_context::executor_type>;

class EventLoops::Impl {
public:
    std::vector<asio::io_context*> io_;  // owned; deleted by the destructor
    std::vector<work_guard> work_;
    std::vector<std::thread> thread_pool_;
    size_t size_;
    std::atomic<uint64_t> next_{0};

    Mutex hooks_lock_;
    std::map<size_t, std::function<void()>> hooks_ VELTRINE_GUARDED_BY(hooks_lock_);
    size_t next_hook_ VELTRINE_GUARDED_BY(hooks_lock_) = 1;
    // Set under hooks_lock_ (no hook is added after the stop), read without it.
    std::atomic<bool> stopped_{false};

    explicit Impl(size_t n) : size_(n) {}

    ~Impl() {
        for (auto* io : io_) delete io;
    }

    void stop_loops() {
        for (auto& w : work_) w.reset();
        work_.clear();
        for (auto* io : io_) io->stop();
    }

    // Hooks run outside the lock: one may add or remove others.
    void run_stop_hooks() VELTRINE_EXCLUDES(hooks_lock_) {
        std::map<size_t, std::function<void()>> hooks;
        {
            MutexLock guard(hooks_lock_);
            stopped_ = true;
            hooks.swap(hooks_);
        }
        for (auto& entry : hooks) run_hook(entry.second);
    }

    static void run_hook(const std::function<void()>& hook) {
        try {
            hook();
        } catch (const std::exception& e) {
            LOG_ERROR("stop hook failed: %s", e.what());
        } catch (...) {
            LOG_ERROR("stop hook failed with an unknown exception");
        }
    }

    void join() {
        for (auto& t : thread_pool_)
            if (t.joinable()) t.join();
    }

    static void worker(asio::io_context* io) {
        int previous = stroke_set(1);
        boost::system::error_code ec;
        for (;;) {
            try {
                io->run(ec);
                break;
            } catch (const std::exception& e) {
                // A handler that throws must not take the loop down with it.
                LOG_ERROR("worker handler failed: %s", e.what());
            } catch (...) {
                LOG_ERROR("worker handler failed with an unknown exception");
            }
        }
        stroke_set(previous);
        if (ec) throw boost::system::system_error(ec);
    }
};

EventLoops::EventLoops(size_t num_threads) {
    if (num_threads < 1 || num_threads > 4096) throw std::invalid_argument("Context needs 1 to 4096 threads");
    // Freed here when starting fails; once started, by the destructor.
    auto impl = std::make_unique<Impl>(num_threads);
    // Room for every loop first: a loop made is owned by the list at once.
    impl->io_.reserve(num_threads);
    for (size_t i = 0; i < num_threads; ++i) {
        // Per-socket I/O locking stays on: accepted sockets are registered
        // with their loop's reactor from the acceptor's thread, while that
        // loop may still be completing I/O on a recycled descriptor record.
        impl->io_.push_back(new asio::io_context(BOOST_ASIO_CONCURRENCY_HINT_SAFE));
        // Its worker is the one thread that runs it: connections order their
        // work on it without a strand of their own.
        LoopStrand::mark_one_thread(*impl->io_.back());
        impl->work_.emplace_back(asio::make_work_guard(*impl->io_.back()));
    }
    try {
        for (size_t j = 0; j < num_threads; ++j) impl->thread_pool_.emplace_back(&Impl::worker, impl->io_[j]);
    } catch (...) {
        impl->stop_loops();
        impl->join();
        throw;
    }
    impl_ = impl.release();
}

EventLoops::~EventLoops() {
    impl_->stop_loops();
    impl_->run_stop_hooks();
    impl_->join();
    delete impl_;
}

void EventLoops::run() {
    for (auto& t : impl_->thread_pool_) t.join();
}

void EventLoops::stop() {
    impl_->stop_loops();
    impl_->run_stop_hooks();
}

size_t EventLoops::on_stop(std::function<void()> hook) {
    {
        MutexLock guard(impl_->hooks_lock_);
        if (!impl_->stopped_) {
            size_t id = impl_->next_hook_++;
            impl_->hooks_.emplace(id, std::move(hook));
            return id;
        }
    }
    Impl::run_hook(hook);
    return 0;
}

void EventLoops::remove_on_stop(size_t id) {
    MutexLock guard(impl_->hooks_lock_);
    impl_->hooks_.erase(id);
}

bool EventLoops::stopped() const { return impl_->stopped_.load(); }

void EventLoops::apply(std::function<void()> func) {
    for (auto* io : impl_->io_) asio::post(*io, func);
}

asio::io_context& EventLoops::next_io() {
    uint64_t n = impl_->next_.fetch_add(1, std::memory_order_relaxed);
    return *impl_->io_[n % impl_->size_];
}

asio::io_context& EventLoops::first_io() { return *impl_->io_.front(); }

size_t EventLoops::size() const { return impl_->size_; }

}  // namespace oru::veltrine
