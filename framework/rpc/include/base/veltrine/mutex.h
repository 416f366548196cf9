#pragma once

// The standard mutexes with the lock annotations the standard library does
// not carry, so that clang's analysis can check what they guard. Each is
// its standard counterpart and nothing more: every call is inline.

#include <cassert>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "veltrine/thread_annotations.h"

namespace oru::veltrine {

class VELTRINE_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VELTRINE_ACQUIRE() { mutex_.lock(); }
    void unlock() VELTRINE_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELTRINE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    friend class UniqueLock;  // waits on a std::condition_variable with the mutex itself
    std::mutex mutex_;
};

// Re-entrant: a thread that holds it may take it again. The analysis does
// not count: a second take in the function that holds it is reported.
class VELTRINE_CAPABILITY("mutex") RecursiveMutex {
public:
    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() VELTRINE_ACQUIRE() { mutex_.lock(); }
    void unlock() VELTRINE_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELTRINE_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a Mutex or RecursiveMutex for its scope: `MutexLock lock(mutex_);`.
template <typename M>
class VELTRINE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(M& mutex) VELTRINE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VELTRINE_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    M& mutex_;
};

// A MutexLock that can be released early and taken again, and waits on a
// std::condition_variable (it holds a std::unique_lock of the mutex inside,
// so waits cost what they cost without the annotations). The waits take no
// predicate: the analysis cannot see that a predicate runs with the mutex
// held, so callers loop, `while (!ready_) lock.wait(wake_);`, and the
// guarded members they test are checked where they stand.
class VELTRINE_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) VELTRINE_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() VELTRINE_RELEASE() {}
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() VELTRINE_ACQUIRE() { lock_.lock(); }
    void unlock() VELTRINE_RELEASE() { lock_.unlock(); }
    // The same, in a function that was handed this lock and releases it
    // (`void release(UniqueLock& lock) VELTRINE_RELEASE(mutex_)`): the
    // analysis cannot see which mutex a lock passed in holds, so the
    // function names it. Not followed by the analysis itself: `held` is the
    // mutex inside, which it does not see either.
    void unlock(Mutex& held) VELTRINE_RELEASE(held) VELTRINE_NO_THREAD_SAFETY_ANALYSIS {
        assert(lock_.mutex() == &held.mutex_);
        (void)held;
        lock_.unlock();
    }

    // Each returns with the mutex held again; wakes may be spurious.
    void wait(std::condition_variable& cv) { cv.wait(lock_); }
    template <typename Clock, typename Duration>
    std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& until) {
        return cv.wait_until(lock_, until);
    }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace oru::veltrine
