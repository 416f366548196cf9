"""The C interface end to end, through the Python binding, in host processes.

Each host runs in its own process and working directory with its own
SERVICE_CONFIG; clients are real HTTP connections on free 127.0.0.1 ports.
A host prints what it saw on stdout; its log goes to a file that the test
reads while it runs.
"""

import concurrent.futures
import http.client
import json
import signal
import socket
import subprocess
import textwrap
import time

import pytest

from conftest import SANITIZED, free_port
from serverproc import ServerProcess, factory, kill_checked

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE


# ---- hosts and clients -------------------------------------------------------

PROLOGUE = """
import json
lib = veltrine.load()
raw = lib.lib

def out(*items):
    print(*items, flush=True)

def leave():
    # Library threads (metrics, signals) run until the process ends: leave
    # without running interpreter teardown under them.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)

def finish():
    # Replies go out on the network threads after write returns: wait until
    # the test has read them and closes stdin.
    sys.stdin.read()
    leave()

def raw_buffer(data, code=0):
    return veltrine.Buffer(ctypes.cast(ctypes.c_char_p(data), ctypes.c_void_p), code, len(data))

def free_raw(b):
    text = b.bytes()
    raw.Veltrine_QueuedService_Free(None, b)
    return text

def echo_forever(q, prefix=b"q:"):
    def loop():
        while True:
            body = q.read()
            q.write(prefix + body)
    threading.Thread(target=loop, daemon=True).start()
"""

SERVING = """
ctx = lib.context_create(2)
q = lib.queued_service(ctx, os.environ["ENDPOINT"])
"""


class RunningHost(ServerProcess):
    def __init__(self, host, code, config=None, endpoint=None, extra_env=None):
        extra = dict(extra_env or {})
        if endpoint:
            extra["ENDPOINT"] = endpoint
        super().__init__(["/usr/bin/python3", host.script(code)], host.dir, config, env=host.env(), extra_env=extra,
                         ready=None, wait=WAIT, stdin=subprocess.PIPE, name="host")

    def line(self):
        text = self.read_line()
        assert text, "host ended early:\n" + self.stderr()
        return text.rstrip("\n")

    def expect(self, prefix):
        text = self.line()
        assert text.startswith(prefix), text + "\n" + self.stderr()
        return text[len(prefix):].strip()


@pytest.fixture
def start(host):
    yield from factory(lambda code, **kw: RunningHost(host, code, **kw), kill_checked)


def post(port, body=b"", path="/", headers=None, timeout=WAIT):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("POST", path, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def post_all(port, bodies, **kw):
    with concurrent.futures.ThreadPoolExecutor(len(bodies)) as pool:
        return list(pool.map(lambda b: post(port, b, **kw), bodies))


def compose(*parts):
    """A host script: the prologue, then each part (dedented on its own)."""
    return PROLOGUE + "".join(textwrap.dedent(p) for p in parts)


def serving(start, body, config=None, **kw):
    """A host with a queued service on a free port, running `body`."""
    port = free_port()
    h = start(compose(SERVING, body), config=config, endpoint="127.0.0.1:%d" % port, **kw)
    return h, port


# ---- contexts, add-ons, properties, metrics ------------------------------------

def test_first_context_starts_the_addons_once_and_metrics_tick(host):
    proc = host.run(compose("""
        made = []
        def create():
            made.append(lib.context_create(1))
        threads = [threading.Thread(target=create) for _ in range(4)]
        for t in threads: t.start()
        for t in threads: t.join()
        out("MADE", len(made), len(set(made)))
        for n in (0, -3):
            out("BAD", n, raw.Veltrine_Context_Create(n))
        out("LOAD", lib.property_get("lua_plugin.load", "?"))

        # Listeners run on the writing thread: a host thread and the metrics thread.
        lib.property_put("k.p", "0")
        seen = []
        lib.property_listen("k.p", lambda v: seen.append((v, threading.get_native_id())))
        out("NO-CALL", len(seen))
        t = threading.Thread(target=lambda: lib.property_put("k.p", "t"))
        t.start(); t.join()
        lib.property_put("k.p", "m")
        out("WRITERS", seen == [("t", t.native_id), ("m", threading.get_native_id())])

        ticks = []
        lib.property_listen("rpc.metric.TIMESTAMP", lambda v: ticks.append((int(v), threading.get_native_id())))
        time.sleep(3.6)
        stamps = [s for s, _ in ticks]
        out("TICKS", json.dumps(stamps))
        out("TICK-THREADS", len({n for _, n in ticks}), threading.get_native_id() in {n for _, n in ticks})
        for c in made:
            lib.context_stop(c)
            lib.context_delete(c)
        lib.context_delete(None)
        out("DELETED")
        leave()
    """), timeout=60 * SCALE)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines() if " " in line)
    assert lines["MADE"] == "4 4"
    assert proc.stdout.count("BAD ") == 2 and "BAD 0 None" in proc.stdout and "BAD -3 None" in proc.stdout
    assert proc.stderr.count("[ERROR] Veltrine_Context_Create failed: num_threads must be at least 1") == 2
    assert lines["LOAD"] == "builtin"
    for once in ("[INFO] signal handler is started", "[INFO] initialize new lua plugin",
                 "[INFO] Success load all lua scripts."):
        assert proc.stderr.count(once) == 1, proc.stderr
    assert lines["NO-CALL"] == "0"
    assert lines["WRITERS"] == "True"
    stamps = json.loads(lines["TICKS"])
    assert len(stamps) >= 2 if SANITIZED else len(stamps) >= 3, stamps
    steps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(900 <= s <= 1000 + 1000 * SCALE for s in steps), steps
    # One thread of the library's own writes them.
    assert lines["TICK-THREADS"] == "1 False"
    assert "DELETED" in proc.stdout


def test_metrics_rise_with_requests(start):
    h, port = serving(start, """
        echo_forever(q)
        out("READY")
        for line in sys.stdin:
            out("M", lib.property_get("rpc.metric.requests", "-"), lib.property_get("rpc.metric.response_success", "-"),
                lib.property_get("rpc.metric.TIMESTAMP", "-"))
        leave()
    """)
    h.expect("READY")

    def metrics():
        h.send("m")
        requests, success, stamp = h.expect("M").split()
        return requests, success, stamp

    def settled(least, since):
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            requests, success, stamp = metrics()
            if requests != "-" and stamp != since and int(requests) >= least:
                return int(requests), int(success), stamp
            time.sleep(0.1)
        raise AssertionError("metrics stayed at %s" % (metrics(),))

    r0, s0, t0 = settled(0, None)
    for i in range(25):
        assert post(port, b"%d" % i) == (200, b"q:%d" % i)
    r1, s1, t1 = settled(r0 + 25, t0)
    assert s1 >= s0 + 25
    assert post_all(port, [b"a"] * 10) == [(200, b"q:a")] * 10
    r2, _, t2 = settled(r1 + 10, t1)
    assert int(t0) < int(t1) < int(t2)


# ---- reading and answering -----------------------------------------------------

def test_single_reads_writes_and_their_misuse(start):
    h, port = serving(start, """
        out("READY")
        # The code of a written Buffer is not used: success all the same.
        b = raw.Veltrine_QueuedService_Read(q.handle)
        code, body = b.code, free_raw(b)
        raw.Veltrine_QueuedService_Write(q.handle, raw_buffer(b"r:" + body, 500))
        out("READ-CODE", code)

        body = q.read()
        q.error(418, b"teapot:" + body)

        # A second read with a request pending is refused; the first stays pending.
        body = q.read()
        e = raw.Veltrine_QueuedService_Read(q.handle)
        out("RAW", e.code, free_raw(e).decode())
        for again in (q.read, lambda: q.read_upto(2, 10)):
            try:
                again()
                out("NO-ERROR")
            except veltrine.VeltrineError as x:
                out("PYERR", str(x)[:25])
        a = raw.Veltrine_QueuedService_ReadUpto(q.handle, 2, 10)
        out("RAWUPTO", a.size, a.data[0].code)
        raw.Veltrine_QueuedService_FreeArray(q.handle, a)
        q.write(b"still:" + body)

        q.write(b"nobody")          # nothing pending: nothing happens
        bodies = q.read_upto(2, int(os.environ["BATCH_WAIT"]))
        out("TWO", len(bodies))
        q.write(b"one")             # two pending: both get 400

        body = q.read()
        q.write(body[::-1])
        out("DONE")
        finish()
    """, extra_env={"BATCH_WAIT": str(int(WAIT * 1000))})
    h.expect("READY")
    assert post(port, b"a") == (200, b"r:a")
    assert h.expect("READ-CODE") == "0"
    assert post(port, b"t") == (418, b"teapot:t")
    assert post(port, b"p") == (200, b"still:p")
    assert h.line() == ("RAW -1 Unexpected read operation, requests must be responded with write/error "
                        "before next read operation.")
    assert h.line() == "PYERR Unexpected read operation"
    assert h.line() == "PYERR Unexpected read operation"
    assert h.line() == "RAWUPTO 1 -1"
    assert post_all(port, [b"x", b"y"]) == [(400, b"bad response")] * 2
    assert h.expect("TWO") == "2"
    assert post(port, b"n\0u\0l") == (200, b"l\0u\0n")
    assert h.line() == "DONE"
    assert h.end() == 0
    assert h.stderr().count("[ERROR] Veltrine_QueuedService_Read failed: Unexpected read operation") == 2
    # The binding's batch read is the packed one.
    for name in ("ReadUpto", "ReadUptoPacked"):
        assert "[ERROR] Veltrine_QueuedService_%s failed: Unexpected read operation" % name in h.stderr()


def test_batches_with_mixed_codes_and_their_misuse(start):
    h, port = serving(start, """
        wait_ms = int(os.environ["BATCH_WAIT"])
        out("READY")
        arr = raw.Veltrine_QueuedService_ReadUpto(q.handle, 4, wait_ms)
        items = [(arr.data[i].code, arr.data[i].bytes()) for i in range(arr.size)]
        out("CODES", arr.size, sorted({c for c, _ in items}))
        replies = []
        for _, body in items:
            kind, _, rest = body.partition(b":")
            replies.append({b"ok": (0, b"fine:" + rest), b"made": (201, b"made:" + rest),
                            b"teapot": (418, b"tea:" + rest)}.get(kind, b"plain:" + rest))
        q.write_many(replies)
        raw.Veltrine_QueuedService_FreeArray(q.handle, arr)
        raw.Veltrine_QueuedService_FreeArray(q.handle, veltrine.BufferArray(None, 0))

        # A bound below 1 reads one.
        arr = raw.Veltrine_QueuedService_ReadUpto(q.handle, 0, 50)
        out("N0", arr.size)
        q.write_many([b"n0"] * arr.size)
        raw.Veltrine_QueuedService_FreeArray(q.handle, arr)

        # Replies that do not match the batch: every request gets 500.
        bodies = q.read_upto(1, 0)
        q.write_many([b"a", b"b"])
        bodies = q.read_upto(2, wait_ms)
        out("GOT", len(bodies))
        q.write_many([b"only one"])

        # An empty batch answer with nothing pending does nothing.
        q.write_many([])
        bodies = q.read_upto(3, 200)
        q.write_many([(202, b"late")] * len(bodies))
        out("DONE")
        finish()
    """, extra_env={"BATCH_WAIT": str(int(WAIT * 1000))})
    h.expect("READY")
    got = post_all(port, [b"ok:1", b"teapot:2", b"made:3", b"other:4"])
    assert got == [(200, b"fine:1"), (418, b"tea:2"), (201, b"made:3"), (200, b"plain:4")]
    assert h.expect("CODES") == "4 [0]"
    assert post(port, b"z") == (200, b"n0")
    assert h.expect("N0") == "1"
    assert post(port, b"m") == (500, b"bad processor response")
    assert post_all(port, [b"u", b"v"]) == [(500, b"bad processor response")] * 2
    assert h.expect("GOT") == "2"
    assert post(port, b"w") == (202, b"late")
    assert h.line() == "DONE"
    assert h.end() == 0


def test_packed_batches_carry_every_body_and_reply_shape(start):
    h, port = serving(start, """
        import struct
        wait_ms = int(os.environ["BATCH_WAIT"])
        out("READY")
        # The packed read: code is the count k, then k + 1 offsets and the bodies.
        block = raw.Veltrine_QueuedService_ReadUptoPacked(q.handle, 5, wait_ms)
        k = block.code
        data = ctypes.string_at(block.data, block.size)
        raw.Veltrine_QueuedService_Free(q.handle, block)
        ends = struct.unpack_from("%di" % (k + 1), data)
        out("PACKED", k, ends[0] == 4 * (k + 1), ends[-1] == len(data))
        again = raw.Veltrine_QueuedService_ReadUptoPacked(q.handle, 2, 10)
        out("AGAIN", again.code, free_raw(again).decode()[:25])
        q.write_many([b"raw:" + data[a:b] for a, b in zip(ends, ends[1:])])

        # Every reply shape the binding takes, from a generator.
        shapes = {b"bytes": lambda: b"B", b"pair": lambda: (201, b"P"), b"str": lambda: "S\\u00e9",
                  b"bytearray": lambda: bytearray(b"A"), b"view": lambda: memoryview(b"xMx")[1:2],
                  b"text pair": lambda: (203, "T"), b"empty": lambda: (202, b""), b"nul": lambda: (0, b"\\0N\\0")}
        bodies = q.read_upto(len(shapes), wait_ms)
        q.write_many(shapes[b]() for b in bodies)

        # A bad reply after good ones sends nothing; the batch is answered next.
        bodies = q.read_upto(2, wait_ms)
        for bad in ([b"fine", (2**40, b"")], [b"fine", 12], [b"fine", (1, b"", 2)]):
            try:
                q.write_many(bad)
                out("ACCEPTED")
            except (TypeError, ValueError) as x:
                out("PYERR", type(x).__name__)
        q.write_many([b"after:" + b for b in bodies])
        out("DONE")
        finish()
    """, extra_env={"BATCH_WAIT": str(int(WAIT * 1000))})
    h.expect("READY")
    sent = [b"", b"a\0b", b"x" * 100000, b"plain", b"\xff\xfe"]
    assert post_all(port, sent) == [(200, b"raw:" + b) for b in sent]
    assert h.expect("PACKED") == "5 True True"
    assert h.expect("AGAIN") == "-1 Unexpected read operation"
    got = post_all(port, [b"bytes", b"pair", b"str", b"bytearray", b"view", b"text pair", b"empty", b"nul"])
    assert got == [(200, b"B"), (201, b"P"), (200, "S\u00e9".encode()), (200, b"A"), (200, b"M"), (203, b"T"),
                   (202, b""), (200, b"\0N\0")]
    assert post_all(port, [b"u", b"v"]) == [(200, b"after:u"), (200, b"after:v")]
    assert [h.line() for _ in range(3)] == ["PYERR ValueError", "PYERR TypeError", "PYERR ValueError"]
    assert h.line() == "DONE"
    assert h.end() == 0
    assert "[ERROR] Veltrine_QueuedService_ReadUptoPacked failed: Unexpected read operation" in h.stderr()


def test_bodies_of_every_size_echo_whole_from_several_reading_threads(start):
    # Three host threads read batches (so answers go out from the reading
    # threads themselves) through both batch forms; clients that read slowly
    # make those sends stop part way. Every body comes back whole, in order.
    h, port = serving(start, """
        def packed():
            while True:
                q.write_many(b"p:" + b for b in q.read_upto(8, 1))
        def unpacked():
            while True:
                batch = raw.Veltrine_QueuedService_ReadUpto(q.handle, 8, 1)
                raw.Veltrine_QueuedService_WriteMany(q.handle, batch)
                raw.Veltrine_QueuedService_FreeArray(q.handle, batch)
        for target in (packed, packed, unpacked):
            threading.Thread(target=target, daemon=True).start()
        out("READY")
        finish()
    """)
    h.expect("READY")
    sizes = [0, 5, 4095, 4096, 16383, 16384, 70000, (1 << 20) + 7, 3 << 20]

    def client(n):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
            f = s.makefile("rb")
            for size in sizes:
                body = bytes((i * 7 + n) % 251 for i in range(size))
                s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n"
                          % size + body)
                status = f.readline()
                length = None
                while True:
                    line = f.readline()
                    if line in (b"\r\n", b""):
                        break
                    name, _, value = line.partition(b":")
                    if name.lower() == b"content-length":
                        length = int(value)
                got = f.read(length)
                # The unpacked thread echoes as it is, the packed ones prefix.
                if got != body and got != b"p:" + body:
                    return "size %d: %s, %d bytes back" % (size, status.strip(), len(got))
        return "ok"

    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        assert list(pool.map(client, range(6))) == ["ok"] * 6
    assert h.end() == 0


def test_ids_are_answered_from_another_thread(start):
    h, port = serving(start, """
        out("READY")
        got = [q.read_with_id() for _ in range(3)]
        out("IDS", *[i for i, _ in got])
        def answer():
            for ident, body in reversed(got):
                q.write_with_id(ident, b"id%d:" % ident + body)
        t = threading.Thread(target=answer)
        t.start(); t.join()
        q.write_with_id(99999, b"unknown")
        q.write_with_id(got[0][0], b"again")

        # No place for the id: refused before a request is taken.
        e = raw.Veltrine_QueuedService_ReadWithID(q.handle, None)
        out("NULLID", e.code, free_raw(e).decode())
        ident, body = q.read_with_id()
        raw.Veltrine_QueuedService_WriteWithID(q.handle, raw_buffer(b"x"), None)
        # Unusable bytes: the parked request gets 500 instead of waiting forever.
        raw.Veltrine_QueuedService_WriteWithID(q.handle, veltrine.Buffer(None, 0, -5), ctypes.byref(ctypes.c_int64(ident)))
        out("DONE", ident)
        finish()
    """)
    h.expect("READY")
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        futures = [pool.submit(post, port, b"b%d" % i) for i in range(3)]
        ids = [int(x) for x in h.expect("IDS").split()]
        replies = [f.result() for f in futures]
    assert len(set(ids)) == 3 and max(ids) - min(ids) == 2, ids
    seen = {}
    for i, (status, body) in enumerate(replies):
        assert status == 200, replies
        tag, _, rest = body.partition(b":")
        assert rest == b"b%d" % i
        seen[int(tag[2:])] = rest
    assert sorted(seen) == sorted(ids)
    assert h.line() == "NULLID -1 null id pointer"
    assert post(port, b"late") == (500, b"bad processor response")
    last = int(h.expect("DONE"))
    assert last == max(ids) + 1
    assert h.end() == 0
    log = h.stderr()
    assert "[ERROR] request id (99999) not found, please checkout the endpoint of veltrine_read and veltrine_write" in log
    assert "[ERROR] request id (%d) not found" % ids[0] in log
    assert "[ERROR] Veltrine_QueuedService_ReadWithID failed: null id pointer" in log
    assert "[ERROR] Veltrine_QueuedService_WriteWithID failed: null id pointer" in log
    assert "[ERROR] Veltrine_QueuedService_WriteWithID failed: negative buffer size -5" in log


def test_bad_arguments_are_refused_without_aborting_the_host(start):
    h, port = serving(start, """
        out("READY")
        body = q.read()
        raw.Veltrine_QueuedService_Write(q.handle, veltrine.Buffer(None, 0, 3))
        body = q.read()
        raw.Veltrine_QueuedService_WriteMany(q.handle, veltrine.BufferArray(None, 2))
        body = q.read()
        raw.Veltrine_QueuedService_Error(q.handle, 503, veltrine.Buffer(None, 0, -1))
        body = q.read()
        for bad in (lambda: q.write(12), lambda: q.write_many([(1, 2, 3)]), lambda: q.error("x", b""),
                    lambda: q.read_upto(0, 5), lambda: q.write_many([(2**40, b"")])):
            try:
                bad()
                out("ACCEPTED")
            except (TypeError, ValueError) as x:
                out("PYERR", type(x).__name__)
        q.write(b"fine")
        out("NULLQ", raw.Veltrine_Context_QueuedService(None, b"127.0.0.1:0"))
        b = raw.Veltrine_QueuedService_Read(None)
        out("NULLREAD", b.code, free_raw(b).decode())
        arr = raw.Veltrine_QueuedService_ReadUpto(None, 2, 0)
        out("NULLUPTO", arr.size, arr.data[0].code, arr.data[0].bytes().decode())
        raw.Veltrine_QueuedService_FreeArray(None, arr)
        raw.Veltrine_QueuedService_Inject(q.handle, None, None, veltrine.PyHandler(lambda b: None))
        raw.Veltrine_QueuedService_Inject(q.handle, b"/x", None, veltrine.PyHandler())
        raw.Veltrine_QueuedService_Write(None, raw_buffer(b"x"))
        out("DONE")
        finish()
    """)
    h.expect("READY")
    for body in (b"1", b"2", b"3"):
        assert post(port, body) == (500, b"bad processor response")
    assert post(port, b"4") == (200, b"fine")
    assert [h.line() for _ in range(5)] == ["PYERR TypeError", "PYERR ValueError", "PYERR TypeError",
                                            "PYERR ValueError", "PYERR ValueError"]
    assert h.line() == "NULLQ None"
    assert h.line() == "NULLREAD -1 null queued service handle"
    assert h.line() == "NULLUPTO 1 -1 null queued service handle"
    assert h.line() == "DONE"
    assert h.end() == 0
    log = h.stderr()
    for line in ("Veltrine_QueuedService_Write failed: null buffer data with size 3",
                 "Veltrine_QueuedService_WriteMany failed: null array data with size 2",
                 "Veltrine_QueuedService_Error failed: negative buffer size -1",
                 "Veltrine_Context_QueuedService failed: null context handle",
                 "Veltrine_QueuedService_Inject failed: null path",
                 "Veltrine_QueuedService_Inject failed: null handler",
                 "Veltrine_QueuedService_Write failed: null queued service handle"):
        assert "[ERROR] " + line in log, line


def test_injected_handlers(start):
    h, port = serving(start, """
        main = threading.get_native_id()
        q.inject("/inj", lambda body: b"inj:" + body)
        q.inject("/sec", lambda body: b"sec:" + body, token="T")
        q.inject("/boom", lambda body: 1 // 0)
        q.inject("/nul", lambda body: b"a\\0b")
        q.inject("/text", lambda body: "caf\\u00e9")
        q.inject("/thread", lambda body: str(threading.get_native_id() != main))
        q.inject("/twice", lambda body: b"first")
        q.inject("/twice", lambda body: b"second")
        echo_forever(q)
        out("READY")
        finish()
    """)
    h.expect("READY")
    cases = [
        ("/inj", b"x", None, (200, b"inj:x")),
        ("/inj?a=1", b"x", None, (200, b"q:x")),      # the exact path only
        ("/inj", b"a\0b", None, (200, b"inj:a")),      # the handler sees the text up to its NUL
        ("/sec", b"s", None, (401, b"Authorization failed.")),
        ("/sec", b"s", {"Authorization": "Bearer T"}, (200, b"sec:s")),
        ("/boom", b"", None, (500, b"bad processor response")),
        ("/nul", b"", None, (500, b"bad processor response")),
        ("/text", b"", None, (200, "caf\u00e9".encode())),
        ("/thread", b"", None, (200, b"True")),
        ("/twice", b"", None, (200, b"second")),
        ("/other", b"o", None, (200, b"q:o")),
    ]
    for path, body, headers, expect in cases:
        assert post(port, body, path, headers) == expect, path
    log = h.stderr()
    assert log.count("[INFO] inject py handler 0x") == 8
    assert "ZeroDivisionError" in log
    assert "handler reply holds a NUL byte" in log
    assert h.end() == 0


def test_endpoint_and_token_from_properties(start):
    port = free_port()
    h = start(compose(SERVING.replace('os.environ["ENDPOINT"]', "None"), """
        echo_forever(q)
        out("READY", lib.property_get("rpc.port", ""))
        finish()
    """), config={"rpc": {"endpoint": "127.0.0.1:%d" % port, "token": "QT"}})
    assert h.expect("READY") == str(port)
    assert post(port, b"a") == (401, b"Authorization failed.")
    assert post(port, b"b", headers={"Authorization": "Bearer QT"}) == (200, b"q:b")
    assert post(port, b"c", headers={"Authorization": "QT"}) == (200, b"q:c")
    assert h.end() == 0


def test_null_endpoint_without_property_listens_on_8080(start):
    try:
        with socket.socket() as s:
            # The library binds with SO_REUSEADDR too: closing connections do not count.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 8080))
    except OSError:
        pytest.skip("port 8080 is in use")
    h = start(compose(SERVING.replace('os.environ["ENDPOINT"]', "None"), """
        echo_forever(q)
        out("READY", lib.property_get("rpc.port", ""))
        finish()
    """))
    assert h.expect("READY") == "8080"
    assert post(8080, b"d") == (200, b"q:d")
    assert h.end() == 0


def test_bind_failures_leave_the_host_running(start):
    busy = socket.socket()
    busy.bind(("127.0.0.1", 0))
    busy.listen(1)
    taken = busy.getsockname()[1]
    good = free_port()
    try:
        h = start(compose("""
            ctx = lib.context_create(1)
            for endpoint in ("127.0.0.1:%s" % os.environ["TAKEN"], "127.0.0.1:notaport", "no-such-host.invalid:80"):
                try:
                    lib.queued_service(ctx, endpoint)
                    out("BOUND", endpoint)
                except veltrine.VeltrineError:
                    out("REFUSED", endpoint)
            q = lib.queued_service(ctx, "127.0.0.1:" + os.environ["GOOD"])
            echo_forever(q)
            out("READY")
            finish()
        """), extra_env={"TAKEN": str(taken), "GOOD": str(good)})
        assert h.line() == "REFUSED 127.0.0.1:%d" % taken
        assert h.line() == "REFUSED 127.0.0.1:notaport"
        assert h.line() == "REFUSED no-such-host.invalid:80"
        h.expect("READY")
        assert post(good, b"ok") == (200, b"q:ok")
        log = h.stderr()
        assert h.end() == 0
        assert log.count("[ERROR] Veltrine_Context_QueuedService failed:") == 3, log
    finally:
        busy.close()


# ---- shutdown signals ---------------------------------------------------------

@pytest.mark.parametrize("first,second,gateway", [
    (signal.SIGTERM, signal.SIGTERM, "zorvex"),
    (signal.SIGINT, signal.SIGQUIT, None),
])
def test_second_signal_ends_a_serving_host_with_status_0(start, first, second, gateway):
    config = {"network": {"gateway": gateway}} if gateway else None
    h, port = serving(start, """
        lib.property_listen("rpc.port", lambda v: out("PORT", v))
        echo_forever(q)
        out("READY")
        threading.Event().wait()
    """, config=config)
    h.expect("READY")
    assert post(port, b"before") == (200, b"q:before")
    h.proc.send_signal(first)
    h.wait_log("[INFO] shutting down context ... press Ctrl+C again to force quit")
    if gateway:
        assert h.line() == "PORT -1"
        assert "[INFO] unregister zorvex port" in h.stderr()
    else:
        assert "unregister zorvex port" not in h.stderr()
    # Still serving after the first signal.
    assert post(port, b"after") == (200, b"q:after")
    assert h.proc.poll() is None
    h.proc.send_signal(second)
    assert h.end() == 0
    assert h.stderr().count("shutting down context") == 1
