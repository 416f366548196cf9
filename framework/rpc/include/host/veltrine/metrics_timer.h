#pragma once

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class Context;

// Context add-on: runs dump_builtin_counter() once a second on a thread of
// its own. Starts once per process; later calls return a step that does nothing.
VELTRINE_API Dependency PerformanceCounter(Context& ctx);

}  // namespace oru::veltrine
