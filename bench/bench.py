#!/usr/bin/env python3
"""Throughput, latency and CPU per request of the example hosts next to common servers.

Started by bench/run.sh (which builds and installs what this needs). Every
server runs alone on 127.0.0.1 and is driven with the same client settings:
wrk for HTTP/1.1 (keep-alive POSTs of 5 bytes, 64 KiB and 1 MiB, the large
ones also after a burst of 4,096 connections), h2load for HTTP/2 (gRPC-framed
POST, one unary call per stream) and bench/ws_load for WebSocket (one
message in flight per connection). Each figure is the median of the rounds,
with the server's CPU time per request beside it. Then the memory of idle
connections and the Python binding's micro-benchmark.
"""

import argparse
import json
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PYTHON = "/usr/bin/python3"  # Debian's, where the peers' packages live

BODY = b"[1,2]"  # 5 bytes: valid input of the worker, echoed by the others
GRPC_PATH = "/bench.Echo/Echo"
# Large bodies echoed, and the connections that carry them.
LARGE = {"h1-64k": (64 * 1024, 64), "h1-1m": (1024 * 1024, 16)}
BURST = 4096  # connections opened, used once and closed before the "after a burst" rounds
PROTOCOL_NAMES = {"h1": "HTTP/1.1", "h2": "HTTP/2", "ws": "WebSocket", "h1-64k": "HTTP/1.1 64 KiB",
                  "h1-1m": "HTTP/1.1 1 MiB", "h1-64k-burst": "64 KiB, burst", "h1-1m-burst": "1 MiB, burst"}


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def cpu_ticks(root_pid):
    """utime+stime of a process and all its descendants (clock ticks)."""
    parents, ticks = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        pid = int(name)
        parents[pid] = int(fields[1])
        ticks[pid] = int(fields[11]) + int(fields[12])
    total = 0
    for pid, t in ticks.items():
        p, seen = pid, 0
        while p and seen < 64:
            if p == root_pid:
                total += t
                break
            p, seen = parents.get(p, 0), seen + 1
    return total


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Cpus:
    """Keeps servers and clients on separate cores when the machine has enough."""

    def __init__(self, pin):
        n = os.cpu_count() or 1
        self.count = n
        self.pin = pin and n >= 8 and shutil.which("taskset") is not None
        half = n // 2
        self.server = "0-%d" % (half - 1)
        self.client = "%d-%d" % (half, n - 1)

    def wrap(self, argv, side):
        if not self.pin:
            return argv
        return ["taskset", "-c", self.server if side == "server" else self.client] + argv


class Server:
    """One server process (and its children) in its own temporary directory."""

    def __init__(self, name, label, protocols, tmp):
        self.name, self.label, self.protocols = name, label, protocols
        self.dir = os.path.join(tmp, name)
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.proc = None
        self.h2_path = GRPC_PATH

    def command(self):
        raise NotImplementedError

    def env(self):
        env = dict(os.environ)
        env.pop("SERVICE_CONFIG", None)
        env["PYTHONDONTWRITEBYTECODE"] = "1"  # no caches in the source tree
        return env

    def ready_line(self):
        return None  # text on stdout that says it accepts, if it prints one

    def start(self, cpus, timeout=20.0):
        out = open(os.path.join(self.dir, "stdout.log"), "wb")
        err = open(os.path.join(self.dir, "stderr.log"), "wb")
        self.proc = subprocess.Popen(cpus.wrap(self.command(), "server"), cwd=self.dir, env=self.env(),
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err, start_new_session=True)
        out.close()
        err.close()
        deadline = time.time() + timeout
        want = self.ready_line()
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("%s exited with %s: %s" % (self.name, self.proc.returncode, self.tail()))
            printed = True
            if want:
                with open(os.path.join(self.dir, "stdout.log"), "rb") as f:
                    printed = want.encode() in f.read()
            if printed and port_open(self.port):
                time.sleep(0.2)
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("%s did not start listening on %d: %s" % (self.name, self.port, self.tail()))

    def tail(self):
        try:
            with open(os.path.join(self.dir, "stderr.log"), "rb") as f:
                return f.read()[-600:].decode(errors="replace")
        except OSError:
            return ""

    def stop(self):
        if not self.proc or self.proc.poll() is not None:
            return
        # Our hosts end on the second signal; the others on the first.
        for _ in range(2):
            try:
                self.proc.send_signal(signal.SIGTERM)
            except ProcessLookupError:
                return
            try:
                self.proc.wait(timeout=2)
                return
            except subprocess.TimeoutExpired:
                pass
        self.proc.kill()
        self.proc.wait()


class Nginx(Server):
    # What the configuration adds before the main block, to the http block, and in the location.
    PREAMBLE = ""
    HTTP_EXTRA = ""
    LOCATION = """default_type application/octet-stream;
            return 200 "%(body)s";"""

    def __init__(self, tmp, workers):
        super().__init__("nginx", "nginx (%d workers, fixed body)" % workers, ["h1"], tmp)
        self.workers = workers

    def command(self):
        d = self.dir
        for sub in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(d, sub), exist_ok=True)
        conf = os.path.join(d, "nginx.conf")
        values = {"workers": self.workers, "d": d, "port": self.port, "body": BODY.decode()}
        with open(conf, "w") as f:
            f.write(self.PREAMBLE + """daemon off;
master_process on;
worker_processes %(workers)d;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 16384; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    keepalive_requests 1000000;
""" % values + self.HTTP_EXTRA + """    server {
        listen 127.0.0.1:%(port)d;
        location / {
            """ % values + self.LOCATION % values + """
        }
    }
}
""")
        return ["nginx", "-p", d, "-c", conf, "-e", os.path.join(d, "error.log")]


class NginxEcho(Nginx):
    """nginx with its echo module (Debian libnginx-mod-http-echo): the request body sent back."""

    PREAMBLE = "load_module /usr/lib/nginx/modules/ngx_http_echo_module.so;\n"
    HTTP_EXTRA = "    client_max_body_size 64m;\n    client_body_buffer_size 2m;\n"
    LOCATION = """echo_read_request_body;
            echo_request_body;"""

    def __init__(self, tmp, workers):
        Server.__init__(self, "nginx_echo", "nginx (%d workers, echo module)" % workers,
                        ["h1-64k", "h1-1m", "h1-64k-burst", "h1-1m-burst"], tmp)
        self.workers = workers


class Uvicorn(Server):
    def __init__(self, tmp):
        super().__init__("uvicorn", "uvicorn (uvloop, httptools, 1 worker, echo)", ["h1"], tmp)

    def command(self):
        return [PYTHON, "-m", "uvicorn", "--app-dir", os.path.join(HERE, "peers"), "asgi_echo:app",
                "--host", "127.0.0.1", "--port", str(self.port), "--loop", "uvloop", "--http", "httptools",
                "--workers", "1", "--no-access-log", "--log-level", "warning"]


class Grpcio(Server):
    def __init__(self, tmp, mode, threads=16):
        name = "grpcio" if mode == "aio" else "grpcio_sync"
        label = "grpcio server (grpc.aio, echo)" if mode == "aio" else \
            "grpcio server (grpc.server, %d threads, echo)" % threads
        super().__init__(name, label, ["h2"], tmp)
        self.mode, self.threads = mode, threads

    def command(self):
        return [PYTHON, os.path.join(HERE, "peers", "grpc_echo.py"), str(self.port), self.mode, str(self.threads)]

    def ready_line(self):
        return "listening on"


class Nghttpd(Server):
    def __init__(self, tmp, workers):
        super().__init__("nghttpd", "nghttpd (%d workers, static 5-byte file)" % workers, ["h2"], tmp)
        self.workers = workers

    def command(self):
        docs = os.path.join(self.dir, "htdocs")
        target = os.path.join(docs, GRPC_PATH.lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(BODY)
        return ["nghttpd", "--no-tls", "-a", "127.0.0.1", "-n", str(self.workers), "-d", docs, str(self.port)]


class OurHost(Server):
    """A host on the library; the queue bound is raised above the client count."""

    def __init__(self, name, label, tmp, build, queue_size, max_requests):
        super().__init__(name, label, ["h1", "h2"], tmp)
        self.build = build
        self.queue_size = queue_size
        self.max_requests = max_requests

    def env(self):
        env = super().env()
        env["SERVICE_CONFIG"] = json.dumps({"rpc": {
            "max_queue_size": str(self.queue_size),
            "protocol_keepalive": {"max_request": str(self.max_requests)}}})
        return env

    def ready_line(self):
        return "listening on"


class EchoHost(OurHost):
    def __init__(self, tmp, build, queue_size, max_requests, suffix=""):
        super().__init__("echo_host" + suffix, "C++ examples/echo_host%s (4 loops, 4 host threads)" % suffix, tmp,
                         build, queue_size, max_requests)
        self.protocols = ["h1", "h2", "ws", "h1-64k", "h1-1m", "h1-64k-burst", "h1-1m-burst"]

    def env(self):
        env = super().env()
        # The library of this build, also for a copied executable.
        env["LD_LIBRARY_PATH"] = self.build
        return env

    def command(self):
        return [os.path.join(self.build, "examples", "echo_host"), "127.0.0.1:%d" % self.port]


class PythonTree:
    """Where the Python hosts come from: this tree, or the files of a git
    revision extracted into the temporary directory (for before/after
    figures in one run)."""

    FILES = ("examples/worker.py", "bindings/python/veltrine.py", "bench/peers/py_echo_host.py")

    def __init__(self, tmp=None, rev=None):
        self.rev = rev
        self.root = ROOT
        if rev:
            self.root = os.path.join(tmp, "tree-" + re.sub(r"[^\w.-]", "_", rev))
            for name in self.FILES:
                text = subprocess.run(["git", "-C", ROOT, "show", "%s:%s" % (rev, name)], check=True,
                                      capture_output=True).stdout
                os.makedirs(os.path.dirname(os.path.join(self.root, name)), exist_ok=True)
                with open(os.path.join(self.root, name), "wb") as f:
                    f.write(text)

    def suffix(self):
        return "@" + self.rev if self.rev else ""

    def path(self, name):
        return os.path.join(self.root, name)


class Worker(OurHost):
    def __init__(self, tmp, build, queue_size, max_requests, threads, loops, batch, wait, tree):
        super().__init__("worker" + tree.suffix(), "Python examples/worker.py%s (%d loops, %d thread%s, batch %d, wait %d)" % (
            tree.suffix(), loops, threads, "" if threads == 1 else "s", batch, wait), tmp, build, queue_size,
            max_requests)
        self.threads, self.loops, self.batch, self.wait, self.tree = threads, loops, batch, wait, tree

    def env(self):
        env = super().env()
        env["BUILD_DIR"] = self.build
        env["VELTRINE_LIB"] = os.path.join(self.build, "libveltrine_shared.so")
        env.pop("PYTHONPATH", None)  # the worker imports the binding of its own tree
        return env

    def command(self):
        return [PYTHON, self.tree.path("examples/worker.py"), "--host", "127.0.0.1", "--port", str(self.port),
                "--threads", str(self.threads), "--loops", str(self.loops), "--batch", str(self.batch),
                "--wait", str(self.wait)]


class PyEcho(OurHost):
    """The binding alone: a Python host that echoes, shaped like the worker."""

    def __init__(self, tmp, build, queue_size, max_requests, threads, loops, batch, wait, tree):
        super().__init__("py_echo" + tree.suffix(), "Python bench/peers/py_echo_host.py%s (%d loops, %d thread%s, echo)" % (
            tree.suffix(), loops, threads, "" if threads == 1 else "s"), tmp, build, queue_size, max_requests)
        self.protocols = ["h1"]
        self.threads, self.loops, self.batch, self.wait, self.tree = threads, loops, batch, wait, tree

    def env(self):
        env = super().env()
        env["VELTRINE_LIB"] = os.path.join(self.build, "libveltrine_shared.so")
        return env

    def command(self):
        return [PYTHON, self.tree.path("bench/peers/py_echo_host.py"), str(self.port), str(self.loops),
                str(self.threads), str(self.batch), str(self.wait)]


class Result:
    def __init__(self):
        self.rounds = []  # (req/s, p50 us, p99 us, cpu %, cpu us per request) per round
        self.error = None
        self.notes = []
        self.syscalls = None  # system calls per request, where counted

    def median(self, i):
        return statistics.median(r[i] for r in self.rounds) if self.rounds else None


def body_file(tmp, size):
    path = os.path.join(tmp, "body-%d.bin" % size)
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(bytes(b"abcdefghijklmnopqrstuvwxyz0123456789"[i % 36] for i in range(size)))
    return path


def run_wrk(args, cpus, port, seconds, body_size=None, connections=None, tmp=None):
    script = os.path.join(HERE, "post.lua")
    argv = ["wrk", "-t", str(args.threads), "-c", str(connections or args.connections), "-d", "%ds" % seconds,
            "--timeout", "5s", "-s", script, "http://127.0.0.1:%d/" % port]
    env = dict(os.environ, BENCH_BODY=BODY.decode())
    if body_size:
        env["BENCH_BODY_FILE"] = body_file(tmp, body_size)
    out = subprocess.run(cpus.wrap(argv, "client"), capture_output=True, text=True, env=env,
                         timeout=seconds + 30)
    m = re.search(r"^BENCH (\{.*\})$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        raise RuntimeError("wrk failed (%s): %s %s" % (out.returncode, out.stdout[-400:], out.stderr[-400:]))
    r = json.loads(m.group(1))
    bad = r["errors"] + r["status_errors"]
    if r["requests"] == 0 or bad > r["requests"] // 100:
        raise RuntimeError("wrk: %d requests, %d socket errors, %d non-2xx" %
                           (r["requests"], r["errors"], r["status_errors"]))
    return r["requests"] / r["seconds"], r["p50_us"], r["p99_us"]


def run_ws(args, cpus, port, seconds):
    tool = os.path.join(args.build, "bench", "ws_load")
    argv = [tool, "127.0.0.1", str(port), str(args.connections), str(seconds)]
    out = subprocess.run(cpus.wrap(argv, "client"), capture_output=True, text=True, timeout=seconds + 30)
    m = re.search(r"^BENCH (\{.*\})$", out.stdout, re.M)
    if out.returncode != 0 or not m:
        raise RuntimeError("ws_load failed (%s): %s %s" % (out.returncode, out.stdout[-400:], out.stderr[-400:]))
    r = json.loads(m.group(1))
    if r["requests"] == 0 or r["errors"] > args.connections // 10:
        raise RuntimeError("ws_load: %d messages, %d failed connections" % (r["requests"], r["errors"]))
    return r["requests"] / r["seconds"], r["p50_us"], r["p99_us"]


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))
            return
        except (ValueError, OSError):
            want = hard
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def burst(port, count, timeout=60.0):
    """`count` connections at once, each with one small POST answered, then all closed."""
    import selectors
    request = (b"POST / HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n"
               % len(BODY)) + BODY
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    try:
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", port))
            socks.append(s)
            pending[s.fileno()] = [s, False]
            sel.register(s, selectors.EVENT_WRITE)
        deadline = time.time() + timeout
        while pending and time.time() < deadline:
            for key, events in sel.select(timeout=0.5):
                s, sent = pending[key.fd]
                if not sent:
                    s.sendall(request)
                    pending[key.fd][1] = True
                    sel.modify(s, selectors.EVENT_READ)
                else:
                    try:
                        s.recv(65536)
                    except BlockingIOError:
                        continue
                    sel.unregister(s)
                    del pending[key.fd]
    finally:
        sel.close()
        for s in socks:
            s.close()
    if pending:
        raise RuntimeError("burst: %d of %d connections got no answer" % (len(pending), count))


def run_h2load(args, cpus, port, path, seconds, tmp):
    body = os.path.join(tmp, "grpc_request.bin")
    with open(body, "wb") as f:
        f.write(b"\x00" + len(BODY).to_bytes(4, "big") + BODY)
    logf = os.path.join(tmp, "h2load.log")
    if os.path.exists(logf):
        os.remove(logf)
    argv = ["h2load", "-t", str(args.threads), "-c", str(args.connections), "-m", str(args.streams),
            "-D", str(seconds), "-H", "content-type: application/grpc", "-H", "te: trailers",
            "-d", body, "--log-file", logf, "http://127.0.0.1:%d%s" % (port, path)]
    out = subprocess.run(cpus.wrap(argv, "client"), capture_output=True, text=True, timeout=seconds + 60)
    m_req = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                      r"(\d+) errored", out.stdout)
    m_fin = re.search(r"finished in ([\d.]+)(us|ms|s), ([\d.]+) req/s", out.stdout)
    if out.returncode != 0 or not m_req or not m_fin:
        raise RuntimeError("h2load failed (%s): %s %s" % (out.returncode, out.stdout[-400:], out.stderr[-400:]))
    done, ok = int(m_req.group(3)), int(m_req.group(4))
    if ok == 0 or done - ok > done // 100:
        raise RuntimeError("h2load: %d done, %d succeeded" % (done, ok))
    lat = []
    with open(logf) as f:
        for line in f:
            parts = line.split("\t")
            if len(parts) >= 3 and parts[1].startswith("2"):
                lat.append(int(parts[2]))
    lat.sort()
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))] if lat else 0
    return float(m_fin.group(3)), p(0.50), p(0.99)


def load_for(args, cpus, server, proto, tmp):
    """The client run that measures `proto`: seconds -> (req/s, p50 us, p99 us)."""
    if proto == "h1":
        return lambda s: run_wrk(args, cpus, server.port, s)
    if proto == "h2":
        return lambda s: run_h2load(args, cpus, server.port, server.h2_path, s, tmp)
    if proto == "ws":
        return lambda s: run_ws(args, cpus, server.port, s)
    size, conns = LARGE[proto.replace("-burst", "")]
    return lambda s: run_wrk(args, cpus, server.port, s, body_size=size, connections=conns, tmp=tmp)


def measure(args, cpus, server, proto, tmp):
    res = Result()
    one = load_for(args, cpus, server, proto, tmp)
    try:
        if proto.endswith("-burst") and not getattr(server, "burst_done", False):
            burst(server.port, BURST)
            server.burst_done = True
        if args.warmup > 0:
            one(args.warmup)
        for _ in range(args.rounds):
            t0 = cpu_ticks(server.proc.pid)
            w0 = time.time()
            rps, p50, p99 = one(args.duration)
            wall = time.time() - w0
            cpu_s = (cpu_ticks(server.proc.pid) - t0) / os.sysconf("SC_CLK_TCK")
            res.rounds.append((rps, p50, p99, cpu_s / wall * 100, cpu_s * 1e6 / max(1.0, rps * wall)))
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        res.error = str(e).strip().splitlines()[0][:200] if str(e).strip() else type(e).__name__
        res.rounds = []
    if server.proc.poll() is not None:
        res.error = "server exited (%s): %s" % (server.proc.returncode, server.tail()[-200:])
        res.rounds = []
    return res


SYSCALLS = ("recvfrom", "sendto", "sendmsg", "read", "readv", "write", "writev", "epoll_wait", "epoll_ctl",
            "io_uring_enter", "futex", "madvise", "munmap")


def process_tree(root):
    pids = [root]
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat[stat.rfind(")") + 2:].split()[1]) == root:
                pids.append(int(name))
    return pids


def perf_usable():
    if not shutil.which("perf"):
        return False
    probe = subprocess.run(["perf", "stat", "-e", "syscalls:sys_enter_recvfrom", "--", "true"], capture_output=True)
    return probe.returncode == 0


def counts_per_request(args, cpus, server, proto, tmp, seconds=4):
    """System calls, page faults and context switches of the server per request, counted by the kernel's
    tracepoints (perf stat) in the middle of an extra round, so the server runs at its full rate."""
    events = ["task-clock", "page-faults", "context-switches"] + ["syscalls:sys_enter_" + c for c in SYSCALLS]
    out = os.path.join(tmp, "perf-%s-%s.csv" % (server.name, proto))
    one = load_for(args, cpus, server, proto, tmp)
    import threading
    result = {}
    runner = threading.Thread(target=lambda: result.setdefault("load", one(seconds + 2)))
    runner.start()
    time.sleep(1.0)
    pids = ",".join(str(p) for p in process_tree(server.proc.pid))
    subprocess.run(["perf", "stat", "-x", ",", "-o", out, "-e", ",".join(events), "-p", pids, "--", "sleep",
                    str(seconds)], capture_output=True)
    runner.join()
    rps = result["load"][0]
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.strip().split(",")
            if len(parts) >= 3 and re.match(r"^[\d.]+$", parts[0]):
                counts[parts[2].replace("syscalls:sys_enter_", "")] = float(parts[0])
    requests = rps * seconds
    if not requests:
        return None
    return {k: v / requests for k, v in counts.items() if k != "task-clock"}


def syscalls_per_request(args, cpus, server, proto, tmp, seconds=2):
    """System calls of every server thread per request, from strace -c over a short extra round (where perf
    cannot count). strace slows the server, so only the counts per request are meaningful, not the rate."""
    if perf_usable():
        return counts_per_request(args, cpus, server, proto, tmp)
    if not shutil.which("strace") or proto not in ("h1", "h2"):
        return None
    tids = ",".join(os.listdir("/proc/%d/task" % server.proc.pid))
    out = os.path.join(tmp, "strace-%s-%s.txt" % (server.name, proto))
    tracer = subprocess.Popen(["strace", "-c", "-f", "-q", "-o", out, "-p", tids], stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    try:
        if proto == "h1":
            script = os.path.join(HERE, "post.lua")
            argv = ["wrk", "-t", str(args.threads), "-c", str(args.connections), "-d", "%ds" % seconds,
                    "--timeout", "5s", "-s", script, "http://127.0.0.1:%d/" % server.port]
            res = subprocess.run(cpus.wrap(argv, "client"), capture_output=True, text=True, timeout=seconds + 30,
                                 env=dict(os.environ, BENCH_BODY=BODY.decode()))
            m = re.search(r"^BENCH (\{.*\})$", res.stdout, re.M)
            requests = json.loads(m.group(1))["requests"] if m else 0
        else:
            rps = run_h2load(args, cpus, server.port, server.h2_path, seconds, tmp)[0]
            requests = rps * seconds
    finally:
        tracer.send_signal(signal.SIGINT)
        tracer.wait(timeout=30)
    counts = {}
    with open(out) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[-1] in SYSCALLS:
                counts[parts[-1]] = int(parts[3])
    if not requests:
        return None
    return {k: counts.get(k, 0) / requests for k in SYSCALLS}


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit == "rps":
        return "%.0f" % v
    if unit == "ms":
        return "%.2f" % (v / 1000.0)
    if unit == "us":
        return "%.1f" % v
    return "%.0f" % v


def ratio_line(what, num, den, idx, target, higher_better):
    if num is None or den is None or not num.rounds or not den.rounds:
        return "%-56s    n/a" % what, None
    a, b = num.median(idx), den.median(idx)
    if not b:
        return "%-50s    n/a" % what, None
    r = a / b
    ok = r >= target if higher_better else r <= target
    sign = ">=" if higher_better else "<="
    if target == 0:
        return "%-56s %6.2f" % (what, r), None
    return "%-56s %6.2f   (target %s %g: %s)" % (what, r, sign, target, "met" if ok else "MISSED"), ok


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--duration", type=int, default=5, help="seconds per round")
    p.add_argument("--warmup", type=int, default=1, help="seconds of unmeasured load before the rounds")
    p.add_argument("--smoke", action="store_true", help="1 round of 1 s, no warm-up (checks that it all runs)")
    p.add_argument("--threads", type=int, default=4, help="client threads (wrk -t, h2load -t)")
    p.add_argument("--connections", type=int, default=64, help="client connections (wrk -c, h2load -c)")
    p.add_argument("--streams", type=int, default=1, help="h2load streams in flight per connection (-m)")
    p.add_argument("--no-pin", action="store_true", help="do not keep servers and clients on separate cores")
    p.add_argument("--only", default="", help="comma-separated server names (nginx,nginx_echo,echo_host,uvicorn,"
                                              "worker,py_echo,grpcio,grpcio_sync,nghttpd) and steps (idle, binding)")
    p.add_argument("--protocols", default="", help="comma-separated loads to run (h1,h2,ws,h1-64k,h1-1m,"
                                                   "h1-64k-burst,h1-1m-burst; default all)")
    p.add_argument("--baseline", metavar="DIR", help="also run examples/echo_host of this build, as echo_host@base "
                                                     "(before/after figures in one run)")
    p.add_argument("--idle-connections", type=int, default=10000, help="idle keep-alive connections measured")
    p.add_argument("--python", default="4,64,0", metavar="LOOPS,BATCH,WAIT",
                   help="settings of the Python hosts (worker, py_echo; one compute thread)")
    p.add_argument("--python-rev", metavar="REV", help="also run the Python hosts of git revision REV (with the "
                                                       "same settings and library), as worker@REV and py_echo@REV")
    p.add_argument("--json", help="also write the results to this file")
    p.add_argument("--no-syscalls", action="store_true", help="skip the strace round that counts system calls")
    args = p.parse_args()
    if args.smoke:
        args.rounds, args.duration, args.warmup = 1, 1, 0

    cpus = Cpus(not args.no_pin)
    raise_nofile(BURST * 2 + 1024)  # the burst, and inherited by every server
    load_before = os.getloadavg()[0]
    tmp = tempfile.mkdtemp(prefix="veltrine-bench-")
    queue = max(1024, 4 * args.connections * args.streams)
    loops, batch, wait = (int(x) for x in args.python.split(","))
    trees = [PythonTree()] + ([PythonTree(tmp, args.python_rev)] if args.python_rev else [])
    python_hosts = [cls(tmp, args.build, queue, 1000000, threads=1, loops=loops, batch=batch, wait=wait, tree=tree)
                    for cls in (Worker, PyEcho) for tree in trees]
    servers = [
        Nginx(tmp, 4),
        NginxEcho(tmp, 4),
        EchoHost(tmp, args.build, queue, 1000000),
    ] + ([EchoHost(tmp, args.baseline, queue, 1000000, suffix="@base")] if args.baseline else []) + [
        Uvicorn(tmp),
    ] + python_hosts + [
        Grpcio(tmp, "aio"),
        Grpcio(tmp, "sync", 16),
        Nghttpd(tmp, 4),
    ]
    names = set(args.only.split(",")) if args.only else None
    if names:
        # worker, py_echo and echo_host also select their @ copies.
        servers = [s for s in servers if s.name.partition("@")[0] in names]
    if args.protocols:
        wanted = set(args.protocols.split(","))
        for s in servers:
            s.protocols = [p for p in s.protocols if p in wanted]
        servers = [s for s in servers if s.protocols]

    results = {}
    try:
        for s in servers:
            log("== %s on port %d" % (s.label, s.port))
            try:
                s.start(cpus)
            except RuntimeError as e:
                for proto in s.protocols:
                    r = Result()
                    r.error = str(e).splitlines()[0][:200]
                    results[(s.name, proto)] = r
                log("   not started: %s" % e)
                continue
            try:
                for proto in s.protocols:
                    r = measure(args, cpus, s, proto, tmp)
                    if s.proc.poll() is None:
                        r.notes.append("rss %d MiB" % (rss_kib(s.proc.pid) // 1024))
                    if s.name.startswith(("echo_host", "nginx", "nghttpd")) and \
                            proto in ("h1", "h2", "h1-64k", "h1-1m") and not r.error and not args.no_syscalls:
                        try:
                            r.syscalls = syscalls_per_request(args, cpus, s, proto, tmp)
                        except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
                            log("   syscalls not counted: %s" % e)
                    results[(s.name, proto)] = r
                    log("   %s: %s" % (proto, r.error or ", ".join(
                        "%.0f req/s p50 %.2f ms p99 %.2f ms" % (x[0], x[1] / 1e3, x[2] / 1e3) for x in r.rounds)))
                    if s.proc.poll() is not None:
                        break
            finally:
                s.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)

    # The table.
    lines = []
    lines.append("cores: %d%s; client: wrk/h2load -t %d -c %d (h2load -m %d); %d x %d s rounds (median)%s" % (
        cpus.count, " (servers on cpus %s, clients on %s)" % (cpus.server, cpus.client) if cpus.pin else "",
        args.threads, args.connections, args.streams, args.rounds, args.duration,
        ", %d s warm-up" % args.warmup if args.warmup else ""))
    lines.append("body: %r; HTTP/2 requests gRPC-framed (5-byte prefix), content-type application/grpc, "
                 "te: trailers" % BODY.decode())
    # Other work on the machine shows up in the tails first.
    lines.append("load average (1 min) before/after: %.1f / %.1f" % (load_before, os.getloadavg()[0]))
    lines.append("")
    labels = {s.name: s.label for s in servers}
    w = max([len("server")] + [len(v) for v in labels.values()])
    head = "%-*s %-15s %10s %8s %8s %6s %11s" % (w, "server", "load", "req/s", "p50 ms", "p99 ms", "cpu%",
                                                 "cpu us/req")
    lines.append(head)
    lines.append("-" * len(head))
    for s in servers:
        for proto in s.protocols:
            r = results.get((s.name, proto))
            if r is None:
                continue
            name = PROTOCOL_NAMES[proto]
            if r.error:
                lines.append("%-*s %-15s %10s %8s %8s %6s %11s  (%s)" % (
                    w, labels[s.name], name, "n/a", "n/a", "n/a", "n/a", "n/a", r.error[:90]))
            else:
                lines.append("%-*s %-15s %10s %8s %8s %6.0f %11s" % (
                    w, labels[s.name], name, fmt(r.median(0), "rps"), fmt(r.median(1), "ms"),
                    fmt(r.median(2), "ms"), r.median(3), fmt(r.median(4), "us")))
    lines.append("")
    g = lambda n, pr: results.get((n, pr))
    checks = [
        ratio_line("HTTP/1.1 req/s: C++ host / nginx", g("echo_host", "h1"), g("nginx", "h1"), 0, 1.0, True),
        ratio_line("HTTP/1.1 p99: C++ host / nginx", g("echo_host", "h1"), g("nginx", "h1"), 2, 1.5, False),
        ratio_line("HTTP/1.1 CPU per request: C++ host / nginx", g("echo_host", "h1"), g("nginx", "h1"), 4, 1.25,
                   False),
    ]
    for proto in ("h1-64k", "h1-1m", "h1-64k-burst", "h1-1m-burst"):
        what = PROTOCOL_NAMES[proto]
        checks += [
            ratio_line("%s req/s: C++ host / nginx echo" % what, g("echo_host", proto), g("nginx_echo", proto), 0,
                       0.5, True),
            ratio_line("%s CPU per request: C++ host / nginx echo" % what, g("echo_host", proto),
                       g("nginx_echo", proto), 4, 2.0, False),
        ]
    checks += [
        ratio_line("HTTP/1.1 req/s: Python worker / uvicorn", g("worker", "h1"), g("uvicorn", "h1"), 0, 6.0, True),
        ratio_line("HTTP/1.1 req/s: Python echo host / uvicorn", g("py_echo", "h1"), g("uvicorn", "h1"), 0, 0,
                   True),
    ] + [
        ratio_line("HTTP/1.1 req/s: Python %s / uvicorn" % name, g(name, "h1"), g("uvicorn", "h1"), 0, 0, True)
        for name in ("worker@%s" % args.python_rev, "py_echo@%s" % args.python_rev) if args.python_rev
    ] + [
        ratio_line("gRPC unary HTTP/2 req/s: C++ host / grpcio (aio)", g("echo_host", "h2"), g("grpcio", "h2"), 0,
                   20.0, True),
        ratio_line("gRPC unary HTTP/2 req/s: C++ host / grpcio (sync)", g("echo_host", "h2"), g("grpcio_sync", "h2"),
                   0, 0, True),
        ratio_line("gRPC unary HTTP/2 req/s: C++ host / nghttpd (static file)", g("echo_host", "h2"),
                   g("nghttpd", "h2"), 0, 1.0, True),
    ]
    if args.baseline:
        for proto in ("h1", "h2", "ws", "h1-64k", "h1-1m", "h1-64k-burst", "h1-1m-burst"):
            checks += [ratio_line("%s req/s: C++ host / the same at the baseline" % PROTOCOL_NAMES[proto],
                                  g("echo_host", proto), g("echo_host@base", proto), 0, 0, True),
                       ratio_line("%s CPU per request: C++ host / the baseline" % PROTOCOL_NAMES[proto],
                                  g("echo_host", proto), g("echo_host@base", proto), 4, 0, False)]
    lines.append("ratios")
    for text, ok in checks:
        lines.append("  " + text)
    lines.append("system calls, page faults and context switches per request (all threads):")
    for s in servers:
        for proto in s.protocols:
            r = g(s.name, proto)
            if r is not None and getattr(r, "syscalls", None):
                lines.append("  %-16s %-15s %s" % (s.name, PROTOCOL_NAMES[proto], ", ".join(
                    "%s %.2f" % (k, v) for k, v in sorted(r.syscalls.items()) if v > 0.005)))
    print("\n".join(lines), flush=True)

    if names is None or "idle" in names:
        print("\nidle keep-alive connections (bench/idle_connections.py, %d connections):" % args.idle_connections,
              flush=True)
        idle = subprocess.run([PYTHON, os.path.join(HERE, "idle_connections.py"), "--build", args.build,
                               "--connections", str(args.idle_connections)], capture_output=True, text=True)
        print("\n".join("  " + l for l in (idle.stdout + idle.stderr[-400:]).strip().splitlines()), flush=True)
    if names is None or "binding" in names:
        print("\nthe Python binding's batch calls (bench/binding_bench.py, us per item):", flush=True)
        bb = subprocess.run([PYTHON, os.path.join(HERE, "binding_bench.py"), "--build", args.build],
                            capture_output=True, text=True)
        print("\n".join("  " + l for l in (bb.stdout + bb.stderr[-400:]).strip().splitlines()), flush=True)

    if args.json:
        doc = {"cores": cpus.count, "rounds": args.rounds, "duration": args.duration,
               "results": {"%s/%s" % k: {"rounds": v.rounds, "error": v.error} for k, v in results.items()}}
        with open(args.json, "w") as f:
            json.dump(doc, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
