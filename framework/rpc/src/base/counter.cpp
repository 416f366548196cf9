#include "veltrine/counter.h"

#include <algorithm>

#include "veltrine/detail/builtin_counter.h"
#include "veltrine/detail/keep_until_exit.h"

namespace oru::veltrine {

CounterManager::CounterManager() : data_(new std::map<std::string, size_t>()), counters_(*data_) {}

CounterManager::~CounterManager() {
    if (!is_root_ && parent_) {
        parent_->merge(*this);
        parent_->remove_child(this);
    }
    delete data_;
    parent_.reset();
}

Counter CounterManager::get(const std::string& name) {
    MutexLock guard(lock_);
    auto it = data_->try_emplace(name, 0).first;
    return Counter(*this, it->second);
}

void CounterManager::set_parent(std::shared_ptr<CounterManager> parent) {
    if (!parent || parent.get() == this || parent == parent_) return;
    if (parent_) parent_->remove_child(this);
    is_root_ = false;
    parent_ = std::move(parent);
    parent_->add_child(this);
}

void CounterManager::add_child(CounterManager* child) {
    MutexLock guard(lock_);
    if (std::find(children_.begin(), children_.end(), child) == children_.end()) children_.push_back(child);
}

void CounterManager::remove_child(CounterManager* child) {
    MutexLock guard(lock_);
    auto it = std::find(children_.begin(), children_.end(), child);
    if (it != children_.end()) children_.erase(it);
}

void CounterManager::merge(CounterManager& child) {
    MutexLock mine(lock_);
    merge_locked(child);
}

void CounterManager::merge_locked(CounterManager& child) {
    MutexLock theirs(child.lock_);
    for (auto& [name, value] : *child.data_) {
        std::atomic_ref<size_t> from(value);
        std::atomic_ref<size_t> to((*data_)[name]);
        to.fetch_add(from.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
    }
}

void CounterManager::reduce() {
    MutexLock guard(lock_);
    for (CounterManager* child : children_)
        if (!child->is_root_) merge_locked(*child);
}

size_t CounterManager::child_count() {
    MutexLock guard(lock_);
    return children_.size();
}

CounterManager& local_counter_manager() {
    // Every thread's counts reach the metrics fold, host threads included.
    thread_local struct Attached {
        CounterManager manager;
        Attached() { manager.set_parent(global_counter_manager()); }
    } local;
    return local.manager;
}

std::shared_ptr<CounterManager> global_counter_manager() {
    // Never destroyed: the metrics thread and host threads may still fold or
    // count while the process exits.
    static auto* manager = keep_until_exit(new std::shared_ptr<CounterManager>(std::make_shared<CounterManager>()));
    return *manager;
}

Counter local_counter(const std::string& name) { return local_counter_manager().get(name); }

Counter global_counter(const std::string& name) { return global_counter_manager()->get(name); }

BuiltinCounter::BuiltinCounter(Counter (*make)(const std::string&))
    : connections(make("connections")),
      requests(make("requests")),
      failed_connections(make("failed_connections")),
      failed_requests(make("failed_requests")),
      traffic_in(make("traffic_in")),
      traffic_out(make("traffic_out")),
      encode_time(make("encode_time")),
      decode_time(make("decode_time")),
      queue_time(make("queue_time")),
      process_time(make("process_time")),
      write_time(make("write_time")),
      response_time(make("response_time")),
      response_success(make("response_success")),
      response_upgrade(make("response_upgrade")),
      response_timeout(make("response_timeout")),
      response_auth_failed(make("response_auth_failed")),
      response_queue_isfull(make("response_queue_isfull")),
      response_processor_timeout(make("response_processor_timeout")),
      response_processor_failed(make("response_processor_failed")) {}

BuiltinCounter& local_builtin_counter() {
    thread_local BuiltinCounter counters(&local_counter);
    return counters;
}

BuiltinCounter& global_builtin_counter() {
    static BuiltinCounter counters(&global_counter);
    return counters;
}

ReplyClass reply_class(int status) {
    switch (status) {
        case 0:
        case 200: return {CNT_RESPONSE_SUCCESS, &BuiltinCounter::response_success};
        case 101: return {CNT_RESPONSE_UPGRADE, &BuiltinCounter::response_upgrade};
        case 408: return {CNT_RESPONSE_TIMEOUT, &BuiltinCounter::response_timeout};
        case 401: return {CNT_RESPONSE_AUTH_FAIL, &BuiltinCounter::response_auth_failed};
        case 450: return {CNT_RESPONSE_QUEUE_ISFUL, &BuiltinCounter::response_queue_isfull};
        default: return {CNT_RESPONSE_PROCESSOR_FAIL, &BuiltinCounter::response_processor_failed};
    }
}

}  // namespace oru::veltrine
