#include "veltrine/detail/buffer_pool.h"

#include <array>
#include <atomic>
#include <bit>
#include <mutex>
#include <vector>

namespace oru::veltrine::buffer_pool {

namespace {

// One list per power of two from kMinSize to kMaxSize.
constexpr int kMinShift = std::bit_width(kMinSize) - 1;
constexpr int kClasses = std::bit_width(kMaxSize) - kMinShift;

struct SizeClass {
    std::mutex mutex;
    std::vector<std::string> free;
};

struct Pool {
    std::array<SizeClass, kClasses> classes;
    std::atomic<size_t> held{0};
};

Pool& pool() {
    // Never destroyed: buffers may come back from threads that outlive statics.
    static Pool* p = new Pool();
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
        std::lock_guard<std::mutex> lock(sc.mutex);
        if (!sc.free.empty()) {
            out = std::move(sc.free.back());
            sc.free.pop_back();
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
    if (p.held.fetch_add(cap, std::memory_order_relaxed) + cap > kMaxBytes) {
        p.held.fetch_sub(cap, std::memory_order_relaxed);
        return;
    }
    std::string keep = std::move(buffer);
    keep.resize(keep.capacity());
    SizeClass& sc = p.classes[static_cast<size_t>(c)];
    std::lock_guard<std::mutex> lock(sc.mutex);
    sc.free.push_back(std::move(keep));
}

size_t held_bytes() { return pool().held.load(std::memory_order_relaxed); }

}  // namespace oru::veltrine::buffer_pool
