#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "veltrine/mutex.h"

namespace oru::veltrine {

// One captured request body.
struct MirrorMsg {
    explicit MirrorMsg(std::string body) : data(std::move(body)) {}
    std::string data;
};

// Single-producer single-consumer ring of N slots (N a power of two); holds
// at most N - 1 items. The counters only grow; a slot is counter mod N.
template <typename T, size_t N>
class CircleQueue {
    static_assert(N >= 2 && (N & (N - 1)) == 0, "slot count must be a power of two");

public:
    CircleQueue() : array_(std::make_unique<T[]>(N)) {}
    CircleQueue(const CircleQueue&) = delete;
    CircleQueue& operator=(const CircleQueue&) = delete;

    static constexpr size_t index(uint64_t counter) { return static_cast<size_t>(counter & (N - 1)); }

    // Either side may call it; head is read first so the result never underflows.
    uint64_t size() const {
        const uint64_t head = head_.load(std::memory_order_acquire);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        return tail - head;
    }

    // Producer only.
    bool enqueue(T&& item) {
        const uint64_t tail = tail_.load(std::memory_order_relaxed);
        const uint64_t head = head_.load(std::memory_order_acquire);
        if (index(tail + 1) == index(head)) return false;  // one slot stays free
        array_[index(tail)] = std::move(item);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Consumer only (one at a time).
    bool dequeue(T& item) {
        const uint64_t head = head_.load(std::memory_order_relaxed);
        const uint64_t tail = tail_.load(std::memory_order_acquire);
        if (index(head) == index(tail)) return false;
        item = std::move(array_[index(head)]);
        array_[index(head)] = T();
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

private:
    std::unique_ptr<T[]> array_;
    alignas(64) std::atomic<uint64_t> head_{0};
    alignas(64) std::atomic<uint64_t> tail_{0};
};

template <typename T>
class Queue {
public:
    uint64_t size() const { return queue_.size(); }
    bool enqueue(T&& item) { return queue_.enqueue(std::move(item)); }
    bool dequeue(T& item) { return queue_.dequeue(item); }

private:
    CircleQueue<T, 65536> queue_;
};

using MirrorQueue = Queue<std::unique_ptr<MirrorMsg>>;

// Every live element, in registration order. The handler runs under the
// list's lock and must not call back into the notifier, nor take the
// property store's lock (which comes first in the lock order).
template <typename T>
class Notifier {
public:
    using Handler = std::function<void(T&)>;

    void regist(T* p) VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        childrens_.push_back(p);
    }
    void unregist(T* p) VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        childrens_.remove(p);
    }
    void set_handler(Handler handler) VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        handler_ = std::move(handler);
    }
    // Runs the handler on every element.
    void notify() VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        if (!handler_) return;
        for (T* p : childrens_) handler_(*p);
    }
    // Runs `fn` on every element instead of the handler.
    void visit(const Handler& fn) VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        for (T* p : childrens_) fn(*p);
    }
    size_t size() VELTRINE_EXCLUDES(lck_) {
        MutexLock lock(lck_);
        return childrens_.size();
    }

private:
    std::list<T*> childrens_ VELTRINE_GUARDED_BY(lck_);
    Handler handler_ VELTRINE_GUARDED_BY(lck_);
    Mutex lck_;
};

// One producer thread's ring of captured bodies; the mirror's worker is the
// consumer of every ring.
class MirrorData {
public:
    static constexpr uint64_t kMaxSize = 10240;

    MirrorData();
    ~MirrorData();
    MirrorData(const MirrorData&) = delete;
    MirrorData& operator=(const MirrorData&) = delete;

    // Producer side: stores the message when capture is on, the ring holds
    // fewer than the cap and is not full; drops it otherwise. Never blocks.
    bool push(std::unique_ptr<MirrorMsg> message);

    // The calling thread's ring, made and registered on first use and
    // released (capture then stops process-wide) when the thread ends.
    static MirrorData& local();
    // What a producer does per request: when capture is on, copy the body
    // into this thread's ring.
    static bool capture(const std::string& body);

    // Off drops every waiting message; on first drops whatever a producer
    // that raced the last switch-off left behind.
    static void enable(bool on);
    static bool enable() { return enable_.load(std::memory_order_acquire); }

    // The consumer that notify() runs on every ring.
    static void set_handler(std::function<void(MirrorQueue&)> handler);
    static void notify();
    static void clear(MirrorQueue& queue);

    // Never destroyed: rings of threads that outlive static teardown still
    // unregister from it.
    static Notifier<MirrorData>& notifier();

    MirrorQueue mirror_queue_;
    uint64_t mirror_queue_max_size_ = kMaxSize;

private:
    static std::atomic<bool> enable_;
};

}  // namespace oru::veltrine
