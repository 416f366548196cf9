#pragma once

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

class Context;

// Context add-on for a two-stage shutdown on SIGINT, SIGTERM and SIGQUIT: the
// first signal withdraws the registry port (gateway "zorvex") and announces,
// the second ends the process with status 0. Starts once per process; later
// calls return a step that does nothing.
VELTRINE_API Dependency SignalHandler(Context& ctx);

}  // namespace oru::veltrine
