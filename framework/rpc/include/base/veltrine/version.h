#pragma once

#include "veltrine/export.h"

// "branch@shorthash" of the source the library was built from.
extern "C" VELTRINE_API const char* ORURPC_BUILD_VERSION;
