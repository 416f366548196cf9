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
//   thread-block-malloc   the same on a new thread, which has never touched
//                 the library's thread-local state
//   thread-malloc-fault   that new thread faults inside malloc, and from then
//                 on every allocation blocks
// Built with -DLOAD_WITH_DLOPEN it is not linked against the library: it
// loads $VELTRINE_LIB with dlopen, as a Python host does.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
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
// Set: the next malloc locks the heap and faults while "holding" it.
static std::atomic<bool> g_fault_in_malloc{false};
static void wait_for_heap() {
    while (g_heap_locked.load()) pause();
}
extern "C" void* malloc(size_t n) {
    if (g_fault_in_malloc.exchange(false)) {
        g_heap_locked = true;
        fault_at(0);
    }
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

static void* volatile g_allocated = nullptr;

// Runs on a thread made after the library was loaded, so its first touch of
// the library's thread-local state would allocate. SIGTERM is blocked on
// every other thread: a SIGTERM sent to the process meets this one.
static void* fault_with_the_heap_locked(void* inside_malloc_flag) {
    const bool inside_malloc = *static_cast<const bool*>(inside_malloc_flag);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    say("ready");
    if (inside_malloc) {
        g_fault_in_malloc = true;
        g_allocated = malloc(16);
    } else {
        g_heap_locked = true;
        fault_at(0);
    }
    return nullptr;
}

static void fault_on_a_new_thread(bool inside_malloc) {
    static bool flag;
    flag = inside_malloc;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_t thread;
    pthread_create(&thread, nullptr, fault_with_the_heap_locked, &flag);
    pthread_join(thread, nullptr);
}
#endif

static void install_handler() {
#ifdef LOAD_WITH_DLOPEN
    const char* path = std::getenv("VELTRINE_LIB");
    void* library = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!library) {
        std::fprintf(stderr, "cannot load %s: %s\n", path ? path : "(VELTRINE_LIB unset)", dlerror());
        std::exit(4);
    }
    // oru::veltrine::InitFailureSignalHandler()
    auto init = reinterpret_cast<void (*)()>(dlsym(library, "_ZN3oru8veltrine24InitFailureSignalHandlerEv"));
    if (!init) {
        std::fprintf(stderr, "no InitFailureSignalHandler: %s\n", dlerror());
        std::exit(4);
    }
    init();
#else
    oru::veltrine::InitFailureSignalHandler();
#endif
}

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    install_handler();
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
    } else if (mode == "thread-block-malloc") {
        fault_on_a_new_thread(false);
    } else if (mode == "thread-malloc-fault") {
        fault_on_a_new_thread(true);
#endif
    }
    return 3;  // the failure did not end the process
}
