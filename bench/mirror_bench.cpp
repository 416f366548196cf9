// What mirroring costs the serving path: the echo host's shape (4 loops, 4
// host threads, batches of 16 within 1 ms, through the C interface) driven by
// wrk, with the traffic mirror off, capturing only (ratio 0: copies taken
// from the rings, none sent) and at ratio 100 to a local target that answers
// at once. The target lives in this process on a context of its own
// and also plays the endpoint service the mirror asks for its instances.
// Prints one line per run and a summary of the medians:
//   requests/s and p50/p99 (wrk), copies delivered to the target per second
//   and copies dropped per second (served requests whose copy never came),
//   and this process's CPU time over the run (host, mirror and target).
//   mirror_bench [SECONDS] [ROUNDS] [CONNECTIONS]      (defaults 5 3 64)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "echo_serve.h"
#include "veltrine/c_api.h"
#include "veltrine/context.h"
#include "veltrine/logging.h"
#include "veltrine/service.h"

using namespace oru::veltrine;

namespace {

constexpr int kLoops = 4;
constexpr int kHostThreads = 4;

std::atomic<long> served{0};
std::atomic<long> delivered{0};

struct WrkResult {
    bool ok = false;
    double rps = 0, p50_ms = 0, p99_ms = 0, seconds = 0;
    long requests = 0, errors = 0;
};

// wrk's done() line from bench/post.lua.
WrkResult run_wrk(int port, int seconds, int connections) {
    const std::string cmd = "wrk -t4 -c" + std::to_string(connections) + " -d" + std::to_string(seconds) +
                            "s --timeout 5s -s " BENCH_DIR "/post.lua http://127.0.0.1:" + std::to_string(port) +
                            "/ 2>&1";
    WrkResult r;
    FILE* out = ::popen(cmd.c_str(), "r");
    if (!out) return r;
    char line[1024];
    while (std::fgets(line, sizeof line, out)) {
        long requests = 0, p50 = 0, p99 = 0, errors = 0, status_errors = 0;
        double secs = 0;
        if (std::sscanf(line,
                        "BENCH {\"requests\": %ld, \"seconds\": %lf, \"p50_us\": %ld, \"p99_us\": %ld, \"errors\": "
                        "%ld, \"status_errors\": %ld}",
                        &requests, &secs, &p50, &p99, &errors, &status_errors) == 6) {
            r.ok = secs > 0;
            r.requests = requests;
            r.seconds = secs;
            r.rps = requests / secs;
            r.p50_ms = p50 / 1000.0;
            r.p99_ms = p99 / 1000.0;
            r.errors = errors + status_errors;
        }
    }
    ::pclose(out);
    return r;
}

// Until no copy has arrived for 300 ms.
long drained_deliveries() {
    long last = delivered.load();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const long now = delivered.load();
        if (now == last) return now;
        last = now;
    }
}

// CPU seconds of this process so far (all threads: host, mirror, target).
double cpu_seconds() {
    FILE* f = std::fopen("/proc/self/stat", "r");
    if (!f) return 0;
    char buf[2048];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = 0;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    unsigned long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int connections = argc > 3 ? std::atoi(argv[3]) : 64;

    set_current_loglevel(2);
    // No script: nothing but this program writes rpc.helpers.
    Veltrine_Property_Put("lua_plugin.load", "");
    Veltrine_Property_Put("rpc.max_queue_size", "1024");
    Veltrine_Property_Put("rpc.protocol_keepalive.max_request", "1000000");

    // The target: the endpoint service's answer for a GET, a counted copy for a POST.
    Context target_ctx(2);
    Service target(target_ctx, "127.0.0.1", "0", ServiceRole::side);
    const int target_port = target.get_bind_port();
    const std::string items =
        "{\"items\":[{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(target_port) + ",\"weight\":1}]}";
    target.run([&items](const std::string& body) {
        if (body.empty()) return items;
        delivered.fetch_add(1, std::memory_order_relaxed);
        return std::string();
    });

    void* ctx = Veltrine_Context_Create(kLoops);
    void* queue = ctx ? Veltrine_Context_QueuedService(ctx, "127.0.0.1:0") : nullptr;
    if (!queue) return 1;
    char* port_text = Veltrine_Property_Get("rpc.port", "0");
    const int port = std::atoi(port_text);
    std::free(port_text);
    std::vector<std::thread> threads;
    for (int i = 0; i < kHostThreads; ++i) threads.emplace_back(bench::echo_serve, queue, &served);
    Veltrine_Property_Put("rpc.helpers", "Mirror");

    auto mirror_at = [target_port](int ratio) {
        return "{\"enable\":true,\"spec\":[{\"target\":\"127.0.0.1:" + std::to_string(target_port) +
               "/bench\",\"ratio\":" + std::to_string(ratio) + "}]}";
    };
    // "capture": bodies are copied and taken from the rings, none is sent.
    const std::map<std::string, std::string> modes = {
        {"off", "{\"enable\":false}"}, {"capture", mirror_at(0)}, {"on", mirror_at(100)}};
    const char* const order[] = {"off", "capture", "on"};
    std::printf("host 127.0.0.1:%d (%d loops, %d host threads), target 127.0.0.1:%d; wrk -t4 -c%d, %d x %d s\n", port,
                kLoops, kHostThreads, target_port, connections, rounds, seconds);
    std::printf("%-8s %10s %8s %8s %14s %12s %7s\n", "mirror", "req/s", "p50 ms", "p99 ms", "delivered/s", "dropped/s",
                "cpu%");

    std::map<std::string, std::vector<double>> rps, p99, deliveries, drops;
    for (int round = 0; round < rounds; ++round) {
        for (const char* mode : order) {
            const bool mirroring = std::string(mode) == "on";
            Veltrine_Property_Put("rpc.mirror", modes.at(mode).c_str());
            // Warm-up; with mirroring, until copies arrive (capture is on).
            const long before_warm = drained_deliveries();
            for (int tries = 0; tries < 10; ++tries) {
                run_wrk(port, 1, connections);
                if (!mirroring || drained_deliveries() > before_warm) break;
            }
            const long served0 = served.load();
            const long delivered0 = drained_deliveries();
            const double cpu0 = cpu_seconds();
            const WrkResult r = run_wrk(port, seconds, connections);
            const double cpu = cpu_seconds() - cpu0;
            const long delivered1 = drained_deliveries();
            const long served1 = served.load();
            if (!r.ok) {
                std::printf("%-8s wrk failed\n", mode);
                continue;
            }
            const double got = (delivered1 - delivered0) / r.seconds;
            const double lost = mirroring ? (served1 - served0 - (delivered1 - delivered0)) / r.seconds : 0.0;
            std::printf("%-8s %10.0f %8.3f %8.3f %14.0f %12.0f %7.0f%s\n", mode, r.rps, r.p50_ms, r.p99_ms, got, lost,
                        100.0 * cpu / r.seconds, r.errors ? "  (wrk errors)" : "");
            std::fflush(stdout);
            rps[mode].push_back(r.rps);
            p99[mode].push_back(r.p99_ms);
            deliveries[mode].push_back(got);
            drops[mode].push_back(lost);
        }
    }
    std::printf("median   ");
    for (const char* mode : order)
        std::printf(" %s: %.0f req/s, p99 %.3f ms, delivered %.0f/s, dropped %.0f/s;", mode, median(rps[mode]),
                    median(p99[mode]), median(deliveries[mode]), median(drops[mode]));
    std::printf("\n");
    std::fflush(stdout);
    Veltrine_Property_Put("rpc.mirror", modes.at("off").c_str());
    std::_Exit(0);
}
