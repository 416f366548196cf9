// A small host for the crash handler's end-to-end tests, compiled by the test
// itself (tests/e2e/test_crash_handler.py) against the built library. It
// installs the handler, prints what the test needs to know, then fails in
// the way its first argument names:
//   segv ADDR     writes to ADDR (hex) on the main thread
//   threads       two threads write to address 0 at the same moment
//   abort         calls abort()
//   wait          sleeps until a signal ends it
//   names         faults below frames with very long demangled names
//   block-malloc  faults, and from then on every allocation blocks
//                 (only when built with -DBLOCKING_MALLOC)
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "veltrine/signal_handler.h"

namespace {

void say(const char* what) {
    std::printf("%s TID 0x%lx\n", what, static_cast<unsigned long>(pthread_self()));
    std::fflush(stdout);
}

}  // namespace

__attribute__((noinline)) void fault_at(uintptr_t address) {
    *reinterpret_cast<volatile int*>(address) = 1;
    asm volatile("" ::: "memory");
}

using S = std::string;

// Their demangled names are 600 and 1200 characters long; the mangled ones
// stay far below the 256 bytes libunwind hands out.
__attribute__((noinline)) void long_frame(const S& a, const S& b, const S& c, const S& d, const S& e, const S& f,
                                          const S& g) {
    fault_at(a.size() + b.size() + c.size() + d.size() + e.size() + f.size() + g.size());
    asm volatile("" ::: "memory");
}

__attribute__((noinline)) void cut_frame(const S& a, const S& b, const S& c, const S& d, const S& e, const S& f,
                                         const S& g, const S& h, const S& i, const S& j, const S& k, const S& l,
                                         const S& m, const S& n) {
    long_frame(a, b, c, d, e, f, g + h + i + j + k + l + m + n);
    asm volatile("" ::: "memory");
}

#ifdef BLOCKING_MALLOC
// The heap of a process whose crashed code holds the allocator's lock: once
// set, every allocation waits forever.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);
static std::atomic<bool> g_heap_locked{false};
static void wait_for_heap() {
    while (g_heap_locked.load()) pause();
}
extern "C" void* malloc(size_t n) {
    wait_for_heap();
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    wait_for_heap();
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    wait_for_heap();
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    wait_for_heap();
    __libc_free(p);
}
#endif

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    oru::veltrine::InitFailureSignalHandler();
    if (mode == "segv" && argc > 2) {
        const uintptr_t address = std::strtoull(argv[2], nullptr, 16);
        say("ready");
        fault_at(address);
    } else if (mode == "threads") {
        static pthread_barrier_t barrier;
        pthread_barrier_init(&barrier, nullptr, 2);
        auto body = [](void*) -> void* {
            pthread_barrier_wait(&barrier);
            fault_at(0);
            return nullptr;
        };
        pthread_t a, b;
        pthread_create(&a, nullptr, body, nullptr);
        pthread_create(&b, nullptr, body, nullptr);
        say("ready");
        pthread_join(a, nullptr);
        pthread_join(b, nullptr);
    } else if (mode == "abort") {
        say("ready");
        std::abort();
    } else if (mode == "wait") {
        say("ready");
        for (;;) sleep(1);
    } else if (mode == "names") {
        say("ready");
        const S none;
        cut_frame(none, none, none, none, none, none, none, none, none, none, none, none, none, none);
#ifdef BLOCKING_MALLOC
    } else if (mode == "block-malloc") {
        say("ready");
        g_heap_locked = true;
        fault_at(0);
#endif
    }
    return 3;  // the failure did not end the process
}
