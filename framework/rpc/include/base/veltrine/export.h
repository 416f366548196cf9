#pragma once

// Symbols of the shared library are hidden unless marked; only the C
// interface and the public classes carry this mark.
#define VELTRINE_API __attribute__((visibility("default")))
