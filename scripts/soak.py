"""Soak run against examples/echo_host, started by scripts/soak.sh (which
builds the tree when echo_host is missing): soak.py BUILD_DIR MINUTES. See
soak.sh for the load it drives and what it checks."""
import asyncio, json, os, random, re, shutil, signal, socket, struct, subprocess, sys, tempfile, threading, time

build, minutes = sys.argv[1], float(sys.argv[2])
DURATION = max(20.0, minutes * 60.0)
REPORT_EVERY = 10.0
TOKEN = "soak-private-token-%d" % os.getpid()
PLAIN_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Stats:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = {}
        self.errors = {}
        self.notes = []

    def add(self, kind, done=0, errors=0, note=None):
        with self.lock:
            self.done[kind] = self.done.get(kind, 0) + done
            self.errors[kind] = self.errors.get(kind, 0) + errors
            if note and len(self.notes) < 20:
                self.notes.append("%s: %s" % (kind, note))

    def snapshot(self):
        with self.lock:
            return dict(self.done), dict(self.errors), list(self.notes)


stats = Stats()
work = tempfile.mkdtemp(prefix="veltrine-soak-")
port = free_port()
config = {"rpc": {"max_queue_size": 100000, "private_token": TOKEN, "keepalive": 5000}}
log = open(os.path.join(work, "host.log"), "w")
host = subprocess.Popen([os.path.join(build, "examples", "echo_host"), "127.0.0.1:%d" % port], cwd=work,
                        env=dict(os.environ, SERVICE_CONFIG=json.dumps(config)), stdin=subprocess.DEVNULL,
                        stdout=subprocess.PIPE, stderr=log, text=True)
line = host.stdout.readline()
if not re.fullmatch(r"listening on \S+:\d+\n", line):
    host.kill()
    sys.exit("soak: echo_host did not start: %r (log in %s)" % (line, work))
URL = "http://127.0.0.1:%d/" % port
deadline = time.monotonic() + DURATION
stop = threading.Event()


def rss_kb():
    with open("/proc/%d/status" % host.pid) as f:
        for l in f:
            if l.startswith("VmRSS:"):
                return int(l.split()[1])
    return 0


def open_fds():
    return len(os.listdir("/proc/%d/fd" % host.pid))


# ---- HTTP/1.1 on raw sockets (for the built-ins, and in place of wrk) -------

def http(method, path, body=b"", headers=(), sock=None, timeout=10.0):
    own = sock is None
    s = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        head = "%s %s HTTP/1.1\r\nHost: soak\r\nContent-Length: %d\r\n" % (method, path, len(body))
        head += "".join("%s: %s\r\n" % h for h in headers)
        s.sendall(head.encode() + b"\r\n" + body)
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed before the reply")
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        status = int(head.split()[1])
        m = re.search(rb"(?i)content-length: *(\d+)", head)
        n = int(m.group(1)) if m else 0
        while len(rest) < n:
            chunk = s.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside the reply")
            rest += chunk
        return status, rest[:n]
    finally:
        if own:
            s.close()


AUTH = (("Authorization", "Bearer " + TOKEN),)


def tell(text):
    return http("POST", "/api/builtin/tell", text.encode(), AUTH)


def prop(key):
    return http("POST", "/api/builtin/prop", key.encode(), AUTH)


# ---- the load -------------------------------------------------------------------

def rounds(run_one):
    while not stop.is_set():
        left = deadline - time.monotonic()
        if left < 2:
            break
        run_one(int(min(REPORT_EVERY, left - 1)))


WRK_LUA = r"""
wrk.method = "POST"
wrk.body = "soak body 0123456789abcdefghijklmnopqrstuvwxyz"
local threads = {}
function setup(thread) table.insert(threads, thread) end
function init(args) bad = 0 end
function response(status, headers, body)
  if status ~= 200 or body ~= wrk.body then bad = bad + 1 end
end
function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do total = total + t:get("bad") end
  io.write(string.format("mismatched: %d\n", total))
end
"""


def wrk_round(seconds):
    script = os.path.join(work, "soak.lua")
    out = subprocess.run(["wrk", "-t2", "-c32", "-d%ds" % seconds, "--timeout", "5s", "-s", script, URL],
                         capture_output=True, text=True, env=PLAIN_ENV, timeout=seconds + 30)
    text = out.stdout
    m = re.search(r"(\d+) requests in", text)
    done = int(m.group(1)) if m else 0
    errors = 0 if out.returncode == 0 and m else 1
    for pattern in (r"Non-2xx or 3xx responses: (\d+)", r"mismatched: (\d+)"):
        m = re.search(pattern, text)
        errors += int(m.group(1)) if m else 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        errors += sum(int(x) for x in m.groups())
    stats.add("http1", done, errors, None if errors == 0 else text[-400:])


def python_http_round(seconds):
    end = time.monotonic() + seconds

    def client():
        n = bad = 0
        with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
            while time.monotonic() < end:
                body = os.urandom(random.randint(1, 2048))
                try:
                    status, reply = http("POST", "/", body, (("Connection", "Keep-Alive"),), sock=s)
                    bad += (status, reply) != (200, body)
                except OSError:
                    bad += 1
                    break
                n += 1
        stats.add("http1", n, bad)

    threads = [threading.Thread(target=client) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def grpc_message(body):
    return b"\x00" + struct.pack(">I", len(body)) + body


def h2load_round(seconds):
    body = os.path.join(work, "h2.body")
    out = subprocess.run(["h2load", "-D", str(seconds), "-c", "4", "-m", "16", "-d", body, URL],
                         capture_output=True, text=True, env=PLAIN_ENV, timeout=seconds + 30)
    text = out.stdout
    m = re.search(r"requests: \d+ total, \d+ started, (\d+) done, (\d+) succeeded, (\d+) failed, (\d+) errored", text)
    if not m or out.returncode != 0:
        stats.add("http2", 0, 1, text[-400:] + out.stderr[-400:])
        return
    done, ok, failed, errored = (int(x) for x in m.groups())
    codes = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", text)
    bad_codes = sum(int(x) for x in codes.groups()[1:]) if codes else 1
    errors = failed + errored + bad_codes
    stats.add("http2", ok, errors, None if errors == 0 else text[-600:])


def speaks_http2():
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00")
        s.settimeout(2)
        try:
            data = s.recv(64)
        except socket.timeout:
            return False
        return len(data) >= 9 and data[3] == 4


async def ws_client(uri):
    import websockets
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            async with websockets.connect(uri, max_size=None, open_timeout=10, close_timeout=5) as ws:
                for _ in range(200):
                    if stop.is_set() or time.monotonic() > deadline:
                        break
                    message = os.urandom(random.randint(1, 8192))
                    await ws.send(message)
                    reply = await asyncio.wait_for(ws.recv(), 10)
                    if reply != message:
                        stats.add("websocket", 1, 1, "echo differs")
                    else:
                        stats.add("websocket", 1)
        except Exception as e:  # counted, and the client connects again
            if not stop.is_set() and time.monotonic() < deadline - 1:
                stats.add("websocket", 0, 1, repr(e)[:200])
                await asyncio.sleep(0.5)


def websocket_load():
    async def main():
        await asyncio.gather(*(ws_client("ws://127.0.0.1:%d/ws" % port) for _ in range(8)))
    asyncio.run(main())


def config_load():
    i = 0
    while not stop.is_set() and time.monotonic() < deadline:
        i += 1
        try:
            if i % 2:
                status, _ = tell("soak.counter = %d" % i)
            else:
                doc = {"soak": {"doc": {"n": str(i), "list": [str(i), str(i + 1)]}, "counter": str(i)}}
                status, _ = tell(json.dumps(doc))
            got_status, value = prop("soak.counter")
            ok = status == 200 and got_status == 200 and value == str(i).encode()
            stats.add("config", 1, 0 if ok else 1, None if ok else "tell %d, prop %d %r" % (status, got_status, value))
        except OSError as e:
            stats.add("config", 0, 1, repr(e))
        time.sleep(0.1)


def metric_load():
    last = -1
    n = 0
    while not stop.is_set() and time.monotonic() < deadline:
        n += 1
        try:
            status, value = prop("rpc.metric.requests")
            # The snapshot is written once a second from the start.
            ok = status == 200 and (bool(value) or time.monotonic() - start < 5)
            if value:
                count = int(value)
                ok = ok and count >= last
                last = count
            status, qps = prop("rpc.metric.QPS")
            ok = ok and status == 200
            if qps:
                float(qps)
            if n % 10 == 0:
                status, dump = prop("")
                ok = ok and status == 200 and "rpc" in json.loads(dump)
            stats.add("metrics", 1, 0 if ok else 1, None if ok else "metric read %r" % value)
        except (OSError, ValueError) as e:
            stats.add("metrics", 0, 1, repr(e))
        time.sleep(1.0)


loads = []
if shutil.which("wrk"):
    with open(os.path.join(work, "soak.lua"), "w") as f:
        f.write(WRK_LUA)
    loads.append(("http1 (wrk)", lambda: rounds(wrk_round)))
else:
    loads.append(("http1 (python)", lambda: rounds(python_http_round)))
if speaks_http2() and shutil.which("h2load"):
    with open(os.path.join(work, "h2.body"), "wb") as f:
        f.write(grpc_message(b"soak http2 body " * 64))
    loads.append(("http2 (h2load)", lambda: rounds(h2load_round)))
else:
    print("soak: no HTTP/2 load (the host does not speak it, or h2load is missing)")
try:
    import websockets  # noqa: F401
    loads.append(("websocket", websocket_load))
except ImportError:
    print("soak: no WebSocket load (python3-websockets is missing)")
loads += [("config", config_load), ("metrics", metric_load)]

print("soak: %.1f min against echo_host on port %d (work dir %s): %s"
      % (DURATION / 60, port, work, ", ".join(name for name, _ in loads)), flush=True)
threads = [threading.Thread(target=fn, name=name, daemon=True) for name, fn in loads]
start = time.monotonic()
for t in threads:
    t.start()

samples = []
try:
    while time.monotonic() < deadline and host.poll() is None:
        time.sleep(min(REPORT_EVERY, max(0.0, deadline - time.monotonic())))
        if host.poll() is not None:
            break
        done, errors, _ = stats.snapshot()
        rss = rss_kb()
        samples.append((time.monotonic() - start, rss))
        print("%6.0fs  rss %7.1f MB  fds %4d  errors %d  done %s" % (
            time.monotonic() - start, rss / 1024.0, open_fds(), sum(errors.values()),
            " ".join("%s=%d" % kv for kv in sorted(done.items()))), flush=True)
finally:
    stop.set()
    for t in threads:
        t.join(timeout=40)

failures = []
if host.poll() is not None:
    failures.append("echo_host died with status %s" % host.returncode)
done, errors, notes = stats.snapshot()
total_errors = sum(errors.values())
if total_errors:
    failures.append("%d errors: %s" % (total_errors, errors))
for kind in [name.split()[0] for name, _ in loads]:
    if done.get(kind, 0) == 0:
        failures.append("no %s traffic was served" % kind)

# Levelled off: after the first quarter, the last third of the samples stays
# within 10 % (at least 8 MB) of the highest figure before it.
later = [rss for t, rss in samples if t >= DURATION / 4]
if len(later) >= 3:
    cut = len(later) * 2 // 3
    before, last = max(later[:cut]), max(later[cut:])
    allowed = before + max(before // 10, 8 * 1024)
    verdict = "levelled off" if last <= allowed else "still growing"
    print("soak: RSS %.1f MB at its highest before the last third, %.1f MB in it: %s"
          % (before / 1024.0, last / 1024.0, verdict))
    if last > allowed:
        failures.append("RSS did not level off (%d kB after %d kB)" % (last, before))

if host.poll() is None:
    host.send_signal(signal.SIGTERM)
    time.sleep(0.5)
    host.send_signal(signal.SIGTERM)
    try:
        code = host.wait(timeout=20)
        if code != 0:
            failures.append("echo_host exited with status %d" % code)
    except subprocess.TimeoutExpired:
        host.kill()
        failures.append("echo_host did not stop on the second SIGTERM")
log.close()
text = open(os.path.join(work, "host.log"), errors="replace").read()
for bad in ("[ERROR]", "AddressSanitizer", "ThreadSanitizer", "runtime error:"):
    if bad in text:
        failures.append("host log has %r (see %s/host.log)" % (bad, work))
for note in notes:
    print("soak: " + note)
print("soak: %s; errors %d; %s" % ("PASS" if not failures else "FAIL", total_errors,
                                    " ".join("%s=%d" % kv for kv in sorted(done.items()))))
for f in failures:
    print("soak: " + f)
if not failures:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(1 if failures else 0)
