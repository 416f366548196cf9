// Drives one channel from host threads through the C interface, the way a
// host calls another service: each thread sends 5-byte POSTs with
// Veltrine_Channel_Request for a fixed time. Prints one JSON line:
// requests/s, p50/p99 latency, failures, and the connections this process
// holds to the service at the end (all it opened: the service keeps them).
//   channel_bench HOST:PORT THREADS POOL_SIZE SECONDS [LOOPS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/c_api.h"
#include "veltrine/logging.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Established TCP connections to `port` in /proc/net/tcp (IPv4 loopback).
int connections_to(int port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = remote.find(':');
        if (colon == std::string::npos || state != "01") continue;
        if (std::strtol(remote.c_str() + colon + 1, nullptr, 16) == port) ++n;
    }
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s HOST:PORT THREADS POOL_SIZE SECONDS [LOOPS]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    const int threads = std::atoi(argv[2]);
    const int pool = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const int loops = argc > 5 ? std::atoi(argv[5]) : 4;
    const int port = std::atoi(target.substr(target.rfind(':') + 1).c_str());

    set_current_loglevel(2);
    void* ctx = Veltrine_Context_Create(loops);
    const std::string url = "http://" + target + "/;pool_size=" + std::to_string(pool);
    void* channel = Veltrine_Context_Channel(ctx, url.c_str());
    if (!ctx || !channel) return 1;

    static char body[] = "[1,2]";
    const Buffer request{body, 0, 5};
    std::atomic<bool> measuring{false}, done{false};
    std::atomic<long> failures{0};
    std::vector<std::vector<float>> latencies(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            auto& mine = latencies[static_cast<size_t>(t)];
            mine.reserve(1 << 20);
            while (!done.load(std::memory_order_relaxed)) {
                const auto start = clock_type::now();
                Buffer reply = Veltrine_Channel_Request(channel, request);
                const auto took = std::chrono::duration<float, std::micro>(clock_type::now() - start).count();
                if (reply.code != 0) failures.fetch_add(1, std::memory_order_relaxed);
                std::free(reply.data);
                if (measuring.load(std::memory_order_relaxed)) mine.push_back(took);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up: connections open
    failures = 0;
    measuring = true;
    const auto begin = clock_type::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(clock_type::now() - begin).count();
    const int open = connections_to(port);
    done = true;
    for (auto& w : workers) w.join();

    std::vector<float> all;
    for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<size_t>(p * (all.size() - 1))] / 1000.0; };
    std::printf(
        "{\"threads\": %d, \"pool_size\": %d, \"requests\": %zu, \"rps\": %.0f, \"p50_ms\": %.3f, "
        "\"p99_ms\": %.3f, \"failures\": %ld, \"connections\": %d}\n",
        threads, pool, all.size(), all.size() / elapsed, pct(0.50), pct(0.99), failures.load(), open);
    std::fflush(stdout);
    Veltrine_Context_Stop(ctx);
    std::_Exit(0);
}
