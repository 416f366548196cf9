#include "veltrine/logging.h"

namespace oru::veltrine {

int& loglevel() {
    static int level = 4;
    return level;
}

}  // namespace oru::veltrine

extern "C" {

int current_loglevel() { return __atomic_load_n(&oru::veltrine::loglevel(), __ATOMIC_RELAXED); }

void set_current_loglevel(int log_level) { __atomic_store_n(&oru::veltrine::loglevel(), log_level, __ATOMIC_RELAXED); }
}
