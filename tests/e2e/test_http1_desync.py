"""Requests that a front end and this server could frame differently.

Each refused case goes out on a keep-alive connection with a hidden request
inside or after its body, followed by a plain request whose body is a marker.
Whatever reading a proxy in front might take, the server must answer the case
with 400 and close: neither the hidden request nor the marker may come back as
a reply of its own. The accepted cases are read the one way the grammar allows.
"""
import time

import pytest

from test_http1 import BAD_REQUEST, CRLF, KA, WAIT, echo, post, start_server  # noqa: F401 (fixture)

HIDDEN = post(b"HIDDEN")
MARKER = post(b"MARKER")
NAME_BYTES = [b"\x00", b"\x0b", b"\x7f", b" ", b'"', b"@", b"("]


def head(*lines, version=b"HTTP/1.1"):
    return b"POST / " + version + CRLF + KA + b"".join(line + CRLF for line in lines) + CRLF


def sized(*lines, version=b"HTTP/1.1"):
    """A head whose body, by Content-Length, is the hidden request."""
    return head(*lines, b"Content-Length: %d" % len(HIDDEN), version=version) + HIDDEN


def chunked_body(size_line):
    return size_line + b"\r\nhello\r\n0\r\n\r\n" + HIDDEN


REFUSED = {}
for _ws in (b" ", b"\t"):
    _w = repr(_ws)
    REFUSED["blank %s before the colon of Transfer-Encoding" % _w] = (
        head(b"Transfer-Encoding" + _ws + b": chunked") + b"0\r\n\r\n" + HIDDEN)
    REFUSED["blank %s before the colon of Content-Length" % _w] = (
        head(b"Content-Length" + _ws + b": %d" % len(HIDDEN)) + HIDDEN)
    REFUSED["blank %s before the colon of an unknown field" % _w] = sized(b"X-Unknown" + _ws + b": v")
for _b in NAME_BYTES:
    REFUSED["%r in the name Content-Length" % _b] = (
        head(b"Content" + _b + b"Length: %d" % len(HIDDEN)) + HIDDEN)
    REFUSED["%r in an unknown field name" % _b] = sized(b"X" + _b + b"Field: v")
    REFUSED["%r after the name Transfer-Encoding" % _b] = (
        head(b"Transfer-Encoding" + _b + b": chunked") + b"0\r\n\r\n" + HIDDEN)
for _b in (b"\x00", b"\x0b", b"\x1b", b"\x7f", b"\r"):
    REFUSED["%r in a field value" % _b] = sized(b"X-A: a" + _b + b"b")
    REFUSED["%r after the Content-Length value" % _b] = (
        head(b"Content-Length: %d" % len(HIDDEN) + _b) + HIDDEN)
for _line in (b"5 ", b"5\t", b'5;a="b', b"5;a ", b"5 x", b"5;=x", b"5;a=b c", b"5;a=", b"5;", b"5;a=b;"):
    REFUSED["chunk line %r" % _line] = head(b"Transfer-Encoding: chunked") + chunked_body(_line)
for _te in (b"chunked", b"CHUNKED"):
    REFUSED["HTTP/1.0 with Transfer-Encoding %s" % _te.decode()] = (
        head(b"Transfer-Encoding: " + _te, version=b"HTTP/1.0") + b"0\r\n\r\n" + HIDDEN)
    REFUSED["HTTP/1.0 with Transfer-Encoding %s and Content-Length" % _te.decode()] = (
        head(b"Transfer-Encoding: " + _te, b"Content-Length: 5", version=b"HTTP/1.0") + b"0\r\n\r\n" + HIDDEN)
for _b in (b"\n", b"\r", b"\x00", b"\x7f"):
    REFUSED["%r in the request target" % _b] = (
        b"POST /a" + _b + b"GET /b HTTP/1.1" + CRLF + KA + b"Content-Length: %d\r\n\r\n" % len(HIDDEN) + HIDDEN)
REFUSED["obs-fold in a trailer"] = (head(b"Transfer-Encoding: chunked") + b"0\r\nX-T: a\r\n b\r\n\r\n" + HIDDEN)
REFUSED["trailer without a colon"] = (head(b"Transfer-Encoding: chunked") + b"0\r\nX-T a\r\n\r\n" + HIDDEN)
REFUSED["blank before the colon of a trailer"] = (
    head(b"Transfer-Encoding: chunked") + b"0\r\nContent-Length : 5\r\n\r\n" + HIDDEN)


@pytest.fixture
def server(start_server):
    return start_server()


def read_for(c, seconds):
    """Everything that arrives within `seconds`, and whether the server closed."""
    deadline = time.monotonic() + seconds
    try:
        while True:
            c._fill(deadline)
    except Exception as e:  # socket.timeout or Closed
        closed = type(e).__name__ == "Closed"
    out, c.buf = c.buf, b""
    return out, closed


@pytest.mark.parametrize("name", list(REFUSED))
def test_ambiguous_request_is_refused_and_nothing_behind_it_is_answered(server, name):
    with server.connect() as c:
        c.send(REFUSED[name] + MARKER)
        received, closed = read_for(c, 1.0)
    assert b"HIDDEN" not in received and b"MARKER" not in received
    # The reply speaks the request's version.
    version = REFUSED[name].split(b"\r\n", 1)[0][-8:]
    assert received == BAD_REQUEST.replace(b"HTTP/1.1", version, 1)
    assert closed


ACCEPTED = {
    "chunked in capitals": head(b"Transfer-Encoding: CHUNKED") + b"5\r\nhello\r\n0\r\n\r\n",
    "chunked in mixed case": head(b"Transfer-Encoding: cHuNkEd") + b"5\r\nhello\r\n0\r\n\r\n",
    "chunk extensions": head(b"Transfer-Encoding: chunked") + b'2 ; a = b\r\nhe\r\n3;q="x;\\"y"\r\nllo\r\n0;z\r\n\r\n',
    "a trailer field": head(b"Transfer-Encoding: chunked") + b"5\r\nhello\r\n0\r\nX-T: \xff\tz\r\n\r\n",
    "one empty line first": CRLF + head(b"Content-Length: 5") + b"hello",
    "two empty lines first": CRLF + CRLF + head(b"Content-Length: 5") + b"hello",
}


@pytest.mark.parametrize("name", list(ACCEPTED))
def test_request_read_the_one_way_the_grammar_allows(server, name):
    with server.connect() as c:
        # Fresh connection: an answer right away, not at the idle time-out.
        c.send(ACCEPTED[name] + MARKER)
        assert c.replies(2, timeout=WAIT) == [echo(b"hello"), echo(b"MARKER")]
