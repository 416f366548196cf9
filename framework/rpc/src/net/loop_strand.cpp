#include "veltrine/detail/loop_strand.h"

namespace oru::veltrine {

namespace {

thread_local const LoopStrand* t_running = nullptr;

}  // namespace

bool LoopStrand::running_in_this_thread() const { return t_running == this; }

LoopStrand::Inside::Inside(const LoopStrand* strand) : outer_(t_running) { t_running = strand; }

LoopStrand::Inside::~Inside() { t_running = outer_; }

}  // namespace oru::veltrine
