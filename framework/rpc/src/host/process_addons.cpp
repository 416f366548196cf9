#include "veltrine/detail/process_addons.h"

#include <stdexcept>
#include <string>

#include "veltrine/context.h"
#include "veltrine/counter.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/metrics_timer.h"
#include "veltrine/shutdown_signal.h"

namespace oru::veltrine::detail {

namespace {

std::vector<ProcessAddon> standard_addons() {
    std::vector<ProcessAddon> list;
    list.push_back(
        {"signal handler", [](Context& ctx) { ctx.with(Context::DependencyFactory(SignalHandler)); }, nullptr});
    list.push_back(
        {"metrics timer", [](Context& ctx) { ctx.with(Context::DependencyFactory(PerformanceCounter)); },
         // The timer folds the counters of the attached workers; those
         // of the context it started on went with that context.
         [](Context& ctx) { ctx.apply([] { local_counter_manager().set_parent(global_counter_manager()); }); }});
    // The plug-in lives as long as its step, so it stays with the context.
    list.push_back({"lua plugin", [](Context& ctx) { ctx.with(LuaPlugin()); }, nullptr});
    return list;
}

}  // namespace

ProcessAddons& process_addons() {
    static ProcessAddons addons;
    static std::once_flag filled;
    std::call_once(filled, [] {
        MutexLock lock(addons.mutex);
        addons.list = standard_addons();
    });
    return addons;
}

void attach_process_addons(Context& ctx) {
    ProcessAddons& addons = process_addons();
    MutexLock lock(addons.mutex);
    if (addons.initialised) return;
    for (ProcessAddon& addon : addons.list) {
        if (addon.started) {
            if (addon.rebind) addon.rebind(ctx);
            continue;
        }
        try {
            addon.start(ctx);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("starting the ") + addon.name + " failed: " + e.what());
        }
        addon.started = true;
    }
    addons.initialised = true;
}

}  // namespace oru::veltrine::detail
