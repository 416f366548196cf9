// Endpoint discovery from a host's side, built against the installed public
// headers and libveltrine_shared.so only. Prints one JSON line per step.
//
//   discovery_host resolve COUNT DOMAIN...     each domain looked up COUNT times
//   discovery_host fds N COUNT DOMAIN...       the same with N more descriptors open
//   discovery_host sync SERVICE REGION STEP... a synchroniser driven by the steps:
//       start | stop | has | pick | picks:N | wait:MS (until has_endpoint) |
//       sleep:MS | leave (return from main while started)
// Times are steady-clock nanoseconds ("t") and elapsed milliseconds ("ms").
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "veltrine/endpoint_synchronizer.h"
#include "veltrine/resolver.h"

using namespace oru::veltrine;
using Clock = std::chrono::steady_clock;

namespace {

std::string quote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Steady time has no fixed relation to the calendar; use it to order steps and measure the gaps
// between them.
long long now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Flushed at once because stdout is fully buffered on a pipe: the reader sees each step as it
// happens, and printed lines survive a later crash.
void line(const std::string& json) {
    std::printf("%s\n", json.c_str());
    std::fflush(stdout);
}

// Each endpoint becomes an array of address, port, weight and text form; an empty list gives [].
std::string endpoints_json(const std::vector<Endpoint>& list) {
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ",";
        out += "[" + quote(list[i].addr) + "," + std::to_string(list[i].port) + "," + std::to_string(list[i].weight) +
               "," + quote(list[i].to_string()) + "]";
    }
    return out + "]";
}

// One resolver serves all rounds of a domain, so anything it keeps between lookups affects the
// later rounds. An out_of_range or invalid_argument ends only that domain, and the return value is
// still 0; other exceptions go up to main.
int resolve_all(int count, int argc, char** argv, int first) {
    for (int i = first; i < argc; ++i) {
        const std::string domain = argv[i];
        try {
            Resolver resolver(domain);
            for (int round = 0; round < count; ++round) {
                int calls = 0;
                // This starting value is what gets printed, beside "calls":0, if the callback has
                // not run by the time resolve returns. The count also reveals a callback that ran
                // more than once.
                ResolverError result = Err_Exception;
                std::vector<Endpoint> got;
                const auto start = Clock::now();
                resolver.resolve([&](ResolverError r, std::vector<Endpoint>& list) {
                    ++calls;
                    result = r;
                    got = list;
                });
                line("{\"domain\":" + quote(domain) + ",\"type\":" + std::to_string(resolver.type()) +
                     ",\"round\":" + std::to_string(round) + ",\"calls\":" + std::to_string(calls) +
                     ",\"result\":" + std::to_string(result) + ",\"endpoints\":" + endpoints_json(got) +
                     ",\"ms\":" + std::to_string(ms_since(start)) + "}");
            }
        } catch (const std::out_of_range& e) {
            line("{\"domain\":" + quote(domain) + ",\"exception\":\"out_of_range\",\"what\":" + quote(e.what()) + "}");
        } catch (const std::invalid_argument& e) {
            line("{\"domain\":" + quote(domain) + ",\"exception\":\"invalid_argument\",\"what\":" + quote(e.what()) +
                 "}");
        }
    }
    return 0;
}

// Opens n descriptors beyond those already open; prints the highest.
void open_descriptors(int n) {
    // Raises the soft limit to the hard one, so that n may go beyond the usual soft limit.
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    int highest = -1;
    for (int i = 0; i < n; ++i) {
        // These stay open until the process ends. The system hands out the lowest free number, so
        // with none closed each one is higher than the last, and descriptors opened later are
        // numbered above them too.
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::perror("open");
            std::exit(3);
        }
        highest = fd;
    }
    line("{\"highest_fd\":" + std::to_string(highest) + "}");
}

int sync(const std::string& service, const std::string& region, int argc, char** argv, int first) {
    // Allocated on the heap so that the leave step can choose when the destructor runs and time
    // it.
    auto* sync = new EndpointSynchronizer(service, region);
    line("{\"step\":\"created\",\"t\":" + std::to_string(now_ns()) + "}");
    for (int i = first; i < argc; ++i) {
        const std::string step = argv[i];
        // "picks:100" splits into the name "picks" and the argument 100. Without a colon the whole
        // step is the name and the argument is 0.
        const size_t colon = step.find(':');
        const std::string name = step.substr(0, colon);
        const long arg = colon == std::string::npos ? 0 : std::atol(step.c_str() + colon + 1);
        // Both clocks are read before the step runs, so "t" marks its beginning and "ms" covers
        // the whole call.
        const auto start = Clock::now();
        const long long t = now_ns();
        std::string extra;
        if (name == "start") {
            sync->start();
        } else if (name == "stop") {
            sync->stop();
        } else if (name == "has") {
            extra = std::string(",\"has\":") + (sync->has_endpoint() ? "true" : "false");
        } else if (name == "pick") {
            extra = ",\"endpoint\":" + quote(sync->get_endpoint());
        } else if (name == "picks") {
            std::map<std::string, int> counts;
            // Tallies how often each endpoint is returned, which shows how the picks are spread.
            // The map prints them sorted by endpoint, not in the order they were picked.
            for (long k = 0; k < arg; ++k) ++counts[sync->get_endpoint()];
            extra = ",\"counts\":{";
            bool comma = false;
            for (const auto& [endpoint, n] : counts) {
                extra += (comma ? "," : "") + quote(endpoint) + ":" + std::to_string(n);
                comma = true;
            }
            extra += "}";
        } else if (name == "wait") {
            // Polls every 10 ms, so the reported time can run that much past the moment an
            // endpoint appeared. Running out of time is no error: the step then normally reports
            // "has":false and the next step runs.
            while (!sync->has_endpoint() && ms_since(start) < arg)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            extra = std::string(",\"has\":") + (sync->has_endpoint() ? "true" : "false");
        } else if (name == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(arg));
        } else if (name == "leave") {
            // Printed before the delete, so the start of the shutdown is on record even if the
            // destructor takes long or hangs. Steps after this one are not run.
            line("{\"step\":\"leave\",\"t\":" + std::to_string(t) + "}");
            delete sync;  // still started: the destructor stops it
            line("{\"step\":\"left\",\"ms\":" + std::to_string(ms_since(start)) + "}");
            return 0;
        } else {
            // Steps are checked only when reached, so those before a misspelt one have already run
            // and printed their lines.
            std::fprintf(stderr, "unknown step %s\n", step.c_str());
            return 2;
        }
        line("{\"step\":" + quote(name) + ",\"t\":" + std::to_string(t) + ",\"ms\":" + std::to_string(ms_since(start)) +
             extra + "}");
    }
    // Reached when no leave step was given; this destruction prints no line of its own.
    delete sync;
    return 0;
}

}  // namespace

// Exit codes: 0 when the command ran through, 1 for an exception that reached this point, 2 for
// bad arguments or an unknown step, and 3 from open_descriptors when a descriptor cannot be
// opened.
int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string command = argv[1];
    try {
        if (command == "resolve") return resolve_all(std::atoi(argv[2]), argc, argv, 3);
        if (command == "fds" && argc >= 4) {
            // Must come before the first Resolver is built, so that the descriptors it opens get
            // the high numbers.
            open_descriptors(std::atoi(argv[2]));
            return resolve_all(std::atoi(argv[3]), argc, argv, 4);
        }
        if (command == "sync" && argc >= 4) return sync(argv[2], argv[3], argc, argv, 4);
    } catch (const std::exception& e) {
        // Goes to stderr, which leaves stdout with nothing but JSON lines.
        std::fprintf(stderr, "host failed: %s\n", e.what());
        return 1;
    }
    return 2;
}
