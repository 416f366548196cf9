#pragma once

#include <cstdio>

#include "veltrine/export.h"

namespace oru::veltrine {

// The process log level; lines are written when it is above their threshold.
VELTRINE_API int& loglevel();

}  // namespace oru::veltrine

extern "C" {
VELTRINE_API int current_loglevel();
VELTRINE_API void set_current_loglevel(int log_level);
}

// One fprintf per line: an empty leading field, the level word, the message.
#define ORU_LOG_AT(threshold, word, fmt, ...)                                              \
    do {                                                                                   \
        if (__atomic_load_n(&::oru::veltrine::loglevel(), __ATOMIC_RELAXED) > (threshold)) \
            ::fprintf(stderr, "%s[" word "] " fmt "\n", "", ##__VA_ARGS__);                \
    } while (0)

#define LOG_ERROR(fmt, ...) ORU_LOG_AT(1, "ERROR", fmt, ##__VA_ARGS__)
#define LOG_WARN(fmt, ...) ORU_LOG_AT(2, "WARN", fmt, ##__VA_ARGS__)
#define LOG_INFO(fmt, ...) ORU_LOG_AT(3, "INFO", fmt, ##__VA_ARGS__)
#define LOG_DEBUG(fmt, ...) ORU_LOG_AT(4, "DEBUG", fmt, ##__VA_ARGS__)
