"""The queued service made by the context's factory, with real clients.

A Python host (the C interface through the ctypes binding) serves a queued
service: its reader threads answer a body B with "queued:" + B. Clients are
raw sockets, requests, curl and nginx as a pooling reverse proxy. Every test
has its own working directory, SERVICE_CONFIG and ports on 127.0.0.1.
"""

import base64
import hashlib
import socket
import subprocess
import time

import pytest
import requests

from conftest import BINDINGS, LIB, SANITIZED
from serverproc import (BAD_LOG, Nginx, ServerProcess, established_from, factory, http_date, oru, plain_env,
                        read_reply, signed)

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE

SVC_TOKEN = "svc-Tok3n-q7"
PRIV_TOKEN = "PRIV7TOKEN2X"
DENIED = (401, b"Authorization failed.")

HOST_CODE = r'''
import os, sys, threading
import veltrine

endpoint, readers, inject = sys.argv[1], int(sys.argv[2]), sys.argv[3]
lib = veltrine.load()
ctx = lib.context_create(2)
q = lib.queued_service(ctx, endpoint)
if inject:
    q.inject(inject, lambda body: b"py:" + body)

def serve():
    while True:
        body = q.read()
        q.write(b"queued:" + body)

def start(n):
    for _ in range(n):
        threading.Thread(target=serve, daemon=True).start()

start(readers)
print("PORT", lib.property_get("rpc.port", "?"), flush=True)
for line in sys.stdin:
    if line.strip() == "go":
        start(1)
        print("GOING", flush=True)
sys.stdout.flush()
os._exit(0)
'''


def port_range(n):
    """The first of n consecutive ports that are free now."""
    for _ in range(200):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            first = s.getsockname()[1]
        if first + n > 65535:
            continue
        socks = []
        try:
            for p in range(first, first + n):
                t = socket.socket()
                socks.append(t)
                t.bind(("127.0.0.1", p))
            return first
        except OSError:
            continue
        finally:
            for t in socks:
                t.close()
    pytest.skip("no range of free ports")


class QueuedHost(ServerProcess):
    """The Python host in its own process; its log goes to a file."""

    def __init__(self, workdir, config, endpoint="127.0.0.1:0", readers=2, inject=""):
        (workdir / "host.py").write_text(HOST_CODE)
        super().__init__(["/usr/bin/python3", str(workdir / "host.py"), endpoint, str(readers), inject], workdir,
                         config, extra_env={"PYTHONPATH": BINDINGS, "VELTRINE_LIB": LIB},
                         ready=r"PORT (?P<port>.*)\n?", wait=WAIT, start_timeout=WAIT * 3, stdin=subprocess.PIPE,
                         name="host")

    def line(self):
        return self.read_line(WAIT * 3)

    def command(self, text, ack):
        self.send(text)
        assert self.line().strip() == ack

    def stop(self):
        """Ends the host; it must still have been running and have logged no error."""
        assert self.alive(), self.stderr()
        code = self.end(WAIT * 3)
        self.assert_clean(BAD_LOG + ("Traceback",))
        return code


@pytest.fixture
def launch(tmp_path):
    yield from factory(lambda config, **kw: QueuedHost(tmp_path, config, **kw), ServerProcess.kill)


class Conn:
    """One HTTP/1.1 keep-alive connection; requests are written exactly as given."""

    def __init__(self, address):
        family = socket.AF_UNIX if isinstance(address, str) else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(WAIT)
        self.sock.connect(address)
        self.buf = b""

    def send(self, method, path, body=b"", headers=()):
        lines = ["%s %s HTTP/1.1" % (method, path), "Host: test", "Connection: keep-alive"]
        if body or method == "POST":
            lines.append("Content-Length: %d" % len(body))
        lines += ["%s: %s" % kv for kv in headers]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)

    def reply(self):
        """(status, header dict with lower-case names, body); None once closed."""
        got = read_reply(self.sock, self.buf)
        if got is None:
            return None
        status, fields, body, self.buf = got
        return status, fields, body

    def call(self, method, path, body=b"", headers=()):
        """(status, body) of one exchange that keeps the connection open."""
        self.send(method, path, body, headers)
        got = self.reply()
        assert got is not None, "connection closed after %s %s" % (method, path)
        status, fields, data = got
        assert fields.get("connection", "").lower() == "keep-alive", (method, path, fields)
        return status, data

    def close(self):
        self.sock.close()


def auth(value):
    return [("Authorization", value)]


def md5_b64(body):
    return base64.b64encode(hashlib.md5(body).digest()).decode()


def guarded_config(lower, n, **extra):
    rpc = {"port_lowerbound": lower, "port_upperbound": lower + n, "token": SVC_TOKEN,
           "private_token": PRIV_TOKEN, "assistants": "ping,prop,tell", "assistant_prefix": "/admin/"}
    rpc.update(extra)
    return {"rpc": rpc}


# ---- routing and admission, request by request --------------------------------

def test_routing_and_admission_follow_each_request_on_one_connection(launch):
    lower = port_range(8)
    host = launch(guarded_config(lower, 8), inject="/py")
    assert lower <= host.port < lower + 8
    c = Conn(("127.0.0.1", host.port))
    steps = [
        # injected path, then the service's own, then injected again
        ("POST", "/admin/ping", b"ping", auth(PRIV_TOKEN), (200, b"pong")),
        ("POST", "/predict", b"a", auth(SVC_TOKEN), (200, b"queued:a")),
        ("POST", "/admin/ping", b"ping", auth(PRIV_TOKEN), (200, b"pong")),
        # an admission covers its own request only
        ("POST", "/predict", b"b", [], DENIED),
        ("POST", "/admin/ping", b"ping", [], DENIED),
        ("POST", "/admin/ping", b"ping", auth("Bearer " + PRIV_TOKEN), (200, b"pong")),
        ("POST", "/admin/ping", b"ping", [], DENIED),
        # each route has its own token
        ("POST", "/admin/ping", b"ping", auth(SVC_TOKEN), DENIED),
        ("POST", "/predict", b"c", auth(PRIV_TOKEN), DENIED),
        ("POST", "/predict", b"d", auth("Bearer " + SVC_TOKEN), (200, b"queued:d")),
        # an injection without a token of its own is behind the service's token
        ("POST", "/py", b"x", [], DENIED),
        ("POST", "/py", b"x", auth(SVC_TOKEN), (200, b"py:x")),
        ("GET", "/predict", b"", auth(SVC_TOKEN), (200, b"queued:")),
        ("POST", "/py", b"y", auth(SVC_TOKEN), (200, b"py:y")),
        # paths are exact: the default prefix and a query reach the queue
        ("POST", "/api/builtin/ping", b"ping", auth(SVC_TOKEN), (200, b"queued:ping")),
        ("POST", "/admin/ping?x=1", b"ping", auth(SVC_TOKEN), (200, b"queued:ping")),
        ("POST", "/admin/ping?x=1", b"ping", auth(PRIV_TOKEN), DENIED),
        ("POST", "/admin/tell", b'{"app": {"flag": "on"}}', auth(PRIV_TOKEN), (200, b"")),
        ("POST", "/admin/prop", b"app.flag", auth(PRIV_TOKEN), (200, b"on")),
        ("POST", "/admin/prop", b"app.flag", [], DENIED),
        ("POST", "/predict", b"e", auth(SVC_TOKEN), (200, b"queued:e")),
    ]
    for method, path, body, headers, expect in steps:
        assert c.call(method, path, body, headers) == expect, (method, path, headers)
    for key in ("rpc.token", "rpc.private_token"):
        status, shown = c.call("POST", "/admin/prop", key.encode(), auth(PRIV_TOKEN))
        assert status == 200 and shown and SVC_TOKEN.encode() not in shown and PRIV_TOKEN.encode() not in shown
    c.close()
    assert host.stop() == 0
    log = host.stderr()
    assert "[INFO] RPC bound to port %d, saved to property rpc.port" % host.port in log
    for name in ("ping", "prop", "tell"):
        assert "[INFO] install builtin handler %s to /admin/%s" % (name, name) in log
    assert SVC_TOKEN not in log and PRIV_TOKEN not in log


def test_recorded_headers_do_not_carry_over_to_the_next_request(launch):
    host = launch(guarded_config(port_range(4), 4))
    c = Conn(("127.0.0.1", host.port))
    body = b"with-md5"
    md5 = md5_b64(body)
    now = http_date()
    # The first request sends Content-MD5 and Content-Type; the second signs
    # without them, which only matches when nothing of the first is left.
    first = [("Content-MD5", md5), ("Content-Type", "text/plain"), ("Date", now),
             ("Authorization", oru(SVC_TOKEN, "POST", "/predict", md5, "text/plain", now))]
    assert c.call("POST", "/predict", body, first) == (200, b"queued:with-md5")
    second = [("Date", now), ("Authorization", oru(SVC_TOKEN, "POST", "/predict", date=now))]
    assert c.call("POST", "/predict", b"other", second) == (200, b"queued:other")
    # The same on a built-in route, whose guard is made anew per route switch.
    ping_first = [("Content-Type", "a/b")] + signed(PRIV_TOKEN, "POST", "/admin/ping", ctype="a/b")
    assert c.call("POST", "/admin/ping", b"ping", ping_first) == (200, b"pong")
    ping_second = signed(PRIV_TOKEN, "POST", "/admin/ping")
    assert c.call("POST", "/admin/ping", b"ping", ping_second) == (200, b"pong")
    assert c.call("POST", "/admin/ping", b"ping", [("Content-Type", "a/b")]) == DENIED
    c.close()
    assert host.stop() == 0


def signature_cases():
    body = b"payload"
    md5 = md5_b64(body)
    now = http_date()
    def sig(method, resource, md5="", ctype="", date=None):
        return oru(SVC_TOKEN, method, resource, md5, ctype, now if date is None else date)

    dated = lambda *fields: [("Date", now)] + list(fields)  # noqa: E731
    ok = lambda b: (200, b"queued:" + b)  # noqa: E731
    return [
        ("plain token", "POST", "/predict", body, auth(SVC_TOKEN), ok(body)),
        ("Bearer token", "POST", "/predict", body, auth("Bearer " + SVC_TOKEN), ok(body)),
        ("lower-case bearer", "POST", "/predict", body, auth("bearer " + SVC_TOKEN), DENIED),
        ("trailing blank", "POST", "/predict", body, auth(SVC_TOKEN + " "), DENIED),
        ("two blanks after Bearer", "POST", "/predict", body, auth("Bearer  " + SVC_TOKEN), DENIED),
        ("other token", "POST", "/predict", body, auth(PRIV_TOKEN), DENIED),
        ("prefix of the token", "POST", "/predict", body, auth(SVC_TOKEN[:-1]), DENIED),
        ("no header", "POST", "/predict", body, [], DENIED),
        ("empty header", "POST", "/predict", body, auth(""), DENIED),
        ("signed, type and date", "POST", "/predict", body,
         [("Content-Type", "application/json"), ("Date", now),
          ("Authorization", sig("POST", "/predict", ctype="application/json", date=now))], ok(body)),
        ("signed, nothing but the date", "POST", "/predict", body, dated(*auth(sig("POST", "/predict"))), ok(body)),
        # the date binds the signature to a time: missing, unreadable or more
        # than 15 minutes off, it is refused
        ("signed without a date", "POST", "/predict", body, auth(sig("POST", "/predict")), DENIED),
        ("signed without a date, signed as empty", "POST", "/predict", body, auth(sig("POST", "/predict", date="")),
         DENIED),
        ("signed, date from 2001", "POST", "/predict", body,
         signed(SVC_TOKEN, "POST", "/predict", date="Mon, 01 Jan 2001 00:00:00 GMT"), DENIED),
        ("signed, date an hour ahead", "POST", "/predict", body,
         signed(SVC_TOKEN, "POST", "/predict", date=http_date(3600)), DENIED),
        ("signed, date unparsable", "POST", "/predict", body,
         signed(SVC_TOKEN, "POST", "/predict", date="yesterday"), DENIED),
        ("signed, date ten minutes ago", "POST", "/predict", body,
         signed(SVC_TOKEN, "POST", "/predict", date=http_date(-600)), ok(body)),
        ("signed, the other spellings of the header names", "POST", "/predict", body,
         [("Content-Md5", md5), ("Content-type", "t/x"), ("Date", now),
          ("authorization", sig("POST", "/predict", md5, "t/x", now))], ok(body)),
        # an all-lower-case date is not a field the parser knows: it is
        # neither signed nor seen, and a signature needs a date
        ("signed, unknown spelling of Date", "POST", "/predict", body,
         [("date", now), ("Authorization", sig("POST", "/predict", date=""))], DENIED),
        ("signed with the body's MD5", "POST", "/predict", body,
         dated(("Content-MD5", md5), ("Authorization", sig("POST", "/predict", md5))), ok(body)),
        ("signed MD5 of another body", "POST", "/predict", body,
         dated(("Content-MD5", md5_b64(b"other")), ("Authorization", sig("POST", "/predict", md5_b64(b"other")))),
         DENIED),
        ("signed, MD5 header changed", "POST", "/predict", body,
         dated(("Content-MD5", md5), ("Authorization", sig("POST", "/predict"))), DENIED),
        ("signed, date changed", "POST", "/predict", body,
         [("Date", now + "x"), ("Authorization", sig("POST", "/predict", date=now))], DENIED),
        ("signed, type not sent", "POST", "/predict", body,
         dated(*auth(sig("POST", "/predict", ctype="text/plain"))), DENIED),
        ("signed over another method", "POST", "/predict", body, dated(*auth(sig("GET", "/predict"))), DENIED),
        ("signed over another path", "POST", "/predict", body, dated(*auth(sig("POST", "/other"))), DENIED),
        ("signed path with its query", "POST", "/predict?a=1&b=2", body,
         dated(*auth(sig("POST", "/predict?a=1&b=2"))), ok(body)),
        ("signed path without its query", "POST", "/predict?a=1", body, dated(*auth(sig("POST", "/predict"))),
         DENIED),
        ("signed GET", "GET", "/predict", b"", dated(*auth(sig("GET", "/predict"))), ok(b"")),
        ("signed under another token", "POST", "/predict", body, signed(PRIV_TOKEN, "POST", "/predict", date=now),
         DENIED),
        ("lower-case scheme", "POST", "/predict", body, dated(*auth("oru " + sig("POST", "/predict")[4:])), DENIED),
        ("bare signature", "POST", "/predict", body, dated(*auth(sig("POST", "/predict")[4:])), DENIED),
        # the built-in route checks signatures the same way, from its first request on
        ("built-in signed", "POST", "/admin/ping", b"ping",
         [("Date", now), ("Authorization", oru(PRIV_TOKEN, "POST", "/admin/ping", date=now))], (200, b"pong")),
        ("built-in signed under the service token", "POST", "/admin/ping", b"ping",
         signed(SVC_TOKEN, "POST", "/admin/ping", date=now), DENIED),
        ("built-in signed with the body's MD5", "POST", "/admin/ping", b"ping",
         [("Content-MD5", md5_b64(b"ping"))] + signed(PRIV_TOKEN, "POST", "/admin/ping", md5_b64(b"ping"), date=now),
         (200, b"pong")),
        ("built-in signed MD5 of another body", "POST", "/admin/ping", b"ping",
         [("Content-MD5", md5_b64(b"pong"))] + signed(PRIV_TOKEN, "POST", "/admin/ping", md5_b64(b"pong"), date=now),
         DENIED),
        ("built-in signed, date from 2001", "POST", "/admin/ping", b"ping",
         signed(PRIV_TOKEN, "POST", "/admin/ping", date="Mon, 01 Jan 2001 00:00:00 GMT"), DENIED),
    ]


def test_tokens_and_signatures_are_checked_per_request(launch):
    host = launch(guarded_config(port_range(4), 4))
    cases = signature_cases()
    # All cases on one keep-alive connection, in order and shuffled backwards,
    # so every verdict is the request's own, whatever came before it.
    shared = Conn(("127.0.0.1", host.port))
    for name, method, path, body, headers, expect in cases + cases[::-1]:
        assert shared.call(method, path, body, headers) == expect, name
    shared.close()
    # And each as the first request of a fresh connection.
    for name, method, path, body, headers, expect in cases:
        c = Conn(("127.0.0.1", host.port))
        assert c.call(method, path, body, headers) == expect, "fresh connection: " + name
        c.close()
    assert host.stop() == 0


def test_requests_session_mixes_routes_and_tokens_on_one_connection(launch):
    host = launch(guarded_config(port_range(4), 4))
    base = "http://127.0.0.1:%d" % host.port
    steps = [
        ("/predict", b"1", {"Authorization": SVC_TOKEN}, (200, b"queued:1")),
        ("/admin/ping", b"ping", {"Authorization": "Bearer " + PRIV_TOKEN}, (200, b"pong")),
        ("/predict", b"2", {}, DENIED),
        ("/admin/ping", b"ping", {}, DENIED),
        ("/predict", b"3", dict(signed(SVC_TOKEN, "POST", "/predict", ctype="text/plain"),
                                **{"Content-Type": "text/plain"}), (200, b"queued:3")),
        ("/admin/ping", b"ping", {"Authorization": SVC_TOKEN}, DENIED),
        ("/predict", b"4", {"Authorization": "Bearer " + SVC_TOKEN}, (200, b"queued:4")),
    ]
    with requests.Session() as s:
        for _ in range(3):
            for path, body, headers, expect in steps:
                r = s.post(base + path, data=body, headers=headers, timeout=WAIT)
                assert (r.status_code, r.content) == expect, (path, headers)
                assert r.headers.get("Connection", "").lower() == "keep-alive"
        pool = s.get_adapter(base).poolmanager.connection_from_url(base)
        assert pool.num_connections == 1
    assert host.stop() == 0


# ---- queue bound and rate limit -----------------------------------------------

def curl_post(url, body, extra=()):
    proc = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "-o", "-", "-w", "\n%{http_code}",
                           "--data-binary", body, *extra, url],
                          capture_output=True, env=plain_env(), timeout=WAIT * 2)
    assert proc.returncode == 0, proc.stderr
    text, _, code = proc.stdout.rpartition(b"\n")
    return int(code), text


def test_queue_bound_refuses_with_server_busy(launch):
    lower = port_range(4)
    config = {"rpc": {"port_lowerbound": lower, "port_upperbound": lower + 4, "max_queue_size": 2,
                      "private_token": PRIV_TOKEN, "assistants": "tell"}}
    host = launch(config, readers=0)
    url = "http://127.0.0.1:%d/predict" % host.port
    # No reader: with a bound of 2, three requests wait (the check is "more
    # than the bound are waiting"), the next ones are refused.
    waiting = []
    for i in range(3):
        c = Conn(("127.0.0.1", host.port))
        c.send("POST", "/predict", b"w%d" % i)
        waiting.append(c)
        time.sleep(0.2 * SCALE)  # let it reach the queue before the next one
    for _ in range(2):
        assert curl_post(url, b"late") == (450, b"server busy")
    probe = Conn(("127.0.0.1", host.port))
    assert probe.call("POST", "/predict", b"p") == (450, b"server busy")
    # A larger bound takes effect for the next request: two more fit.
    tell = Conn(("127.0.0.1", host.port))
    assert tell.call("POST", "/api/builtin/tell", b'{"rpc": {"max_queue_size": 4}}', auth(PRIV_TOKEN)) == (200, b"")
    tell.close()
    for i in range(3, 5):
        c = Conn(("127.0.0.1", host.port))
        c.send("POST", "/predict", b"w%d" % i)
        waiting.append(c)
        time.sleep(0.2 * SCALE)
    assert probe.call("POST", "/predict", b"p") == (450, b"server busy")
    for c in waiting:
        c.sock.setblocking(False)
        with pytest.raises(BlockingIOError):
            c.sock.recv(1)
        c.sock.settimeout(WAIT)
    # A reader starts: every waiting request is answered, in order.
    host.command("go", "GOING")
    for i, c in enumerate(waiting):
        status, _, body = c.reply()
        assert (status, body) == (200, b"queued:w%d" % i)
        c.close()
    assert probe.call("POST", "/predict", b"p") == (200, b"queued:p")
    probe.close()
    assert curl_post(url, b"after") == (200, b"queued:after")
    assert host.stop() == 0


def burst(port, n, path="/predict"):
    """n requests one after another on one connection: statuses, bodies, seconds taken."""
    c = Conn(("127.0.0.1", port))
    start = time.monotonic()
    got = [c.call("POST", path, b"r%d" % i) for i in range(n)]
    elapsed = time.monotonic() - start
    c.close()
    return got, elapsed


def test_rate_limit_refuses_with_upto_ratelimit(launch):
    lower = port_range(4)
    host = launch({"rpc": {"port_lowerbound": lower, "port_upperbound": lower + 4, "rate_limit": 10,
                           "assistants": "none"}})
    assert "[INFO] ratelimiter start: max_qps: 10, interval 100000(microseconds)" in host.stderr()
    # After a quiet while the bucket holds its capacity of 10 tokens.
    time.sleep(1.5)
    got, elapsed = burst(host.port, 25)
    passed = [i for i, (status, body) in enumerate(got) if status == 200]
    refused = [reply for reply in got if reply[0] != 200]
    assert all(got[i] == (200, b"queued:r%d" % i) for i in passed)
    assert all(reply == (450, b"upto ratelimit") for reply in refused)
    # One token per 100 ms is added while the burst runs.
    assert 10 <= len(passed) <= 10 + int(elapsed / 0.1) + 1, (len(passed), elapsed)
    assert refused
    # The bucket refills at the configured rate.
    time.sleep(0.55)
    got, elapsed = burst(host.port, 15)
    passed = sum(1 for status, _ in got if status == 200)
    assert 3 <= passed <= 6 + int(elapsed / 0.1) + 1, (passed, elapsed)
    assert host.stop() == 0


@pytest.mark.parametrize("rate", [0, -5, 2000000])
def test_rate_limit_out_of_range_leaves_requests_unlimited(launch, rate):
    lower = port_range(4)
    host = launch({"rpc": {"port_lowerbound": lower, "port_upperbound": lower + 4, "rate_limit": rate,
                           "assistants": "none"}})
    got, _ = burst(host.port, 40)
    assert got == [(200, b"queued:r%d" % i) for i in range(40)]
    assert host.stop() == 0
    assert "[WARN] rate_limit is not support: %d" % rate in host.stderr()


# ---- Unix-domain socket -----------------------------------------------------

def curl_unix(sock_path, path, body=None, extra=()):
    args = ["curl", "-sS", "--max-time", str(WAIT), "--unix-socket", sock_path, "-o", "-", "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    proc = subprocess.run(args + list(extra) + ["http://localhost" + path], capture_output=True, env=plain_env(),
                          timeout=WAIT * 2)
    assert proc.returncode == 0, proc.stderr
    text, _, code = proc.stdout.rpartition(b"\n")
    return int(code), text


def test_unix_socket_service_over_curl(launch, tmp_path):
    sock_path = str(tmp_path / "q.sock")
    assert len(sock_path) <= 107
    config = {"rpc": {"token": SVC_TOKEN, "assistants": "ping,prop,tell"}}
    host = launch(config, endpoint=sock_path)
    assert host.port_text == ""
    steps = [
        # built-ins answer without a token on the socket
        ("/api/builtin/ping", b"ping", (), (200, b"pong")),
        ("/api/builtin/tell", b'{"app": {"mode": "unix"}}', (), (200, b"")),
        ("/api/builtin/prop", b"app.mode", (), (200, b"unix")),
        # the queued handler keeps its token
        ("/predict", b"1", (), DENIED),
        ("/predict", b"2", ("-H", "Authorization: Bearer " + SVC_TOKEN), (200, b"queued:2")),
        ("/predict", b"3", tuple(arg for name, value in signed(SVC_TOKEN, "POST", "/predict",
                                                                ctype="application/x-www-form-urlencoded")
                                 for arg in ("-H", "%s: %s" % (name, value))),
         (200, b"queued:3")),
    ]
    for path, body, extra, expect in steps:
        assert curl_unix(sock_path, path, body, extra) == expect, path
    status, shown = curl_unix(sock_path, "/api/builtin/prop", b"rpc.token")
    assert status == 200 and shown and SVC_TOKEN.encode() not in shown
    # One curl process, several requests on its one connection (the service
    # keeps a connection open only when the request asks for keep-alive).
    each = ["-sS", "-v", "--max-time", str(WAIT), "--unix-socket", sock_path, "-H", "Connection: keep-alive"]
    proc = subprocess.run(["curl", *each, "--data-binary", "ping", "http://localhost/api/builtin/ping",
                           "--next", *each, "-H", "Authorization: " + SVC_TOKEN, "--data-binary", "x",
                           "http://localhost/predict",
                           "--next", *each, "--data-binary", "ping", "http://localhost/api/builtin/ping"],
                          capture_output=True, env=plain_env(), timeout=WAIT * 2)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"pongqueued:xpong"
    assert proc.stderr.count(b"Re-using existing connection") == 2, proc.stderr
    assert host.stop() == 0
    assert "[INFO] install builtin handler ping to /api/builtin/ping" in host.stderr()


# ---- nginx with upstream keep-alive in front ----------------------------------

@pytest.fixture
def nginx(tmp_path):
    yield from factory(lambda upstream, connection: Nginx(tmp_path, upstream, connection, WAIT),
                       ServerProcess.terminate)


# The service keeps a connection open only for requests that ask for
# keep-alive, so nginx's pool holds its upstream connections only when it
# sends "Connection: keep-alive"; with the empty header each upstream
# connection serves one request. Admission must be per request either way.
@pytest.mark.parametrize("connection", ["keep-alive", ""])
def test_nginx_upstream_keepalive_never_lends_one_clients_admission(launch, nginx, connection):
    host = launch(guarded_config(port_range(4), 4))
    proxy = nginx(host.port, connection)
    url = "http://127.0.0.1:%d" % proxy.port
    # Three clients with their own connections to nginx, which pools the
    # upstream side: A has the token, B has none, C signs.
    clients = {name: requests.Session() for name in "ABC"}
    plan = {
        "A": ({"Authorization": SVC_TOKEN}, 200),
        "B": ({}, 401),
        "C": (dict(signed(SVC_TOKEN, "POST", "/predict", ctype="text/plain"), **{"Content-Type": "text/plain"}), 200),
    }
    upstream_ports = set()
    order = "ABABBCBAB" * 3
    for i, name in enumerate(order):
        headers, status = plan[name]
        body = ("%s%d" % (name, i)).encode()
        r = clients[name].post(url + "/predict", data=body, headers=headers, timeout=WAIT)
        assert r.status_code == status, (i, name, r.status_code, r.content)
        assert r.content == (b"queued:" + body if status == 200 else b"Authorization failed."), (i, name)
        upstream_ports |= established_from(host.port)
    # The built-ins behind the proxy: admission per request there too.
    for headers, expect in [({"Authorization": PRIV_TOKEN}, (200, b"pong")), ({}, DENIED),
                            ({"Authorization": "Bearer " + PRIV_TOKEN}, (200, b"pong")),
                            ({"Authorization": SVC_TOKEN}, DENIED)]:
        r = clients["A"].post(url + "/admin/ping", data=b"ping", headers=headers, timeout=WAIT)
        assert (r.status_code, r.content) == expect, headers
        upstream_ports |= established_from(host.port)
    for s in clients.values():
        s.close()
    if connection:
        # nginx sent every request over one pooled upstream connection.
        assert len(upstream_ports) == 1, upstream_ports
    assert host.stop() == 0
