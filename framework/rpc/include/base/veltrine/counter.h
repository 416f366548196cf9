#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "veltrine/export.h"

namespace oru::veltrine {

// Named counters of one thread; attached managers fold into their parent.
class VELTRINE_API CounterManager : public std::enable_shared_from_this<CounterManager> {
public:
    class VELTRINE_API Counter {
    public:
        Counter(CounterManager& mgr, size_t& cnt) : mgr_(&mgr), cnt_(&cnt) {}

        size_t operator+=(size_t diff) {
            std::lock_guard<std::recursive_mutex> guard(mgr_->lock_);
            std::atomic_ref<size_t> value(*cnt_);
            return value.fetch_add(diff, std::memory_order_relaxed) + diff;
        }
        // A read without the lock; it may race with a concurrent add.
        size_t async() const { return std::atomic_ref<size_t>(*cnt_).load(std::memory_order_relaxed); }
        size_t value() const {
            std::lock_guard<std::recursive_mutex> guard(mgr_->lock_);
            return async();
        }
        operator size_t() const { return value(); }

    private:
        CounterManager* mgr_;
        size_t* cnt_;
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
    void merge(CounterManager& child);
    void reduce();

    bool is_root() const { return is_root_; }
    size_t child_count();

private:
    std::recursive_mutex lock_;
    std::map<std::string, size_t>* data_;
    bool is_root_ = true;
    std::shared_ptr<CounterManager> parent_;
    std::vector<CounterManager*> children_;

public:
    const std::map<std::string, size_t>& counters_;
};

using Counter = CounterManager::Counter;

VELTRINE_API CounterManager& local_counter_manager();
VELTRINE_API std::shared_ptr<CounterManager> global_counter_manager();
VELTRINE_API Counter local_counter(const std::string& name);
VELTRINE_API Counter global_counter(const std::string& name);

}  // namespace oru::veltrine
