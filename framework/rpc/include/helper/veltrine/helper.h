#pragma once

// The helpers that run beside the server (control socket, traffic mirror,
// registry helper), registered by name while the library loads and started
// by writing their names to rpc.helpers.

#include <functional>
#include <map>
#include <string>

#include "veltrine/common.h"
#include "veltrine/property.h"

namespace oru::veltrine {

// A helper's factory: starts the helper and returns its handle. Calling the
// handle does nothing; its closure owns the helper's state, so the helper
// lives as long as the handle does.
using CTRLFUNC = std::function<Unit()>;

// The process's helper registry and the switch that starts them. Listens to
// rpc.helpers: every later write starts each named helper that is registered
// and not running yet. A started helper is never stopped while the process
// runs; the value standing at load starts nothing until the key is written
// again (no factory is registered yet when it is delivered).
//
// No lock of its own: the store's lock guards it. enable runs inside the
// store's listener delivery, which holds that lock, and takes it again for
// other callers; factories run under it too. They may use the store,
// register listeners and start threads, never wait for a thread that can
// need the store.
class HelperControlImpl : public noncopyable {
public:
    HelperControlImpl();
    // At exit: releases the handles (which stops the helpers), then the factories.
    ~HelperControlImpl();

    // The first registration of a name wins; later ones are dropped.
    void regist(std::string name, CTRLFUNC factory);

    // Starts the helpers named in a ';'-separated list, in order, each once.
    // Names are not trimmed; unknown, empty and running names are skipped. A
    // factory that throws is logged and left unrecorded, so the next write
    // tries it again; the rest of the list goes on and nothing reaches the
    // writer of rpc.helpers.
    void enable(std::string helper_list);

private:
    std::map<std::string, CTRLFUNC> ctrls_ VELTRINE_GUARDED_BY(default_properties());
    // Started helpers' handles.
    std::map<std::string, Unit> refers_ VELTRINE_GUARDED_BY(default_properties());
};

// The process's one controller, created on first use.
HelperControlImpl& HelperControl();

// In a helper's own source file, inside namespace oru::veltrine: registers the
// factory `name()` under the text "name" while the library loads, through
// helper_instance_<name> and its static instance_<name>.
#define VELTRINE_REGISTER_HELPER(name)                                                     \
    namespace {                                                                            \
    struct helper_instance_##name {                                                        \
        helper_instance_##name() { ::oru::veltrine::HelperControl().regist(#name, name); } \
    };                                                                                     \
    helper_instance_##name instance_##name;                                                \
    }

}  // namespace oru::veltrine
