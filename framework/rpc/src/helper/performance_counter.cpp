#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "logging.h"
#include "veltrine/context.h"
#include "veltrine/counter.h"
#include "veltrine/metrics.h"

namespace oru::veltrine {

namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kPeriod{1000000000};

struct MetricsTimer {
    asio::io_context io;
    asio::steady_timer timer{io};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{asio::make_work_guard(io)};
    std::thread* thread = nullptr;
    std::atomic<bool> torn_down{false};
};

void arm(MetricsTimer* t);

void on_timer(MetricsTimer* t) {
    steady::time_point next = t->timer.expiry();
    if (next < steady::now()) {
        try {
            dump_builtin_counter();
        } catch (const std::exception& e) {
            LOG_ERROR("metrics snapshot failed: %s", e.what());
        } catch (...) {
            LOG_ERROR("metrics snapshot failed: %s", "unknown exception");
        }
        // Each period starts when the previous snapshot ends; missed seconds are skipped.
        next = steady::now() + kPeriod;
    } else {
        LOG_WARN("ignore unexpected timer exception");
    }
    t->timer.expires_at(next);
    arm(t);
}

void arm(MetricsTimer* t) {
    t->timer.async_wait([t](const boost::system::error_code&) { on_timer(t); });
}

void run_loop(MetricsTimer* t) {
    boost::system::error_code ec;
    t->io.run(ec);
    if (ec) throw boost::system::system_error(ec);
}

void tear_down(MetricsTimer* t) {
    if (t->torn_down.exchange(true)) return;
    // The timer belongs to the loop thread: cancel it there.
    auto stop = [t] {
        t->timer.cancel();
        t->guard.reset();
        t->io.stop();
    };
    if (t->thread->get_id() == std::this_thread::get_id()) {
        // Called from a metric listener: the loop ends after this handler.
        stop();
        t->thread->detach();
        return;
    }
    asio::post(t->io, stop);
    t->thread->join();
    delete t->thread;
    t->thread = nullptr;
}

std::mutex& start_lock() {
    static std::mutex lock;
    return lock;
}

// The one timer of the process. Never freed: the loop may run until exit.
MetricsTimer* running = nullptr;

}  // namespace

Dependency PerformanceCounter(Context& ctx) {
    std::lock_guard<std::mutex> guard(start_lock());
    if (running) {
        LOG_DEBUG("metrics timer already started");
        return [] {};
    }

    // Until the loop thread runs, a failure leaves nothing behind and the
    // next call starts afresh.
    auto timer = std::make_unique<MetricsTimer>();
    MetricsTimer* t = timer.get();
    ctx.apply([] { local_counter_manager().set_parent(global_counter_manager()); });
    t->timer.expires_at(steady::now() + kPeriod);
    arm(t);
    t->thread = new std::thread(run_loop, t);

    running = timer.release();
    return [t] { tear_down(t); };
}

}  // namespace oru::veltrine
