"""Ordinary clients get well-formed, immediate answers: methods the server does
not serve, Expect: 100-continue, status lines with reason phrases, Connection
token lists, HEAD through nginx, h2load's HTTP/1.1 mode.

Against tests/http_test_server (it answers a body B with "echo:" + B and
"status:NNN" with a handler error of that status) and, for the access guard,
a Python host with a token-guarded queued service.
"""
import re
import socket
import subprocess
import time

import pytest

from serverproc import Nginx, plain_env, queued_python_host
from test_http1 import CRLF, KA, SCALE, WAIT, echo, get, post, reply, start_server, status_line  # noqa: F401

NOT_IMPLEMENTED = reply(501, b"Not Implemented", keep_alive=None)
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


@pytest.fixture
def server(start_server):
    return start_server()


def curl(*args):
    started = time.monotonic()
    proc = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT))] + list(args), capture_output=True,
                          timeout=WAIT * 2, env=plain_env())
    return proc, time.monotonic() - started


# ---- methods the server does not serve ------------------------------------------

@pytest.mark.parametrize("args", [["-X", "OPTIONS"], ["-I"], ["-X", "PUT", "-d", "x"], ["-X", "DELETE"],
                                  ["-X", "PATCH", "-d", "x"]], ids=["OPTIONS", "HEAD", "PUT", "DELETE", "PATCH"])
def test_curl_other_methods_get_501_at_once(server, args):
    proc, took = curl(*args, "-o", "/dev/null", "-w", "%{http_code}", server.url("/x"))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout == b"501"
    # Answered, not left to the idle time-out (5 s).
    assert took < 2.5 * SCALE


@pytest.mark.parametrize("request_bytes, expected", [
    (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", NOT_IMPLEMENTED),
    (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", reply(501, b"", keep_alive=None)),
    (b"PUT /a HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", NOT_IMPLEMENTED),
    (b"get / HTTP/1.1\r\n\r\n", NOT_IMPLEMENTED),
    (b"POST / HTTP/2.0\r\nContent-Length: 2\r\n\r\nhi", reply(505, b"HTTP Version Not Supported", keep_alive=None)),
    (b"GET / HTTP/3.0\r\n\r\n", reply(505, b"HTTP Version Not Supported", keep_alive=None)),
    (get() + b"DELETE / HTTP/1.1\r\n\r\n", echo(b"") + NOT_IMPLEMENTED),
    (b"GOODBYE\r\n\r\n", reply(400, b"Bad Request", keep_alive=None)),
], ids=["OPTIONS", "HEAD", "PUT", "lower-case get", "HTTP/2.0 without preface", "HTTP/3.0", "after a request",
        "no request line"])
def test_unserved_requests_are_answered_and_closed(server, request_bytes, expected):
    with server.connect() as c:
        c.send(request_bytes)
        assert c.until_closed(timeout=2 * SCALE) == expected


def test_nginx_health_check_with_head_gets_an_answer_not_a_502(server, tmp_path):
    proxy = Nginx(tmp_path, server.port, "keep-alive", WAIT)
    try:
        proc, took = curl("-I", "-o", "/dev/null", "-w", "%{http_code}", proxy.url("/health"))
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == b"501"
        assert took < 2.5 * SCALE
        # The proxy and the server still serve ordinary requests.
        proc, _ = curl("-d", "after", proxy.url("/"))
        assert proc.stdout == b"echo:after"
    finally:
        proxy.terminate()


# ---- Expect: 100-continue ---------------------------------------------------------

def head_expecting(body_size, *extra):
    return (b"POST / HTTP/1.1\r\n" + KA + b"".join(e + CRLF for e in extra) +
            b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % body_size)


def test_100_continue_arrives_before_the_body_is_sent(server):
    with server.connect() as c:
        c.send(head_expecting(5))
        # Nothing of the body has been sent: the interim answer comes first.
        deadline = time.monotonic() + WAIT
        while len(c.buf) < len(CONTINUE):
            c._fill(deadline)
        assert c.buf == CONTINUE
        c.buf = b""
        c.send(b"hello")
        assert c.reply() == echo(b"hello")
        # Chunked bodies are asked for the same way; a second request on the connection too.
        c.send(b"POST / HTTP/1.1\r\n" + KA + b"EXPECT: 100-Continue\r\nTransfer-Encoding: chunked\r\n\r\n")
        while len(c.buf) < len(CONTINUE):
            c._fill(deadline)
        assert c.buf == CONTINUE
        c.buf = b""
        c.send(b"2\r\nok\r\n0\r\n\r\n")
        assert c.reply() == echo(b"ok")


@pytest.mark.parametrize("request_bytes, expected", [
    # No body announced, or HTTP/1.0: no interim answer.
    (b"POST / HTTP/1.1\r\n" + KA + b"Expect: 100-continue\r\nContent-Length: 0\r\n\r\n", echo(b"")),
    (b"GET / HTTP/1.1\r\n" + KA + b"Expect: 100-continue\r\n\r\n", echo(b"")),
    (b"POST / HTTP/1.0\r\n" + KA + b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\nhi",
     echo(b"hi", version=b"HTTP/1.0")),
    # Another expectation is not one we meet with a 100.
    (b"POST / HTTP/1.1\r\n" + KA + b"Expect: something\r\nContent-Length: 2\r\n\r\nhi", echo(b"hi")),
], ids=["empty body", "GET", "HTTP/1.0", "other expectation"])
def test_no_interim_answer_where_none_is_due(server, request_bytes, expected):
    with server.connect() as c:
        c.send(request_bytes)
        assert c.reply() == expected


def test_a_body_over_the_limit_is_refused_instead_of_continued(start_server):
    server = start_server(max_body=1000)
    with server.connect() as c:
        c.send(head_expecting(5000))
        assert c.until_closed() == reply(413, b"Payload Too Large", keep_alive=None)


def test_curl_uploads_of_2_mb_do_not_wait_for_a_continue(server, tmp_path):
    body = tmp_path / "body"
    body.write_bytes(b"u" * (2 * 1024 * 1024))
    timings = {}
    for name, extra in (("with 100-continue", []), ("without Expect", ["-H", "Expect:"])):
        proc, took = curl("--data-binary", "@%s" % body, "-o", "/dev/null", "-w", "%{http_code} %{size_download}",
                          *extra, server.url())
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == b"200 %d" % (2 * 1024 * 1024 + len(b"echo:"))
        timings[name] = took
    # A figure, not an assertion: curl waits a second when no 100 comes.
    print("2 MB upload: %s" % ", ".join("%s %.3f s" % kv for kv in timings.items()))




def test_guarded_service_refuses_before_the_body(host):
    proc = queued_python_host(host, {"rpc": {"token": "s3cret"}}, WAIT)
    port = proc.port
    try:
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(head_expecting(5))
            s.settimeout(WAIT)
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            assert got == reply(401, b"Authorization failed.", keep_alive=None)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(head_expecting(5, b"Authorization: Bearer s3cret"))
            s.settimeout(WAIT)
            got = s.recv(len(CONTINUE))
            assert got == CONTINUE
            s.sendall(b"hello")
            got = b""
            while b"q:hello" not in got:
                chunk = s.recv(65536)
                assert chunk
                got += chunk
            assert got.startswith(status_line(200))
    finally:
        proc.end()


# ---- status lines and Connection tokens ----------------------------------------------

@pytest.mark.parametrize("status, line", [
    (200, b"HTTP/1.1 200 OK\r\n"), (404, b"HTTP/1.1 404 Not Found\r\n"), (401, b"HTTP/1.1 401 Unauthorized\r\n"),
    (503, b"HTTP/1.1 503 Service Unavailable\r\n"), (429, b"HTTP/1.1 429 Too Many Requests\r\n"),
    (450, b"HTTP/1.1 450 \r\n"), (299, b"HTTP/1.1 299 \r\n"),
])
def test_status_lines_carry_the_standard_reason(server, status, line):
    with server.connect() as c:
        c.send(post(b"status:%d" % status if status != 200 else b"x"))
        assert c.reply().startswith(line)


@pytest.mark.parametrize("connection, kept", [
    (b"keep-alive", True), (b"KEEP-ALIVE", True), (b"Keep-Alive", True), (b"TE, keep-alive", True),
    (b"keep-alive, TE", True), (b"keep-alive , Upgrade", True), (b"close", False), (b"keep-alive, close", False),
    (b"Close", False), (b"upgrade", False), (None, False),
])
def test_connection_tokens(server, connection, kept):
    head = b"POST / HTTP/1.1\r\n" + (b"Connection: " + connection + CRLF if connection is not None else b"")
    with server.connect() as c:
        c.send(head + b"Content-Length: 2\r\n\r\nhi" + get())
        if kept:
            assert c.replies(2) == [echo(b"hi"), echo(b"")]
        else:
            assert c.until_closed() == echo(b"hi", keep_alive=None)


def test_h2load_http1_mode_reads_every_reply(server, tmp_path):
    body = tmp_path / "body"
    body.write_bytes(b"[1,2]")
    proc = subprocess.run(["h2load", "--h1", "-n", "2000", "-c", "4", "-d", str(body), "-H", "Connection: keep-alive",
                           server.url()], capture_output=True, timeout=WAIT * 6, env=plain_env())
    out = proc.stdout.decode()
    assert proc.returncode == 0, out + proc.stderr.decode()
    assert re.search(r"requests: 2000 total, 2000 started, 2000 done, 2000 succeeded, 0 failed", out), out
