// monitor: the metrics text lines that the current interpreter's `monitor`
// function returns (the rows recorded since the previous call); "" when the
// call fails or no interpreter is loaded.
#include <string>

#include "veltrine/builtin.h"
#include "veltrine/lua_plugin.h"

namespace oru::veltrine {

namespace {

std::string monitor_handler(const std::string& body) { return LuaContext::call_lua_func("monitor", body); }

}  // namespace

VELTRINE_REGISTER_BUILTIN_HANDLER(monitor, monitor_handler)

}  // namespace oru::veltrine
