"""Hostile HTTP/2 clients in raw frames: a client that grants no window, floods
of frames that carry nothing forward, streams opened only to be reset, frames
on streams that are reset or closed. Against examples/echo_host (C++, the
example host's shape), a counting Python host and tests/http_test_server.

Figures (resident memory, CPU time of the host, requests the host computed)
are printed; the assertions on them keep wide margins, and those on memory are
skipped under the sanitizers, whose allocators keep freed memory.
"""
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

from conftest import SANITIZED, free_port
from serverproc import BUILD_DIR, TEST_SERVER, ServerProcess, factory
from test_hostile import h2_frames
from test_http2 import GOOD, H2Client, data_frame, grpc_message, headers, literal_block, raw_frame, read_frames

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
ECHO_HOST = os.path.join(BUILD_DIR, "examples", "echo_host")
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"

DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = 0, 1, 2, 3, 4, 6, 7, 8, 9
END_STREAM, END_HEADERS = 0x1, 0x4
INITIAL_WINDOW_SIZE = 4
STREAM_CLOSED, REFUSED_STREAM, CANCEL, ENHANCE_YOUR_CALM = 0x5, 0x7, 0x8, 0xb

REQUEST_HEAD = literal_block(GOOD + [(b"content-type", b"application/grpc")])


def settings(*entries):
    return raw_frame(SETTINGS, 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in entries))


def rst(sid, code):
    return raw_frame(RST_STREAM, 0, sid, struct.pack(">I", code))


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def goaway_code(frames):
    """The error code of the GOAWAY among frames, None without one."""
    codes = [struct.unpack(">I", p[4:8])[0] for t, _, _, p in frames if t == GOAWAY]
    return codes[-1] if codes else None


class Peer:
    """A raw HTTP/2 client connection whose frames are read by a thread of their own while the test sends."""

    def __init__(self, port, *settings_entries):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.data = bytearray()
        self.closed_at = None
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.sent = 0
        self.send(PREFACE + settings(*settings_entries))

    def _read(self):
        try:
            while True:
                chunk = self.sock.recv(1 << 20)
                if not chunk:
                    break
                with self.lock:
                    self.data += chunk
        except OSError:
            pass
        self.closed_at = time.monotonic()

    def send(self, data):
        """False once the server has closed the connection."""
        try:
            self.sock.sendall(data)
            self.sent += len(data)
            return True
        except OSError:
            return False

    def frames(self):
        """(type, flags, stream, payload) of every whole frame so far."""
        with self.lock:
            data = bytes(self.data)
        return h2_frames(data)

    def wait(self, until, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not until(self.frames()) and self.closed_at is None and time.monotonic() < deadline:
            time.sleep(0.01)
        return until(self.frames())

    def wait_closed(self, timeout=WAIT):
        self.thread.join(timeout)
        return self.closed_at is not None

    def close(self):
        try:
            # A plain close would not end the read another thread blocks in.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(WAIT)
        self.sock.close()


def flood(peer, chunk, seconds):
    """Sends chunk again and again until the server closes or seconds pass; the seconds it took."""
    started = time.monotonic()
    while time.monotonic() - started < seconds and peer.closed_at is None:
        if not peer.send(chunk):
            break
    peer.wait_closed(WAIT)
    return (peer.closed_at or time.monotonic()) - started


def served_by_h2(port, body=b"still served"):
    c = H2Client(port)
    try:
        sid = c.request(body)
        assert c.pump(lambda: c.ended(sid), timeout=WAIT)
        return c.body(sid)
    finally:
        c.close()


# ---- the hosts ------------------------------------------------------------------

def echo_host(tmp_path, config):
    return ServerProcess([ECHO_HOST, "127.0.0.1:%d" % free_port()], tmp_path, config,
                         ready=r"listening on \S+:(?P<port>\d+)\n", wait=WAIT, name="echo_host")


def end_checked(process):
    """Still alive, then killed (the example hosts end only on a second signal); no error in its log."""
    alive = process.alive()
    process.kill()
    assert alive, process.stderr()[-4000:]
    process.assert_clean()


@pytest.fixture
def start_echo(tmp_path):
    if not os.path.exists(ECHO_HOST):
        pytest.skip("echo_host not built")
    yield from factory(lambda config: echo_host(tmp_path, config), end_checked)


# A queued service at $ENDPOINT read by four threads that count what they
# compute: "sleep:MS" sleeps, then every body gets "q:" + body. A line on stdin
# is answered with the count.
COUNTING_HOST = """
import sys, os, threading, time
import veltrine
lib = veltrine.load()
ctx = lib.context_create(2)
q = lib.queued_service(ctx, os.environ["ENDPOINT"])
computed = 0
lock = threading.Lock()

def serve():
    global computed
    while True:
        body = q.read()
        with lock:
            computed += 1
        if body.startswith(b"sleep:"):
            time.sleep(int(body[6:]) / 1000.0)
        q.write(b"q:" + body)

for _ in range(4):
    threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
for line in sys.stdin:
    with lock:
        print(computed, flush=True)
os._exit(0)
"""


class CountingHost(ServerProcess):
    def computed(self):
        self.send("count")
        return int(self.read_line(WAIT))


@pytest.fixture
def start_counting(host):
    def start(config):
        port = free_port()
        return CountingHost(["/usr/bin/python3", host.script(COUNTING_HOST)], host.dir, config, env=host.env(),
                            extra_env={"ENDPOINT": "127.0.0.1:%d" % port}, port=port, ready=r"\s*ready\s*",
                            wait=WAIT, stdin=subprocess.PIPE, name="host")

    def end(process):
        process.end()
        process.assert_clean()

    yield from factory(start, end)


@pytest.fixture
def echo_server(tmp_path):
    server = ServerProcess([TEST_SERVER], tmp_path, {"rpc": {"keepalive": 5000 * SCALE}}, wait=WAIT)
    yield server
    server.finish()


# ---- a client that grants no window ----------------------------------------------

ZERO_WINDOW_STREAMS = 10000
ZERO_WINDOW_BODY = (1 << 10) if SANITIZED else (16 << 10) - 5  # one 16 KiB DATA frame per request


def zero_window_attack(port, results):
    peer = Peer(port, (INITIAL_WINDOW_SIZE, 0))
    body = grpc_message(b"z" * ZERO_WINDOW_BODY)
    streams = 0
    batch = []
    for i in range(ZERO_WINDOW_STREAMS):
        sid = 2 * i + 1
        batch.append(raw_frame(HEADERS, END_HEADERS, sid, REQUEST_HEAD) + data_frame(sid, body))
        if len(batch) == 100 or i == ZERO_WINDOW_STREAMS - 1:
            if not peer.send(b"".join(batch)):
                break
            streams += len(batch)
            batch = []
    results.append((peer, streams))


def test_zero_window_connections_hold_a_bounded_amount_of_memory(start_echo):
    # As the example worker runs by default: no token; a queue bound that refuses nothing.
    host = start_echo({"rpc": {"keepalive": 5000 * SCALE, "max_queue_size": 100000}})
    for _ in range(3):
        assert served_by_h2(host.port, b"w" * ZERO_WINDOW_BODY) == grpc_message(b"w" * ZERO_WINDOW_BODY)
    before = host.rss_kib()
    results = []
    attackers = [threading.Thread(target=zero_window_attack, args=(host.port, results)) for _ in range(3)]
    for t in attackers:
        t.start()
    peak = before
    while any(t.is_alive() for t in attackers):
        peak = max(peak, host.rss_kib())
        time.sleep(0.02)
    settle = time.monotonic() + 1.0 * SCALE
    while time.monotonic() < settle:
        peak = max(peak, host.rss_kib())
        time.sleep(0.02)
    got = []
    for peer, streams in results:
        frames = peer.frames()
        refused = sum(1 for t, _, _, p in frames if t == RST_STREAM and struct.unpack(">I", p)[0] == REFUSED_STREAM)
        got.append((streams, refused, goaway_code(frames), sum(1 for f in frames if f[0] == DATA)))
        peer.close()
    deadline = time.monotonic() + 2.0 * SCALE
    after = host.rss_kib()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        after = host.rss_kib()
    print("zero window, 3 connections of %d streams: RSS %d kB before, %d kB at the peak, %d kB after they closed; "
          "per connection (streams sent, REFUSED_STREAM, GOAWAY code, DATA frames): %s"
          % (ZERO_WINDOW_STREAMS, before, peak, after, got))
    for streams, refused, code, data_frames in got:
        # Past the budget new streams are refused; a client that goes on
        # regardless is told to calm down.
        assert refused > 0
        assert code in (None, ENHANCE_YOUR_CALM)
        assert data_frames == 0
    if not SANITIZED:
        # Without the budget: about 1 GB at the peak, and as much after the close.
        assert peak - before < 200 << 10, (before, peak)
        assert after - before < 64 << 10, (before, after)
    assert served_by_h2(host.port) == grpc_message(b"still served")


def test_replies_stalled_longer_than_the_idle_limit_are_reset(start_echo):
    idle_ms = 1000 * SCALE
    host = start_echo({"rpc": {"keepalive": idle_ms}})
    peer = Peer(host.port, (INITIAL_WINDOW_SIZE, 0))
    try:
        sids = [1, 3, 5]
        peer.send(b"".join(raw_frame(HEADERS, END_HEADERS, s, REQUEST_HEAD) + data_frame(s, grpc_message(b"r" * 100))
                           for s in sids))

        def reset(frames):
            return {s for t, _, s, p in frames if t == RST_STREAM and struct.unpack(">I", p)[0] == CANCEL}

        # The client stays active (pings) but grants no window.
        started = time.monotonic()
        while reset(peer.frames()) != set(sids) and time.monotonic() - started < idle_ms / 1000.0 * 3 + WAIT:
            peer.send(raw_frame(PING, 0, 0, b"keepwarm"))
            time.sleep(0.2)
        took = time.monotonic() - started
        print("replies waiting for window reset after %.2f s (idle limit %.1f s)" % (took, idle_ms / 1000.0))
        assert reset(peer.frames()) == set(sids)
        assert took >= idle_ms / 1000.0 * 0.9
        # Their replies never come, whatever window follows.
        peer.send(raw_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1 << 20)) +
                  b"".join(raw_frame(WINDOW_UPDATE, 0, s, struct.pack(">I", 1 << 20)) for s in sids) +
                  raw_frame(PING, 0, 0, b"lastping"))
        assert peer.wait(lambda fs: any(t == PING and p == b"lastping" for t, _, _, p in fs))
        frames = peer.frames()
        assert not any(t == DATA for t, _, _, _ in frames)
        assert goaway_code(frames) is None
    finally:
        peer.close()
    assert served_by_h2(host.port) == grpc_message(b"still served")


# ---- frames that carry nothing forward -------------------------------------------------

OPEN_STREAM = raw_frame(HEADERS, END_HEADERS, 1, REQUEST_HEAD)
FLOODS = [
    ("empty DATA", OPEN_STREAM, raw_frame(DATA, 0, 1, b"")),
    ("empty CONTINUATION", raw_frame(HEADERS, 0, 1, REQUEST_HEAD), raw_frame(CONTINUATION, 0, 1, b"")),
    ("PING", b"", raw_frame(PING, 0, 0, b"12345678")),
    ("SETTINGS without a change", b"", settings()),
    ("PRIORITY", OPEN_STREAM, raw_frame(PRIORITY, 0, 1, struct.pack(">IB", 0, 16))),
    ("frame of an unknown type", b"", raw_frame(0xfa, 0, 0, b"")),
    ("WINDOW_UPDATE while nothing waits", b"", raw_frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1))),
]


@pytest.mark.parametrize("name,setup,frame", FLOODS, ids=[f[0] for f in FLOODS])
def test_floods_of_frames_without_progress_end_the_connection(start_echo, name, setup, frame):
    host = start_echo({"rpc": {"keepalive": 5000 * SCALE}})
    peer = Peer(host.port)
    try:
        peer.send(setup)
        cpu = cpu_seconds(host.proc.pid)
        took = flood(peer, frame * 2000, 5.0 * SCALE)
        spent = cpu_seconds(host.proc.pid) - cpu
        frames = peer.frames()
        print("%s: %d bytes sent, the connection ended after %.2f s, %.2f s of the host's CPU"
              % (name, peer.sent, took, spent))
        assert peer.closed_at is not None, "%s: the connection was left open" % name
        assert frames and frames[-1][0] == GOAWAY
        assert goaway_code(frames) == ENHANCE_YOUR_CALM
        # Without the limit the flood would run for the whole 5 s at a core's worth.
        assert took < 3.0 * SCALE
        assert spent < 1.5 * SCALE
    finally:
        peer.close()
    assert served_by_h2(host.port) == grpc_message(b"still served")


def test_frames_without_progress_between_requests_are_fine(start_echo):
    host = start_echo({"rpc": {"keepalive": 5000 * SCALE}})
    peer = Peer(host.port)
    try:
        # More pings in all than the limit allows in a row; each round ends in a request.
        rounds = 4
        for i in range(rounds):
            sid = 2 * i + 1
            peer.send(raw_frame(PING, 0, 0, b"12345678") * 5000 +
                      raw_frame(HEADERS, END_HEADERS, sid, REQUEST_HEAD) + data_frame(sid, grpc_message(b"%d" % i)))

        def answered(frames):
            return sum(1 for t, f, _, _ in frames if t == HEADERS and f & END_STREAM) == rounds

        assert peer.wait(answered)
        frames = peer.frames()
        assert goaway_code(frames) is None
        assert [p for t, _, _, p in frames if t == DATA] == [grpc_message(b"%d" % i) for i in range(rounds)]
    finally:
        peer.close()


# ---- streams opened only to be reset ---------------------------------------------------

def test_rapid_reset_ends_the_connection_and_the_host_computes_little(start_counting):
    host = start_counting({"rpc": {"keepalive": 5000 * SCALE, "max_queue_size": 100000}})
    peer = Peer(host.port)
    sid = [1]

    def batch(n=200):
        out = []
        for _ in range(n):
            out.append(raw_frame(HEADERS, END_HEADERS | END_STREAM, sid[0], REQUEST_HEAD) + rst(sid[0], CANCEL))
            sid[0] += 2
        return b"".join(out)

    try:
        cpu = cpu_seconds(host.proc.pid)
        started = time.monotonic()
        while time.monotonic() - started < 3.0 * SCALE and peer.closed_at is None:
            if not peer.send(batch()):
                break
        peer.wait_closed(WAIT)
        took = (peer.closed_at or time.monotonic()) - started
        frames = peer.frames()
    finally:
        peer.close()
    time.sleep(0.5 * SCALE)
    computed = host.computed()
    spent = cpu_seconds(host.proc.pid) - cpu
    # Dropped when read, or when answered after the host read it.
    dropped = host.stderr().count("drop request from closed connection")
    print("rapid reset: %d streams opened and reset in %.2f s, %d computed by the host, %d requests dropped, "
          "%.2f s of the host's CPU" % ((sid[0] - 1) // 2, took, computed, dropped, spent))
    assert peer.closed_at is not None
    assert goaway_code(frames) == ENHANCE_YOUR_CALM
    assert took < 3.0 * SCALE
    # A burst of about a thousand resets is allowed, then tens a second: the
    # host computes no more requests than that, and most of those reset
    # before it read them it never sees (without the limit: all of them).
    allowed = 1100 + 30 * took
    assert computed <= allowed
    assert dropped <= allowed
    assert served_by_h2(host.port) == grpc_message(b"q:still served")


def test_requests_reset_before_a_host_reads_them_are_never_computed(start_counting):
    host = start_counting({"rpc": {"keepalive": 10000 * SCALE, "max_queue_size": 1000}})
    peer = Peer(host.port)
    try:
        # All four host threads busy; then fifty requests whose streams the client resets.
        busy = [1, 3, 5, 7]
        peer.send(b"".join(raw_frame(HEADERS, END_HEADERS, s, REQUEST_HEAD) +
                           data_frame(s, grpc_message(b"sleep:%d" % (1000 * SCALE))) for s in busy))
        deadline = time.monotonic() + WAIT
        while host.computed() < len(busy) and time.monotonic() < deadline:
            time.sleep(0.02)
        reset = list(range(9, 109, 2))
        peer.send(b"".join(raw_frame(HEADERS, END_HEADERS, s, REQUEST_HEAD) + data_frame(s, grpc_message(b"r")) +
                           rst(s, CANCEL) for s in reset))
        assert peer.wait(lambda fs: {s for t, f, s, _ in fs if t == HEADERS and f & END_STREAM} == set(busy))
        after = 201
        peer.send(raw_frame(HEADERS, END_HEADERS, after, REQUEST_HEAD) + data_frame(after, grpc_message(b"after")))
        assert peer.wait(lambda fs: any(t == DATA and s == after for t, _, s, _ in fs))
        frames = peer.frames()
    finally:
        peer.close()
    assert host.computed() == len(busy) + 1
    assert not any(s in reset for t, _, s, _ in frames if t in (HEADERS, DATA))
    assert [p for t, _, s, p in frames if t == DATA and s == after] == [grpc_message(b"q:after")]


# ---- frames on streams that no longer receive ----------------------------------------------

def test_reply_of_a_stream_reset_for_a_second_headers_is_never_sent(echo_server):
    with socket.create_connection(("127.0.0.1", echo_server.port)) as sock:
        sock.sendall(PREFACE + settings() + headers(1, GOOD) + data_frame(1, grpc_message(b"slow:%d" % (300 * SCALE))))
        # A second HEADERS while the reply is due: a stream error.
        sock.sendall(headers(1, [(b"x-again", b"1")], end=True))
        sock.sendall(headers(3, GOOD) + data_frame(3, grpc_message(b"after")))
        frames = read_frames(sock, lambda fs: False, 1.0 * SCALE + 0.5)
    on_one = [(t, p) for t, _, s, p in frames if s == 1]
    assert on_one == [(RST_STREAM, struct.pack(">I", STREAM_CLOSED))], on_one
    assert [p for t, _, s, p in frames if t == DATA and s == 3] == [grpc_message(b"echo:after")]
    assert goaway_code(frames) is None


def test_headers_on_a_stream_closed_both_ways_end_the_connection(echo_server):
    with socket.create_connection(("127.0.0.1", echo_server.port)) as sock:
        sock.sendall(PREFACE + settings() + headers(1, GOOD) + data_frame(1, grpc_message(b"one")))
        frames = read_frames(sock, lambda fs: any(s == 1 and t == HEADERS and f & END_STREAM for t, f, s, _ in fs),
                             WAIT)
        assert any(t == DATA and p == grpc_message(b"echo:one") for t, _, _, p in frames)
        sock.sendall(headers(1, [(b"x-again", b"1")], end=True))
        frames = read_frames(sock, lambda fs: False, WAIT)
    assert frames and frames[-1][0] == GOAWAY, frames
    last, code = struct.unpack(">II", frames[-1][3][:8])
    assert (last, code) == (1, STREAM_CLOSED)
    assert not any(t == RST_STREAM for t, _, _, _ in frames)
