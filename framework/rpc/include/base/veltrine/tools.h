#pragma once

#include "veltrine/export.h"

namespace oru::veltrine {
// This thread's stroke flag: 1 while a worker runs its loop, 2 in the crash handler.
int& curr_stroke();
}  // namespace oru::veltrine

extern "C" {
VELTRINE_API int stroke_get();
VELTRINE_API int stroke_set(int val);
VELTRINE_API int memory_diagnosis();
VELTRINE_API const char* memory_diagnosis_info();
VELTRINE_API char* get_interface_address(const char* interface_name);
}
