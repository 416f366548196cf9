"""WebSocket serving path over real sockets, against tests/http_test_server.

The server answers a message M with "echo:" + M (always as a binary frame)
and "status:NNN" with a handler error. Clients are the websockets library
and, for exact bytes and hostile input, a raw socket.
"""
import asyncio
import socket
import struct
import time

import pytest
import websockets
from websockets.exceptions import ConnectionClosed

from conftest import SANITIZED
from serverproc import TEST_SERVER, Closed, RawConn, ServerProcess, factory

SCALE = 3 if SANITIZED else 1
WAIT = 5.0 * SCALE

SAMPLE_KEY = b"dGhlIHNhbXBsZSBub25jZQ=="
SAMPLE_ACCEPT = b"s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
MASK = b"\x11\x22\x33\x44"


# ---- the server under test --------------------------------------------------

@pytest.fixture
def start_server(tmp_path):
    def start(keepalive=5000, queued=False, **rpc):
        config = {"rpc": dict(rpc, keepalive=keepalive)}
        return ServerProcess([TEST_SERVER, "2"] + (["queued"] if queued else []), tmp_path, config, wait=WAIT)

    yield from factory(start)


@pytest.fixture
def server(start_server):
    return start_server()


def run(coro, timeout=WAIT * 4):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def connect(server, **kw):
    kw.setdefault("open_timeout", WAIT)
    kw.setdefault("close_timeout", WAIT)
    kw.setdefault("max_size", 1 << 24)
    return websockets.connect(server.url(scheme="ws"), **kw)


# ---- a raw client -------------------------------------------------------------

def frame(payload, opcode=0x2, fin=True, mask=MASK, rsv=0, length=None):
    """A client frame; `length` overrides the announced length."""
    n = len(payload) if length is None else length
    first = (0x80 if fin else 0) | rsv | opcode
    bit = 0x80 if mask else 0
    if n < 126:
        head = bytes([first, bit | n])
    elif n <= 0xFFFF:
        head = bytes([first, bit | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, bit | 127]) + struct.pack(">Q", n)
    if not mask:
        return head + payload
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


def upgrade_request(key=SAMPLE_KEY, extra=b""):
    return (b"GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n" + extra + b"\r\n")


SWITCHING = (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             b"Sec-WebSocket-Accept: " + SAMPLE_ACCEPT + b"\r\n\r\n")


class Raw(RawConn):
    def __init__(self, port, upgrade=True):
        super().__init__(port)
        if upgrade:
            self.send(upgrade_request())
            assert self.head() == SWITCHING

    def _take(self, n, deadline):
        while len(self.buf) < n:
            self._fill(deadline)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def head(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while b"\r\n\r\n" not in self.buf:
            self._fill(deadline)
        end = self.buf.index(b"\r\n\r\n") + 4
        out, self.buf = self.buf[:end], self.buf[end:]
        return out

    def frame(self, timeout=WAIT):
        """(fin, opcode, payload, raw header) of the next server frame."""
        deadline = time.monotonic() + timeout
        head = self._take(2, deadline)
        assert head[1] & 0x80 == 0, "server frames are not masked"
        n = head[1] & 0x7F
        if n == 126:
            ext = self._take(2, deadline)
            head += ext
            n = struct.unpack(">H", ext)[0]
        elif n == 127:
            ext = self._take(8, deadline)
            head += ext
            n = struct.unpack(">Q", ext)[0]
        return bool(head[0] & 0x80), head[0] & 0x0F, self._take(n, deadline), head

    def expect_close(self, code, timeout=WAIT):
        """The next frame is a close with `code`, then the connection ends."""
        fin, op, payload, _ = self.frame(timeout)
        assert (op, payload) == (0x8, struct.pack(">H", code) if code else b"")
        self.expect_eof(timeout)

    def expect_eof(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with pytest.raises(Closed):
            while True:
                self._fill(deadline)
        assert self.buf == b""


def close_payload(code, reason=b""):
    return struct.pack(">H", code) + reason


# ---- the opening handshake ------------------------------------------------------

def test_switching_reply_has_the_exact_bytes_and_frames_follow(server):
    with Raw(server.port, upgrade=False) as c:
        # The first frame travels in the same packet as the request.
        c.send(upgrade_request() + frame(b"Hello", opcode=0x1))
        assert c.head() == SWITCHING
        assert c.frame() == (True, 0x2, b"echo:Hello", b"\x82\x0a")


def test_websockets_client_completes_the_handshake(server):
    async def go():
        async with connect(server, subprotocols=None) as ws:
            assert ws.response_headers["Sec-WebSocket-Accept"]
            assert "Sec-WebSocket-Extensions" not in ws.response_headers
            await ws.send("hi")
            assert await ws.recv() == b"echo:hi"
    run(go())


# ---- messages ---------------------------------------------------------------------

def test_text_and_binary_messages_are_echoed_as_binary(server):
    async def go():
        async with connect(server) as ws:
            await ws.send("text message")
            assert await ws.recv() == b"echo:text message"
            await ws.send(b"\x00\xffbinary\x00")
            assert await ws.recv() == b"echo:\x00\xffbinary\x00"
            await ws.send("")
            assert await ws.recv() == b"echo:"
            # Pipelined messages are answered in order.
            for i in range(50):
                await ws.send("m%d" % i)
            assert [await ws.recv() for _ in range(50)] == [b"echo:m%d" % i for i in range(50)]
    run(go())


SIZES = [0, 125, 126, 65535, 65536, 70000]


@pytest.mark.parametrize("size", SIZES)
def test_messages_of_every_length_form(server, size):
    data = bytes((i * 7 + 3) & 0xFF for i in range(size))

    async def go():
        async with connect(server) as ws:
            await ws.send(data)
            assert await ws.recv() == b"echo:" + data
            await ws.send(data.decode("latin-1"))
            assert await ws.recv() == b"echo:" + data.decode("latin-1").encode()
    run(go())


@pytest.mark.parametrize("size, header", [
    (125, b"\x82\x7d"), (126, b"\x82\x7e\x00\x7e"), (65535, b"\x82\x7e\xff\xff"),
    (65536, b"\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00"), (70000, b"\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70")])
def test_reply_length_forms_are_exact(server, size, header):
    body = b"x" * (size - len(b"echo:"))
    with Raw(server.port) as c:
        c.send(frame(body))
        fin, op, payload, raw = c.frame()
        assert raw == header
        assert payload == b"echo:" + body


def test_fragmented_messages_are_joined(server):
    async def go():
        async with connect(server) as ws:
            await ws.send(["frag", "mented", " text"])
            assert await ws.recv() == b"echo:fragmented text"
            big = [bytes([i]) * 30000 for i in range(5)]
            await ws.send(big)
            assert await ws.recv() == b"echo:" + b"".join(big)
    run(go())


def test_control_frames_between_fragments(server):
    with Raw(server.port) as c:
        c.send(frame(b"one ", opcode=0x1, fin=False) + frame(b"ab", opcode=0x9) +
               frame(b"two ", opcode=0x0, fin=False) + frame(b"", opcode=0xA) + frame(b"three", opcode=0x0))
        assert c.frame()[:3] == (True, 0xA, b"ab")
        assert c.frame()[:3] == (True, 0x2, b"echo:one two three")


# ---- pings and the idle time-out -------------------------------------------------------

def test_ping_is_answered_with_its_payload(server):
    async def go():
        async with connect(server, ping_interval=None) as ws:
            for payload in (b"abc", b"", bytes(range(125))):
                waiter = await ws.ping(payload)
                await asyncio.wait_for(waiter, WAIT)
            # Pings do not reach the handler: the next reply is the message's.
            await ws.send("after")
            assert await ws.recv() == b"echo:after"
    run(go())


def test_keep_alive_pings_hold_an_idle_connection_open(start_server):
    idle_ms = 1000 * SCALE
    server = start_server(keepalive=idle_ms)

    async def go():
        async with connect(server, ping_interval=idle_ms / 4000, ping_timeout=WAIT) as ws:
            await asyncio.sleep(idle_ms * 3 / 1000)
            assert ws.open
            await ws.send("still here")
            assert await ws.recv() == b"echo:still here"
    run(go())


def test_idle_connection_is_closed_with_1001(start_server):
    idle_ms = 700 * SCALE
    server = start_server(keepalive=idle_ms)

    async def go():
        async with connect(server, ping_interval=None) as ws:
            start = time.monotonic()
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert time.monotonic() - start < idle_ms / 1000 + WAIT
            assert ws.close_code == 1001
    run(go())


# ---- closing ------------------------------------------------------------------------------

def test_client_close_completes_quickly_with_1000(server):
    async def go():
        async with connect(server) as ws:
            await ws.send("x")
            assert await ws.recv() == b"echo:x"
            start = time.monotonic()
            await ws.close(1000, "done")
            assert time.monotonic() - start < 1.0 * SCALE
            assert ws.close_code == 1000
    run(go())


@pytest.mark.parametrize("payload, answer", [
    (b"", 0), (close_payload(1000), 1000), (close_payload(4000, b"app reason"), 4000),
    (close_payload(1005), 1002), (b"\x03", 1002)])
def test_raw_close_is_echoed_and_the_connection_ends(server, payload, answer):
    with Raw(server.port) as c:
        c.send(frame(payload, opcode=0x8) + frame(b"never answered"))
        c.expect_close(answer)


def test_handler_error_sends_the_text_then_close_1011(server):
    async def go():
        async with connect(server) as ws:
            await ws.send("status:503")
            assert await ws.recv() == b"failed on request"
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1011
    run(go())


# ---- hostile input -------------------------------------------------------------------------

HOSTILE = [
    ("unmasked frame", frame(b"hello", mask=None), 1002),
    ("reserved bit", frame(b"hello", rsv=0x40), 1002),
    ("unknown opcode", frame(b"hello", opcode=0x3), 1002),
    ("long ping", frame(b"p" * 126, opcode=0x9), 1002),
    ("fragmented ping", frame(b"p", opcode=0x9, fin=False), 1002),
    ("stray continuation", frame(b"c", opcode=0x0), 1002),
    ("64-bit length with the top bit", frame(b"", length=1 << 63), 1002),
    ("huge 64-bit length", frame(b"", length=(1 << 63) - 1), 1009),
    ("length above the default bound", frame(b"", length=(64 << 20) + 1), 1009),
]


@pytest.mark.parametrize("stream, code", [h[1:] for h in HOSTILE], ids=[h[0] for h in HOSTILE])
def test_hostile_frames_are_closed_with_a_code(server, stream, code):
    with Raw(server.port) as c:
        # Only the header: a refusal must not wait for a payload.
        c.send(stream[:14])
        c.expect_close(code)

    async def after():
        async with connect(server) as ws:
            await ws.send("next")
            assert await ws.recv() == b"echo:next"
    run(after())


def test_truncated_headers_wait_for_the_idle_close(start_server):
    idle_ms = 700 * SCALE
    server = start_server(keepalive=idle_ms)
    pieces = [b"\x82", b"\x82\xfe\x01", b"\x82\xff\x00\x00\x00", frame(b"", length=1000)[:6],
              frame(b"abcdef")[:-1]]
    conns = [Raw(server.port) for _ in pieces]
    try:
        for c, p in zip(conns, pieces):
            c.send(p)
        for c in conns:
            c.expect_close(1001, timeout=idle_ms / 1000 + WAIT)
    finally:
        for c in conns:
            c.close()


def test_claimed_lengths_do_not_hold_memory_up_front(server):
    # Many connections each claim 60 MB and send a little; the server neither
    # stalls nor dies, and a normal client is served meanwhile.
    conns = []
    try:
        for _ in range(16):
            c = Raw(server.port)
            c.send(frame(b"", length=60 << 20) + b"z" * 1000)
            conns.append(c)

        async def go():
            async with connect(server) as ws:
                await ws.send("ok?")
                assert await ws.recv() == b"echo:ok?"
        run(go())
        rss = server.rss_kib()
        assert rss < 512 * 1024, rss
    finally:
        for c in conns:
            c.close()
    assert server.alive()


def test_message_bound_follows_the_setting(start_server):
    server = start_server(websocket={"max_message_size": 1000})

    async def go():
        async with connect(server) as ws:
            await ws.send(b"a" * 1000)
            assert await ws.recv() == b"echo:" + b"a" * 1000
            await ws.send([b"b" * 600, b"c" * 600])
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1009
    run(go())


def test_garbage_after_the_upgrade_never_stalls_the_server(server):
    import random
    rnd = random.Random(7)
    for _ in range(20):
        with Raw(server.port) as c:
            c.send(bytes(rnd.randrange(256) for _ in range(rnd.randrange(1, 400))))
            c.sock.shutdown(socket.SHUT_WR)
            # Whatever came back (a close frame, a reply), the connection ends
            # in time once the client has finished sending.
            deadline = time.monotonic() + WAIT
            with pytest.raises(Closed):
                while True:
                    c._fill(deadline)

    async def go():
        async with connect(server) as ws:
            await ws.send("alive")
            assert await ws.recv() == b"echo:alive"
    run(go())


# ---- many clients at once --------------------------------------------------------------------

def test_concurrent_clients(server):
    async def client(n):
        async with connect(server) as ws:
            for i in range(30):
                msg = ("%d-%d-" % (n, i)) + "x" * (i * 397)
                await ws.send(msg)
                assert await ws.recv() == b"echo:" + msg.encode()
                if i % 10 == 0:
                    await asyncio.wait_for(await ws.ping(b"%d" % i), WAIT)

    async def go():
        await asyncio.gather(*(client(n) for n in range(8)))
    run(go())


# ---- through the queued service with its token guard --------------------------------------------

TOKEN = "ws-token-123"


def test_guarded_upgrade_admits_every_message_of_the_connection(start_server):
    server = start_server(queued=True, token=TOKEN)

    async def go():
        for auth in ("Bearer " + TOKEN, TOKEN):
            async with connect(server, extra_headers={"Authorization": auth}) as ws:
                for i in range(5):
                    await ws.send("m%d" % i)
                    assert await ws.recv() == b"echo:m%d" % i
                await ws.send("status:500")
                assert await ws.recv() == b"failed on request"
                with pytest.raises(ConnectionClosed):
                    await ws.recv()
                assert ws.close_code == 1011
    run(go())


@pytest.mark.parametrize("headers", [{}, {"Authorization": "wrong"}, {"Authorization": "bearer " + TOKEN}])
def test_guarded_upgrade_without_the_token_is_refused(start_server, headers):
    server = start_server(queued=True, token=TOKEN)

    async def go():
        async with connect(server, extra_headers=headers) as ws:
            await ws.send("m")
            assert await ws.recv() == b"Authorization failed."
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1011
    run(go())


def test_queued_service_without_a_token_serves_websocket(start_server):
    server = start_server(queued=True)

    async def go():
        async with connect(server) as ws:
            for size in (0, 126, 70000):
                await ws.send(b"q" * size)
                assert await ws.recv() == b"echo:" + b"q" * size
    run(go())
