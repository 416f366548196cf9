#include "veltrine/tools.h"

namespace oru::veltrine {

int& curr_stroke() {
    thread_local int stroke = 0;
    return stroke;
}

}  // namespace oru::veltrine

extern "C" {

int stroke_get() { return oru::veltrine::curr_stroke(); }

int stroke_set(int val) {
    int old = oru::veltrine::curr_stroke();
    oru::veltrine::curr_stroke() = val;
    return old;
}
}
