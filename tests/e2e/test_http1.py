"""HTTP/1.1 serving path over real sockets, against tests/http_test_server.

The server answers a body B with "echo:" + B, "status:NNN" with a handler
error of that status and "slow:MS" from another thread after MS ms. Every
test gets its own server process, working directory and SERVICE_CONFIG.
"""
import http.client
import re
import select
import socket
import subprocess
import threading
import time

import pytest
import requests

from conftest import SANITIZED
from serverproc import TEST_SERVER, Closed, RawConn, ServerProcess, factory, plain_env

# Instrumented builds run several times slower; every time limit scales.
SCALE = 3 if SANITIZED else 1
IDLE_MS = 700 * SCALE      # rpc.keepalive of the tests that wait for time-outs
WAIT = 5.0 * SCALE         # generous limit for anything that should be prompt

CRLF = b"\r\n"
KA = b"Connection: keep-alive\r\n"


# ---- the server under test --------------------------------------------------

class TestServer(ServerProcess):
    __test__ = False

    def __init__(self, workdir, config, threads=None):
        super().__init__([TEST_SERVER] + ([str(threads)] if threads else []), workdir, config, wait=WAIT)

    def connect(self, rcvbuf=None):
        return Conn(self.port, rcvbuf)


@pytest.fixture
def start_server(tmp_path):
    def start(keepalive=5000, max_body=None, threads=None, hostname=None):
        rpc = {"keepalive": keepalive}
        if max_body is not None:
            rpc["http"] = {"max_body_size": max_body}
        config = {"rpc": rpc}
        if hostname is not None:
            config["oru"] = {"hostname": hostname}
        return TestServer(tmp_path, config, threads)

    yield from factory(start)


@pytest.fixture
def server(start_server):
    return start_server()


# ---- a raw client -------------------------------------------------------------

class Conn(RawConn):
    def send_pieces(self, pieces, pause=0.003):
        # The pause lets each piece arrive in a read of its own.
        for p in pieces:
            self.sock.sendall(p)
            time.sleep(pause)

    def reply(self, timeout=WAIT):
        """One whole reply: its head and the body its Content-Length announces."""
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        head_end = self.buf.index(b"\r\n\r\n") + 4
        m = re.search(rb"\r\nContent-Length: (\d+)\r\n", self.buf[:head_end])
        size = int(m.group(1)) if m else 0
        while len(self.buf) < head_end + size:
            self._fill(deadline)
        out, self.buf = self.buf[:head_end + size], self.buf[head_end + size:]
        return out

    def replies(self, n, timeout=WAIT):
        return [self.reply(timeout) for _ in range(n)]

    def until_closed(self, timeout=WAIT):
        """Everything up to the server's close."""
        deadline = time.monotonic() + timeout
        try:
            while True:
                self._fill(deadline)
        except Closed:
            out, self.buf = self.buf, b""
            return out

    def expect_closed(self, timeout=WAIT):
        assert self.until_closed(timeout) == b""

    def silent_for(self, seconds):
        """True when nothing arrives and the connection stays open for `seconds`."""
        try:
            self._fill(time.monotonic() + seconds)
        except socket.timeout:
            return True
        except Closed:
            return False
        return False


def post(body, *headers, keep_alive=True, version=b"HTTP/1.1", target=b"/"):
    head = b"POST " + target + b" " + version + CRLF + (KA if keep_alive else b"")
    head += b"".join(h + CRLF for h in headers)
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


def get(target=b"/", *headers, keep_alive=True):
    return (b"GET " + target + b" HTTP/1.1\r\n" + (KA if keep_alive else b"") +
            b"".join(h + CRLF for h in headers) + CRLF)


def chunked(chunks, *headers, keep_alive=True):
    head = b"POST / HTTP/1.1\r\n" + (KA if keep_alive else b"") + b"".join(h + CRLF for h in headers)
    body = b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"
    return head + b"Transfer-Encoding: chunked\r\n\r\n" + body


REASONS = {200: b"OK", 400: b"Bad Request", 401: b"Unauthorized", 404: b"Not Found", 408: b"Request Timeout",
           413: b"Content Too Large", 431: b"Request Header Fields Too Large", 500: b"Internal Server Error",
           501: b"Not Implemented", 503: b"Service Unavailable", 505: b"HTTP Version Not Supported"}


def status_line(status, version=b"HTTP/1.1"):
    """A status line with the standard reason phrase; an empty one for other codes."""
    return version + b" %d %s\r\n" % (status, REASONS.get(status, b""))


def reply(status, body, keep_alive=(5, 1000), version=b"HTTP/1.1", extra=b""):
    """The exact bytes of a reply; keep_alive=None means the closing form."""
    if keep_alive is None:
        conn = b"Connection: close\r\n"
    else:
        conn = b"Connection: Keep-Alive\r\nKeep-Alive: timeout=%d, max=%d\r\n" % keep_alive
    return (status_line(status, version) + b"Content-Length: %d\r\n" % len(body) + conn + extra + CRLF + body)


def echo(body, **kw):
    return reply(200, b"echo:" + body, **kw)


# ---- framing ------------------------------------------------------------------

def test_sized_post_without_keep_alive_is_answered_and_closed(server):
    with server.connect() as c:
        c.send(post(b"hello", keep_alive=False))
        assert c.until_closed() == echo(b"hello", keep_alive=None)


def test_keep_alive_connection_serves_further_requests(server):
    with server.connect() as c:
        c.send(post(b"hello"))
        assert c.reply() == echo(b"hello")
        # No Content-Length: an empty body; the next request is not read as its body.
        c.send(b"POST / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n")
        assert c.reply() == echo(b"")
        c.send(post(b"x" * 3000))
        assert c.reply() == echo(b"x" * 3000)
        c.send(post(b"last", keep_alive=False))
        assert c.until_closed() == echo(b"last", keep_alive=None)


@pytest.mark.parametrize("version", [b"HTTP/1.0", b"HTTP/1.1"])
def test_version_of_the_request_is_the_version_of_the_reply(server, version):
    with server.connect() as c:
        c.send(post(b"a", version=version))
        assert c.reply() == echo(b"a", version=version)
        c.send(post(b"b", version=version, keep_alive=False))
        assert c.until_closed() == echo(b"b", version=version, keep_alive=None)


def test_get_delivers_an_empty_body(server):
    with server.connect() as c:
        c.send(get(b"/some/path?x=1&y=2"))
        assert c.reply() == echo(b"")
        c.send(get(b"/", keep_alive=False))
        assert c.until_closed() == echo(b"", keep_alive=None)


def test_chunked_request_is_joined_and_answered_with_a_length(server):
    with server.connect() as c:
        c.send(chunked([b"hello", b" world"]))
        assert c.reply() == echo(b"hello world")
        # Extensions are ignored; trailer fields are dropped; data that looks
        # like a header line is just data.
        c.send(b"POST / HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3;name=value\r\nabc\r\n14\r\nDate: not a header\r\n\r\n0\r\nX-Trailer: 1\r\n\r\n")
        assert c.reply() == echo(b"abcDate: not a header\r\n")
        c.send(chunked([]))
        assert c.reply() == echo(b"")
        c.send(post(b"after"))
        assert c.reply() == echo(b"after")


# A keep-alive exchange that touches every framing state: the sniffed start,
# a sized body, a chunked body with two chunks and a GET.
SPLIT_STREAM = (post(b"0123456789", b"Client-Timestamp: 7") + chunked([b"abcde", b"fghijklmnopqrstuvw"]) +
                get(b"/q?a=b"))
SPLIT_REPLIES = 3


def check_split_replies(replies):
    assert replies[0].startswith(b"HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: Keep-Alive\r\n"
                                 b"Keep-Alive: timeout=5, max=1000\r\nInstance-Name: \r\n")
    assert replies[0].endswith(b"\r\nClient-Timestamp: 7\r\n\r\necho:0123456789")
    assert replies[1:] == [echo(b"abcdefghijklmnopqrstuvw"), echo(b"")]


def test_request_split_at_every_byte_boundary(server):
    with server.connect() as c:
        for cut in range(1, len(SPLIT_STREAM)):
            c.send_pieces([SPLIT_STREAM[:cut], SPLIT_STREAM[cut:]], pause=0.002)
            check_split_replies(c.replies(SPLIT_REPLIES))


# Cut points as (text, offset into it): the stream is cut after the first
# occurrence of text[:offset].
NAMED_CUTS = [
    ("PO|ST", b"POST /", 2),
    ("inside the request line", b"POST / HTTP/1.1", 9),
    ("between CR and LF", b"HTTP/1.1\r\n", 9),
    ("inside a field name", b"Content-Length", 7),
    ("inside a length", b"Content-Length: 10", 17),
    ("inside the blank line", b"\r\n\r\n", 3),
    ("inside a sized body", b"0123456789", 5),
    ("before a chunk size", b"chunked\r\n\r\n", 11),
    ("inside a chunk size", b"\r\n12\r\n", 3),
    ("between a chunk's CR and LF", b"abcde\r\n", 6),
    ("inside the last chunk", b"0\r\n\r\n", 4),
]


@pytest.mark.parametrize("text, offset", [c[1:] for c in NAMED_CUTS], ids=[c[0] for c in NAMED_CUTS])
def test_request_split_at_named_boundaries_on_fresh_connections(server, text, offset):
    at = SPLIT_STREAM.index(text) + offset
    with server.connect() as c:
        c.send_pieces([SPLIT_STREAM[:at], SPLIT_STREAM[at:]], pause=0.02)
        check_split_replies(c.replies(SPLIT_REPLIES))


def test_request_sent_one_byte_at_a_time(server):
    with server.connect() as c:
        c.send_pieces([bytes([b]) for b in SPLIT_STREAM], pause=0.001)
        check_split_replies(c.replies(SPLIT_REPLIES))


# ---- pipelining ---------------------------------------------------------------

def test_pipelined_requests_are_answered_in_order(server):
    stream = (post(b"one") + post(b"status:503") + post(b"slow:%d" % (150 * SCALE)) + get() +
              chunked([b"four"]) + post(b"five", b"Error-Code: 404") + post(b"six", keep_alive=False) +
              post(b"never answered"))
    with server.connect() as c:
        started = time.monotonic()
        c.send(stream)
        got = c.until_closed()
        assert time.monotonic() - started >= 0.15 * SCALE  # the slow one held the rest back
    assert got == (echo(b"one") + reply(503, b"failed on request") + reply(200, b"late") + echo(b"") +
                   echo(b"four") + reply(404, b"echo:five") + echo(b"six", keep_alive=None))


def test_slow_reply_does_not_let_later_fast_replies_overtake(server):
    with server.connect() as c:
        for ms in (30, 1, 60):
            c.send(post(b"slow:%d" % ms) + post(b"fast") + get())
            assert c.replies(3) == [reply(200, b"late"), echo(b"fast"), echo(b"")]


def test_empty_lines_between_requests_are_skipped(server):
    with server.connect() as c:
        c.send(post(b"a") + CRLF + CRLF + get() + CRLF)
        assert c.replies(2) == [echo(b"a"), echo(b"")]
        c.send(post(b"b"))
        assert c.reply() == echo(b"b")


@pytest.mark.parametrize("size", [3 * 1024 * 1024, 6 * 1024 * 1024])
def test_large_bodies_round_trip(server, size):
    body = bytes(range(256)) * (size // 256)
    with server.connect() as c:
        c.send(post(body))
        assert c.reply() == echo(body)
        pieces = [body[i:i + 100000] for i in range(0, size, 100000)]
        c.send(chunked(pieces))
        assert c.reply() == echo(body)


@pytest.mark.parametrize("stream, replies", [
    (post(b"h" * 1000000), [echo(b"h" * 1000000)]),
    (post(b"one") + post(b"slow:%d" % (100 * SCALE)) + post(b"three"),
     [echo(b"one"), reply(200, b"late"), echo(b"three")]),
], ids=["large reply", "pipelined with a slow one"])
def test_peer_that_shuts_its_sending_side_still_gets_its_replies(server, stream, replies):
    with server.connect(rcvbuf=16384) as c:
        c.send(stream)
        c.sock.shutdown(socket.SHUT_WR)
        time.sleep(0.2)  # the end of input reaches the server before the replies are read
        assert c.until_closed() == b"".join(replies)


def test_concurrent_clients(server):
    errors = []

    def client(k):
        try:
            with server.connect() as c:
                for i in range(20):
                    body = b"c%d-%d" % (k, i)
                    c.send(post(body) if i % 2 else chunked([body[:2], body[2:]]))
                    assert c.reply() == echo(body)
        except Exception as e:  # reported below with the client's number
            errors.append((k, repr(e)))

    threads = [threading.Thread(target=client, args=(k,)) for k in range(24)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=WAIT * 2)
    assert errors == []


def test_many_pipelined_requests_in_one_send(server):
    n = 500
    stream = b"".join(post(b"%d" % i) for i in range(n))
    with server.connect() as c:
        c.send(stream)
        assert c.replies(n) == [echo(b"%d" % i) for i in range(n)]


def test_connection_closes_ten_replies_after_the_advertised_maximum(server):
    # Keep-Alive advertises max=1000; the 1010th keep-alive reply is the last.
    n = 1010
    with server.connect() as c:
        c.send(get() * (n + 5))
        got = c.until_closed(timeout=WAIT * 2)
    want = echo(b"") * (n - 1) + echo(b"", keep_alive=None)
    assert got == want


@pytest.mark.parametrize("header, advertised, last", [
    (b"Keep-Alive: timeout=2, max=3", (2, 3), 13),
    (b"Keep-Alive: max=1", (5, 1), 11),
    (b"Keep-Alive: timeout=60, max=5000", (5, 1000), None),  # only ever lowered
])
def test_request_keep_alive_header_lowers_the_settings(server, header, advertised, last):
    with server.connect() as c:
        if last is None:
            c.send(get(b"/", header) * 20)
            assert c.replies(20) == [echo(b"", keep_alive=advertised)] * 20
            assert c.silent_for(0.2)
            return
        c.send(get(b"/", header) * (last + 2))
        assert c.until_closed() == echo(b"", keep_alive=advertised) * (last - 1) + echo(b"", keep_alive=None)


# ---- refused requests -----------------------------------------------------------

H = b"POST / HTTP/1.1\r\nConnection: keep-alive\r\n"
BAD_REQUEST = reply(400, b"Bad Request", keep_alive=None)
TOO_LARGE = reply(413, b"Payload Too Large", keep_alive=None)
HEAD_TOO_LARGE = reply(431, b"Request Header Fields Too Large", keep_alive=None)
NOT_IMPLEMENTED = reply(501, b"Not Implemented", keep_alive=None)
MAX_BODY = 1024

REFUSED = {
    "request line over 16 KiB": (b"GET /" + b"a" * (16 * 1024) + b" HTTP/1.1\r\n\r\n", HEAD_TOO_LARGE),
    "request line without its end": (b"GET /" + b"a" * (20 * 1024), HEAD_TOO_LARGE),
    "header line over 16 KiB": (H + b"X-Long: " + b"v" * (16 * 1024) + b"\r\n\r\n", HEAD_TOO_LARGE),
    "head over 64 KiB": (H + b"".join(b"X-F%02d: %s\r\n" % (i, b"v" * 1000) for i in range(70)) + CRLF,
                         HEAD_TOO_LARGE),
    "Content-Length over the body limit": (H + b"Content-Length: %d\r\n\r\n" % (MAX_BODY + 1), TOO_LARGE),
    "chunks over the body limit": (H + b"Transfer-Encoding: chunked\r\n\r\n200\r\n" + b"x" * 512 +
                                   b"\r\n201\r\n" + b"x" * 513 + b"\r\n0\r\n\r\n", TOO_LARGE),
    "one chunk over the body limit": (H + b"Transfer-Encoding: chunked\r\n\r\n401\r\n", TOO_LARGE),
    "Content-Length not a number": (H + b"Content-Length: abc\r\n\r\n", BAD_REQUEST),
    "Content-Length with trailing text": (H + b"Content-Length: 5x\r\n\r\nhello", BAD_REQUEST),
    "Content-Length empty": (H + b"Content-Length: \r\n\r\n", BAD_REQUEST),
    "Content-Length negative": (H + b"Content-Length: -5\r\n\r\nhello", BAD_REQUEST),
    "Content-Length with a plus sign": (H + b"Content-Length: +5\r\n\r\nhello", BAD_REQUEST),
    "Content-Length overflowing 64 bits": (H + b"Content-Length: 18446744073709551621\r\n\r\n", BAD_REQUEST),
    "Content-Length a list": (H + b"Content-Length: 5, 5\r\n\r\nhello", BAD_REQUEST),
    "two different Content-Lengths": (H + b"Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", BAD_REQUEST),
    "Content-Length in another spelling": (H + b"CONTENT-LENGTH: 2\r\n\r\nab", BAD_REQUEST),
    "chunk size not hexadecimal": (H + b"Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", BAD_REQUEST),
    "chunk size empty": (H + b"Transfer-Encoding: chunked\r\n\r\n\r\nab\r\n0\r\n\r\n", BAD_REQUEST),
    "chunk size negative": (H + b"Transfer-Encoding: chunked\r\n\r\n-1\r\nab\r\n0\r\n\r\n", BAD_REQUEST),
    "chunk size overflowing": (H + b"Transfer-Encoding: chunked\r\n\r\n10000000000000001\r\n", BAD_REQUEST),
    "chunk size with trailing text": (H + b"Transfer-Encoding: chunked\r\n\r\n2 x\r\nab\r\n0\r\n\r\n", BAD_REQUEST),
    "chunk data without its CR LF": (H + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
                                     BAD_REQUEST),
    "chunk data longer than its size": (H + b"Transfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
                                        BAD_REQUEST),
    "Content-Length and Transfer-Encoding": (H + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                             b"5\r\nhello\r\n0\r\n\r\n", BAD_REQUEST),
    "Transfer-Encoding and Content-Length": (H + b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                                             b"5\r\nhello\r\n0\r\n\r\n", BAD_REQUEST),
    "Transfer-Encoding twice": (H + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"0\r\n\r\n", BAD_REQUEST),
    "Transfer-Encoding gzip": (H + b"Transfer-Encoding: gzip\r\n\r\n", NOT_IMPLEMENTED),
    "Transfer-Encoding gzip, chunked": (H + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
                                        NOT_IMPLEMENTED),
    "folded header line": (H + b"X-A: b\r\n c\r\n\r\n", BAD_REQUEST),
    "two blanks after the method": (b"POST  / HTTP/1.1\r\n\r\n", BAD_REQUEST),
    "method longer than POST": (b"POSTED / HTTP/1.1\r\n\r\n", NOT_IMPLEMENTED),
    "no version": (b"GET /\r\n\r\n", BAD_REQUEST),
    "version with two digits": (b"GET / HTTP/1.10\r\n\r\n", BAD_REQUEST),
    "version not HTTP": (b"GET / HTTPS/1.1\r\n\r\n", BAD_REQUEST),
    "trailing blank after the version": (b"GET / HTTP/1.1 \r\n\r\n", BAD_REQUEST),
    "second request line with an unknown method": (get() + b"PUT / HTTP/1.1\r\n\r\n", echo(b"") + NOT_IMPLEMENTED),
    "control bytes in another field": (H + b"X-A: a\x00b\x7f\r\nContent-Length: 1\r\n\r\nq", BAD_REQUEST),
}


@pytest.mark.parametrize("name", list(REFUSED))
def test_refused_request_gets_its_status_and_the_connection_closes(start_server, name):
    request, expected = REFUSED[name]
    server = start_server(max_body=MAX_BODY)
    with server.connect() as c:
        # Whatever follows a refused request is never read as a request.
        c.send(request + get())
        assert c.until_closed() == expected


def head_of_size(total):
    """A GET head of exactly `total` bytes, its lines at most 1024 bytes long."""
    start = b"GET / HTTP/1.1\r\n"
    rest = total - len(start) - 2
    sizes = [1024] * (rest // 1024) + ([rest % 1024] if rest % 1024 else [])
    if sizes and sizes[-1] < 16:
        sizes[-2:] = [sizes[-2] - 512, sizes[-1] + 512]
    lines = [b"X-F%04d: " % i for i in range(len(sizes))]
    lines = [name + b"v" * (size - len(name) - 2) + CRLF for name, size in zip(lines, sizes)]
    head = start + b"".join(lines) + CRLF
    assert len(head) == total
    return head


def request_line_of_size(total):
    return b"GET /" + b"a" * (total - len(b"GET / HTTP/1.1")) + b" HTTP/1.1\r\n\r\n"


@pytest.mark.parametrize("request_bytes, accepted", [
    (request_line_of_size(16 * 1024), True),
    (request_line_of_size(16 * 1024 + 1), False),
    (head_of_size(64 * 1024), True),
    (head_of_size(64 * 1024 + 1), False),
], ids=["line of 16 KiB", "line of 16 KiB + 1", "head of 64 KiB", "head of 64 KiB + 1"])
def test_head_limits_are_exact(server, request_bytes, accepted):
    with server.connect() as c:
        c.send(request_bytes)
        assert c.until_closed() == (echo(b"", keep_alive=None) if accepted else HEAD_TOO_LARGE)


def test_trailer_fields_count_towards_the_head_limit(server):
    trailer = b"".join(b"T-%03d: %s\r\n" % (i, b"v" * 1000) for i in range(70))
    with server.connect() as c:
        c.send(H + b"Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n" + trailer + CRLF)
        assert c.until_closed() == HEAD_TOO_LARGE


# Requests that are read normally although they are unusual.
ACCEPTED = {
    "leading zeros in Content-Length": (H + b"Content-Length: 0005\r\n\r\nhello", b"hello"),
    "the same Content-Length twice": (H + b"Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", b"hello"),
    "lower-case field names": (H + b"content-length: 5\r\n\r\nhello", b"hello"),
    "Content-Length zero": (H + b"Content-Length: 0\r\n\r\n", b""),
    "chunked with a trailing blank": (H + b"transfer-encoding: chunked \r\n\r\n2\r\nok\r\n0\r\n\r\n", b"ok"),
    "an Upgrade other than websocket": (H + b"Upgrade: h2c\r\nContent-Length: 5\r\n\r\nhello", b"hello"),
    "GET with a body": (b"GET / HTTP/1.1\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\nabc", b"abc"),
    "GET with a chunked body": (b"GET / HTTP/1.1\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                                b"3\r\nabc\r\n0\r\n\r\n", b"abc"),
    "8-bit bytes in another field": (H + b"X-A: a\x80b\xff\r\nContent-Length: 1\r\n\r\nq", b"q"),
    "20000 one-byte chunks": (chunked([b"z"] * 20000), b"z" * 20000),
    "8-bit bytes in the target": (b"POST /\xc3\xa9?q=\xff HTTP/1.1\r\nConnection: keep-alive\r\n"
                                  b"Content-Length: 1\r\n\r\nq", b"q"),
}


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_unusual_requests_are_read_normally(server, name):
    request, body = ACCEPTED[name]
    with server.connect() as c:
        c.send(request + get())
        assert c.replies(2) == [echo(body), echo(b"")]


def test_body_exactly_at_the_limit_is_accepted(start_server):
    server = start_server(max_body=MAX_BODY)
    with server.connect() as c:
        c.send(post(b"y" * MAX_BODY))
        assert c.reply() == echo(b"y" * MAX_BODY)
        c.send(chunked([b"z" * 1000, b"z" * (MAX_BODY - 1000)]))
        assert c.reply() == echo(b"z" * MAX_BODY)


@pytest.mark.parametrize("first, answered", [(b"\x16\x03\x01\x02\x00\x01\x00\x01", False),
                                             (b"\x00\x01\x02\x03", True), (b"{", True)],
                         ids=["TLS record", "binary", "one byte of JSON"])
def test_other_first_bytes_are_refused_at_once(start_server, first, answered):
    # Long before the idle time-out: a TLS record is closed, anything else 400.
    server = start_server(keepalive=60000)
    with server.connect() as c:
        c.send(first)
        assert c.until_closed(timeout=WAIT) == (reply(400, b"Bad Request", keep_alive=None) if answered else b"")


@pytest.mark.parametrize("request_bytes", [b"GET / HTTP/1.1\nHost: x\n\n"], ids=["lines ended by LF alone"])
def test_unanswered_requests_are_closed_by_the_time_out(start_server, request_bytes):
    server = start_server(keepalive=IDLE_MS)
    with server.connect() as c:
        started = time.monotonic()
        c.send(request_bytes)
        c.expect_closed(timeout=IDLE_MS / 1000 * 4)
        assert time.monotonic() - started >= IDLE_MS / 1000 * 0.8


# ---- handler errors and reply headers ---------------------------------------------

def test_handler_error_status_and_text_keep_the_connection(server):
    with server.connect() as c:
        for status in (503, 401, 450, 404):
            c.send(post(b"status:%d" % status))
            assert c.reply() == reply(status, b"failed on request")
        c.send(post(b"ok"))
        assert c.reply() == echo(b"ok")


@pytest.mark.parametrize("code, status", [(503, 503), (404, 404), (200, 200), (0, 200),
                                          (100, 500), (600, 500), (99999999999, 500)])
def test_error_code_request_header_sets_the_status(server, code, status):
    with server.connect() as c:
        c.send(post(b"x", b"Error-Code: %d" % code))
        assert c.reply() == reply(status, b"echo:x")
        c.send(post(b"y"))
        assert c.reply() == echo(b"y")


def test_client_timestamp_asks_for_tracing_headers(start_server):
    server = start_server(hostname="worker-7")
    with server.connect() as c:
        before = int(time.time() * 1e6)
        c.send(post(b"traced", b"Client-Timestamp: 123"))
        got = c.reply()
        after = int(time.time() * 1e6)
        m = re.fullmatch(rb"HTTP/1\.1 200 OK\r\nContent-Length: 11\r\nConnection: Keep-Alive\r\n"
                         rb"Keep-Alive: timeout=5, max=1000\r\n"
                         rb"Instance-Name: worker-7\r\n"
                         rb"Server-Timestamp: (\d+)\r\n"
                         rb"Enqueue-Timestamp: (\d+)\r\n"
                         rb"Dequeue-Timestamp: (\d+)\r\n"
                         rb"Response-Timestamp: (-?\d+)\r\n"
                         rb"Queue-Length: (-?\d+)\r\n"
                         rb"Client-Timestamp: 123\r\n\r\necho:traced", got)
        assert m, got
        start, _, _, written, queue = (int(v) for v in m.groups())
        # Times are microseconds of the system clock; this server has no queue.
        assert before <= start <= written <= after
        assert queue == 0
        # Tracing belongs to one request only.
        c.send(post(b"plain"))
        assert c.reply() == echo(b"plain")


# ---- time-outs ------------------------------------------------------------------------

def idle_settings():
    return (IDLE_MS // 1000, 1000)


def assert_closed_after(c, started, low_ms, high_ms):
    c.expect_closed(timeout=high_ms / 1000 + 1)
    took = (time.monotonic() - started) * 1000
    assert low_ms <= took <= high_ms, took


def test_idle_connection_is_closed_after_the_keepalive_time(start_server):
    server = start_server(keepalive=IDLE_MS)
    with server.connect() as fresh, server.connect() as used:
        used.send(get())
        assert used.reply() == echo(b"", keep_alive=idle_settings())
        started = time.monotonic()
        assert_closed_after(fresh, started, 0.8 * IDLE_MS, 3 * IDLE_MS)
        assert_closed_after(used, started, 0.8 * IDLE_MS, 3 * IDLE_MS)


def test_activity_postpones_the_idle_close(start_server):
    server = start_server(keepalive=IDLE_MS)
    with server.connect() as c:
        end = time.monotonic() + 2.5 * IDLE_MS / 1000
        while time.monotonic() < end:
            c.send(get())
            assert c.reply() == echo(b"", keep_alive=idle_settings())
            time.sleep(IDLE_MS / 1000 / 3)


@pytest.mark.parametrize("after_a_request", [False, True])
def test_head_not_completed_in_time_is_closed_although_bytes_keep_coming(start_server, after_a_request):
    server = start_server(keepalive=IDLE_MS)
    with server.connect() as c:
        if after_a_request:
            c.send(get())
            assert c.reply() == echo(b"", keep_alive=idle_settings())
        started = time.monotonic()
        c.send(b"POST / HTTP/1.1\r\n")
        closed = False
        # One byte of a header every tenth of the time-out keeps the connection busy.
        while time.monotonic() - started < 4 * IDLE_MS / 1000:
            try:
                c.send(b"X")
            except (BrokenPipeError, ConnectionResetError):
                closed = True
                break
            if not c.silent_for(IDLE_MS / 10000):
                closed = True
                break
        took = (time.monotonic() - started) * 1000
        assert closed, "a head trickling for %d ms was not cut off" % took
        assert 0.8 * IDLE_MS <= took <= 3 * IDLE_MS, took
        assert c.buf == b""


def test_reply_not_given_within_the_time_out_is_answered_with_408(start_server):
    server = start_server(keepalive=IDLE_MS)
    late_ms = 3 * IDLE_MS
    with server.connect() as c:
        started = time.monotonic()
        c.send(post(b"slow:%d" % late_ms) + get())
        got = c.until_closed(timeout=late_ms / 1000)
        took = (time.monotonic() - started) * 1000
        assert got == b"HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
        assert 0.8 * IDLE_MS <= took < late_ms, took
        # The late answer finds the connection gone and is dropped quietly.
        time.sleep(max(0.0, (late_ms - took) / 1000) + 0.2 * SCALE)
    with server.connect() as other:
        other.send(get())
        assert other.reply() == echo(b"", keep_alive=idle_settings())


# ---- hostile peers ----------------------------------------------------------------------

def test_peer_that_never_reads_does_not_grow_the_server(server):
    body = b"r" * 32768
    request = post(body)
    limit = 128 * 1024 * 1024
    before = server.rss_kib()
    with server.connect(rcvbuf=65536) as c:
        c.sock.setblocking(False)
        sent = 0
        stalled_since = None
        deadline = time.monotonic() + 20 * SCALE
        while sent < limit and time.monotonic() < deadline:
            _, ready, _ = select.select([], [c.sock], [], 0.05)
            if not ready:
                # Sending stays blocked: the server has stopped reading.
                stalled_since = stalled_since or time.monotonic()
                if time.monotonic() - stalled_since > 0.5 * SCALE:
                    break
                continue
            stalled_since = None
            try:
                sent += c.sock.send(request)
            except BlockingIOError:
                continue
        grown = server.rss_kib() - before
        assert sent < limit, "the server kept reading %d bytes from a peer that never reads" % sent
        if not SANITIZED:  # the sanitizer's quarantine holds freed memory
            assert grown < 64 * 1024, "server grew by %d KiB" % grown
        # The server still works for others.
        with server.connect() as other:
            other.send(get())
            assert other.reply() == echo(b"")


def test_attacked_connections_do_not_stall_another_connection(start_server):
    server = start_server(keepalive=4000 * SCALE, threads=1)
    stop = threading.Event()
    attackers = []

    def trickle():
        with server.connect() as c:
            c.send(b"POST / HTTP/1.1\r\nX-Slow: ")
            while not stop.is_set():
                try:
                    c.send(b"a")
                except OSError:
                    return
                time.sleep(0.01)

    def flood():
        with server.connect(rcvbuf=65536) as c:
            c.sock.settimeout(0.2)
            request = post(b"f" * 16384)
            while not stop.is_set():
                try:
                    c.sock.send(request)
                except socket.timeout:
                    pass
                except OSError:
                    return

    def big_body():
        with server.connect() as c:
            c.send(H + b"Content-Length: 10000000\r\n\r\n")
            while not stop.is_set():
                try:
                    c.send(b"b" * 1000)
                except OSError:
                    return
                time.sleep(0.005)

    for target in (trickle, flood, big_body):
        t = threading.Thread(target=target, daemon=True)
        t.start()
        attackers.append(t)
    slow = server.connect()
    try:
        slow.send(post(b"slow:%d" % (3000 * SCALE)))
        time.sleep(0.2)
        with server.connect() as victim:
            worst = 0.0
            for i in range(30):
                t0 = time.monotonic()
                victim.send(post(b"v%d" % i))
                assert victim.reply() == echo(b"v%d" % i, keep_alive=(4 * SCALE, 1000))
                worst = max(worst, time.monotonic() - t0)
            assert worst < 0.5 * SCALE, worst
    finally:
        stop.set()
        for t in attackers:
            t.join(timeout=WAIT)
        slow.close()


# ---- ordinary clients ---------------------------------------------------------------------

def curl(*args, stdin=None):
    proc = subprocess.run(["curl", "-sS", "--max-time", str(int(WAIT * 2))] + list(args),
                          input=stdin, capture_output=True, timeout=WAIT * 3, env=plain_env())
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == b""
    return proc.stdout


def test_curl_post_get_and_chunked_upload(server):
    assert curl("-d", "from curl", server.url()) == b"echo:from curl"
    assert curl(server.url("/path?q=1")) == b"echo:"
    assert curl("--data-binary", "@-", server.url(), stdin=b"\x00\x01binary\r\n") == b"echo:\x00\x01binary\r\n"
    # Without "Expect:" curl waits for a 100 Continue before a chunked upload.
    assert curl("-H", "Transfer-Encoding: chunked", "-H", "Expect:", "--data-binary", "@-", server.url(),
                stdin=b"piped " * 2000) == b"echo:" + b"piped " * 2000
    out = curl("-i", "-d", "status:503", server.url())
    assert out == b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 17\r\nConnection: close\r\n\r\nfailed on request"


def test_curl_reuses_a_keep_alive_connection(server):
    out = curl("-H", "Connection: keep-alive", "-w", " connects=%{num_connects}\n",
               server.url("/a"), server.url("/b"), server.url("/c"))
    assert out == b"echo: connects=1\necho: connects=0\necho: connects=0\n"


def test_http_client_keep_alive_and_chunked(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=WAIT)
    try:
        sockets = set()
        for i in range(5):
            conn.request("POST", "/", body=b"hc%d" % i, headers={"Connection": "keep-alive"})
            resp = conn.getresponse()
            assert (resp.status, resp.version, resp.read()) == (200, 11, b"echo:hc%d" % i)
            assert resp.getheader("Keep-Alive") == "timeout=5, max=1000"
            assert not resp.will_close
            sockets.add(id(conn.sock))
        assert len(sockets) == 1
        conn.request("POST", "/", body=iter([b"ch", b"unk", b"ed"]), encode_chunked=True,
                     headers={"Connection": "keep-alive"})
        resp = conn.getresponse()
        assert (resp.status, resp.read()) == (200, b"echo:chunked")
        assert len(sockets | {id(conn.sock)}) == 1
        conn.request("GET", "/x")
        resp = conn.getresponse()
        assert (resp.status, resp.read(), resp.will_close) == (200, b"echo:", True)
    finally:
        conn.close()


def test_requests_session_reuses_its_connection(server):
    with requests.Session() as s:
        for i in range(10):
            r = s.post(server.url("/infer"), data=b"req%d" % i, timeout=WAIT)
            assert (r.status_code, r.content) == (200, b"echo:req%d" % i)
            assert r.headers["Connection"] == "Keep-Alive"
        r = s.post(server.url(), data=b"status:450", timeout=WAIT)
        assert (r.status_code, r.text) == (450, "failed on request")
        r = s.get(server.url(), timeout=WAIT)
        assert (r.status_code, r.content) == (200, b"echo:")
        pool = s.get_adapter(server.url()).poolmanager.connection_from_url(server.url())
        assert (pool.num_connections, pool.num_requests) == (1, 12)


@pytest.mark.parametrize("sent, answered", [
    (post(b"last", keep_alive=True), True),
    (post(b"x" * 100000, keep_alive=True), True),
    (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Len", False),
    (b"POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n" + b"y" * 50000, False),
], ids=["keep-alive request", "large keep-alive request", "half a head", "half a body"])
def test_a_close_sent_with_the_last_bytes_ends_the_connection_at_once(start_server, sent, answered):
    # The client's close arrives together with its last bytes; the server
    # answers what is whole and closes at once, long before its idle limit.
    server = start_server(keepalive=60000)
    with server.connect() as c:
        c.sock.sendall(sent)
        c.sock.shutdown(socket.SHUT_WR)
        t0 = time.monotonic()
        got = c.until_closed(timeout=WAIT)
        assert time.monotonic() - t0 < 5, "closed only after %.1f s" % (time.monotonic() - t0)
        body = sent.partition(b"\r\n\r\n")[2]
        assert got.startswith(b"HTTP/1.1 200 OK\r\n") == answered, got[:200]
        assert got.endswith(b"\r\n\r\necho:" + body) == answered, got[:200]
