#include "veltrine/handlers.h"
#include "veltrine/property.h"

namespace oru::veltrine {

void watch_health() {
    auto& store = default_properties();
    // The store's lock (taken first, as everywhere) also guards the flag, so
    // a listener calling in here cannot deadlock against a first caller.
    PropertyStorage::Lock lock(default_properties());
    static bool watching VELTRINE_GUARDED_BY(default_properties()) = false;
    if (watching) return;
    watching = true;
    std::function<void(int)> follow = [](int) { update_health(); };
    store.listen<int>("rpc.ready", follow, EDGE);
    store.listen<int>("model.ready", follow, EDGE);
}

void update_health() {
    watch_health();
    auto& store = default_properties();
    PropertyStorage::Lock lock(store);
    if (store.get_integer("framework.health_status", -1) > 0) return;  // forced unhealthy stays
    if (store.get_integer("rpc.ready", 0) == 1 && store.get_integer("model.ready", 0) == 1)
        store.put<int>("framework.health_status", 0);
}

}  // namespace oru::veltrine
