// The echo host's serving loop for the benchmarks that embed it: batches of
// up to 16 taken within 1 ms, each request body sent back as its reply.
#pragma once

#include <atomic>

#include "veltrine/c_api.h"

namespace bench {

// Never returns. `served`, when given, counts the requests answered.
inline void echo_serve(void* queue, std::atomic<long>* served = nullptr) {
    for (;;) {
        BufferArray batch = Veltrine_QueuedService_ReadUpto(queue, 16, 1);
        if (batch.size == 1 && batch.data[0].code == -1) {
            // Logged by the library; nothing of this batch is pending.
            Veltrine_QueuedService_FreeArray(queue, batch);
            continue;
        }
        if (served) served->fetch_add(static_cast<long>(batch.size), std::memory_order_relaxed);
        Veltrine_QueuedService_WriteMany(queue, batch);
        Veltrine_QueuedService_FreeArray(queue, batch);
    }
}

}  // namespace bench
