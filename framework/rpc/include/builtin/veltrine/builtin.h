#pragma once

// The built-in administrative handlers, by name.

#include <map>
#include <string>

#include "veltrine/common.h"

namespace oru::veltrine {

// Built-in handlers by name. Filled by the registrars while the library loads,
// read-only afterwards (no lock).
std::map<std::string, MsgHandler>& builtin_registry();

// What each registrar does: marks rpc.handlers.builtins.<name> = 1 and sets
// (or replaces) the registry entry.
void register_builtin_handler(const std::string& name, MsgHandler handler);

// Defines register_builtin_handler_<name> and its static instance
// register_builtin_handler_instance_<name>, which registers `handler` at load.
#define VELTRINE_REGISTER_BUILTIN_HANDLER(name, handler)                                                 \
    namespace {                                                                                          \
    struct register_builtin_handler_##name {                                                             \
        register_builtin_handler_##name() { ::oru::veltrine::register_builtin_handler(#name, handler); } \
    };                                                                                                   \
    register_builtin_handler_##name register_builtin_handler_instance_##name;                            \
    }

}  // namespace oru::veltrine
