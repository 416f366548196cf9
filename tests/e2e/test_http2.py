"""HTTP/2 (prior knowledge, gRPC reply form) over real sockets, against
tests/http_test_server.

The server answers a request message B with "echo:" + B, "status:NNN" with a
handler error of that status and "slow:MS" from another thread after MS ms.
Clients: grpcio with identity serializers, nghttp, h2load, curl and a raw
client built on the h2 package.
"""
import base64
import json
import socket
import struct
import subprocess
import time

import h2.config
import h2.connection
import h2.events
import h2.settings
import pytest

from conftest import SANITIZED
from serverproc import SANITIZER_REPORTS, TEST_SERVER, ServerProcess, factory, plain_env, queued_python_host

SCALE = 3 if SANITIZED else 1
WAIT = 10.0 * SCALE

PROTOCOL_ERROR, FLOW_CONTROL_ERROR, COMPRESSION_ERROR = 0x1, 0x3, 0x9
NO_ERROR, REFUSED_STREAM = 0x0, 0x7


@pytest.fixture
def start_server(tmp_path):
    def start(keepalive=5000, max_body=None):
        rpc = {"keepalive": keepalive}
        if max_body is not None:
            rpc["http"] = {"max_body_size": max_body}
        return ServerProcess([TEST_SERVER], tmp_path, {"rpc": rpc}, wait=WAIT)

    yield from factory(start)


@pytest.fixture
def server(start_server):
    return start_server()


def tool(args, **kw):
    """Runs a client tool; they are not instrumented, so the sanitizer runtime stays out."""
    return subprocess.run(args, capture_output=True, env=plain_env(), **kw)


def grpc_message(body):
    return b"\0" + struct.pack(">I", len(body)) + body


# ---- grpcio -------------------------------------------------------------------

# The gRPC client runs in a process of its own: its core is not instrumented,
# so it must not run under a sanitizer runtime preloaded into the tests.
GRPC_CLIENT = r"""
import base64, json, sys
from concurrent.futures import ThreadPoolExecutor
import grpc

job = json.load(sys.stdin)
channel = grpc.insecure_channel(job["target"], options=[("grpc.max_receive_message_length", 64 << 20),
                                                         ("grpc.max_send_message_length", 64 << 20)])
call = channel.unary_unary("/veltrine.Test/Echo")  # no serializers: bytes as they are

def one(body):
    try:
        return {"ok": base64.b64encode(call(body, timeout=job["timeout"])).decode()}
    except grpc.RpcError as e:
        return {"code": e.code().name, "details": e.details()}

bodies = [base64.b64decode(b) for b in job["bodies"]]
if job["mode"] == "future":
    futures = [call.future(b, timeout=job["timeout"]) for b in bodies]
    out = [{"ok": base64.b64encode(f.result()).decode()} for f in futures]
else:
    with ThreadPoolExecutor(job["parallel"]) as pool:
        out = list(pool.map(one, bodies))
channel.close()
json.dump(out, sys.stdout)
"""


def grpc_calls(server, bodies, parallel=1, mode="pool"):
    job = {"target": server.target, "bodies": [base64.b64encode(b).decode() for b in bodies],
           "parallel": parallel, "mode": mode, "timeout": WAIT * 3}
    out = tool(["/usr/bin/python3", "-c", GRPC_CLIENT], input=json.dumps(job).encode(), timeout=WAIT * 12)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    results = json.loads(out.stdout)
    return [base64.b64decode(r["ok"]) if "ok" in r else (r["code"], r["details"]) for r in results]


def test_grpc_unary_echo(server):
    assert grpc_calls(server, [b"hello", b""]) == [b"echo:hello", b"echo:"]


@pytest.mark.parametrize("size", [70000, 1 << 20, 5 << 20])
def test_grpc_large_messages_cross_the_flow_control_windows(server, size):
    body = bytes(range(256)) * (size // 256)
    assert grpc_calls(server, [body]) == [b"echo:" + body]


def test_grpc_handler_error_carries_its_code_and_text(server):
    [(code, details)] = grpc_calls(server, [b"status:450"])
    # 450 is no gRPC code: the client reports it as UNKNOWN and keeps the text.
    assert code == "UNKNOWN"
    assert "failed on request" in details


def test_grpc_many_calls_in_flight_on_one_channel(server):
    bodies = [(b"slow:%d" % (i % 5 * 20)) if i % 3 == 0 else b"m%d" % i for i in range(200)]
    results = grpc_calls(server, bodies, parallel=16)
    for i, r in enumerate(results):
        assert r == (b"late" if i % 3 == 0 else b"echo:m%d" % i)


def test_grpc_async_future_calls(server):
    results = grpc_calls(server, [b"f%d" % i for i in range(100)], mode="future")
    assert results == [b"echo:f%d" % i for i in range(100)]


# ---- nghttp, h2load, curl ---------------------------------------------------------

def test_nghttp_post_reads_the_grpc_reply(server, tmp_path):
    body = tmp_path / "body"
    body.write_bytes(grpc_message(b"from nghttp"))
    out = tool(["nghttp", "-v", "-d", str(body), "http://%s/svc/Call" % server.target], timeout=WAIT)
    assert out.returncode == 0, out.stderr
    text = out.stdout.decode(errors="replace")
    assert ":status: 200" in text
    assert "grpc-status: 0" in text
    assert "echo:from nghttp" in text
    assert "recv WINDOW_UPDATE" in text


def test_h2load_many_streams_on_few_connections(server):
    out = tool(["h2load", "-n", "4000", "-c", "4", "-m", "64", "http://%s/" % server.target], timeout=WAIT * 6)
    text = out.stdout.decode()
    assert out.returncode == 0, text
    assert "4000 succeeded, 0 failed, 0 errored" in text, text
    assert "status codes: 4000 2xx" in text, text


def test_h2load_with_request_bodies(server, tmp_path):
    body = tmp_path / "body"
    body.write_bytes(grpc_message(b"x" * 100000))
    out = tool(["h2load", "-n", "200", "-c", "2", "-m", "8", "-d", str(body), "http://%s/" % server.target],
               timeout=WAIT * 6)
    text = out.stdout.decode()
    assert "200 succeeded, 0 failed, 0 errored" in text, text


def test_curl_prior_knowledge(server):
    out = tool(["curl", "-sS", "--max-time", str(int(WAIT)), "--http2-prior-knowledge", "--data-binary", "@-",
                "-o", "-", "http://%s/x" % server.target], input=grpc_message(b"curl"), timeout=WAIT * 2)
    assert out.returncode == 0, out.stderr
    assert out.stdout == grpc_message(b"echo:curl")


# ---- bodies that are not one gRPC message ---------------------------------------------

GRPC_ODD_CLIENT = r"""
import json, sys
import grpc

job = json.load(sys.stdin)
channel = grpc.insecure_channel(job["target"])
zipped = grpc.insecure_channel(job["target"], compression=grpc.Compression.Gzip)
out = {}
try:
    call = zipped.unary_unary("/veltrine.Test/Echo")
    call(b"squeeze me " * 1000, timeout=job["timeout"], compression=grpc.Compression.Gzip)
    out["gzip"] = "answered"
except grpc.RpcError as e:
    out["gzip"] = [e.code().name, e.details()]
try:
    stream = channel.stream_unary("/veltrine.Test/Collect")
    stream(iter([b"first", b"second"]), timeout=job["timeout"])
    out["streaming"] = "answered"
except grpc.RpcError as e:
    out["streaming"] = [e.code().name, e.details()]
out["after"] = channel.unary_unary("/veltrine.Test/Echo")(b"plain", timeout=job["timeout"]).decode()
channel.close()
zipped.close()
json.dump(out, sys.stdout)
"""


def test_grpcio_compressed_and_client_streaming_calls_are_refused(server):
    job = {"target": server.target, "timeout": WAIT * 3}
    out = tool(["/usr/bin/python3", "-c", GRPC_ODD_CLIENT], input=json.dumps(job).encode(), timeout=WAIT * 6)
    assert out.returncode == 0, out.stderr.decode(errors="replace")
    result = json.loads(out.stdout)
    # Neither is handed to the host as if it were a plain message.
    # grpc-status carries the HTTP code (415, 400), which grpcio shows as an unknown code.
    code, details = result["gzip"]
    assert "compressed grpc messages are not accepted" in details
    assert code != "OK"
    assert "request holds more than one grpc message" in result["streaming"][1]
    assert result["after"] == "echo:plain"


@pytest.mark.parametrize("body, message", [
    (b"hello-world", "request is not a grpc message: bad compressed flag"),
    (b"hi", "request is not a grpc message: its 5-byte prefix is incomplete"),
    (grpc_message(b"a") + grpc_message(b"b"), "request holds more than one grpc message"),
    (b"\x01" + struct.pack(">I", 3) + b"abc", "compressed grpc messages are not accepted"),
], ids=["plain text", "short", "two messages", "compressed"])
def test_curl_plain_bodies_get_an_error_not_an_echo_of_garbage(server, body, message):
    out = tool(["curl", "-sS", "-i", "--max-time", str(int(WAIT)), "--http2-prior-knowledge", "--data-binary", "@-",
                "http://%s/x" % server.target], input=body, timeout=WAIT * 2)
    assert out.returncode == 0, out.stderr
    head = out.stdout.decode(errors="replace").lower()
    assert "grpc-message: " + message.replace(" ", "%20").lower() in head or \
        "grpc-message: " + message.lower() in head, head
    assert b"echo:" not in out.stdout
    if body[:1] == b"\x01":
        assert "grpc-accept-encoding: identity" in head
        assert head.startswith("http/2 415")
    else:
        assert head.startswith("http/2 400")


def test_h2_plain_body_is_refused_and_a_grpc_one_answered(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    plain = c.conn.get_next_available_stream_id()
    c.conn.send_headers(plain, [(":method", "POST"), (":scheme", "http"), (":path", "/p"), (":authority", "t")])
    c.conn.send_data(plain, b"just some text", end_stream=True)
    c.flush()
    framed = c.request(b"framed")
    assert c.pump(lambda: c.ended(plain) and c.ended(framed))
    assert c.headers(plain)[":status"] == "400"
    assert c.body(plain) == b""
    assert c.body(framed) == grpc_message(b"echo:framed")


# ---- a raw client ----------------------------------------------------------------

class H2Client:
    """A client connection on the h2 package, with manual flow control."""

    def __init__(self, port, window=None, max_frame=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True,
                                                                               header_encoding="utf-8"))
        self.conn.initiate_connection()
        local = {}
        if window is not None:
            local[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = window
        if max_frame is not None:
            local[h2.settings.SettingCodes.MAX_FRAME_SIZE] = max_frame
        if local:
            self.conn.update_settings(local)
        self.flush()
        self.events = []
        self.closed = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def request(self, body, end=True, extra=()):
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", "/svc/Call"),
                                     (":authority", "test"), ("content-type", "application/grpc")] + list(extra))
        if body is not None:
            self.send_data(sid, grpc_message(body), end)
        elif end:
            self.conn.end_stream(sid)
        self.flush()
        return sid

    def send_data(self, sid, data, end):
        # Within what the server allows, in frames it accepts.
        while data:
            n = min(len(data), self.conn.max_outbound_frame_size, self.conn.local_flow_control_window(sid))
            if n == 0:
                self.flush()
                assert self.pump(lambda: self.conn.local_flow_control_window(sid) > 0), "server gave no window"
                continue
            self.conn.send_data(sid, data[:n])
            data = data[n:]
        if end:
            self.conn.end_stream(sid)

    def pump(self, until, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while not until():
            left = deadline - time.monotonic()
            if left <= 0 or self.closed:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                data = b""
            if not data:
                self.closed = True
                break
            self.events += self.conn.receive_data(data)
            self.flush()
        return until()

    def of(self, kind, sid=None):
        return [e for e in self.events if isinstance(e, kind) and (sid is None or getattr(e, "stream_id", None) == sid)]

    def ended(self, sid):
        return bool(self.of(h2.events.StreamEnded, sid) or self.of(h2.events.StreamReset, sid))

    def body(self, sid):
        return b"".join(e.data for e in self.of(h2.events.DataReceived, sid))

    def headers(self, sid):
        return dict(self.of(h2.events.ResponseReceived, sid)[0].headers)

    def trailers(self, sid):
        found = self.of(h2.events.TrailersReceived, sid)
        return dict(found[0].headers) if found else {}

    def terminated(self):
        found = self.of(h2.events.ConnectionTerminated)
        return found[0] if found else None

    def close(self):
        self.sock.close()


@pytest.fixture
def raw(server):
    clients = []

    def make(**kw):
        c = H2Client(server.port, **kw)
        clients.append(c)
        return c

    yield make
    for c in clients:
        c.close()


def ack_all(c, sid):
    for e in c.of(h2.events.DataReceived, sid):
        if not getattr(e, "_acked", False):
            c.conn.acknowledge_received_data(e.flow_controlled_length, sid)
            e._acked = True
    c.flush()


def test_reply_waits_for_the_clients_window(raw):
    c = raw(window=1000)
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    sid = c.request(b"w" * 5000)
    # Without window updates only the first 1000 octets may come.
    c.pump(lambda: False, timeout=0.5 * SCALE)
    assert sum(e.flow_controlled_length for e in c.of(h2.events.DataReceived, sid)) == 1000
    assert not c.ended(sid)
    assert wait_acking(c, sid)
    assert c.body(sid) == grpc_message(b"echo:" + b"w" * 5000)
    assert c.trailers(sid) == {"grpc-status": "0"}
    assert max(len(e.data) for e in c.of(h2.events.DataReceived, sid)) <= 1000


def wait_acking(c, sid, timeout=WAIT):
    """Waits for the end of a stream, giving window for what arrives."""
    deadline = time.monotonic() + timeout
    while not c.ended(sid) and time.monotonic() < deadline and not c.closed:
        ack_all(c, sid)
        c.pump(lambda: c.ended(sid), timeout=0.2)
    return c.ended(sid)


def test_request_body_beyond_the_initial_window_is_given_window(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    body = b"b" * 300000  # several times the connection's 65535
    sid = c.request(None, end=False)
    sent = 0
    message = grpc_message(body)
    deadline = time.monotonic() + WAIT
    while sent < len(message) and time.monotonic() < deadline:
        n = min(len(message) - sent, c.conn.max_outbound_frame_size, c.conn.local_flow_control_window(sid))
        if n == 0:
            c.pump(lambda: c.conn.local_flow_control_window(sid) > 0, timeout=1)
            continue
        c.conn.send_data(sid, message[sent:sent + n])
        sent += n
        c.flush()
    assert sent == len(message), "the server stopped giving window"
    c.conn.end_stream(sid)
    c.flush()
    assert wait_acking(c, sid)
    assert c.body(sid) == grpc_message(b"echo:" + body)


def test_error_reply_is_headers_only(raw):
    c = raw()
    sid = c.request(b"status:450")
    assert c.pump(lambda: c.ended(sid))
    h = c.headers(sid)
    assert h[":status"] == "450"
    assert h["grpc-status"] == "450"
    assert h["grpc-message"] == "failed on request"
    assert c.body(sid) == b""


@pytest.mark.parametrize("code,status", [(2000, "500"), (600, "500"), (199, "500"), (404, "404")])
def test_codes_outside_http_statuses_go_out_as_500(raw, code, status):
    c = raw()
    sid = c.request(b"status:%d" % code)
    assert c.pump(lambda: c.ended(sid))
    assert c.headers(sid)[":status"] == status
    assert c.headers(sid)["grpc-status"] == str(code)


def test_interleaved_slow_and_fast_streams(raw):
    c = raw()
    slow = c.request(b"slow:300")
    fast = [c.request(b"f%d" % i) for i in range(20)]
    assert c.pump(lambda: all(c.ended(s) for s in fast), timeout=WAIT)
    assert not c.ended(slow)
    assert c.pump(lambda: c.ended(slow))
    assert c.body(slow) == grpc_message(b"late")
    for i, s in enumerate(fast):
        assert c.body(s) == grpc_message(b"echo:f%d" % i)


def test_ping_is_answered(raw):
    c = raw()
    c.conn.ping(b"12345678")
    c.flush()
    assert c.pump(lambda: c.of(h2.events.PingAckReceived))
    assert c.of(h2.events.PingAckReceived)[0].ping_data == b"12345678"


def raw_frame(kind, flags, sid, payload):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", sid) + payload


@pytest.mark.parametrize("name,frame,code", [
    ("DATA on stream 0", raw_frame(0, 1, 0, b"x"), PROTOCOL_ERROR),
    ("PING on a stream", raw_frame(6, 0, 1, b"12345678"), PROTOCOL_ERROR),
    ("SETTINGS on a stream", raw_frame(4, 0, 3, b""), PROTOCOL_ERROR),
    ("MAX_FRAME_SIZE too small", raw_frame(4, 0, 0, struct.pack(">HI", 5, 1000)), PROTOCOL_ERROR),
    ("window overflow", raw_frame(8, 0, 0, struct.pack(">I", 0x7fffffff)), FLOW_CONTROL_ERROR),
    ("bad HPACK index", raw_frame(1, 5, 1, b"\xff\x7f"), COMPRESSION_ERROR),
])
def test_protocol_errors_get_goaway_and_close(raw, name, frame, code):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    c.sock.sendall(frame)
    data = b""
    deadline = time.monotonic() + WAIT
    c.sock.settimeout(WAIT)
    while time.monotonic() < deadline:
        try:
            chunk = c.sock.recv(65536)
        except (socket.timeout, ConnectionResetError):
            break
        if not chunk:
            break
        data += chunk
    # The last frame before the close is the GOAWAY.
    i, last = 0, None
    while i + 9 <= len(data):
        n = int.from_bytes(data[i:i + 3], "big")
        last = (data[i + 3], data[i + 9:i + 9 + n])
        i += 9 + n
    assert last is not None and last[0] == 7, name
    assert int.from_bytes(last[1][4:8], "big") == code, name


def test_hpack_bomb_is_refused(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    # One 4000-octet entry added to the table, then referenced again and again.
    block = b"\x40\x01x\x7f" + bytes([(4000 - 127) % 128 | 0x80, (4000 - 127) // 128]) + b"a" * 4000 + b"\xbe" * 20
    c.sock.sendall(raw_frame(1, 5, 1, block))
    c.pump(lambda: c.terminated() is not None)
    assert c.terminated() is not None
    assert c.terminated().error_code == COMPRESSION_ERROR


def test_body_over_the_limit_is_413(start_server):
    server = start_server(max_body=1000)
    c = H2Client(server.port)
    try:
        sid = c.request(b"z" * 2000, end=False)
        assert c.pump(lambda: c.ended(sid))
        assert c.headers(sid)[":status"] == "413"
        ok = c.request(b"z" * 995)
        assert c.pump(lambda: c.ended(ok))
        assert c.body(ok) == grpc_message(b"echo:" + b"z" * 995)
    finally:
        c.close()


def test_waiting_streams_get_408_at_the_time_out_then_goaway(start_server):
    server = start_server(keepalive=700 * SCALE)
    c = H2Client(server.port)
    try:
        done = c.request(b"quick")
        waiting = [c.request(b"slow:%d" % (20000 * SCALE)) for _ in range(3)]
        assert c.pump(lambda: c.ended(done))
        assert c.pump(lambda: c.terminated() is not None, timeout=WAIT)
        for s in waiting:
            assert c.headers(s)[":status"] == "408"
            assert c.headers(s)["grpc-status"] == "408"
            assert c.headers(s)["grpc-message"] == "Response Timeout."
        assert c.terminated().error_code == NO_ERROR
        assert c.terminated().last_stream_id == waiting[-1]
        assert c.pump(lambda: c.closed, timeout=WAIT)
    finally:
        c.close()


def test_idle_connection_goes_away(start_server):
    server = start_server(keepalive=500 * SCALE)
    c = H2Client(server.port)
    try:
        start = time.monotonic()
        assert c.pump(lambda: c.terminated() is not None, timeout=WAIT)
        assert time.monotonic() - start >= 0.4 * SCALE
        assert c.terminated().error_code == NO_ERROR
        assert c.pump(lambda: c.closed, timeout=WAIT)
    finally:
        c.close()


def test_activity_keeps_a_connection_with_a_waiting_stream_open(start_server):
    server = start_server(keepalive=800 * SCALE)
    c = H2Client(server.port)
    try:
        sid = c.request(b"slow:%d" % (1500 * SCALE))
        # Pings now and then: the connection is not idle, the stream is answered.
        deadline = time.monotonic() + 4 * SCALE
        while not c.ended(sid) and time.monotonic() < deadline:
            c.conn.ping(b"keepwarm")
            c.flush()
            c.pump(lambda: c.ended(sid), timeout=0.3 * SCALE)
        assert c.ended(sid)
        assert c.body(sid) == grpc_message(b"late")
    finally:
        c.close()


def test_refused_streams_beyond_the_announced_limit(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.RemoteSettingsChanged))
    limit = c.conn.remote_settings.max_concurrent_streams
    assert limit == 10240
    # Raw frames: the h2 package itself keeps to the limit.
    enc = c.conn.encoder
    frames = []
    for i in range(limit + 1):
        block = enc.encode([(":method", "POST"), (":path", "/p"), (":scheme", "http")])
        frames.append(raw_frame(1, 4, 2 * i + 1, block))  # open, body to follow
    c.sock.sendall(b"".join(frames))
    refused = 2 * limit + 1
    data = b""
    deadline = time.monotonic() + WAIT
    c.sock.settimeout(1)
    found = None
    while time.monotonic() < deadline and found is None:
        try:
            chunk = c.sock.recv(65536)
        except socket.timeout:
            continue
        if not chunk:
            break
        data += chunk
        i = 0
        while i + 9 <= len(data):
            n = int.from_bytes(data[i:i + 3], "big")
            if i + 9 + n > len(data):
                break
            if data[i + 3] == 3:
                found = (int.from_bytes(data[i + 5:i + 9], "big"), int.from_bytes(data[i + 9:i + 13], "big"))
            i += 9 + n
    assert found == (refused, REFUSED_STREAM)


# ---- malformed requests -------------------------------------------------------------

def literal_block(fields):
    """A header block of literals without indexing: it leaves the peer's table as it is."""
    out = b""
    for name, value in fields:
        assert len(name) < 127 and len(value) < 127
        out += b"\0" + bytes([len(name)]) + name + bytes([len(value)]) + value
    return out


GOOD = [(b":method", b"POST"), (b":scheme", b"http"), (b":path", b"/svc/Call"), (b":authority", b"t")]
HIDDEN_BODY = grpc_message(b"hidden")


def headers(sid, fields, end=False, flags=0):
    return raw_frame(1, 4 | (1 if end else 0) | flags, sid, literal_block(fields))


def data_frame(sid, payload, end=True):
    return raw_frame(0, 1 if end else 0, sid, payload)


MALFORMED = {
    "content-length above the body": headers(1, GOOD + [(b"content-length", b"99")]) + data_frame(1, HIDDEN_BODY),
    "content-length below the body": headers(1, GOOD + [(b"content-length", b"2")]) + data_frame(1, HIDDEN_BODY),
    "content-length across DATA frames": headers(1, GOOD + [(b"content-length", b"12")]) +
    data_frame(1, HIDDEN_BODY, end=False) + data_frame(1, b"zz"),
    "connection": headers(1, GOOD + [(b"connection", b"keep-alive")]) + data_frame(1, HIDDEN_BODY),
    "keep-alive": headers(1, GOOD + [(b"keep-alive", b"timeout=5")]) + data_frame(1, HIDDEN_BODY),
    "proxy-connection": headers(1, GOOD + [(b"proxy-connection", b"close")]) + data_frame(1, HIDDEN_BODY),
    "transfer-encoding": headers(1, GOOD + [(b"transfer-encoding", b"chunked")]) + data_frame(1, HIDDEN_BODY),
    "upgrade": headers(1, GOOD + [(b"upgrade", b"websocket")]) + data_frame(1, HIDDEN_BODY),
    "te: gzip": headers(1, GOOD + [(b"te", b"gzip")]) + data_frame(1, HIDDEN_BODY),
    ":method missing": headers(1, GOOD[1:]) + data_frame(1, HIDDEN_BODY),
    ":scheme missing": headers(1, [GOOD[0]] + GOOD[2:]) + data_frame(1, HIDDEN_BODY),
    ":path missing": headers(1, GOOD[:2] + GOOD[3:]) + data_frame(1, HIDDEN_BODY),
    ":path empty": headers(1, GOOD[:2] + [(b":path", b"")]) + data_frame(1, HIDDEN_BODY),
    ":path twice": headers(1, GOOD + [(b":path", b"/other")]) + data_frame(1, HIDDEN_BODY),
    ":method twice": headers(1, [(b":method", b"GET")] + GOOD) + data_frame(1, HIDDEN_BODY),
    "unknown pseudo-field": headers(1, GOOD + [(b":foo", b"x")]) + data_frame(1, HIDDEN_BODY),
    ":status in a request": headers(1, [(b":status", b"200")] + GOOD) + data_frame(1, HIDDEN_BODY),
    "pseudo-field after a regular field": headers(1, GOOD[:2] + [(b"x-a", b"1"), GOOD[2]]) +
    data_frame(1, HIDDEN_BODY),
    "pseudo-field in trailers": headers(1, GOOD) + data_frame(1, HIDDEN_BODY, end=False) +
    headers(1, [(b":path", b"/t")], end=True),
    "upper-case field name": headers(1, GOOD + [(b"X-Upper", b"1")]) + data_frame(1, HIDDEN_BODY),
    "HEADERS depending on itself": raw_frame(1, 4 | 0x20, 1, struct.pack(">IB", 1, 16) + literal_block(GOOD)) +
    data_frame(1, HIDDEN_BODY),
}


def read_frames(sock, until, timeout):
    """Frames (type, flags, stream, payload) until until(frames) holds, the peer closes or time runs out."""
    data, frames = b"", []
    deadline = time.monotonic() + timeout
    while not until(frames) and time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        data += chunk
        while len(data) >= 9:
            n = int.from_bytes(data[:3], "big")
            if len(data) < 9 + n:
                break
            frames.append((data[3], data[4], int.from_bytes(data[5:9], "big") & 0x7fffffff, data[9:9 + n]))
            data = data[9 + n:]
    return frames


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_request_is_reset_and_the_valid_one_beside_it_answered(server, name):
    with socket.create_connection(("127.0.0.1", server.port)) as sock:
        sock.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + raw_frame(4, 0, 0, b"") + MALFORMED[name] +
                     headers(3, GOOD) + data_frame(3, grpc_message(b"valid")))

        def done(frames):
            return any(t == 1 and f & 1 and sid == 3 for t, f, sid, _ in frames)
        frames = read_frames(sock, done, WAIT)
    assert done(frames), frames
    on_one = [(t, p) for t, f, sid, p in frames if sid == 1]
    assert (3, struct.pack(">I", PROTOCOL_ERROR)) in on_one
    assert all(t in (3, 8) for t, _ in on_one), on_one  # a reset and window credit, nothing else
    assert not any(t == 7 for t, f, sid, p in frames)  # no GOAWAY
    replies = [p for t, f, sid, p in frames if t == 0]
    assert replies == [grpc_message(b"echo:valid")]
    assert all(b"hidden" not in p for t, f, sid, p in frames)


def test_methods_not_served_get_501_without_data(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    sids = []
    for method in ("HEAD", "OPTIONS", "PUT", "DELETE"):
        sid = c.conn.get_next_available_stream_id()
        c.conn.send_headers(sid, [(":method", method), (":scheme", "http"), (":path", "/x"), (":authority", "t")],
                            end_stream=True)
        sids.append(sid)
    c.flush()
    assert c.pump(lambda: all(c.ended(s) for s in sids))
    for sid in sids:
        assert c.headers(sid)[":status"] == "501"
        assert c.body(sid) == b""
    sid = c.request(b"still")
    assert c.pump(lambda: c.ended(sid))
    assert c.body(sid) == grpc_message(b"echo:still")


def test_header_list_over_the_announced_size_is_431_and_others_go_on(raw):
    c = raw()
    c.pump(lambda: c.of(h2.events.SettingsAcknowledged))
    # The h2 package keeps to what the server announces; raw frames do not.
    big = (b"x-big", b"b" * 100)
    block = literal_block(GOOD + [big] * 70)
    c.sock.sendall(raw_frame(1, 5, 1, block))
    frames = read_frames(c.sock, lambda fs: any(sid == 1 and f & 1 for t, f, sid, _ in fs), WAIT)
    mine = [(t, p) for t, f, sid, p in frames if sid == 1]
    assert len(mine) == 1 and mine[0][0] == 1
    assert b":status\x03431" in mine[0][1]
    # The connection and its decoder go on.
    c.sock.sendall(headers(3, GOOD) + data_frame(3, grpc_message(b"next")))
    frames = read_frames(c.sock, lambda fs: any(sid == 3 and f & 1 for t, f, sid, _ in fs), WAIT)
    assert [p for t, f, sid, p in frames if t == 0 and sid == 3] == [grpc_message(b"echo:next")]


# ---- through a queued service in a host process ------------------------------------



@pytest.fixture
def queued_host(host):
    def go(config):
        return queued_python_host(host, config, WAIT)

    def end(h):
        h.end()
        h.assert_clean(SANITIZER_REPORTS)

    yield from factory(go, end)


def test_queued_service_answers_grpc_calls_from_host_threads(queued_host):
    server = queued_host({"rpc": {"max_queue_size": 1000}})
    bodies = [b"m%d" % i for i in range(300)] + [b"x" * 200000]
    assert grpc_calls(server, bodies, parallel=32) == [b"q:" + b for b in bodies]


def test_queued_service_error_codes_and_guard(queued_host):
    server = queued_host({"rpc": {"token": "s3cret"}})
    c = H2Client(server.port)
    try:
        denied = c.request(b"hello")
        allowed = c.request(b"hello", extra=[("authorization", "Bearer s3cret")])
        failed = c.request(b"error:503", extra=[("authorization", "s3cret")])
        assert c.pump(lambda: all(c.ended(s) for s in (denied, allowed, failed)))
        assert c.headers(denied)[":status"] == "401"
        assert c.headers(denied)["grpc-message"] == "Authorization failed."
        assert c.body(allowed) == grpc_message(b"q:hello")
        assert c.headers(failed)[":status"] == "503"
        assert c.headers(failed)["grpc-status"] == "503"
        assert c.headers(failed)["grpc-message"] == "refused: 100%25 sure"
    finally:
        c.close()


def test_queued_service_busy_refusals_give_the_window_back(queued_host):
    server = queued_host({"rpc": {"max_queue_size": 0}})
    c = H2Client(server.port)
    try:
        # One request occupies the host threads' queue; the rest are refused
        # with 450, and their bodies must not shrink the connection's window.
        first = [c.request(b"sleep:%d" % (300 * SCALE)) for _ in range(4)]
        refused = []
        for _ in range(40):
            refused.append(c.request(b"r" * 4000))
        assert c.pump(lambda: all(c.ended(s) for s in refused + first), timeout=WAIT * 2)
        statuses = [c.headers(s)[":status"] for s in refused]
        assert "450" in statuses
        assert c.conn.outbound_flow_control_window >= 65535 - 8000
        assert all(c.body(s) == grpc_message(b"woke") for s in first if c.headers(s)[":status"] == "200")
    finally:
        c.close()
