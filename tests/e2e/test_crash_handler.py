"""The crash handler in real hosts: a ctypes Python host (through the binding's
install_crash_handler) and tests/support/crash_host.cpp, compiled here against
the built library (linked, or loaded with dlopen). Every host runs in a
subprocess with core dumps off.
"""
import os
import re
import resource
import select
import signal
import subprocess
import time

import pytest

from conftest import BINDINGS, LIB, REPO, SANITIZED
from serverproc import cxx_compiler, plain_env

SCALE = 3 if SANITIZED else 1
WAIT = 10.0 * SCALE
ADDRESS_SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")
FRAME = re.compile(r"    @ (?P<address>[ 0-9a-fx]{18}): (?P<name>.+)")
BLOCKING_MALLOC = "-DBLOCKING_MALLOC"
DLOPEN = "-DLOAD_WITH_DLOPEN"
STRING_REF = "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > const&"


@pytest.fixture(scope="module")
def crash_host(tmp_path_factory):
    """Builds the C++ host; returns a function from build flags to the binary."""
    out_dir = tmp_path_factory.mktemp("crash_host")
    built = {}

    def build(*defines):
        if defines not in built:
            binary = out_dir / ("crash_host" + "".join(d.replace("-D", "_") for d in defines))
            # A dlopen host finds the library through VELTRINE_LIB at run time.
            link = [] if DLOPEN in defines else [LIB, "-Wl,-rpath," + os.path.dirname(LIB)]
            cmd = [cxx_compiler(), "-std=c++20", "-O0", "-g", "-fno-omit-frame-pointer", "-rdynamic", *defines,
                   "-I", os.path.join(REPO, "framework", "rpc", "include", "base"),
                   os.path.join(REPO, "tests", "support", "crash_host.cpp"), "-o", str(binary), *link,
                   "-pthread"]
            result = subprocess.run(cmd, env=plain_env(), capture_output=True, text=True)
            assert result.returncode == 0, result.stderr
            built[defines] = str(binary)
        return built[defines]

    return build


def host_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = BINDINGS
    env["VELTRINE_LIB"] = LIB
    env.pop("SERVICE_CONFIG", None)
    # The demangler allocates inside the handler by design (the watchdog
    # covers a heap that is locked); that is no finding here.
    env["TSAN_OPTIONS"] = (env.get("TSAN_OPTIONS", "") + " report_signal_unsafe=0").strip()
    return env


def no_core():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def read_stderr_until(proc, text, timeout=WAIT):
    """What the host wrote on stderr up to `text` (and the rest of that read)."""
    seen = b""
    deadline = time.monotonic() + timeout
    fd = proc.stderr.fileno()
    while text.encode() not in seen:
        left = deadline - time.monotonic()
        assert left > 0, "no %r on stderr within %.0f s: %r" % (text, timeout, seen)
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 4096)
            assert chunk, "stderr closed before %r: %r" % (text, seen)
            seen += chunk
    return seen.decode()


class Crash:
    """A host run to its end: status, stdout's first line, stderr.

    after_ready(proc) runs once the host said it is ready; what it returns is
    stderr it has already read.
    """

    def __init__(self, argv, cwd, after_ready=None, timeout=WAIT):
        self.started = time.monotonic()
        proc = subprocess.Popen(argv, cwd=cwd, env=host_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, preexec_fn=no_core)
        self.pid = proc.pid
        self.ready = proc.stdout.readline()
        early = ""
        try:
            if after_ready:
                early = after_ready(proc) or ""
            out, err = proc.communicate(timeout=timeout)
        except BaseException as e:
            proc.kill()
            out, err = proc.communicate()
            if isinstance(e, subprocess.TimeoutExpired):
                raise AssertionError("host did not end:\n" + err)
            raise
        self.err = early + err
        self.elapsed = time.monotonic() - self.started
        self.status = proc.returncode
        m = re.search(r"TID (0x[0-9a-f]+)", self.ready)
        self.tid = m.group(1) if m else None

    def banners(self):
        return re.findall(r"^\*\*\* .*\n", self.err, re.M)

    def frames(self):
        """The stack lines right after the banner, checked for their form."""
        lines = self.err.split("\n")
        start = next(i for i, line in enumerate(lines) if line.startswith("*** ")) + 1
        frames = []
        for line in lines[start:]:
            m = FRAME.fullmatch(line)
            if not m:
                break
            address = m.group("address")
            assert address.lstrip(" ").startswith("0x") and len(address) == 18, line
            int(address.strip(), 16)
            frames.append((line, m.group("name")))
        assert len(frames) >= 3, self.err
        return frames


def banner(name, address, pid, tid, sender):
    return "*** %s (@%s) received by PID %d (TID %s) from PID %d; stack trace: ***\n" % (
        name, address, pid, tid, sender)


def sign_widened(value):
    """The sender field as the banner prints it: 32 bits, sign-extended, unsigned."""
    value &= 0xFFFFFFFF
    return value - (1 << 32) + (1 << 64) if value & 0x80000000 else value


# ---- a Python host ----------------------------------------------------------------

PY_HOST = """
import sys, ctypes, threading
import veltrine
lib = veltrine.load()
lib.install_crash_handler()
print("ready TID 0x%x" % threading.get_ident(), flush=True)
ctypes.string_at(0)
"""


def test_python_host_segv_at_zero(tmp_path):
    c = Crash(["/usr/bin/python3", "-c", PY_HOST], tmp_path)
    assert c.status == -signal.SIGSEGV, c.err
    assert c.banners() == [banner("SIGSEGV", "0x0", c.pid, c.tid, 0)], c.err
    frames = c.frames()
    assert "oru::veltrine::FailureSignalHandler(int, siginfo_t*, void*)" in frames[0][1], c.err


RSS_HOST = """
import veltrine
lib = veltrine.load()
def rss():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
for _ in range(100):
    lib.install_crash_handler()
before = rss()
for _ in range(20000):
    lib.install_crash_handler()
print(before, rss(), flush=True)
"""


def test_repeated_installation_does_not_grow(tmp_path):
    result = subprocess.run(["/usr/bin/python3", "-c", RSS_HOST], cwd=tmp_path, env=host_env(),
                            capture_output=True, text=True, timeout=WAIT * 6)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    # One fresh demangling buffer per call would add about 10 MiB.
    assert after - before < 1024, (before, after)


# ---- the C++ host ---------------------------------------------------------------------

# 0x80000010's low half has its sign bit set. Under AddressSanitizer that
# address is shadow memory (mapped), so an address with the same low half
# in its unmapped shadow gap stands in.
HIGH = 0x180000010 if ADDRESS_SANITIZER else 0x80000010


@pytest.mark.parametrize("address", [0x0, 0x10, HIGH], ids=["0x0", "0x10", "high"])
def test_fault_banner_and_frames(crash_host, tmp_path, address):
    c = Crash([crash_host(), "segv", "%x" % address], tmp_path)
    assert c.status == -signal.SIGSEGV, c.err
    assert c.banners() == [banner("SIGSEGV", hex(address), c.pid, c.tid, sign_widened(address))], c.err
    names = [name for _, name in c.frames()]
    assert "oru::veltrine::FailureSignalHandler(int, siginfo_t*, void*)" in names[0]
    assert "fault_at(unsigned long)" in names, c.err
    assert names.index("fault_at(unsigned long)") < names.index("main"), c.err


def test_two_threads_faulting_together_give_one_report(crash_host, tmp_path):
    for _ in range(3):
        c = Crash([crash_host(), "threads"], tmp_path)
        assert c.status == -signal.SIGSEGV, c.err
        assert len(c.banners()) == 1, c.err
        assert c.err.count("FailureSignalHandler") == 1, c.err
        c.frames()


def test_abort_reports_sigabrt_from_its_own_pid(crash_host, tmp_path):
    c = Crash([crash_host(), "abort"], tmp_path)
    assert c.status == -signal.SIGABRT, c.err
    # A signal a process sends itself carries its pid and uid where a fault has its address.
    address = hex((os.getuid() << 32) | c.pid)
    assert c.banners() == [banner("SIGABRT", address, c.pid, c.tid, c.pid)], c.err
    assert any("abort" in name for _, name in c.frames()), c.err


def test_sigterm_from_the_parent(crash_host, tmp_path):
    def send(proc):
        time.sleep(0.2)
        proc.send_signal(signal.SIGTERM)
    c = Crash([crash_host(), "wait"], tmp_path, after_ready=send)
    assert c.status == -signal.SIGTERM, c.err
    [line] = c.banners()
    assert line.startswith("*** SIGTERM (@0x") and line.endswith(
        " received by PID %d (TID %s) from PID %d; stack trace: ***\n" % (c.pid, c.tid, os.getpid())), c.err
    c.frames()


def test_long_demangled_names(crash_host, tmp_path):
    c = Crash([crash_host(), "names"], tmp_path)
    assert c.status == -signal.SIGSEGV, c.err
    frames = c.frames()
    lines = [line for line, _ in frames]
    names = [name for _, name in frames]
    long_name = "long_frame(" + ", ".join([STRING_REF] * 7) + ")"
    cut_name = "cut_frame(" + ", ".join([STRING_REF] * 14) + ")"
    assert 512 < len(long_name) < 900 and len(cut_name) > 1100
    # Longer than the first demangling buffer, shorter than a line: whole.
    assert long_name in names, c.err
    # Longer than a line: cut to 1024 bytes with its newline.
    [cut] = [line for line in lines if "cut_frame(" in line]
    assert len(cut) + 1 == 1024
    assert cut_name.startswith(cut.split(": ", 1)[1])
    # The frames after it are intact.
    after = names[names.index(long_name) + 1:]
    assert after[0].startswith("cut_frame(") and "main" in after, c.err


@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime owns the allocator")
def test_a_blocked_heap_still_ends_by_the_signal(crash_host, tmp_path):
    c = Crash([crash_host(BLOCKING_MALLOC), "block-malloc"], tmp_path, timeout=30)
    assert c.status == -signal.SIGSEGV, c.err
    assert c.banners() == [banner("SIGSEGV", "0x0", c.pid, c.tid, 0)], c.err
    # The watchdog's 5 s, not the test's time-out.
    assert c.elapsed < 10, c.elapsed


# A library loaded with dlopen gives each thread its thread-local block on
# first touch, through malloc: a handler that touched it first would wait on
# the heap the crashed code holds, before any banner or watchdog.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime owns the allocator")
@pytest.mark.parametrize("mode", ["thread-block-malloc", "thread-malloc-fault"],
                         ids=["fault-after-locking", "fault-inside-malloc"])
def test_dlopen_host_with_a_blocked_heap_ends_by_the_signal(crash_host, tmp_path, mode):
    c = Crash([crash_host(BLOCKING_MALLOC, DLOPEN), mode], tmp_path, timeout=30)
    assert c.status == -signal.SIGSEGV, c.err
    # The faulting thread's own banner: the new thread, not the main one.
    assert c.banners() == [banner("SIGSEGV", "0x0", c.pid, c.tid, 0)], c.err
    assert c.elapsed < 10, c.elapsed


# A SIGTERM that meets the reporting thread while its report waits on the
# heap ends the process at once, by SIGTERM, not after the watchdog's 5 s.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime owns the allocator")
@pytest.mark.parametrize("defines, mode", [((BLOCKING_MALLOC,), "block-malloc"),
                                           ((BLOCKING_MALLOC, DLOPEN), "thread-block-malloc")],
                         ids=["linked", "dlopen"])
def test_sigterm_during_a_blocked_report_ends_by_sigterm(crash_host, tmp_path, defines, mode):
    sent = []

    def terminate_after_banner(proc):
        early = read_stderr_until(proc, "stack trace: ***\n")
        sent.append(time.monotonic())
        proc.send_signal(signal.SIGTERM)
        return early

    c = Crash([crash_host(*defines), mode], tmp_path, after_ready=terminate_after_banner, timeout=30)
    assert c.status == -signal.SIGTERM, c.err
    # The nested entry writes nothing of its own.
    assert c.banners() == [banner("SIGSEGV", "0x0", c.pid, c.tid, 0)], c.err
    # Well before the watchdog would have ended it by SIGSEGV.
    assert c.started + c.elapsed - sent[0] < 4, c.elapsed
