#pragma once

#include <cstdint>

#include "veltrine/common.h"
#include "veltrine/export.h"

namespace oru::veltrine {

// Folds every attached thread's counters into the process-wide set and
// publishes the totals, rates and per-request averages under rpc.metric.
VELTRINE_API void dump_builtin_counter();

namespace detail {
// The snapshot taken as if the system clock read now_ms milliseconds.
VELTRINE_API void dump_builtin_counter_at(int64_t now_ms);
}  // namespace detail

}  // namespace oru::veltrine
