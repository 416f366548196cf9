"""A service made by the context's factory, driven over real sockets."""

import json
import os
import socket
import stat
import subprocess

import pytest

from serverproc import BUILD_DIR, ServerProcess, read_reply

SERVICE_HOST = os.path.join(BUILD_DIR, "examples", "service_host")

pytestmark = pytest.mark.skipif(not os.path.exists(SERVICE_HOST), reason="service_host not built")


def post(path, body=b"", headers=None):
    lines = [f"POST {path} HTTP/1.1", "Connection: keep-alive", f"Content-Length: {len(body)}"]
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


class Client:
    def __init__(self, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(10)
        self.sock.connect(address)
        self.buf = b""

    def call(self, request):
        self.sock.sendall(request)
        return self.reply()

    def reply(self):
        got = read_reply(self.sock, self.buf)
        if got is None:
            return None
        status, _, body, self.buf = got
        return status, body

    def close(self):
        self.sock.close()


class ServiceHost(ServerProcess):
    def __init__(self, tmp_path, endpoint, args=(), config=None):
        super().__init__([SERVICE_HOST, endpoint, *args], tmp_path, config, ready=r"READY\s+(?P<port>\S+).*\n?",
                         wait=60, stdin=subprocess.PIPE, name="host")

    def stop(self):
        code = self.end()
        return code, self.stderr()


def run_host(tmp_path, endpoint, config=None):
    env = dict(os.environ)
    env.pop("SERVICE_CONFIG", None)
    if config is not None:
        env["SERVICE_CONFIG"] = json.dumps(config)
    return subprocess.run([SERVICE_HOST, endpoint], cwd=tmp_path, env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=60)


def free_range():
    """Two adjacent free ports."""
    for _ in range(100):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            p = s.getsockname()[1]
        if p >= 65535:
            continue
        try:
            with socket.socket() as t:
                t.bind(("127.0.0.1", p + 1))
            return p
        except OSError:
            continue
    pytest.skip("no adjacent free ports")


def test_tcp_service_routes_each_request_and_guards_builtins(tmp_path):
    lower = free_range()
    config = {"rpc": {"port_lowerbound": lower, "port_upperbound": lower + 2, "assistants": "ping,prop",
                      "private_token": "PRIVATE-T"}}
    host = ServiceHost(str(tmp_path), "127.0.0.1:0",
                       ["--inject", "/inj", "--inject-token", "/guarded", "GT"], config)
    try:
        assert lower <= host.port < lower + 2
        c = Client(("127.0.0.1", host.port))
        steps = [
            (post("/inj", b"1"), (200, b"inj:1")),
            (post("/inj?q=1", b"2"), (200, b"own:2")),
            (post("/other", b"3"), (200, b"own:3")),
            (post("/inj", b"4"), (200, b"inj:4")),
            (post("/guarded", b"5"), (401, b"Authorization failed.")),
            (post("/guarded", b"6", {"Authorization": "Bearer GT"}), (200, b"inj:6")),
            (post("/guarded", b"7"), (401, b"Authorization failed.")),
            (post("/api/builtin/ping", b"ping"), (401, b"Authorization failed.")),
            (post("/api/builtin/ping", b"ping", {"Authorization": "PRIVATE-T"}), (200, b"pong")),
            (post("/api/builtin/prop", b"rpc.private_token", {"Authorization": "PRIVATE-T"}), None),
            (post("/x", b"8"), (200, b"own:8")),
        ]
        for request, expect in steps:
            status, body = c.call(request)
            if expect is None:
                assert status == 200 and b"PRIVATE-T" not in body
            else:
                assert (status, body) == expect, request
        c.close()
    finally:
        code, err = host.stop()
    assert code == 0, err
    assert "[INFO] install builtin handler ping to /api/builtin/ping" in err
    assert f"[INFO] RPC bound to port {host.port}, saved to property rpc.port" in err
    assert "PRIVATE-T" not in err


def test_async_service_answers_each_request_once(tmp_path):
    host = ServiceHost(str(tmp_path), "127.0.0.1:0", ["--async", "--inject", "/inj"],
                       {"rpc": {"assistants": "none"}})
    try:
        c = Client(("127.0.0.1", host.port))
        for i in range(20):
            path = "/inj" if i % 3 == 0 else "/q"
            status, body = c.call(post(path, str(i).encode()))
            assert status == 200
            assert body == (b"inj:" if path == "/inj" else b"own:") + str(i).encode()
        c.sock.settimeout(0.3)
        with pytest.raises(socket.timeout):
            c.sock.recv(1)
        c.close()
    finally:
        code, err = host.stop()
    assert code == 0, err


def test_unix_socket_service(tmp_path):
    path = str(tmp_path / "svc.sock")
    # A socket file left behind by a dead process.
    leftover = socket.socket(socket.AF_UNIX)
    leftover.bind(path)
    leftover.close()
    os.umask(0o000)
    try:
        host = ServiceHost(str(tmp_path), path, ["--inject", "/inj"], {"rpc": {"assistants": "ping"}})
    finally:
        os.umask(0o022)
    try:
        assert host.port == -1
        mode = os.lstat(path).st_mode
        assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
        c = Client(path)
        assert c.call(post("/api/builtin/ping", b"ping")) == (200, b"pong")
        assert c.call(post("/inj", b"1")) == (200, b"inj:1")
        assert c.call(post("/else", b"2")) == (200, b"own:2")
        c.close()
        # A second host does not take over the live socket.
        second = run_host(str(tmp_path), path)
        assert second.returncode == 1
        assert "service failed: bind" in second.stderr
    finally:
        code, err = host.stop()
    assert code == 0, err
    assert not os.path.exists(path)


def test_endpoint_refusals(tmp_path):
    plain = tmp_path / "plain"
    plain.write_text("keep")
    cases = [
        ("localhost", "neither a port nor a socket path"),
        ("h:80?x", "neither a port nor a socket path"),
        ("[::1]:80", "neither a port nor a socket path"),
        (str(plain), "service failed: bind"),
        (str(tmp_path / ("x" * 120)), "service failed: bind"),
    ]
    for endpoint, text in cases:
        proc = run_host(str(tmp_path), endpoint)
        assert proc.returncode == 1, endpoint
        assert text in proc.stderr, (endpoint, proc.stderr)
    assert plain.read_text() == "keep"


def test_builtins_behind_generated_tokens(tmp_path):
    """Without configured tokens the built-ins refuse what a client can guess."""
    seen = []
    for _ in range(2):
        host = ServiceHost(str(tmp_path), "127.0.0.1:0", [], {"rpc": {"assistants": "ping,prop"}})
        try:
            c = Client(("127.0.0.1", host.port))
            assert c.call(post("/api/builtin/ping", b"ping"))[0] == 401
            assert c.call(post("/api/builtin/ping", b"ping", {"Authorization": "Bearer "}))[0] == 401
            c.close()
        finally:
            code, err = host.stop()
        assert code == 0, err
        seen.append(err)
    assert seen[0].count("install builtin handler") == 2


QUEUED_HOST = """
lib = veltrine.load()
raw = lib.lib
if not hasattr(raw, "Veltrine_Context_QueuedService"):
    print("NO-QUEUED", flush=True)
    sys.exit(0)
raw.Veltrine_Context_QueuedService.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
raw.Veltrine_Context_QueuedService.restype = ctypes.c_void_p
raw.Veltrine_QueuedService_Read.argtypes = [ctypes.c_void_p]
raw.Veltrine_QueuedService_Read.restype = veltrine.Buffer
raw.Veltrine_QueuedService_Write.argtypes = [ctypes.c_void_p, veltrine.Buffer]
raw.Veltrine_QueuedService_Write.restype = None
raw.Veltrine_QueuedService_Free.argtypes = [ctypes.c_void_p, veltrine.Buffer]
raw.Veltrine_QueuedService_Free.restype = None
ctx = lib.context_create(2)
q = raw.Veltrine_Context_QueuedService(ctx, None)
print("PORT", lib.property_get("rpc.port", ""), flush=True)
while True:
    b = raw.Veltrine_QueuedService_Read(q)
    body = b.bytes()
    raw.Veltrine_QueuedService_Free(q, b)
    reply = b"queued:" + body
    out = ctypes.create_string_buffer(reply, len(reply))
    raw.Veltrine_QueuedService_Write(q, veltrine.Buffer(ctypes.cast(out, ctypes.c_void_p), 0, len(reply)))
    if body == b"quit":
        break
time.sleep(0.2)
os._exit(0)
"""


def test_queued_service_from_the_c_interface(host):
    port = free_range()
    config = json.dumps({"rpc": {"endpoint": f"127.0.0.1:{port}", "token": "QT", "assistants": "ping",
                                 "private_token": "PT"}})
    proc = host.start(QUEUED_HOST, config=config)
    try:
        line = proc.stdout.readline()
        if line.startswith("NO-QUEUED"):
            pytest.skip("the C interface has no queued service yet")
        assert line.split() == ["PORT", str(port)], line + proc.stderr.read()
        c = Client(("127.0.0.1", port))
        steps = [
            (post("/predict", b"1"), (401, b"Authorization failed.")),
            (post("/predict", b"2", {"Authorization": "Bearer QT"}), (200, b"queued:2")),
            (post("/api/builtin/ping", b"ping", {"Authorization": "QT"}), (401, b"Authorization failed.")),
            (post("/api/builtin/ping", b"ping", {"Authorization": "PT"}), (200, b"pong")),
            (post("/predict", b"quit", {"Authorization": "QT"}), (200, b"queued:quit")),
        ]
        for request, expect in steps:
            assert c.call(request) == expect, request
        c.close()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
