/*
 * Keeps a service's endpoint list fresh on a background thread and gives callers one endpoint
 * drawn at random by weight. start() arms a timer and runs its loop on a new thread; each expiry
 * resolves the service, stores the list and arms the timer again. get_endpoint() reads that list
 * under the same mutex, first waiting a limited time if it is still empty. stop() ends the loop
 * and joins the thread, which must happen before the Impl goes away because the timer's handler
 * points to it.
 */
#include "veltrine/endpoint_synchronizer.h"

#include <chrono>
#include <exception>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "veltrine/detail/weighted_pick.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/resolver.h"

namespace oru::veltrine {

namespace asio = boost::asio;

namespace {

constexpr auto kFirstRefresh = std::chrono::milliseconds(100);
constexpr auto kRefreshInterval = std::chrono::seconds(3);
constexpr auto kWaitStep = std::chrono::milliseconds(100);
// Compared after each sleep, so a caller gives up just past 10 s, after about 100 steps of 100 ms.
constexpr auto kWaitLimit = std::chrono::milliseconds(10000);
const char* const kPredictPath = "/api/predict";

}  // namespace

class EndpointSynchronizer::Impl {
public:
    Impl(const std::string& service_name, const std::string& region)
        : service_name_(service_name), region_(region), resolver_("endpoint:/" + service_name), dre_(seed()) {}

    void start();
    void stop();
    std::string get_endpoint() VELTRINE_EXCLUDES(endpoint_mutex_);
    bool has_endpoint() VELTRINE_EXCLUDES(endpoint_mutex_);

private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    static std::default_random_engine::result_type seed() { return std::random_device{}(); }

    void resolve_endpoints();
    void timeout_handler(const boost::system::error_code& error);
    void wait();

    std::string service_name_;
    std::string region_;
    Resolver resolver_;

    Mutex endpoint_mutex_;
    std::vector<Endpoint> endpoints_ VELTRINE_GUARDED_BY(endpoint_mutex_);
    int64_t total_weight_ VELTRINE_GUARDED_BY(endpoint_mutex_) = 0;
    // Under the mutex too, because each draw changes the engine's state and callers may come from
    // several threads.
    std::default_random_engine dre_ VELTRINE_GUARDED_BY(endpoint_mutex_);

    // Also the running flag: start() does nothing while it is set, and stop() does nothing while
    // it is null. No lock guards it, so start() and stop() must not run at the same time.
    std::shared_ptr<std::thread> endpoint_thread_;
    std::shared_ptr<asio::io_context> io_;
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<WorkGuard> work_;
    // A refresh that keeps failing the same way (a cache server that is
    // down) is not logged every 3 s for ever.
    RetryLog retry_log_;
};

void EndpointSynchronizer::Impl::start() {
    if (endpoint_thread_) return;
    io_ = std::make_shared<asio::io_context>(1);
    timer_ = std::make_shared<asio::steady_timer>(*io_);
    // Keeps run() from returning when no handler is pending.
    work_ = std::make_shared<WorkGuard>(asio::make_work_guard(*io_));
    // Armed before the thread exists, so nothing else touches the timer yet.
    timer_->expires_after(kFirstRefresh);
    wait();
    endpoint_thread_ = std::make_shared<std::thread>([io = io_] {
        for (;;) {
            try {
                // Asio allows run() to be called again after a handler threw, without a restart. A
                // normal return means the loop was stopped, and the thread ends.
                io->run();
                return;
            } catch (const std::exception& e) {
                LOG_ERROR("endpoint sync loop failed: %s", e.what());
            } catch (...) {
                LOG_ERROR("endpoint sync loop failed with an unknown exception");
            }
        }
    });
}

void EndpointSynchronizer::Impl::stop() {
    if (!endpoint_thread_) return;
    // The timer belongs to the loop's thread: the cancel is handed to it. A
    // refresh under way finishes before the thread ends.
    asio::post(*io_, [timer = timer_] { timer->cancel(); });
    work_.reset();
    // Makes run() return after the handler in progress, even with a timer wait still pending.
    io_->stop();
    // The join comes before the resets below: a refresh still running uses timer_ through this
    // object and would otherwise meet a null pointer.
    endpoint_thread_->join();
    endpoint_thread_.reset();
    timer_.reset();
    io_.reset();
}

void EndpointSynchronizer::Impl::wait() {
    // One async_wait fires once, so timeout_handler() calls this again to keep the cycle going.
    timer_->async_wait([this](const boost::system::error_code& error) { timeout_handler(error); });
}

void EndpointSynchronizer::Impl::timeout_handler(const boost::system::error_code& error) {
    // Cancelled by stop(): nothing to do or say.
    if (error == asio::error::operation_aborted) return;
    // True for a real expiry. Any other wake-up skips the refresh and waits again for the same
    // expiry.
    if (timer_->expiry() <= asio::steady_timer::clock_type::now()) {
        try {
            resolve_endpoints();
        } catch (...) {
            // The thread goes on; the next refresh follows as usual.
            LOG_ERROR("failed to get endpoints of %s. err: %d", log_value(service_name_).c_str(),
                      static_cast<int>(Err_Exception));
        }
        // Counted from the end of the refresh, so refreshes never overlap: one that takes 2 s puts
        // the next start 5 s after its own.
        timer_->expires_after(kRefreshInterval);
    } else {
        LOG_WARN("ignore unexpected endpoint sync timer exception");
    }
    wait();
}

void EndpointSynchronizer::Impl::resolve_endpoints() {
    RetryLog::Attempt attempt(retry_log_);
    std::promise<ResolverError> reported;
    std::future<ResolverError> outcome = reported.get_future();
    // Captures locals by reference, which holds only because the lookup calls back before
    // resolve() returns.
    resolver_.resolve([&](ResolverError result, std::vector<Endpoint>& list) {
        if (result == Err_Success) {
            const int64_t total = detail::total_weight(list);
            MutexLock guard(endpoint_mutex_);
            // List and total change under one lock, so a draw never uses the total of another
            // list. A failed refresh leaves both alone, and callers keep getting the last known
            // endpoints.
            endpoints_ = list;
            total_weight_ = total;
        } else {
            LOG_ERROR("failed to get endpoints of %s. err: %d", log_value(service_name_).c_str(),
                      static_cast<int>(result));
        }
        reported.set_value(result);
    });
    // Every lookup reports before it returns; one that did not is a failure, not a hang.
    const bool reported_in_time = outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!reported_in_time)
        LOG_ERROR("failed to get endpoints of %s. err: %d", log_value(service_name_).c_str(),
                  static_cast<int>(Err_Exception));
    // The order of the test matters: get() would block for ever if nothing had been reported.
    attempt.finish(!reported_in_time || outcome.get() != Err_Success);
}

bool EndpointSynchronizer::Impl::has_endpoint() {
    MutexLock guard(endpoint_mutex_);
    return !endpoints_.empty();
}

std::string EndpointSynchronizer::Impl::get_endpoint() {
    if (!has_endpoint()) {
        // The steady clock: setting the wall clock neither ends the wait early nor stretches it.
        const auto since = std::chrono::steady_clock::now();
        for (;;) {
            // Slept without the mutex, so the refresh can store the list being waited for.
            std::this_thread::sleep_for(kWaitStep);
            if (std::chrono::steady_clock::now() - since > kWaitLimit) {
                LOG_ERROR("timeout getting endpoint");
                return std::string();
            }
            if (has_endpoint()) break;
        }
    }
    MutexLock guard(endpoint_mutex_);
    // Tested again under the lock, since a refresh may have replaced the list after
    // has_endpoint(). A total of 0 would also give the draw below an invalid range.
    if (total_weight_ <= 0) {
        LOG_INFO("no endpoints or 0 weight, return empty string as endoint");
        return std::string();
    }
    // Both ends are inclusive: a total weight of 4 draws 0 to 3.
    std::uniform_int_distribution<int64_t> draw(0, total_weight_ - 1);
    const size_t index = detail::pick_by_weight(endpoints_, draw(dre_));
    if (index >= endpoints_.size()) {
        const int n = static_cast<int>(endpoints_.size());
        LOG_ERROR("endpoint index %d out of bound %d, something wrong with weights", n, n);
        return std::string();
    }
    // For address "node" and port 8080 this gives "node:8080/api/predict".
    return endpoints_[index].to_string() + kPredictPath;
}

EndpointSynchronizer::EndpointSynchronizer(const std::string& service_name, const std::string& region)
    : impl_(std::make_unique<Impl>(service_name, region)) {}

EndpointSynchronizer::~EndpointSynchronizer() {
    try {
        // Harmless after an explicit stop(). An exception leaving a destructor would end the
        // process, so it is logged instead.
        impl_->stop();
    } catch (const std::exception& e) {
        LOG_ERROR("endpoint sync stop failed: %s", e.what());
    }
}

void EndpointSynchronizer::start() { impl_->start(); }

void EndpointSynchronizer::stop() { impl_->stop(); }

std::string EndpointSynchronizer::get_endpoint() { return impl_->get_endpoint(); }

bool EndpointSynchronizer::has_endpoint() { return impl_->has_endpoint(); }

}  // namespace oru::veltrine
