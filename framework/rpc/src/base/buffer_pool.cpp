#include "veltrine/detail/buffer_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <vector>

#include "veltrine/detail/keep_until_exit.h"
#include "veltrine/mutex.h"

namespace oru::veltrine::buffer_pool {

namespace {

// One list per power of two from kMinSize to kMaxSize.
constexpr int kMinShift = std::bit_width(kMinSize) - 1;
constexpr int kClasses = std::bit_width(kMaxSize) - kMinShift;

struct SizeClass {
    Mutex mutex;
    std::vector<std::string> free VELTRINE_GUARDED_BY(mutex);  // oldest first
    size_t low VELTRINE_GUARDED_BY(mutex) = 0;                 // fewest free since the last look
};

struct Pool {
    std::array<SizeClass, kClasses> classes;
    std::atomic<size_t> held{0};
    std::atomic<int64_t> next_look_ms{0};
};

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Buffers no take needed during the last period are freed.
void drop_unused(Pool& p) {
    const int64_t now = steady_ms();
    int64_t due = p.next_look_ms.load(std::memory_order_relaxed);
    if (now < due || !p.next_look_ms.compare_exchange_strong(due, now + 1000)) return;
    for (SizeClass& sc : p.classes) {
        std::vector<std::string> gone;
        {
            MutexLock lock(sc.mutex);
            const size_t n = std::min(sc.low, sc.free.size());
            for (size_t i = 0; i < n; ++i) {
                p.held.fetch_sub(sc.free[i].capacity(), std::memory_order_relaxed);
                gone.push_back(std::move(sc.free[i]));
            }
            sc.free.erase(sc.free.begin(), sc.free.begin() + static_cast<std::ptrdiff_t>(n));
            sc.low = sc.free.size();
        }
    }
}

Pool& pool() {
    // Never destroyed: buffers may come back from threads that outlive statics.
    static Pool* p = keep_until_exit(new Pool());
    return *p;
}

// The class whose buffers hold at least `size` bytes.
int class_for(size_t size) { return std::bit_width(std::bit_ceil(size)) - 1 - kMinShift; }

}  // namespace

std::string take(size_t size) {
    if (size < kMinSize || size > kMaxSize) return std::string(size, '\0');
    Pool& p = pool();
    const int c = class_for(size);
    std::string out;
    bool reused = false;
    {
        SizeClass& sc = p.classes[static_cast<size_t>(c)];
        MutexLock lock(sc.mutex);
        if (!sc.free.empty()) {
            out = std::move(sc.free.back());
            sc.free.pop_back();
            sc.low = std::min(sc.low, sc.free.size());
            reused = true;
        }
    }
    if (reused) {
        p.held.fetch_sub(out.capacity(), std::memory_order_relaxed);
    } else {
        // Sized to its whole class once, so later uses only shorten it.
        out.reserve(size_t{1} << (c + kMinShift));
        out.resize(out.capacity());
    }
    out.resize(size);
    return out;
}

void give(std::string&& buffer) {
    const size_t cap = buffer.capacity();
    if (cap < kMinSize || cap > 2 * kMaxSize) return;
    // The class it fully serves: a buffer between two sizes counts as the lower.
    const int c = std::bit_width(cap) - 1 - kMinShift;
    if (c < 0 || c >= kClasses) return;
    Pool& p = pool();
    drop_unused(p);
    if (p.held.fetch_add(cap, std::memory_order_relaxed) + cap > kMaxBytes) {
        p.held.fetch_sub(cap, std::memory_order_relaxed);
        return;
    }
    std::string keep = std::move(buffer);
    keep.resize(keep.capacity());
    SizeClass& sc = p.classes[static_cast<size_t>(c)];
    MutexLock lock(sc.mutex);
    sc.free.push_back(std::move(keep));
}

size_t held_bytes() { return pool().held.load(std::memory_order_relaxed); }

}  // namespace oru::veltrine::buffer_pool
