#include "veltrine/helper.h"

#include <utility>
#include <vector>

#include "veltrine/builtin.h"
#include "veltrine/core.h"
#include "veltrine/detail/split.h"
#include "veltrine/logging.h"
#include "veltrine/property.h"

namespace oru::veltrine {

namespace {

// Set (under the store's lock) once the controller is gone: the store lives
// on after it, and a late write of rpc.helpers must not reach a destroyed
// controller. Trivially destructible, so it stays readable at exit.
bool controller_closed VELTRINE_GUARDED_BY(default_properties()) = false;

}  // namespace

HelperControlImpl::HelperControlImpl() {
    // Built before the controller, so both outlive it at exit.
    PropertyStorage& store = default_properties();
    builtin_registry();
    LOG_DEBUG("create helper controller");
    store.listen<std::string>(
        "rpc.helpers",
        [this](std::string list) {
            PropertyStorage::Lock lock(default_properties());  // held already, by the store
            if (controller_closed) throw handler_exception(ERR_HANDLER_INVALID, "helper controller is gone");
            enable(std::move(list));
        },
        LEVEL_EDGE);
}

HelperControlImpl::~HelperControlImpl() {
    LOG_DEBUG("destroy helper controller");
    std::map<std::string, Unit> handles;
    {
        PropertyStorage::Lock lock(default_properties());
        controller_closed = true;
        handles.swap(refers_);
    }
    // Outside the store's lock: a helper's teardown may wait for its threads,
    // which may be waiting for the store.
    handles.clear();
    ctrls_.clear();
}

void HelperControlImpl::regist(std::string name, CTRLFUNC factory) {
    PropertyStorage::Lock lock(default_properties());
    ctrls_.emplace(std::move(name), std::move(factory));
}

void HelperControlImpl::enable(std::string helper_list) {
    PropertyStorage::Lock lock(default_properties());
    for (const std::string& name : detail::split_list(helper_list, ';')) {
        if (name.empty()) continue;
        auto factory = ctrls_.find(name);
        if (factory == ctrls_.end() || refers_.count(name) != 0) continue;
        try {
            Unit handle = factory->second();
            refers_[name] = std::move(handle);
        } catch (const std::exception& e) {
            LOG_ERROR("helper %s failed to start: %s", log_value(name).c_str(), log_value(e.what()).c_str());
        } catch (...) {
            LOG_ERROR("helper %s failed to start: %s", log_value(name).c_str(), "unknown exception");
        }
    }
}

HelperControlImpl& HelperControl() {
    static HelperControlImpl controller;
    return controller;
}

}  // namespace oru::veltrine
