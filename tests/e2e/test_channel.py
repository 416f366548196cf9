"""Channels end to end: Python hosts call other HTTP services through the C functions and the binding.

The services are scripted peers in the test process that keep the raw bytes of every request, or
the C++ echo host. Hosts run in their own processes at log level 5 (DEBUG lines included) and
print what they saw as JSON lines; no token may show in their logs.
"""

import hashlib
import json
import os
import textwrap


from conftest import SANITIZED, free_port
from scripted_peer import HANGUP, SILENCE, Reply, chunked, response
from serverproc import BUILD_DIR, ServerProcess, kill_checked

SCALE = 4 if SANITIZED else 1
TOKEN = "tok3nXq7"

PROLOGUE = """
import hashlib, json
lib = veltrine.load()
raw = lib.lib
lib.set_loglevel(5)
ctx = lib.context_create(2)
PEER = os.environ.get("PEER", "0")
SECRET = os.environ["SECRET"]

def out(*items):
    print(*items, flush=True)

def dump(value):
    out(json.dumps(value))

def buf(data, size=None):
    return veltrine.Buffer(ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), 0,
                           len(data) if size is None else size)

def c_request(handle, data):
    # (code, size, text) of a synchronous request through the C function.
    b = raw.Veltrine_Channel_Request(handle, buf(data))
    result = [b.code, b.size, b.bytes().decode("latin-1")]
    raw.Veltrine_QueuedService_Free(None, b)
    return result

def py_request(ch, data):
    try:
        return ["ok", ch.request(data).decode("latin-1")]
    except veltrine.VeltrineError as e:
        return ["error", str(e)]

def leave():
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
"""


def run_host(host, code, peer_port=0, timeout=60):
    proc = host.run(PROLOGUE + textwrap.dedent(code), extra_env={"PEER": str(peer_port), "SECRET": TOKEN},
                    timeout=timeout * SCALE)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for bad in ("AddressSanitizer", "runtime error:", "ThreadSanitizer"):
        assert bad not in proc.stderr, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()], proc.stderr


def echo_script(request):
    return response(200, b"got:" + request.body)


def closed_port():
    # Bound once and released: nothing listens there.
    return free_port()


# ---- the wire ------------------------------------------------------------------

def test_sequential_requests_share_one_connection_with_exact_bytes(host, peer):
    p = peer(echo_script)
    lines, log = run_host(host, """
        url = "http://%s@127.0.0.1:%s/api/predict;pool_size=4" % (SECRET, PEER)
        ch = lib.channel(ctx, url)
        dump([py_request(ch, b"hello"), py_request(ch, b""), py_request(ch, b"x" * 3)])
        handle = raw.Veltrine_Context_Channel(ctx, url.encode())
        dump([c_request(handle, b"abc"), c_request(handle, b"")])
        bare = lib.channel(ctx, "http://127.0.0.1:%s" % PEER)
        dump(py_request(bare, b""))
        leave()
    """, p.port)
    assert lines[0] == [["ok", "got:hello"], ["ok", "got:"], ["ok", "got:xxx"]]
    assert lines[1] == [[0, 7, "got:abc"], [0, 4, "got:"]]
    assert lines[2] == ["ok", "got:"]

    head = "HOST: 127.0.0.1\r\n"
    keep = "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=10000\r\n"
    auth = "Authorization: %s\r\n" % TOKEN
    first = [r.raw for r in p.on(0)]
    assert first == [
        ("POST /api/predict HTTP/1.1\r\n" + head + "Content-Length: 5\r\n" + keep + auth + "\r\nhello").encode(),
        ("GET /api/predict HTTP/1.1\r\n" + head + keep + auth + "\r\n").encode(),
        ("POST /api/predict HTTP/1.1\r\n" + head + "Content-Length: 3\r\n" + keep + auth + "\r\nxxx").encode(),
    ]
    assert [r.raw for r in p.on(1)][1] == ("GET /api/predict HTTP/1.1\r\n" + head + keep + auth + "\r\n").encode()
    # No token, no Authorization line; no path, "/".
    assert [r.raw for r in p.on(2)] == [("GET / HTTP/1.1\r\n" + head + keep + "\r\n").encode()]
    assert p.connections == 3

    shown = "http://127.0.0.1:%d/api/predict;pool_size=4" % p.port
    assert log.count("[INFO] creating new channel: %s\n" % shown) == 2
    assert log.count("[INFO] setting pool_size: 4\n") == 2
    assert "[INFO] creating new channel: http://127.0.0.1:%d\n" % p.port in log
    assert log.count("[DEBUG] success, protocol response code is 200\n") == 6
    assert TOKEN not in log


LARGE = bytes(range(256)) * 12288  # 3 MiB

REPLIES = {
    b"ok": response(200, b"fine"),
    b"empty": response(200, b""),
    b"large": response(200, LARGE),
    b"chunked": chunked([b"abc", b"defg"]),
    b"s500": response(500, b"boom", reason="Internal Server Error"),
    b"s404": response(404, b"", reason="Not Found"),
    b"s201": response(201, b"made", reason="Created"),
    b"s000": response(0, b"zero"),
    b"interim": b"HTTP/1.1 100 Continue\r\n\r\n" + response(200, b"after"),
    b"until-close": Reply(b"HTTP/1.1 200 OK\r\n\r\nrest\r\n\r\nof it", close=True),
    b"conn-close": response(200, b"last", headers=[("Connection", "close")]),
}

# What a request with each body returns: through C (code, text) and through the binding.
OUTCOMES = [
    (b"ok", 0, "fine"),
    (b"empty", 0, ""),
    (b"chunked", 0, "abcdefg"),
    (b"s500", -1, "boom"),
    (b"s404", -1, ""),
    (b"s201", -1, "made"),
    (b"s000", -1, "zero"),
    (b"interim", 0, "after"),
    (b"until-close", 0, "rest\r\n\r\nof it"),
    (b"conn-close", 0, "last"),
    (b"ok", 0, "fine"),
]


def test_statuses_framings_and_bodies(host, peer):
    p = peer(lambda r: REPLIES[r.body])
    lines, log = run_host(host, """
        handle = raw.Veltrine_Context_Channel(ctx, ("http://127.0.0.1:%s/;pool_size=8" % PEER).encode())
        ch = lib.channel(ctx, "http://127.0.0.1:%s/" % PEER)
        for body in BODIES:
            b = body.encode()
            dump([body, c_request(handle, b), py_request(ch, b)])
        big = ch.request(b"large")
        b = raw.Veltrine_Channel_Request(handle, buf(b"large"))
        dump(["large", len(big), hashlib.sha256(big).hexdigest(), b.code, b.size,
              hashlib.sha256(b.bytes()).hexdigest()])
        raw.Veltrine_QueuedService_Free(None, b)
        leave()
    """.replace("BODIES", repr([b.decode() for b, _, _ in OUTCOMES])), p.port)
    assert len(lines) == len(OUTCOMES) + 1
    for (body, code, text), line in zip(OUTCOMES, lines):
        assert line[0] == body.decode()
        # C: the text without a terminating NUL; an error is code -1 whatever its status was.
        assert line[1] == [code, len(text), text], line
        assert line[2] == ["ok" if code == 0 else "error", text], line
    digest = hashlib.sha256(LARGE).hexdigest()
    assert lines[-1] == ["large", len(LARGE), digest, 0, len(LARGE), digest]
    # Each channel opened a new connection only after a response that ended its connection.
    for conn in range(p.connections):
        bodies = [r.body for r in p.on(conn)]
        assert all(b not in (b"until-close", b"conn-close") for b in bodies[:-1]), bodies
    assert p.connections == 2 + 2 * 2
    assert "[DEBUG] protocol error, response status code is 500\n" in log
    assert "[DEBUG] protocol error, response status code is 0\n" in log
    assert "[DEBUG] async request failed, 201, made\n" in log


def test_async_callbacks_run_once_on_library_threads(host, peer):
    p = peer(lambda r: REPLIES[r.body] if r.body in REPLIES else response(200, b"got:" + r.body))
    lines, log = run_host(host, """
        handle = raw.Veltrine_Context_Channel(ctx, ("http://127.0.0.1:%s/a;pool_size=1" % PEER).encode())
        seen = []
        done = threading.Semaphore(0)
        def record(kind):
            def cb(b):
                seen.append([kind, b.code, b.bytes().decode(), threading.get_native_id() != main])
                raw.Veltrine_QueuedService_Free(None, b)
                done.release()
            return veltrine.PyCallback2(cb)
        main = threading.get_native_id()
        ok_cb, fail_cb = record("success"), record("failure")
        for body in (b"ok", b"s500"):
            raw.Veltrine_Channel_AsyncRequest(handle, buf(body), ok_cb, fail_cb)
            done.acquire()
        dump(seen)

        # The binding: bytes to either callback; an exception in one is printed
        # and the connection stays usable.
        ch = lib.channel(ctx, "http://127.0.0.1:%s/b;pool_size=1" % PEER)
        got = []
        def boom(body):
            got.append(["raised", body.decode()])
            done.release()
            raise RuntimeError("callback failed on purpose")
        ch.async_request(b"first", boom, lambda t: got.append(["failure", t.decode()]))
        done.acquire()
        for body in (b"second", b"s404"):
            ch.async_request(body, lambda b: (got.append(["success", b.decode()]), done.release()),
                             lambda t: (got.append(["failure", t.decode()]), done.release()))
            done.acquire()
        dump(got)
        dump(ch.request(b"third").decode())
        leave()
    """, p.port)
    assert lines[0] == [["success", 0, "fine", True], ["failure", 0, "boom", True]]
    assert lines[1] == [["raised", "got:first"], ["success", "got:second"], ["failure", ""]]
    assert lines[2] == "got:third"
    assert "RuntimeError: callback failed on purpose" in log
    assert p.connections == 2


def test_unreachable_endpoint_fails_sync_and_async(host):
    port = closed_port()
    lines, log = run_host(host, """
        url = "http://%s@127.0.0.1:%s/x" % (SECRET, PEER)
        handle = raw.Veltrine_Context_Channel(ctx, url.encode())
        ch = lib.channel(ctx, url)
        dump([c_request(handle, b"a"), py_request(ch, b"b")])
        seen = []
        done = threading.Event()
        def record(kind):
            def cb(b):
                seen.append([kind, b.code, b.size, b.bytes().decode(), threading.get_native_id() != main])
                raw.Veltrine_QueuedService_Free(None, b)
                done.set()
            return veltrine.PyCallback2(cb)
        main = threading.get_native_id()
        ok_cb, fail_cb = record("success"), record("failure")
        raw.Veltrine_Channel_AsyncRequest(handle, buf(b"c"), ok_cb, fail_cb)
        done.wait(10)
        time.sleep(0.3)
        dump(seen)
        got = []
        done.clear()
        ch.async_request(b"d", lambda b: got.append("success"), lambda t: (got.append(t.decode()), done.set()))
        done.wait(10)
        dump(got)
        leave()
    """, port)
    text = "cannot establish connection"
    assert lines[0] == [[-1, len(text), text], ["error", text]]
    assert lines[1] == [["failure", 0, len(text), text, True]]
    assert lines[2] == [text]
    assert log.count("[ERROR] failed to connect to 127.0.0.1:%d: Connection refused\n" % port) == 4
    assert log.count("[ERROR] cannot establish connection\n") == 2
    assert TOKEN not in log


def test_time_out_closing_peers_and_idle_closes(host, peer):
    def script(r):
        return {b"silent": SILENCE, b"hangup": HANGUP,
                b"idle": Reply(response(200, b"idle"), idle_close=0.1)}.get(r.body, response(200, b"ok"))

    p = peer(script)
    lines, log = run_host(host, """
        ch = lib.channel(ctx, "http://%s@127.0.0.1:%s/slow;timeout=300" % (SECRET, PEER))
        for body in (b"silent", b"ok", b"hangup", b"ok", b"idle"):
            t0 = time.monotonic()
            dump([py_request(ch, body), time.monotonic() - t0])
        time.sleep(0.5)   # the peer closes the idle connection meanwhile
        dump([py_request(ch, b"ok"), 0])
        leave()
    """, p.port)
    closed = "connection timeout or closed to http://127.0.0.1:%d/slow;timeout=300" % p.port
    results = [line[0] for line in lines]
    assert results == [["error", closed], ["ok", "ok"], ["error", closed], ["ok", "ok"], ["ok", "idle"],
                       ["ok", "ok"]]
    assert 0.28 <= lines[0][1] < 3 * SCALE, lines[0]
    assert lines[2][1] < 1.5 * SCALE, lines[2]
    # silent, then hangup, then the idle close each ended a connection.
    assert p.connections == 4
    assert [[r.body for r in p.on(c)] for c in range(4)] == [[b"silent"], [b"ok", b"hangup"], [b"ok", b"idle"], [b"ok"]]
    assert log.count("[DEBUG] request connection timeout: ") == 2
    assert "[DEBUG] async request failed, 1, %s\n" % closed in log
    assert TOKEN not in log


def test_at_most_pool_size_connections_and_requests(host, peer):
    p = peer(lambda r: Reply(response(200, b"got:" + r.body), delay=0.05))
    lines, log = run_host(host, """
        ch = lib.channel(ctx, "http://127.0.0.1:%s/;pool_size=3" % PEER)
        results = []
        def worker(n):
            for i in range(4):
                results.append(ch.request(b"%d-%d" % (n, i)) == b"got:%d-%d" % (n, i))
        threads = [threading.Thread(target=worker, args=(n,)) for n in range(8)]
        for t in threads: t.start()
        for t in threads: t.join()
        answers = []
        done = threading.Semaphore(0)
        for i in range(12):
            ch.async_request(b"a%d" % i, lambda b: (answers.append(b.decode()), done.release()),
                             lambda t: (answers.append("failed " + t.decode()), done.release()))
        for i in range(12): done.acquire()
        dump([len(results), all(results), sorted(answers)])
        leave()
    """, p.port)
    assert lines[0] == [32, True, sorted("got:a%d" % i for i in range(12))]
    assert p.connections == 3
    assert p.max_outstanding == 3


def test_refused_arguments(host, peer):
    p = peer(echo_script)
    lines, log = run_host(host, """
        good = ("http://%s@127.0.0.1:%s/" % (SECRET, PEER)).encode()
        bad = [good + b"\\r\\nX-Injected: 1", good + b"a b", good.replace(b"127", b"1\\x7f27"),
               good.replace(b"/", b"\\t/", 1)]
        dump([raw.Veltrine_Context_Channel(ctx, u) for u in bad] +
             [raw.Veltrine_Context_Channel(None, good), raw.Veltrine_Context_Channel(ctx, None)])
        try:
            lib.channel(ctx, good.decode() + "\\n")
            dump("accepted")
        except veltrine.VeltrineError as e:
            dump(str(e))
        handle = raw.Veltrine_Context_Channel(ctx, good)
        null_data = veltrine.Buffer(None, 0, 5)
        dump([c_request(None, b"x"), c_request(handle, b"x")[0]])
        for b in (null_data, buf(b"abc", -1)):
            r = raw.Veltrine_Channel_Request(handle, b)
            dump([r.code, r.bytes().decode()])
            raw.Veltrine_QueuedService_Free(None, r)
        called = []
        cb = veltrine.PyCallback2(lambda b: called.append(1))
        raw.Veltrine_Channel_AsyncRequest(handle, buf(b"y"), veltrine.PyCallback2(), cb)
        raw.Veltrine_Channel_AsyncRequest(handle, buf(b"y"), cb, veltrine.PyCallback2())
        raw.Veltrine_Channel_AsyncRequest(None, buf(b"y"), cb, cb)
        raw.Veltrine_Channel_AsyncRequest(handle, null_data, cb, cb)
        time.sleep(0.3)
        dump(len(called))
        leave()
    """, p.port)
    assert lines[0] == [None] * 6
    assert lines[1] == "Veltrine_Context_Channel failed (see its ERROR line)"
    assert lines[2] == [[-1, 19, "null channel handle"], 0]
    assert lines[3] == [-1, "null buffer data with size 5"]
    assert lines[4] == [-1, "negative buffer size -1"]
    assert lines[5] == 0
    # Only the one good request reached the peer.
    assert [r.body for r in p.requests] == [b"x"]
    refused = "[ERROR] Veltrine_Context_Channel failed: channel URL holds control characters or blanks\n"
    assert log.count(refused) == 5
    assert "[ERROR] Veltrine_Context_Channel failed: null context handle\n" in log
    assert "[ERROR] Veltrine_Context_Channel failed: null url\n" in log
    assert "[ERROR] Veltrine_Channel_Request failed: null channel handle\n" in log
    assert "[ERROR] Veltrine_Channel_Request failed: null buffer data with size 5\n" in log
    assert "[ERROR] Veltrine_Channel_Request failed: negative buffer size -1\n" in log
    assert log.count("[ERROR] Veltrine_Channel_AsyncRequest failed: null callback\n") == 2
    assert "[ERROR] Veltrine_Channel_AsyncRequest failed: null channel handle\n" in log
    assert "[ERROR] Veltrine_Channel_AsyncRequest failed: null buffer data with size 5\n" in log
    assert TOKEN not in log
    assert "X-Injected" not in log


def test_stopped_context_fails_requests(host, peer):
    p = peer(lambda r: SILENCE)
    lines, log = run_host(host, """
        other = lib.context_create(1)
        handle = raw.Veltrine_Context_Channel(other, ("http://127.0.0.1:%s/;pool_size=1" % PEER).encode())
        result = []
        t = threading.Thread(target=lambda: result.append(c_request(handle, b"waits")))
        t.start()
        time.sleep(0.3)
        t0 = time.monotonic()
        lib.context_stop(other)
        t.join(10)
        dump([result, time.monotonic() - t0 < 2])
        dump(c_request(handle, b"after"))
        seen = []
        cb = veltrine.PyCallback2(lambda b: seen.append([b.code, b.bytes().decode(), threading.get_native_id()]))
        raw.Veltrine_Channel_AsyncRequest(handle, buf(b"async"), cb, cb)
        dump([s[:2] for s in seen] + [all(s[2] == threading.get_native_id() for s in seen)])
        lib.context_delete(other)  # its finished worker thread is joined
        leave()
    """, p.port)
    stopped = "channel context is stopped"
    assert lines[0] == [[[-1, len(stopped), stopped]], True]
    assert lines[1] == [-1, len(stopped), stopped]
    assert lines[2] == [[0, stopped], True]
    assert [r.body for r in p.requests] == [b"waits"]


def test_python_host_calls_a_guarded_service_both_ways(host):
    service = ServerProcess([os.path.join(BUILD_DIR, "examples", "echo_host"), "127.0.0.1:0"], cwd=host.dir,
                            config={"rpc.token": TOKEN}, ready=r"listening on [\d.]+:(?P<port>\d+)\n",
                            name="echo_host", wait=5.0 * SCALE)
    try:
        lines, log = run_host(host, """
            ch = lib.channel(ctx, "http://%s@127.0.0.1:%s/;pool_size=2" % (SECRET, PEER))
            dump(ch.request(b"sync body").decode())
            got = threading.Event()
            answers = []
            ch.async_request(b"async body", lambda b: (answers.append(b.decode()), got.set()),
                             lambda t: (answers.append("failed " + t.decode()), got.set()))
            got.wait(10)
            dump(answers)
            dump(py_request(lib.channel(ctx, "http://127.0.0.1:%s/" % PEER), b"no token"))
            leave()
        """, service.port)
    finally:
        kill_checked(service)
    assert lines == ["sync body", ["async body"], ["error", "Authorization failed."]]
    assert TOKEN not in log
