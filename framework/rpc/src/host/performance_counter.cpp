#include <chrono>
#include <exception>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "veltrine/context.h"
#include "veltrine/counter.h"
#include "veltrine/detail/addon_loop.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/logging.h"
#include "veltrine/metrics.h"
#include "veltrine/metrics_timer.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

namespace {

namespace asio = boost::asio;
using steady = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kPeriod{1000000000};

struct MetricsTimer {
    detail::AddonLoop loop;
    asio::steady_timer timer{loop.io};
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

void tear_down(MetricsTimer* t) {
    // The timer belongs to the loop thread: cancel it there.
    t->loop.tear_down([t] { t->timer.cancel(); });
}

Mutex& start_lock() {
    static Mutex lock;
    return lock;
}

// The one timer of the process; its loop may run until exit.
MetricsTimer* running VELTRINE_GUARDED_BY(start_lock()) = nullptr;

}  // namespace

Dependency PerformanceCounter(Context& ctx) {
    MutexLock guard(start_lock());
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
    t->loop.start();

    running = keep_until_exit(timer.release());
    return [t] { tear_down(t); };
}

}  // namespace oru::veltrine
