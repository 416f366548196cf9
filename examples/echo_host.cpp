// A minimal host through the C interface, shaped like the Python worker, for
// benchmarks: 4 event loops, 4 host threads, each answering batches with the
// request bodies unchanged.
//   echo_host [ENDPOINT]     (default 127.0.0.1:8000; port 0 draws a free one)
// Prints "listening on HOST:PORT" once accepting. Ends on the second SIGINT,
// SIGTERM or SIGQUIT (status 0), like every host of the library.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/veltrine.h"

namespace {

constexpr int kLoops = 4;
constexpr int kHostThreads = 4;
constexpr int kBatch = 16;
constexpr int kWaitMs = 1;

void serve(void* queue) {
    for (;;) {
        BufferArray batch = Veltrine_QueuedService_ReadUpto(queue, kBatch, kWaitMs);
        if (batch.size == 1 && batch.data[0].code == -1) {
            // Logged by the library; nothing of this batch is pending.
            Veltrine_QueuedService_FreeArray(queue, batch);
            continue;
        }
        // The request buffers go back as the replies (code 0: success).
        Veltrine_QueuedService_WriteMany(queue, batch);
        Veltrine_QueuedService_FreeArray(queue, batch);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string endpoint = argc > 1 ? argv[1] : "127.0.0.1:8000";
    // The request buffers the library hands over are freed as soon as their
    // batch is answered; with glibc's default thresholds a batch of large
    // bodies is given back to the system each time and faulted in again.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    void* ctx = Veltrine_Context_Create(kLoops);
    if (!ctx) return 1;
    void* queue = Veltrine_Context_QueuedService(ctx, endpoint.c_str());
    if (!queue) {
        std::fprintf(stderr, "echo_host: cannot listen on %s\n", endpoint.c_str());
        return 1;
    }
    char* port = Veltrine_Property_Get("rpc.port", "");
    const std::string host = endpoint.substr(0, endpoint.rfind(':'));
    std::printf("listening on %s:%s\n", host.c_str(), port ? port : "?");
    std::fflush(stdout);
    std::free(port);

    std::vector<std::thread> threads;
    for (int i = 0; i < kHostThreads; ++i) threads.emplace_back(serve, queue);
    for (auto& t : threads) t.join();
    return 0;
}
