/*
 * Raises the process-wide default thread stack size to 2^47 bytes in the constructor and puts the
 * saved size back in the destructor. Only threads created with default attributes are affected.
 */
#pragma once

#include <pthread.h>

#include <cstddef>

namespace oru::veltrine::test_support {

// While alive, every thread started fails: no stack of that size can be mapped.
class UnstartableThreads {
public:
    UnstartableThreads() {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_getstacksize(&attr, &saved_);
        pthread_attr_setstacksize(&attr, size_t(1) << 47);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    ~UnstartableThreads() {
        pthread_attr_t attr;
        pthread_getattr_default_np(&attr);
        pthread_attr_setstacksize(&attr, saved_);
        pthread_setattr_default_np(&attr);
        pthread_attr_destroy(&attr);
    }
    // A copy's destructor would put the old size back while the original still counts on the huge
    // one.
    UnstartableThreads(const UnstartableThreads&) = delete;
    UnstartableThreads& operator=(const UnstartableThreads&) = delete;

private:
    size_t saved_ = 0;
};

}  // namespace oru::veltrine::test_support
