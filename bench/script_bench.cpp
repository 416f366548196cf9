// The cost of the embedded configuration script's once-a-second callback,
// measured inside an echo host (4 loops, 4 host threads) while wrk drives it.
//   script_bench builtin|empty
// "empty" loads an empty script instead of the built-in one. Prints
// "listening on HOST:PORT", then reads commands on stdin:
//   reset    forget the figures so far
//   report   print the figures since the last reset
//   monitor  add 3600 rows to the database and time one monitor call
// and ends when stdin closes. bench/script_bench.sh runs it; not a test.
//
// The callback's steps are local functions of the script; the bench wraps
// them through the debug library with timers that record into this process,
// and wraps the callback itself in the interpreter's registry.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <lua.hpp>

#include "echo_serve.h"
#include "veltrine/c_api.h"
#include "veltrine/lua_plugin.h"
#include "veltrine/property.h"

using namespace oru::veltrine;

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

std::mutex g_mutex;
std::map<std::string, std::vector<double>> g_samples;  // microseconds per phase

void add_sample(const std::string& phase, double us) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_samples[phase].push_back(us);
}

extern "C" int bench_now(lua_State* L) {
    lua_pushinteger(L, static_cast<lua_Integer>(now_us()));
    return 1;
}

// bench_record(phase, start): records now - start under the phase's name.
extern "C" int bench_record(lua_State* L) {
    const char* phase = lua_tostring(L, 1);
    lua_Integer start = lua_tointeger(L, 2);
    if (phase == nullptr) return 0;
    try {
        add_sample(phase, static_cast<double>(now_us() - start));
    } catch (...) {
    }
    return 0;
}

// (The global `debug` is the log function here; the library is still loaded.)
const char* const kWrap = R"lua(
local debug = require("debug")
local function upvalue(f, wanted)
  for i = 1, 255 do
    local name, value = debug.getupvalue(f, i)
    if not name then return nil end
    if name == wanted then return i, value end
  end
end
local ref, ontimer
for k, v in pairs(debug.getregistry()) do
  if type(v) == "function" and upvalue(v, "check_override") then ref, ontimer = k, v end
end
assert(ontimer, "no callback of the built-in script")
local function timed(f, phase)
  return function(...)
    local t = bench_now()
    local a, b = f(...)
    bench_record(phase, t)
    return a, b
  end
end
local _, snapshot = upvalue(ontimer, "snapshot")
local g, gpu_text = upvalue(snapshot, "gpu_text")
debug.setupvalue(snapshot, g, timed(gpu_text, "gpu_text"))
for _, name in ipairs({"check_override", "snapshot", "store_row", "collect"}) do
  local i, f = upvalue(ontimer, name)
  debug.setupvalue(ontimer, i, timed(f, name))
end
debug.getregistry()[ref] = timed(ontimer, "ontimer (all)")
return "wrapped"
)lua";

bool instrument() {
    PropertyStorage::Lock hold(default_properties());  // every entry into the interpreter waits for this
    std::shared_ptr<LuaContext> lc = LuaContext::current();
    if (!lc) return false;
    lua_State* L = lc->get_lua_state();
    lua_pushcfunction(L, bench_now);
    lua_setglobal(L, "bench_now");
    lua_pushcfunction(L, bench_record);
    lua_setglobal(L, "bench_record");
    std::string out;
    if (lc->exec_chunk(kWrap, out) != 0 || out != "wrapped") {
        std::fprintf(stderr, "script_bench: cannot wrap the callback: %s\n", out.c_str());
        return false;
    }
    return true;
}

// How long a reader of the store waits, probed every millisecond; the worst
// wait of each second is kept.
void probe_store(std::atomic<bool>& stop) {
    double worst = 0;
    int64_t second_start = now_us();
    while (!stop.load()) {
        int64_t t0 = now_us();
        { PropertyStorage::Lock hold(default_properties()); }
        worst = std::max(worst, static_cast<double>(now_us() - t0));
        if (now_us() - second_start >= 1000000) {
            add_sample("store wait (worst per second)", worst);
            worst = 0;
            second_start = now_us();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void report() {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::printf("%-32s %6s %10s %10s %10s\n", "phase", "n", "p50 ms", "p99 ms", "max ms");
    for (const auto& [phase, v] : g_samples)
        std::printf("%-32s %6zu %10.3f %10.3f %10.3f\n", phase.c_str(), v.size(), percentile(v, 50) / 1000,
                    percentile(v, 99) / 1000, percentile(v, 100) / 1000);
    std::printf("end\n");
    std::fflush(stdout);
}

// 3600 rows of the last hour from outside, one through the script (the
// newest id the monitor knows of), then one monitor call.
void time_monitor() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2("metric_data.sqlite3", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::printf("monitor: no database\nend\n");
        std::fflush(stdout);
        return;
    }
    sqlite3_busy_timeout(db, 5000);
    const int64_t start =
        (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
         3700) *
        1000;
    std::string batch = "BEGIN;";
    for (int i = 0; i < 3600; ++i)
        batch += "INSERT INTO metric(connections, requests, response_success, TIMESTAMP, SPEED_IN, gpu_info) VALUES(" +
                 std::to_string(i) + ", " + std::to_string(i * 10) + ", " + std::to_string(i * 9) + ", " +
                 std::to_string(start + i * 1000) + ", 1234.5, '{}');";
    batch += "COMMIT;";
    sqlite3_exec(db, batch.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    default_properties().put<std::string>("rpc.metric.TIMESTAMP",
                                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                             std::chrono::system_clock::now().time_since_epoch())
                                                             .count()));
    int64_t t0 = now_us();
    std::string text = LuaContext::call_lua_func("monitor", "");
    double ms = static_cast<double>(now_us() - t0) / 1000;
    size_t lines = text.empty() ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    std::printf("monitor: %zu lines (%zu bytes) in %.1f ms\nend\n", lines, text.size(), ms);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "builtin";
    if (mode == "empty") {
        std::ofstream("empty.lua").close();
        Veltrine_Property_Put("lua_plugin.load", "empty.lua");
    } else if (mode != "builtin") {
        std::fprintf(stderr, "usage: %s builtin|empty\n", argv[0]);
        return 2;
    }
    void* ctx = Veltrine_Context_Create(4);
    void* queue = ctx ? Veltrine_Context_QueuedService(ctx, "127.0.0.1:0") : nullptr;
    if (!queue) return 1;
    if (mode == "builtin" && !instrument()) return 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back(bench::echo_serve, queue, nullptr);
    std::atomic<bool> stop{false};
    std::thread probe(probe_store, std::ref(stop));

    char* port = Veltrine_Property_Get("rpc.port", "");
    std::printf("listening on 127.0.0.1:%s\n", port ? port : "?");
    std::fflush(stdout);
    std::free(port);
    // Commands are read from the descriptor, not through stdio: the script's
    // GPU queries use popen, which flushes (and so locks) every stdio stream,
    // and would wait for a thread blocked in a stdio read of stdin.
    std::string pending;
    char chunk[256];
    for (;;) {
        auto nl = pending.find('\n');
        if (nl == std::string::npos) {
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) break;
            pending.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line == "reset") {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_samples.clear();
            std::printf("end\n");
            std::fflush(stdout);
        } else if (line == "report") {
            report();
        } else if (line == "monitor") {
            time_monitor();
        }
    }
    std::fflush(stdout);
    _exit(0);  // library threads run until the process ends
}
