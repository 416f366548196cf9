#pragma once

#include <functional>
#include <vector>

#include "veltrine/mutex.h"

namespace oru::veltrine {

class Context;

namespace detail {

// One add-on that the first context of the process gets.
struct ProcessAddon {
    const char* name;
    // Starts the add-on and keeps its teardown step with the context.
    std::function<void(Context&)> start;
    // For an add-on started on a context that was discarded because a later
    // add-on failed: what the next context needs of it (may be empty).
    std::function<void(Context&)> rebind;
    bool started = false;
};

struct ProcessAddons {
    Mutex mutex;
    std::vector<ProcessAddon> list VELTRINE_GUARDED_BY(mutex);
    bool initialised VELTRINE_GUARDED_BY(mutex) = false;
};

// Signal handler, metrics timer and Lua plug-in, in this order.
ProcessAddons& process_addons();

// Until every add-on has started, starts those not started yet on `ctx`, in
// order, each at most once per process. The first failure is thrown; the
// add-ons started before it stay started and the next call goes on from it.
// Safe against concurrent calls.
void attach_process_addons(Context& ctx);

}  // namespace detail

}  // namespace oru::veltrine
