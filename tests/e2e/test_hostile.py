"""Hostile clients against the example C++ host (echo_host) in its own process,
and a Python host whose threads stall.

Every case ends with the same checks: the host process is alive, a
well-behaved client gets its exact echo over HTTP/1.1 and WebSocket, and the
host's resident memory stays within a bound of what it used after warming up
(the bound is skipped under the sanitizers). The host runs with a descriptor
limit of FD_LIMIT, so that the connection flood reaches it.
"""

import concurrent.futures
import json
import os
import random
import re
import resource
import select
import socket
import struct
import subprocess
import time

import asyncio

import pytest
import websockets

from conftest import BINDINGS, LIB, SANITIZED, free_port
from serverproc import plain_env

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
BUILD_DIR = os.environ.get("VELTRINE_BUILD_DIR", os.path.dirname(LIB))
ECHO_HOST = os.path.join(BUILD_DIR, "examples", "echo_host")

FD_LIMIT = 512
KEEPALIVE_MS = 1500 * SCALE  # idle and request-head time-out of the host's connections
MAX_BODY = 1 << 20
MAX_WS_MESSAGE = 256 << 10
RSS_GROWTH_KB = 160 << 10  # over the warmed-up figure

CONFIG = {"rpc": {"keepalive": KEEPALIVE_MS, "max_queue_size": 100000,
                  "http": {"max_body_size": MAX_BODY},
                  "websocket": {"max_message_size": MAX_WS_MESSAGE}}}

WS_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
WS_ACCEPT = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
MASK = b"\x37\xfa\x21\x3d"

pytestmark = pytest.mark.skipif(not os.path.exists(ECHO_HOST), reason="echo_host not built")


def raise_own_fd_limit(want=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = want if hard == resource.RLIM_INFINITY else min(want, hard)
    if soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def limit_fds():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))


class HostProcess:
    """A host process, its log in a file, its RSS from /proc."""

    def __init__(self, argv, workdir, config, env_extra=None):
        env = dict(os.environ)
        env.pop("SERVICE_CONFIG", None)
        env["SERVICE_CONFIG"] = json.dumps(config)
        env["VELTRINE_LIB"] = LIB
        env.update(env_extra or {})
        self.log_path = workdir / ("host-%d.log" % time.monotonic_ns())
        self.log = open(self.log_path, "w")
        self.proc = subprocess.Popen(argv, cwd=workdir, env=env, text=True, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=self.log, preexec_fn=limit_fds)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT * 2)
        line = self.proc.stdout.readline() if ready else ""
        m = re.fullmatch(r"listening on (\S+):(\d+)\n", line)
        if not m:
            self.stop()
            raise AssertionError("host did not report where it listens: %r\n%s" % (line, self.stderr()))
        self.port = int(m.group(2))
        self.baseline_kb = None
        self.baseline_fds = None

    def stderr(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def open_fds(self):
        return len(os.listdir("/proc/%d/fd" % self.proc.pid))

    def cpu_seconds(self):
        """User and system time of all the host's threads so far."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def assert_alive(self):
        assert self.proc.poll() is None, "host died (status %s):\n%s" % (self.proc.returncode, self.stderr()[-4000:])

    def assert_rss_bounded(self):
        if SANITIZED or self.baseline_kb is None:
            return
        rss = self.rss_kb()
        assert rss <= self.baseline_kb + RSS_GROWTH_KB, \
            "host RSS %d kB, more than %d kB over the warmed-up %d kB" % (rss, RSS_GROWTH_KB, self.baseline_kb)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()

    def assert_clean_log(self):
        log = self.stderr()
        for bad in ("AddressSanitizer", "runtime error:", "ThreadSanitizer", "LeakSanitizer", "[ERROR]"):
            assert bad not in log, log[-6000:]


# ---- well-behaved clients ------------------------------------------------------

def read_response(sock, deadline):
    """(status, headers, body) of one HTTP/1.1 response with a Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = recv_until(sock, deadline)
        assert chunk, "connection closed before a response head: %r" % data[:200]
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, _, v = line.partition(b":")
        headers[k.strip().lower()] = v.strip()
    length = int(headers.get(b"content-length", b"0"))
    while len(rest) < length:
        chunk = recv_until(sock, deadline)
        assert chunk, "connection closed inside a response body"
        rest += chunk
    return status, headers, rest[:length]


def recv_until(sock, deadline, size=65536):
    left = deadline - time.monotonic()
    if left <= 0:
        raise TimeoutError("no answer in time")
    sock.settimeout(left)
    try:
        return sock.recv(size)
    except socket.timeout:
        raise TimeoutError("no answer in time")
    except ConnectionResetError:
        return b""


def post(port, body, timeout=WAIT, keep_alive=False, sock=None):
    own = sock is None
    s = sock or socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        extra = b"Connection: Keep-Alive\r\n" if keep_alive else b""
        s.sendall(b"POST / HTTP/1.1\r\nHost: t\r\n%sContent-Length: %d\r\n\r\n" % (extra, len(body)) + body)
        return read_response(s, time.monotonic() + timeout)
    finally:
        if own:
            s.close()


def ws_frame(payload, opcode=0x1, fin=True, mask=True, length=None):
    n = len(payload) if length is None else length
    head = bytes([(0x80 if fin else 0) | opcode])
    mbit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mbit | n])
    elif n < 65536:
        head += bytes([mbit | 126]) + struct.pack(">H", n)
    else:
        head += bytes([mbit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


def ws_connect(port, timeout=WAIT):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(b"GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              b"Sec-WebSocket-Key: " + WS_KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
    deadline = time.monotonic() + timeout
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = recv_until(s, deadline)
        assert chunk, "closed during the WebSocket handshake"
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101"), head
    assert WS_ACCEPT in head, head
    return s, rest


def ws_read_frame(sock, buffered, deadline):
    data = buffered
    while True:
        if len(data) >= 2:
            n = data[1] & 0x7f
            at = 2
            if n == 126:
                at = 4
            elif n == 127:
                at = 10
            if len(data) >= at:
                if at == 4:
                    n = struct.unpack(">H", data[2:4])[0]
                elif at == 10:
                    n = struct.unpack(">Q", data[2:10])[0]
                if len(data) >= at + n:
                    return data[0] & 0x0f, data[at:at + n], data[at + n:]
        chunk = recv_until(sock, deadline)
        assert chunk, "closed before a WebSocket frame"
        data += chunk


def ws_echo(port, message, timeout=WAIT):
    s, rest = ws_connect(port, timeout)
    try:
        s.sendall(ws_frame(message))
        opcode, payload, _ = ws_read_frame(s, rest, time.monotonic() + timeout)
        return opcode, payload
    finally:
        s.close()


def served(host, rounds=3):
    """The checks that end every case."""
    host.assert_alive()
    for i in range(rounds):
        body = os.urandom(random.randint(0, 4096))
        status, _, reply = post(host.port, body)
        assert (status, reply) == (200, body), (status, len(reply), len(body))
        message = ("hello %d" % i).encode()
        assert ws_echo(host.port, message) == (0x2, message)
    host.assert_rss_bounded()


def drain_until_closed(sock, timeout):
    """Bytes the server sent until it closed; None when it kept the connection open."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        try:
            chunk = recv_until(sock, deadline)
        except TimeoutError:
            return None
        if not chunk:
            return data
        data += chunk


def http2_registered(port):
    """Whether the host answers the HTTP/2 preface with its SETTINGS."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b""))
        try:
            data = recv_until(s, time.monotonic() + 2.0 * SCALE)
        except TimeoutError:
            return False
        return len(data) >= 9 and data[3] == 4


def h2_frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


def h2_literal(name, value):
    # A literal header field without indexing, new name, no Huffman coding.
    def s(b):
        assert len(b) < 127
        return bytes([len(b)]) + b
    return b"\x00" + s(name) + s(value)


H2_REQUEST_HEAD = (h2_literal(b":method", b"POST") + h2_literal(b":scheme", b"http") +
                   h2_literal(b":path", b"/svc/Call") + h2_literal(b":authority", b"t") +
                   h2_literal(b"content-type", b"application/grpc"))


def h2_frames(data):
    out, i = [], 0
    while i + 9 <= len(data):
        n = int.from_bytes(data[i:i + 3], "big")
        if i + 9 + n > len(data):
            break
        out.append((data[i + 3], data[i + 4], int.from_bytes(data[i + 5:i + 9], "big") & 0x7fffffff,
                    data[i + 9:i + 9 + n]))
        i += 9 + n
    return out


# ---- the host under attack ---------------------------------------------------------

@pytest.fixture(scope="module")
def echo(tmp_path_factory):
    raise_own_fd_limit()
    host = HostProcess([ECHO_HOST, "127.0.0.1:%d" % free_port()], tmp_path_factory.mktemp("echo"), CONFIG)
    try:
        # Warm up with every size the cases use, so the baseline holds the
        # allocator's pools.
        for size in (0, 100, 64 << 10, MAX_BODY - 64, MAX_BODY):
            body = os.urandom(size)
            assert post(host.port, body)[::2] == (200, body)
        for size in (5, 70000, MAX_WS_MESSAGE):
            message = os.urandom(size)
            assert ws_echo(host.port, message) == (0x2, message)
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            list(pool.map(lambda i: post(host.port, os.urandom(8192)), range(300)))
        host.baseline_kb = host.rss_kb()
        host.baseline_fds = host.open_fds()
        yield host
        host.assert_alive()
        print("echo_host: RSS %d kB after warming up, %d kB at the end; %d descriptors at rest"
              % (host.baseline_kb, host.rss_kb(), host.baseline_fds))
    finally:
        host.stop()
    host.assert_clean_log()


def test_slow_headers_from_many_connections_while_a_client_is_served(echo):
    slow = []
    for _ in range(200):
        s = socket.create_connection(("127.0.0.1", echo.port))
        s.setblocking(False)
        s.send(b"POST / HTTP/1.1\r\nHost: t\r\n")
        slow.append(s)
    open_ = set(slow)
    latencies = []
    started = time.monotonic()
    # One header byte per connection every 200 ms: each read is activity,
    # but a head must be complete within the time-out.
    while open_ and time.monotonic() - started < (KEEPALIVE_MS / 1000.0) * 2 + 2 * SCALE:
        for s in list(open_):
            try:
                s.send(b"X")
            except (BlockingIOError, BrokenPipeError, ConnectionResetError):
                open_.discard(s)
                continue
        readable, _, _ = select.select(list(open_), [], [], 0)
        for s in readable:
            try:
                if not s.recv(65536):
                    open_.discard(s)
            except (BlockingIOError, ConnectionResetError):
                open_.discard(s)
        t0 = time.monotonic()
        body = os.urandom(512)
        assert post(echo.port, body)[::2] == (200, body)
        latencies.append(time.monotonic() - t0)
        time.sleep(0.2)
    assert not open_, "%d slow heads still open after %.1f s" % (len(open_), time.monotonic() - started)
    assert len(latencies) >= 5 and max(latencies) < 2.0 * SCALE, latencies
    for s in slow:
        s.close()
    served(echo)


HTTP1_OVERSIZED = [
    ("request line over 16 KiB", b"GET /" + b"a" * (20 << 10) + b" HTTP/1.1\r\n\r\n", 431),
    ("header line over 16 KiB", b"GET / HTTP/1.1\r\nX-Big: " + b"b" * (20 << 10) + b"\r\n\r\n", 431),
    ("head over 64 KiB in short lines", b"GET / HTTP/1.1\r\n" + b"X-Many: 0123456789abcdef\r\n" * 4000 + b"\r\n", 431),
    ("line without an end", b"POST / HTTP/1.1\r\nX: " + b"c" * (1 << 20), 431),
    ("body over the limit", b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY + 1) + b"d" * 4096, 413),
    ("length past 64 bits", b"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n", 400),
    ("chunks over the limit", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
     (b"10000\r\n" + b"e" * 0x10000 + b"\r\n") * 17, 413),
    ("chunk size past 64 bits", b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffffffffffff\r\n", 400),
]


@pytest.mark.parametrize("name,request_bytes,status", HTTP1_OVERSIZED, ids=[c[0] for c in HTTP1_OVERSIZED])
def test_oversized_http1_input_is_refused(echo, name, request_bytes, status):
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        try:
            s.sendall(request_bytes)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before all of it was sent
        data = drain_until_closed(s, WAIT)
    assert data is not None, "%s: the connection was left open" % name
    assert data.startswith(b"HTTP/1.1 %d" % status), (name, data[:200])
    served(echo, rounds=1)


WS_OVERSIZED = [
    ("64-bit length of 2^40", [ws_frame(b"", length=1 << 40)]),
    ("one message over the limit", [ws_frame(b"f" * (MAX_WS_MESSAGE + 1))]),
    ("fragments over the limit", [ws_frame(b"g" * (64 << 10), fin=False)] +
     [ws_frame(b"g" * (64 << 10), opcode=0, fin=False) for _ in range(4)]),
    ("length with the top bit set", [b"\x82\xff" + b"\x80" + b"\x00" * 7 + MASK]),
    ("control frame of 126 bytes", [ws_frame(b"h" * 126, opcode=0x9)]),
]


@pytest.mark.parametrize("name,frames", WS_OVERSIZED, ids=[c[0] for c in WS_OVERSIZED])
def test_oversized_websocket_messages_close_the_connection(echo, name, frames):
    s, _ = ws_connect(echo.port)
    with s:
        try:
            for f in frames:
                s.sendall(f)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = drain_until_closed(s, WAIT)
    assert data is not None, "%s: the connection was left open" % name
    if data:
        assert data[0] == 0x88, (name, data[:20])  # a close frame, if anything
    served(echo, rounds=1)


def test_oversized_http2_frames_end_the_connection(echo):
    if not http2_registered(echo.port):
        pytest.skip("the HTTP/2 codec is not registered")
    preface = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + h2_frame(4, 0, 0, b"")
    cases = [
        # A DATA frame beyond the default SETTINGS_MAX_FRAME_SIZE of 16384.
        ("frame over the maximum size", [h2_frame(1, 4, 1, H2_REQUEST_HEAD), h2_frame(0, 0, 1, b"i" * 20000)]),
        # A header block continued without end.
        ("endless CONTINUATION", [h2_frame(1, 0, 1, H2_REQUEST_HEAD)] +
         [h2_frame(9, 0, 1, h2_literal(b"x-pad", b"j" * 100) * 100) for _ in range(20)]),
        # A frame header announcing the largest length, then silence.
        ("16 MiB frame announced", [b"\xff\xff\xff\x00\x00\x00\x00\x00\x01"]),
    ]
    for name, frames in cases:
        with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
            s.sendall(preface)
            try:
                for f in frames:
                    s.sendall(f)
            except OSError:
                pass
            data = drain_until_closed(s, WAIT)
        assert data is not None, "%s: the connection was left open" % name
        kinds = [f[0] for f in h2_frames(data)]
        assert 7 in kinds, (name, kinds)  # GOAWAY before the close
    # A body over the limit: refused on its stream (an error reply or a
    # reset), or the whole connection goes away; never read on without end.
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        s.sendall(preface + h2_frame(1, 4, 1, H2_REQUEST_HEAD))
        piece = b"k" * 16000
        try:
            for _ in range(MAX_BODY // len(piece) + 2):
                s.sendall(h2_frame(0, 0, 1, piece))
        except OSError:
            pass

        def refused(frames):
            return any((kind in (1, 3) and sid == 1) or kind == 7 for kind, _, sid, _ in frames)

        data = b""
        deadline = time.monotonic() + WAIT
        while not refused(h2_frames(data)):
            chunk = recv_until(s, deadline)
            if not chunk:
                break
            data += chunk
        assert refused(h2_frames(data)), [f[:3] for f in h2_frames(data)]
    served(echo, rounds=1)


def test_random_garbage_on_fresh_connections(echo):
    rng = random.Random(1234)
    prefixes = [b"", b"GET ", b"POST", b"PRI ", b"GET / HTTP/1.1\r\n", b"\x16\x03\x01", b"\r\n\r\n"]
    payloads = [rng.choice(prefixes) + bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 3000)))
                for _ in range(150)]

    def attack(payload):
        with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
            try:
                s.sendall(payload)
            except (BrokenPipeError, ConnectionResetError):
                return True
            # The server answers, closes, or leaves it to the idle time-out.
            return drain_until_closed(s, KEEPALIVE_MS / 1000.0 * 2 + 2 * SCALE) is not None

    with concurrent.futures.ThreadPoolExecutor(150) as pool:
        closed = list(pool.map(attack, payloads))
    assert all(closed), "%d garbage connections were left open" % closed.count(False)
    # Garbage after a good request on a kept-alive connection.
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        assert post(echo.port, b"first", keep_alive=True, sock=s)[::2] == (200, b"first")
        s.sendall(bytes(rng.getrandbits(8) for _ in range(5000)) + b"\r\n\r\n")
        assert drain_until_closed(s, WAIT) is not None
    served(echo)


def reset_close(sock):
    # SO_LINGER 0: the close resets the connection instead of a FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def test_clients_that_vanish_before_during_and_after_their_reply(echo):
    big = os.urandom(MAX_BODY - 100)

    def vanish(i):
        s = socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT)
        kind = i % 6
        body = big if kind in (2, 3) else os.urandom(1000)
        head = b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % len(body)
        try:
            if kind == 0:  # half a request, then gone
                s.sendall(head + body[:len(body) // 2])
                reset_close(s)
            elif kind == 1:  # a whole request, gone before the reply
                s.sendall(head + body)
                reset_close(s)
            elif kind == 2:  # gone while a large reply is being written
                s.sendall(head + body)
                recv_until(s, time.monotonic() + WAIT, 1024)
                reset_close(s)
            elif kind == 3:  # reads nothing of a large reply, closes normally
                s.sendall(head + body)
                time.sleep(0.05)
                s.close()
            elif kind == 4:  # the reply, then a reset
                assert post(echo.port, body, sock=s)[::2] == (200, body)
                reset_close(s)
            else:  # WebSocket message, then gone
                s.close()
                w, _ = ws_connect(echo.port)
                w.sendall(ws_frame(body))
                reset_close(w)
        except (BrokenPipeError, ConnectionResetError):
            s.close()
        return True

    for _ in range(2):
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            assert all(pool.map(vanish, range(300)))
        served(echo)
    # Every connection is gone from the host once it noticed.
    deadline = time.monotonic() + WAIT
    while echo.open_fds() > echo.baseline_fds + 4 and time.monotonic() < deadline:
        time.sleep(0.1)
    assert echo.open_fds() <= echo.baseline_fds + 4, (echo.open_fds(), echo.baseline_fds)


def test_connection_flood_up_to_the_descriptor_limit(echo):
    if raise_own_fd_limit() < 3000:
        pytest.skip("the flood needs 3000 descriptors of this process's own")
    kept = socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT)
    assert post(echo.port, b"before", keep_alive=True, sock=kept)[::2] == (200, b"before")
    flood = []
    try:
        for _ in range(2500):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", echo.port))
            flood.append(s)
        # Let the host accept what it can: it runs into its limit.
        deadline = time.monotonic() + WAIT
        while echo.open_fds() < FD_LIMIT - 8 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert echo.open_fds() >= FD_LIMIT - 8, echo.open_fds()
        echo.assert_alive()
        # A connection it already had is still served (keep-alive requests
        # within its idle time-out).
        assert post(echo.port, b"during", keep_alive=True, sock=kept)[::2] == (200, b"during")
    finally:
        for s in flood:
            reset_close(s)
        kept.close()
    # Once the flood is gone it accepts again.
    deadline = time.monotonic() + WAIT
    while True:
        try:
            assert post(echo.port, b"after", timeout=2.0 * SCALE)[::2] == (200, b"after")
            break
        except (TimeoutError, ConnectionError, AssertionError):
            assert time.monotonic() < deadline, "the host does not accept after the flood:\n" + echo.stderr()[-3000:]
            time.sleep(0.2)
    served(echo)


# ---- what answered, refused and undecodable connections cost ---------------------------

CLOSE_1002 = b"\x88\x02\x03\xea"
CLOSE_1008 = b"\x88\x02\x03\xf0"

# How a connection gets its last answer: what the client sends, and what it
# is answered before the server closes its side.
LAST_ANSWERS = [
    ("400 for a garbage line", False, b"garbage line\r\n", b"HTTP/1.1 400 "),
    ("reply without keep-alive", False, b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi",
     b"HTTP/1.1 200 "),
    ("WebSocket protocol error", True, ws_frame(b"x", opcode=0x3), CLOSE_1002),
]


@pytest.mark.parametrize("name,websocket,sent,answer", LAST_ANSWERS, ids=[c[0] for c in LAST_ANSWERS])
def test_a_client_holding_an_answered_connection_open_costs_no_cpu(echo, name, websocket, sent, answer):
    held = []
    try:
        for _ in range(4):
            if websocket:
                s, _ = ws_connect(echo.port)
            else:
                s = socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT)
            held.append(s)
        before = echo.cpu_seconds()
        for s in held:
            s.sendall(sent)
        # The clients keep their ends open and send nothing more.
        time.sleep(3.0)
        spent = echo.cpu_seconds() - before
        print("%s: host CPU %.3f s while 4 clients held their answered connections for 3 s" % (name, spent))
        for s in held:
            data = drain_until_closed(s, WAIT)
            assert data is not None and answer in data, (name, data and data[:100])
        assert spent < 0.1 * SCALE, "%s: %.2f s of CPU" % (name, spent)
        # The server let them go at the end of its linger, not at the clients' close.
        assert echo.open_fds() <= echo.baseline_fds + 4, (echo.open_fds(), echo.baseline_fds)
    finally:
        for s in held:
            s.close()
    served(echo, rounds=1)


def push_until_closed(sock, opening, burst):
    """Sends `opening`, then `burst` after `burst` for up to WAIT seconds: (bytes
    of whole bursts sent, whether the server ended the connection, seconds)."""
    started = time.monotonic()
    sock.sendall(opening)
    pushed = 0
    try:
        while time.monotonic() - started < WAIT:
            sock.sendall(burst)
            pushed += len(burst)
        ended = False
    except (BrokenPipeError, ConnectionResetError):
        ended = True
    except socket.timeout:
        ended = False
    return pushed, ended, time.monotonic() - started


REFUSED_PUSHES = [
    ("413 for a body over the limit", b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY * 1000),
     b"HTTP/1.1 413 "),
    ("400 for a garbage line", b"garbage line\r\n", b"HTTP/1.1 400 "),
    ("431 for a line without an end", b"GET /", b"HTTP/1.1 431 "),
]


@pytest.mark.parametrize("name,head,answer", REFUSED_PUSHES, ids=[c[0] for c in REFUSED_PUSHES])
def test_a_refused_connection_takes_a_bounded_amount_of_what_the_client_pushes(echo, name, head, answer):
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        before = echo.cpu_seconds()
        pushed, ended, took = push_until_closed(s, head, b"p" * 65536)
        spent = echo.cpu_seconds() - before
        data = drain_until_closed(s, WAIT)
    print("%s: %d bytes accepted in %.2f s, host CPU %.3f s" % (name, pushed, took, spent))
    assert ended, "%s: still accepting after %d bytes" % (name, pushed)
    # The server's and the client's socket buffers, and a little more.
    assert pushed < 64 << 20, (name, pushed)
    assert data is not None and data.startswith(answer), (name, data and data[:100])
    served(echo, rounds=1)


# First bytes of other protocols sent to the plain port.
FOREIGN_FIRST_BYTES = [
    ("TLS ClientHello", b"\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03" + bytes(range(32)), b""),
    ("JSON without a request line", b'{"numbers": [1, 2, 3.5]}', b"HTTP/1.1 400 Bad Request\r\n"),
    ("gRPC message without the preface", b"\x00\x00\x00\x00\x05hello", b"HTTP/1.1 400 Bad Request\r\n"),
]


def test_first_bytes_that_cannot_start_a_request_are_decided_at_once(tmp_path):
    # With an idle time-out far longer than the bound, only a decision
    # taken on the bytes themselves ends these connections in time.
    idle_s = 30
    host = HostProcess([ECHO_HOST, "127.0.0.1:%d" % free_port()], tmp_path, {"rpc": {"keepalive": idle_s * 1000}})
    try:
        for name, first, answer in FOREIGN_FIRST_BYTES:
            with socket.create_connection(("127.0.0.1", host.port), timeout=WAIT) as s:
                started = time.monotonic()
                s.sendall(first)
                data = drain_until_closed(s, idle_s / 2)
                took = time.monotonic() - started
            print("%s: answered %r and closed after %.3f s" % (name, (data or b"")[:26], took))
            assert data is not None, "%s: no decision" % name
            assert data.startswith(answer) if answer else data == b"", (name, data[:100])
            assert took < 5.0, (name, took)
        # curl speaking TLS to the plain port fails at once, not at its own time limit.
        started = time.monotonic()
        proc = subprocess.run(["curl", "-sk", "--max-time", str(idle_s // 2), "https://127.0.0.1:%d/" % host.port],
                              env=plain_env(), capture_output=True, text=True)
        took = time.monotonic() - started
        print("curl -k https:// on the plain port: exit %d after %.3f s" % (proc.returncode, took))
        assert proc.returncode not in (0, 28), proc
        assert took < 5.0, took
        served(host, rounds=1)
    finally:
        host.stop()
    host.assert_clean_log()


WS_FLOODS = [
    ("empty continuations after an unfinished message", ws_frame(b"a", opcode=0x1, fin=False),
     ws_frame(b"", opcode=0x0, fin=False)),
    ("empty first fragments and pings between",  ws_frame(b"", opcode=0x2, fin=False),
     ws_frame(b"", opcode=0x0, fin=False) * 50 + ws_frame(b"", opcode=0x9)),
    ("unsolicited pongs", b"", ws_frame(b"", opcode=0xa)),
]


@pytest.mark.parametrize("name,opening,frame", WS_FLOODS, ids=[c[0] for c in WS_FLOODS])
def test_websocket_frames_without_progress_end_in_close_1008(echo, name, opening, frame):
    s, rest = ws_connect(echo.port)
    with s:
        before = echo.cpu_seconds()
        pushed, ended, took = push_until_closed(s, opening, frame * (65536 // len(frame)))
        data = drain_until_closed(s, WAIT)
        spent = echo.cpu_seconds() - before
    print("%s: closed after %d bytes in %.2f s, host CPU %.3f s" % (name, pushed, took, spent))
    assert ended, "%s: still reading after %d bytes" % (name, pushed)
    assert data is not None and CLOSE_1008 in rest + data, (name, (rest + (data or b""))[:40])
    assert spent < 0.5 * SCALE, (name, spent)
    served(echo, rounds=1)


class MixedCaseUpgrade(websockets.WebSocketClientProtocol):
    """The websockets client, asking for the upgrade as "WebSocket"."""

    def write_http_request(self, path, headers):
        del headers["Upgrade"]
        headers["Upgrade"] = "WebSocket"
        super().write_http_request(path, headers)


@pytest.mark.parametrize("token", [b"WebSocket", b"WEBSOCKET", b"webSocket"])
def test_the_upgrade_token_is_read_in_any_case(echo, token):
    with socket.create_connection(("127.0.0.1", echo.port), timeout=WAIT) as s:
        s.sendall(b"GET /ws HTTP/1.1\r\nHost: t\r\nUpgrade: " + token + b"\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: " + WS_KEY + b"\r\nSec-WebSocket-Version: 13\r\n\r\n")
        deadline = time.monotonic() + WAIT
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = recv_until(s, deadline)
            assert chunk, data
            data += chunk
        head, _, rest = data.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n"), head
        assert WS_ACCEPT in head, head
        s.sendall(ws_frame(b"after " + token))
        assert ws_read_frame(s, rest, deadline)[:2] == (0x2, b"after " + token)


def test_websockets_client_with_a_mixed_case_upgrade_pings_and_fragments(echo):
    # Pings never count as frames without progress, nor do fragments that
    # carry bytes: a real client doing many of both is served as usual.
    async def go():
        async with websockets.connect("ws://127.0.0.1:%d/ws" % echo.port, create_protocol=MixedCaseUpgrade,
                                      ping_interval=None, open_timeout=WAIT, close_timeout=WAIT) as ws:
            assert ws.request_headers["Upgrade"] == "WebSocket"
            for i in range(6000):
                await asyncio.wait_for(await ws.ping(b"%d" % i), WAIT)
            await ws.send([b"f"] * 6000)
            assert await asyncio.wait_for(ws.recv(), WAIT) == b"f" * 6000
            await ws.send("done")
            assert await asyncio.wait_for(ws.recv(), WAIT) == b"done"

    asyncio.run(asyncio.wait_for(go(), WAIT * 6))
    served(echo, rounds=1)


def test_the_listen_backlog_is_what_the_system_allows(echo):
    with open("/proc/sys/net/core/somaxconn") as f:
        somaxconn = int(f.read())
    out = subprocess.run(["ss", "-ltnH", "sport = :%d" % echo.port], capture_output=True, text=True,
                         check=True).stdout.split()
    # State, Recv-Q, then Send-Q: the backlog of a listening socket.
    assert out[0] == "LISTEN", out
    print("listen backlog %s, net.core.somaxconn %d" % (out[2], somaxconn))
    assert int(out[2]) == somaxconn, out


# ---- a host thread that stalls ----------------------------------------------------

STALL_HOST = r"""
import os, sys, threading, time
sys.path.insert(0, %(bindings)r)
import veltrine

lib = veltrine.load(os.environ["VELTRINE_LIB"])
ctx = lib.context_create(2)
queue = lib.queued_service(ctx, "127.0.0.1:%(port)d")

def serve():
    while True:
        body = queue.read()
        if body.startswith(b"stall:"):
            time.sleep(float(body[6:]))
        queue.write(body)

for _ in range(3):
    threading.Thread(target=serve, daemon=True).start()
print("listening on 127.0.0.1:%%s" %% lib.property_get("rpc.port", ""), flush=True)
threading.Event().wait()
"""


def test_stalled_host_threads_give_408_and_lose_nothing_else(tmp_path):
    port = free_port()
    script = tmp_path / "stall_host.py"
    script.write_text(STALL_HOST % {"bindings": BINDINGS, "port": port})
    keepalive = 1000 * SCALE
    host = HostProcess(["/usr/bin/python3", str(script)], tmp_path,
                       {"rpc": {"keepalive": keepalive, "max_queue_size": 100000}})
    try:
        for _ in range(20):
            assert post(port, b"warm")[::2] == (200, b"warm")
        host.baseline_kb = host.rss_kb()
        for _ in range(2):
            stall = keepalive / 1000.0 * 2.5
            stalled = []

            def stalled_client():
                t0 = time.monotonic()
                status, _, body = post(port, b"stall:%.2f" % stall, timeout=stall + WAIT)
                return status, body, time.monotonic() - t0

            with concurrent.futures.ThreadPoolExecutor(10) as pool:
                # Two of the three host threads stall, the third serves on.
                stalled = [pool.submit(stalled_client) for _ in range(2)]
                time.sleep(0.2)
                bodies = [os.urandom(random.randint(1, 2000)) for _ in range(150)]
                replies = list(pool.map(lambda b: post(port, b), bodies))
                for (status, _, reply), body in zip(replies, bodies):
                    assert (status, reply) == (200, body)
                for f in stalled:
                    status, body, took = f.result()
                    assert (status, body) == (408, b""), (status, body)
                    assert took < stall, took  # answered at the time-out, not after the stall
            # After the stall every thread serves again; the late answers
            # went nowhere.
            time.sleep(stall)
            with concurrent.futures.ThreadPoolExecutor(6) as pool:
                bodies = [b"after %d" % i for i in range(60)]
                assert [r[::2] for r in pool.map(lambda b: post(port, b), bodies)] == [(200, b) for b in bodies]
            host.assert_alive()
            host.assert_rss_bounded()
        host.assert_alive()
    finally:
        host.stop()
    log = host.stderr()
    for bad in ("AddressSanitizer", "runtime error:", "ThreadSanitizer", "[ERROR]", "Traceback"):
        assert bad not in log, log[-4000:]
