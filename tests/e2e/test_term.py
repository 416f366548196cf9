"""The terminal built-in end to end: a shell per WebSocket session on "/api/builtin/term".

The server is tests/http_test_server with a queued service, so the built-in
handlers are installed behind rpc.private_token as on any host. Clients are
the websockets library; shells are inspected through /proc.
"""
import asyncio
import http.client
import os
import re
import time

import pytest
import websockets
from websockets.exceptions import ConnectionClosed

from conftest import SANITIZED
from serverproc import TEST_SERVER, ServerProcess, factory

SCALE = 3 if SANITIZED else 1
WAIT = 5.0 * SCALE
PATH = "/api/builtin/term"
PRIVATE = "PRIVATE0TOKEN0FOR0THE0TERMINAL0TESTS0000000000000000000"
ASSISTANT = "QXNzaXN0YW50VG9rZW5Gb3JUaGVUZXJtaW5hbFRlc3Q="
ADMITTED = [{"Authorization": PRIVATE}, {"Authorization": "Bearer " + PRIVATE}]


def shell_env():
    """The shells inherit the server's environment; they are not instrumented,
    and a preloaded sanitizer runtime may crash them (the test server links
    its own)."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


@pytest.fixture
def start_server(tmp_path):
    def start(keepalive=5000):
        config = {"rpc": {"keepalive": keepalive, "private_token": PRIVATE, "private_assistant_token": ASSISTANT}}
        return ServerProcess([TEST_SERVER, "2", "queued"], tmp_path, config, env=shell_env(), wait=WAIT)

    yield from factory(start)


@pytest.fixture
def server(start_server):
    return start_server()


def run(coro, timeout=WAIT * 6):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def connect(server, headers):
    return websockets.connect(server.url(PATH, scheme="ws"), extra_headers=headers, open_timeout=WAIT,
                              close_timeout=WAIT, ping_interval=None)


class Terminal:
    """One session's shell: what it printed so far, and ways to wait for more."""

    def __init__(self, ws):
        self.ws = ws
        self.out = b""
        self.empty_frames = 0

    async def type(self, text):
        await self.ws.send(text)

    async def until(self, pattern, timeout=WAIT):
        """Reads until `pattern` (a regular expression on bytes) matches what arrived; returns the match."""
        deadline = time.monotonic() + timeout
        while True:
            m = re.search(pattern, self.out)
            if m:
                return m
            left = deadline - time.monotonic()
            assert left > 0, "no %r in %r" % (pattern, self.out[-500:])
            frame = await asyncio.wait_for(self.ws.recv(), left)
            assert isinstance(frame, bytes)
            if not frame:
                self.empty_frames += 1
            self.out += frame

    async def until_closed(self, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with pytest.raises(ConnectionClosed):
            while True:
                self.out += await asyncio.wait_for(self.ws.recv(), max(deadline - time.monotonic(), 0.01))

    async def pid(self):
        # The typed line is echoed as "PID:$$"; only the shell's answer has digits.
        await self.type("echo PID:$$\n")
        return int((await self.until(rb"PID:(\d+)")).group(1))


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def gone(pid):
    """Neither running nor a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "X"
    except FileNotFoundError:
        return True


def wait_gone(pid, timeout):
    deadline = time.monotonic() + timeout
    while not gone(pid):
        assert time.monotonic() < deadline, "shell %d still there" % pid
        time.sleep(0.05)


# ---- access ---------------------------------------------------------------------

@pytest.mark.parametrize("headers", [{}, {"Authorization": ASSISTANT}, {"Authorization": "Bearer " + ASSISTANT},
                                     {"Authorization": "bearer " + PRIVATE}])
def test_refused_without_the_private_token(server, tmp_path, headers):
    marker = tmp_path / "must-not-exist"

    async def go():
        async with connect(server, headers) as ws:
            await ws.send("touch %s\n" % marker)
            assert await ws.recv() == b"Authorization failed."
            with pytest.raises(ConnectionClosed):
                await ws.recv()
            assert ws.close_code == 1011
    run(go())
    time.sleep(0.3)
    assert not marker.exists()
    assert "create terminal" not in server.stderr()


@pytest.mark.parametrize("headers", ADMITTED, ids=["token", "bearer"])
def test_shell_answers_and_joins_a_line_split_over_two_bodies(server, headers):
    async def go():
        async with connect(server, headers) as ws:
            t = Terminal(ws)
            await t.type("echo $((6*7))\n")
            await t.until(rb"(?<![0-9])42\r\n")
            await t.type("echo $((6")
            await t.type("*8))\n")
            await t.until(rb"(?<![0-9])48\r\n")
    run(go())
    assert re.search(r"\[INFO\] create terminal for 0x[0-9a-f]+\n", server.stderr())


def test_two_sessions_get_two_shells_of_the_host(server):
    async def go():
        async with connect(server, ADMITTED[1]) as a, connect(server, ADMITTED[1]) as b:
            pa, pb = await Terminal(a).pid(), await Terminal(b).pid()
            assert pa != pb
            for pid in (pa, pb):
                assert parent_of(pid) == server.proc.pid
    run(go())


def test_the_shell_holds_only_its_terminal(server):
    async def go():
        async with connect(server, ADMITTED[0]) as ws:
            t = Terminal(ws)
            await t.type("ls -l /proc/$$/fd; echo LS-EN''D\n")
            listing = (await t.until(rb"(?s)(total \d+\r\n.*?)LS-END\r\n")).group(1).decode()
            targets = set(re.findall(r" -> (\S+)", listing))
            # Standard input, output and error, and the shell's own handle on
            # its controlling terminal: nothing of the server.
            terminals = {t for t in targets if t.startswith("/dev/pts/")}
            assert len(terminals) == 1 and targets - terminals <= {"/dev/tty"}, listing
    run(go())


# ---- the shell's end ------------------------------------------------------------------

def test_exit_sends_the_last_output_then_closes(server):
    async def go():
        async with connect(server, ADMITTED[1]) as ws:
            t = Terminal(ws)
            pid = await t.pid()
            await t.type("seq 1 20000; echo bye; exit\n")
            await t.until_closed()
            return pid, t.out
    pid, out = run(go())
    assert b"\r\n19999\r\n20000\r\nbye\r\n" in out
    wait_gone(pid, WAIT)
    server.wait_log("[INFO] terminal quit.\n")
    server.wait_log("[INFO] terminal connection is down\n")
    first = re.search(r"create terminal for (0x[0-9a-f]+)", server.stderr()).group(1)
    assert "delete term for" not in server.stderr()

    # The record goes with the next request of any session.
    async def again():
        async with connect(server, ADMITTED[1]) as ws:
            await Terminal(ws).pid()
    run(again())
    server.wait_log("[INFO] delete term for %s\n" % first)


def test_a_vanished_client_takes_its_shell_along(server):
    async def go():
        ws = await connect(server, ADMITTED[1])
        pid = await Terminal(ws).pid()
        ws.transport.abort()
        return pid
    pid = run(go())
    # No later request: the reader sees the connection gone and ends the shell itself.
    wait_gone(pid, WAIT)
    server.wait_log("[INFO] terminal connection is down\n")


def test_empty_frames_keep_an_idle_session_open(start_server):
    server = start_server(keepalive=1000)

    async def go():
        async with connect(server, ADMITTED[1]) as ws:
            t = Terminal(ws)
            await t.pid()
            start, t.empty_frames = time.monotonic(), 0
            # Three keep-alive periods with nothing typed.
            while time.monotonic() - start < 3.0:
                frame = await asyncio.wait_for(ws.recv(), WAIT)
                if not frame:
                    t.empty_frames += 1
            rate = t.empty_frames / (time.monotonic() - start)
            assert rate > (20 if SANITIZED else 50), rate
            await t.type("echo still-$((1+1))\n")
            await t.until(rb"still-2\r\n")
    run(go())


# ---- what a shell gets, and how many ---------------------------------------------------------------

def test_the_shell_environment_leaves_the_configuration_out(server):
    async def go():
        async with connect(server, ADMITTED[1]) as ws:
            t = Terminal(ws)
            await t.type("env; echo ENV-EN''D\n")
            return (await t.until(rb"(?s)\r\n(.*?)ENV-END\r\n")).group(1).decode(errors="replace")
    listing = run(go())
    assert "PATH=" in listing, listing
    assert "SERVICE_CONFIG" not in listing and PRIVATE not in listing and ASSISTANT not in listing, listing
    # The server's own environment is as it was started.
    with open("/proc/%d/environ" % server.proc.pid, "rb") as f:
        assert b"SERVICE_CONFIG=" in f.read()


def shells_of(pid):
    """Processes whose parent is `pid`."""
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if parent_of(int(entry)) == pid:
                    children.append(int(entry))
            except (FileNotFoundError, ProcessLookupError, IndexError):
                pass
    return children


REFUSED = b"terminal refused: 16 terminals are open, the most this process keeps"


def test_at_most_16_terminals_at_once(server):
    async def one(sessions):
        ws = await connect(server, ADMITTED[1])
        sessions.append(ws)
        await ws.send("echo PID:$$\n")
        got = b""
        try:
            while True:
                got += await asyncio.wait_for(ws.recv(), WAIT * 2)
                if re.search(rb"PID:\d+", got):
                    return "shell"
                if REFUSED in got:
                    break
        except ConnectionClosed:
            pass
        assert got == REFUSED, got
        with pytest.raises(ConnectionClosed):
            await asyncio.wait_for(ws.recv(), WAIT)
        assert ws.close_code == 1011
        return "refused"

    async def go():
        sessions = []
        try:
            outcomes = await asyncio.gather(*(one(sessions) for _ in range(40)))
            shells = shells_of(server.proc.pid)
            return outcomes, shells
        finally:
            await asyncio.gather(*(ws.close() for ws in sessions))
    outcomes, shells = run(go())
    assert outcomes.count("shell") == 16 and outcomes.count("refused") == 24, outcomes
    assert len(shells) == 16, shells
    assert server.stderr().count("[WARN] terminal refused for 0x") == 24

    # Their shells gone, the next session gets one again.
    deadline = time.monotonic() + WAIT * 2

    async def again():
        async with connect(server, ADMITTED[1]) as ws:
            await ws.send("echo PID:$$\n")
            got = b""
            while not re.search(rb"PID:\d+", got) and REFUSED not in got:
                got += await asyncio.wait_for(ws.recv(), WAIT)
            return REFUSED not in got
    while not run(again()):
        assert time.monotonic() < deadline, server.stderr()
        time.sleep(0.2)


def written_by(pid):
    """Bytes the process has written so far (its I/O account)."""
    with open("/proc/%d/io" % pid) as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


def test_a_client_that_never_reads_holds_the_shell_not_the_host(start_server):
    server = start_server(keepalive=600000)

    async def go():
        # A client that stops taking frames, and so reading its socket.
        ws = await websockets.connect(server.url(PATH, scheme="ws"), extra_headers=ADMITTED[1], open_timeout=WAIT,
                                      close_timeout=WAIT, ping_interval=None, max_queue=1, read_limit=4096)
        t = Terminal(ws)
        pid = await t.pid()
        start = server.rss_kib()
        await t.type("yes\n")
        # The socket buffers on both sides fill within the first seconds.
        await asyncio.sleep(3)
        yes = [p for p in shells_of(pid) if open("/proc/%d/comm" % p).read().strip() == "yes"]
        assert len(yes) == 1, yes
        rss, wrote = server.rss_kib(), written_by(yes[0])
        await asyncio.sleep(7)
        figures = (server.rss_kib() - rss, written_by(yes[0]) - wrote, server.rss_kib() - start)
        print("over 7 s of a client reading nothing: host RSS +%d KiB, yes wrote %d bytes (RSS +%d KiB in all)"
              % figures)
        # The shell was held, not killed: once read, its output flows again.
        for _ in range(200):
            await asyncio.wait_for(ws.recv(), WAIT)
        assert not gone(pid)
        ws.transport.abort()
        return figures, pid
    (grown, wrote, _), pid = run(go(), timeout=WAIT * 6 + 10)
    # Unheld, yes writes some megabytes a second and the host keeps them;
    # held, yes waits on its full terminal.
    assert wrote < 1024 * 1024, wrote
    assert grown < 4 * 1024, grown
    wait_gone(pid, WAIT)


# ---- a host that ends with exit(0) -------------------------------------------------------------

EXITING_HOST = """
lib = veltrine.load()
os.environ.pop("LD_PRELOAD", None)  # loaded already; the shell must not inherit it
ctx = lib.context_create(2)
q = lib.queued_service(ctx, "127.0.0.1:0")
print(lib.property_get("rpc.port", ""), flush=True)
while q.read() != b"quit":
    q.write(b"not yet")
q.write(b"bye")
time.sleep(0.2)
ctypes.CDLL(None).exit(0)
"""


def test_a_host_ending_with_exit_0_and_a_live_terminal_ends_with_0(host):
    config = {"rpc": {"private_token": PRIVATE, "private_assistant_token": ASSISTANT}}
    script = host.script(EXITING_HOST)
    proc = ServerProcess(["/usr/bin/python3", script], host.dir, config, extra_env=host.env(), wait=WAIT,
                         name="host")
    try:
        async def go():
            async with connect(proc, ADMITTED[1]) as ws:
                t = Terminal(ws)
                await t.pid()
                conn = http.client.HTTPConnection("127.0.0.1", proc.port, timeout=WAIT)
                conn.request("POST", "/", body=b"quit")
                assert conn.getresponse().read() == b"bye"
                # The session stays open (its shell alive) until the host is gone.
                deadline = time.monotonic() + WAIT * 2
                while proc.alive() and time.monotonic() < deadline:
                    await asyncio.sleep(0.05)
        run(go())
        assert proc.proc.wait(timeout=WAIT) == 0, proc.stderr()
        assert "terminal connection is down" not in proc.stderr()
        proc.assert_clean()
    finally:
        proc.kill()
