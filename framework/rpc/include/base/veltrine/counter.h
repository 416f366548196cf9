#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "veltrine/export.h"
#include "veltrine/mutex.h"

namespace oru::veltrine {

// Named counters of one thread; attached managers fold into their parent.
class VELTRINE_API CounterManager : public std::enable_shared_from_this<CounterManager> {
public:
    class VELTRINE_API Counter {
    public:
        Counter(CounterManager& mgr, size_t& cnt) : mgr_(&mgr), cnt_(&cnt) {}

        size_t operator+=(size_t diff) {
            MutexLock guard(mgr_->lock_);
            std::atomic_ref<size_t> value(*cnt_);
            return value.fetch_add(diff, std::memory_order_relaxed) + diff;
        }
        // A read without the lock; it may race with a concurrent add. Not
        // analysed: skipping the lock is the point (the load is atomic).
        size_t async() const VELTRINE_NO_THREAD_SAFETY_ANALYSIS {
            return std::atomic_ref<size_t>(*cnt_).load(std::memory_order_relaxed);
        }
        size_t value() const {
            MutexLock guard(mgr_->lock_);
            return async();
        }
        operator size_t() const { return value(); }

    private:
        CounterManager* mgr_;
        size_t* cnt_ VELTRINE_PT_GUARDED_BY(mgr_->lock_);  // a value in the manager's map
    };

    CounterManager();
    ~CounterManager();
    CounterManager(const CounterManager&) = delete;
    CounterManager& operator=(const CounterManager&) = delete;

    Counter get(const std::string& name);
    Counter operator[](const std::string& name) { return get(name); }

    void set_parent(std::shared_ptr<CounterManager> parent);
    void add_child(CounterManager* child);
    void remove_child(CounterManager* child);
    // Lock order: a parent's lock before its children's.
    void merge(CounterManager& child) VELTRINE_EXCLUDES(lock_);
    void reduce() VELTRINE_EXCLUDES(lock_);

    bool is_root() const { return is_root_; }
    size_t child_count() VELTRINE_EXCLUDES(lock_);

private:
    void merge_locked(CounterManager& child) VELTRINE_REQUIRES(lock_) VELTRINE_EXCLUDES(child.lock_);

    RecursiveMutex lock_;
    // Values are read without the lock too (Counter::async), as atomics.
    std::map<std::string, size_t>* data_ VELTRINE_PT_GUARDED_BY(lock_);
    bool is_root_ = true;
    std::shared_ptr<CounterManager> parent_;
    std::vector<CounterManager*> children_ VELTRINE_GUARDED_BY(lock_);

public:
    const std::map<std::string, size_t>& counters_;
};

using Counter = CounterManager::Counter;

VELTRINE_API CounterManager& local_counter_manager();
VELTRINE_API std::shared_ptr<CounterManager> global_counter_manager();
VELTRINE_API Counter local_counter(const std::string& name);
VELTRINE_API Counter global_counter(const std::string& name);

}  // namespace oru::veltrine
