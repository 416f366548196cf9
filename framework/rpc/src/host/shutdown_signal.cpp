#include <csignal>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include <signal.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>

#include "veltrine/context.h"
#include "veltrine/detail/addon_loop.h"
#include "veltrine/detail/exit_files.h"
#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/logging.h"
#include "veltrine/mutex.h"
#include "veltrine/property.h"
#include "veltrine/shutdown_signal.h"

namespace oru::veltrine {

namespace {

namespace asio = boost::asio;

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGQUIT};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

// A signal's process-wide handler, as an address to compare.
using handler_id = uintptr_t;

struct SignalWatch {
    detail::AddonLoop loop;
    asio::signal_set signals{loop.io};
    // The process-wide handler that the signal set installed for each signal.
    handler_id installed[kSignalCount] = {};
};

// The second signal ends the process at once; the socket files it made go
// with it (a destructor that would remove them never runs).
void exit_now() {
    detail::remove_signal_exit_files();
    _exit(0);
}

extern "C" void force_exit(int) { exit_now(); }

handler_id current_handler(int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) != 0) return 0;
    if (current.sa_flags & SA_SIGINFO) return reinterpret_cast<handler_id>(current.sa_sigaction);
    return reinterpret_cast<handler_id>(current.sa_handler);
}

// From here on the second signal ends the process inside the handler, so a
// signal thread that is stuck in a listener cannot hold the exit back. A
// signal that another component has claimed since is left to it.
void arm_forced_exit(const SignalWatch* w) {
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (current_handler(kSignals[i]) != w->installed[i]) continue;
        struct sigaction action {};
        action.sa_handler = force_exit;
        sigfillset(&action.sa_mask);
        if (sigaction(kSignals[i], &action, nullptr) != 0)
            LOG_WARN("cannot install the forced exit for signal %d", kSignals[i]);
    }
}

void on_first_signal(SignalWatch* w) {
    arm_forced_exit(w);
    try {
        PropertyStorage& store = default_properties();
        if (store.get_string("network.gateway", "") == "zorvex") {
            LOG_INFO("unregister zorvex port");
            store.put<const char*>("rpc.port", "-1");
        }
    } catch (const std::exception& e) {
        LOG_ERROR("unregister zorvex port failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("unregister zorvex port failed: %s", "unknown exception");
    }
    LOG_INFO("shutting down context ... press Ctrl+C again to force quit");
    w->signals.async_wait([](const boost::system::error_code& ec, int) {
        if (ec == asio::error::operation_aborted) return;
        exit_now();
    });
}

void tear_down(SignalWatch* w) {
    // The set belongs to the loop thread; clearing it gives the signals their
    // default action back.
    w->loop.tear_down([w] {
        boost::system::error_code ignored;
        w->signals.clear(ignored);
    });
}

Mutex& start_lock() {
    static Mutex lock;
    return lock;
}

// The one watch of the process; its loop may run until exit.
SignalWatch* running VELTRINE_GUARDED_BY(start_lock()) = nullptr;

}  // namespace

Dependency SignalHandler(Context&) {
    MutexLock guard(start_lock());
    if (running) {
        LOG_DEBUG("signal handler already started");
        return [] {};
    }

    // Until the loop thread runs, a failure leaves nothing behind: destroying
    // the set gives the signals their default action back.
    auto watch = std::make_unique<SignalWatch>();
    SignalWatch* w = watch.get();
    for (size_t i = 0; i < kSignalCount; ++i) {
        w->signals.add(kSignals[i]);
        w->installed[i] = current_handler(kSignals[i]);
    }
    w->signals.async_wait([w](const boost::system::error_code& ec, int) {
        if (ec == asio::error::operation_aborted) return;
        on_first_signal(w);
    });
    w->loop.start("signal handler is started");

    running = keep_until_exit(watch.release());
    return [w] { tear_down(w); };
}

}  // namespace oru::veltrine
