#!/usr/bin/env python3
"""Per-request figures from two callgrind dumps of one process.

    callgrind_summary.py IDLE_DUMP IDLE_SECONDS LOAD_DUMP LOAD_SECONDS REQUESTS [TOP]

IDLE_DUMP covers a quiet window (timers, metrics script), LOAD_DUMP a window
of REQUESTS requests; the idle cost, scaled to the load window's length, is
taken off before dividing. Prints instructions per request, the top functions
by self cost, and per request: heap allocations, mutex locks (by caller),
configuration store reads and cross-thread wake-ups.
"""

import collections
import re
import sys

ALLOC = ("malloc", "calloc", "realloc", "posix_memalign", "aligned_alloc", "memalign")
LOCK = ("pthread_mutex_lock", "pthread_mutex_trylock", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock",
        "pthread_spin_lock")
STORE = re.compile(r"oru::veltrine::PropertyStorage::(get_\w+|get<|get\b|Lock::Lock)")
WAKE = ("syscall", "write", "epoll_wait", "futex_wake", "__futex_abstimed_wait_common", "sem_post")


class Dump:
    def __init__(self, path, names):
        self.self_cost = collections.Counter()
        self.calls = collections.Counter()
        self.callers = collections.Counter()  # (caller, callee) -> calls
        self.total = 0
        fn = cfn = None
        call_cost_next = False
        with open(path, errors="replace") as f:
            for line in f:
                if line.startswith("fn="):
                    fn = self._name(line[3:].strip(), names)
                elif line.startswith("cfn="):
                    cfn = self._name(line[4:].strip(), names)
                elif line.startswith("calls="):
                    n = int(line[6:].split()[0])
                    self.calls[cfn] += n
                    self.callers[(fn, cfn)] += n
                    call_cost_next = True
                elif line[:1].isdigit() or line[:1] in "+-*":
                    parts = line.split()
                    cost = int(parts[1]) if len(parts) > 1 else 0
                    if call_cost_next:
                        call_cost_next = False
                    else:
                        self.self_cost[fn] += cost
                        self.total += cost
                elif line.startswith("summary:"):
                    pass

    @staticmethod
    def _name(text, names):
        m = re.match(r"\((\d+)\)(?: (.*))?$", text)
        if not m:
            return text
        if m.group(2):
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), "?%s" % m.group(1))


def short(name, width=110):
    # Drop argument lists and template noise so a line stays readable.
    name = re.sub(r"std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >", "string", name)
    name = re.sub(r"@@?GLIBC[_.\d]*", "", name)
    return name if len(name) <= width else name[: width - 3] + "..."


def base(name):
    return re.sub(r"@@?GLIBC[_.\d]*$", "", name)


def main():
    idle_path, idle_s, load_path, load_s, requests = sys.argv[1:6]
    top = int(sys.argv[6]) if len(sys.argv) > 6 else 25
    idle_s, load_s, requests = float(idle_s), float(load_s), int(requests)
    names = {}
    idle = Dump(idle_path, names)
    load = Dump(load_path, names)
    scale = load_s / idle_s if idle_s > 0 else 0.0

    def per_req(counter_load, counter_idle, key):
        return (counter_load[key] - counter_idle[key] * scale) / requests

    total = (load.total - idle.total * scale) / requests
    print("requests in the window: %d; idle cost taken off: %.0f instructions/s" % (requests, idle.total / idle_s))
    print("instructions per request (whole process, all threads): %.0f" % total)
    print()
    print("top functions by self cost (instructions per request, share):")
    rows = []
    for name in load.self_cost:
        v = per_req(load.self_cost, idle.self_cost, name)
        if v > 0:
            rows.append((v, name))
    rows.sort(reverse=True)
    for v, name in rows[:top]:
        print("  %8.0f  %5.1f%%  %s" % (v, 100.0 * v / total if total else 0, short(name)))
    print()

    def count(names_wanted):
        return sum(per_req(load.calls, idle.calls, n) for n in load.calls if base(n) in names_wanted)

    allocs = count(ALLOC)
    frees = count(("free", "cfree"))
    news = count(("operator new(unsigned long)",))
    print("heap allocations per request: %.2f (malloc family; of them operator new: %.2f); frees: %.2f" %
          (allocs, news, frees))
    by_caller = collections.Counter()
    for (caller, callee), n in load.callers.items():
        if base(callee) in ALLOC or callee == "operator new(unsigned long)":
            by_caller[(caller, callee)] += n - idle.callers.get((caller, callee), 0) * scale
    print("  allocating callers (per request):")
    for (caller, callee), n in sorted(by_caller.items(), key=lambda kv: -kv[1])[:12]:
        if n / requests >= 0.05 and not (base(callee) in ALLOC and caller == "operator new(unsigned long)"):
            print("    %5.2f  %s -> %s" % (n / requests, short(caller, 90), base(callee)))
    print()
    locks = count(LOCK)
    print("mutex locks per request: %.2f" % locks)
    lock_callers = collections.Counter()
    for (caller, callee), n in load.callers.items():
        if base(callee) in LOCK:
            lock_callers[caller] += n - idle.callers.get((caller, callee), 0) * scale
    for caller, n in sorted(lock_callers.items(), key=lambda kv: -kv[1])[:10]:
        if n / requests >= 0.05:
            print("    %5.2f  %s" % (n / requests, short(caller, 100)))
    print()
    store = sum(per_req(load.calls, idle.calls, n) for n in load.calls if STORE.search(n))
    print("configuration store reads per request: %.2f" % store)
    for n in sorted(load.calls):
        if STORE.search(n):
            v = per_req(load.calls, idle.calls, n)
            if abs(v) >= 0.01:
                print("    %5.2f  %s" % (v, short(n, 100)))
    print()
    print("clock reads per request, by caller:")
    clock = collections.Counter()
    for (caller, callee), n in load.callers.items():
        if base(callee) in ("clock_gettime", "__clock_gettime"):
            clock[caller] += n - idle.callers.get((caller, callee), 0) * scale
    for caller, n in sorted(clock.items(), key=lambda kv: -kv[1])[:8]:
        if n / requests >= 0.05:
            print("    %5.2f  %s" % (n / requests, short(caller, 100)))
    print()
    print("system calls and wake-ups per request:")
    for n in sorted(load.calls, key=lambda k: -load.calls[k]):
        b = base(n)
        if b in ("epoll_wait", "sendmsg", "recvmsg", "__libc_sendmsg", "__libc_recvmsg", "writev", "readv",
                 "send", "recv", "__libc_write", "write", "read", "__libc_read", "eventfd_write", "syscall",
                 "futex_wake", "__futex_abstimed_wait_common64", "__futex_abstimed_wait_common", "sched_yield",
                 "clock_gettime", "__clock_gettime", "timerfd_settime", "epoll_ctl"):
            v = per_req(load.calls, idle.calls, n)
            if v >= 0.05:
                print("    %5.2f  %s" % (v, short(n, 100)))


if __name__ == "__main__":
    main()
