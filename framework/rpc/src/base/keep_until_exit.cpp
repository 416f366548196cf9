#include "veltrine/detail/keep_until_exit.h"

#include <vector>

#include "veltrine/mutex.h"

namespace oru::veltrine::detail {

namespace {

struct Kept {
    Mutex lock;
    std::vector<const void*> objects VELTRINE_GUARDED_BY(lock);
};

Kept& kept() {
    // The list is kept the same way: a later keep may come while statics go.
    static Kept* list = new Kept();
    return *list;
}

}  // namespace

void keep_reachable(const void* object) {
    if (!object) return;
    Kept& k = kept();
    MutexLock guard(k.lock);
    k.objects.push_back(object);
}

}  // namespace oru::veltrine::detail
