"""The embedded configuration script in a Python host, end to end.

Each host runs in its own directory (where the script keeps
metric_data.sqlite3) with its own SERVICE_CONFIG and a free port. The
database is read with Debian's sqlite3 shell, the monitor over HTTP with
requests, the console over WebSocket with the websockets library. A host
answers commands on stdin ("get KEY", "put KEY VALUE") with a line that
starts with "="; the script's "[METRIC] " lines share its stdout.
"""

import asyncio
import json
import math
import os
import re
import sqlite3
import subprocess
import threading
import time

import pytest
import requests
import websockets
from websockets.exceptions import ConnectionClosed

from conftest import SANITIZED, free_port
from serverproc import ServerProcess, factory, http_date, kill_checked, plain_env, signed

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE

PRIVATE = "console-token-1"
ASSISTANT = "monitor-token-1"

COLUMNS = [
    "connections", "requests", "failed_connections", "failed_requests", "traffic_in", "traffic_out",
    "response_time", "response_success", "response_upgrade", "response_timeout", "response_auth_failed",
    "response_queue_isfull", "response_processor_timeout", "response_processor_failed", "TIMESTAMP", "SPEED_IN",
    "SPEED_OUT", "QPS", "RT", "CPS",
]
DAY_MS = 86400000

HOST = """
# The commands the script runs (the GPU tool) start shells, which must not
# get a sanitizer runtime; no library thread runs yet.
os.environ.pop("LD_PRELOAD", None)
lib = veltrine.load()
ctx = lib.context_create(2)
q = lib.queued_service(ctx, os.environ["ENDPOINT"])

def serve():
    while True:
        body = q.read()
        q.write(b"q:" + body)

threading.Thread(target=serve, daemon=True).start()
print("READY", lib.property_get("rpc.port", ""), flush=True)
for line in sys.stdin:
    cmd, _, rest = line.rstrip("\\n").partition(" ")
    if cmd == "get":
        print("=" + lib.property_get(rest, ""), flush=True)
    elif cmd == "put":
        key, _, value = rest.partition(" ")
        lib.property_put(key, value)
        print("=ok", flush=True)
sys.stdout.flush()
os._exit(0)
"""


class ScriptHost(ServerProcess):
    def __init__(self, host, config=None, extra_env=None):
        conf = {"rpc": {"private_token": PRIVATE, "private_assistant_token": ASSISTANT}}
        for key, value in (config or {}).items():
            conf.setdefault(key, {}).update(value)
        self.dir = host.dir
        self.metric_lines = []
        env = host.env()
        env.update(extra_env or {})
        env["ENDPOINT"] = "127.0.0.1:%d" % free_port()
        super().__init__(["/usr/bin/python3", host.script(HOST)], host.dir, conf, env=env,
                         ready=r"READY (?P<port>\d+)\n", wait=WAIT, start_timeout=WAIT * 3,
                         stdin=subprocess.PIPE, name="host")

    def command(self, text):
        """Sends a command; returns the text of its "=" answer. "[METRIC] " lines are kept aside."""
        self.send(text)
        while True:
            line = self.read_line(WAIT)
            assert line, "no answer to %r:\n%s" % (text, self.stderr())
            if line.startswith("[METRIC] "):
                self.metric_lines.append(line[len("[METRIC] "):].rstrip("\n"))
                continue
            assert line.startswith("="), line
            return line[1:].rstrip("\n")

    def get(self, key):
        return self.command("get " + key)

    def put(self, key, value):
        assert self.command("put %s %s" % (key, value)) == "ok"

    def tick(self, stamp=None):
        """One snapshot time written by hand: the script's callback runs at once, on this write."""
        self.put("rpc.metric.TIMESTAMP", int(time.time() * 1000) if stamp is None else stamp)

    def watch_stdout(self, seconds):
        """The "[METRIC] " lines that arrive within `seconds`."""
        seen = []
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            line = self.read_line(left)
            if not line:
                continue
            assert line.startswith("[METRIC] "), line
            seen.append(line[len("[METRIC] "):].rstrip("\n"))
        return seen

    # ---- the database, through Debian's sqlite3 shell ----

    def sql(self, *statements):
        """Rows of the last statement (the shell's JSON mode), the shell waiting out the host's locks."""
        proc = subprocess.run(["sqlite3", "-cmd", ".timeout 5000", "-json", str(self.dir / "metric_data.sqlite3"),
                               *statements], capture_output=True, text=True, env=plain_env(), timeout=WAIT * 3)
        assert proc.returncode == 0, proc.stderr
        return json.loads(proc.stdout) if proc.stdout.strip() else []

    def rows(self, where="1"):
        return self.sql("SELECT * FROM metric WHERE %s ORDER BY id" % where)

    def max_id(self):
        return self.sql("SELECT coalesce(max(id), 0) AS n FROM metric")[0]["n"]

    def wait_rows(self, after_id, count=1):
        """Until `count` rows newer than `after_id` are there; returns them."""
        deadline = time.monotonic() + WAIT * 2
        while True:
            assert self.alive(), self.stderr()
            got = self.rows("id > %d" % after_id)
            if len(got) >= count:
                return got
            assert time.monotonic() < deadline, "no new rows after %d:\n%s" % (after_id, self.stderr())
            time.sleep(0.1)

    def cursor(self):
        return self.sql("SELECT cur_id FROM cursor WHERE id = 0")[0]["cur_id"]

    # ---- the built-ins ----

    def monitor(self, auth="Bearer " + ASSISTANT):
        headers = {"Authorization": auth} if auth is not None else {}
        r = requests.post(self.url("/api/builtin/monitor"), headers=headers, timeout=WAIT)
        return r.status_code, r.text

    def count_log(self, text):
        return self.stderr().count(text)

    def stop(self):
        """Ends it through its stdin; it must have run cleanly."""
        assert self.alive(), self.stderr()
        self.stopped = True
        assert self.end() == 0, self.stderr()
        self.assert_clean()

    stopped = False


def stop_checked(process):
    if not process.stopped:
        process.stop()


@pytest.fixture
def start(host):
    yield from factory(lambda **kw: ScriptHost(host, **kw), stop_checked)


@pytest.fixture
def start_unclean(host):
    """For hosts whose log holds an expected ERROR line: only sanitizer reports fail."""
    yield from factory(lambda **kw: ScriptHost(host, **kw), kill_checked)


def write_atomic(path, text):
    """Replaces the file at once, so that the script never reads half of it."""
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_text(text)
    os.replace(tmp, path)


# ---- the monitor's lines, made from the rows the shell reads ----------------------

STATUS = [("response_upgrade", "100"), ("response_timeout", "408"), ("response_auth_failed", "401"),
          ("response_queue_isfull", "450"), ("response_processor_timeout", "499"),
          ("response_processor_failed", "500"), ("response_success", "200")]


def number(value):
    if value is None or isinstance(value, str):
        try:
            value = float(value)
        except (TypeError, ValueError):
            return "0"
    if isinstance(value, int):
        return str(value)
    if value.is_integer():
        return str(int(value))
    return format(value, ".14g")


def difference(a, b):
    if a is None or b is None:
        return None
    return a - b


def second(stamp):
    """SQLite's round(stamp / 1000.0): halves away from zero."""
    return math.floor(stamp / 1000.0 + 0.5)


def gpu_pairs(text):
    try:
        info = json.loads(text) if isinstance(text, str) and text.lstrip().startswith("{") else {}
    except ValueError:
        info = {}
    pairs = []
    for k, v in sorted(((k, v) for k, v in info.items() if k.isdigit()), key=lambda kv: (len(kv[0]), kv[0])):
        v = v if isinstance(v, dict) else {}
        pairs.append((k, str(v.get("gpu", "0")), str(v.get("gpu_memory", "0"))))
    return pairs or [("0", "0", "0")]


def expected_lines(rows, p, c):
    lines = []
    for t1 in rows:
        if not p < t1["id"] <= c:
            continue
        for t0 in rows:
            if t0["id"] <= p - 1 or second(t0["TIMESTAMP"]) != second(t1["TIMESTAMP"]) - 1:
                continue
            stamp = " " + number(t1["TIMESTAMP"])
            out = [("connections{}", t1["connections"]), ("requests{}", t1["requests"]),
                   ("traffic_in{}", t1["traffic_in"]), ("traffic_out{}", t1["traffic_out"]), ("RT{}", t1["RT"]),
                   ('SPEED_IN{direction="in"}', t1["SPEED_IN"]), ('SPEED_OUT{direction="out"}', t1["SPEED_OUT"])]
            for name, code in STATUS:
                tag = '{status_code="%s"}' % code
                out.append((name + tag, t1[name]))
                out.append(("QPS" + tag, difference(t1[name], t0[name])))
            lines += [name + " " + number(v) + stamp for name, v in out]
            for k, gpu, mem in gpu_pairs(t1["gpu_info"]):
                lines.append('gpu{gpu_device_id="%s"} %s%s' % (k, gpu, stamp))
                lines.append('gpu_memory{gpu_device_id="%s"} %s%s' % (k, mem, stamp))
    return lines


# ---- tests --------------------------------------------------------------------------

def test_one_row_a_second_that_the_sqlite3_shell_reads(start):
    h = start()
    rows = h.wait_rows(0, 3)
    columns = h.sql("PRAGMA table_info(metric)")
    assert [(c["name"], c["type"], c["pk"]) for c in columns] == (
        [("id", "INTEGER", 1)] + [(n, "INTEGER", 0) for n in COLUMNS] + [("gpu_info", "TEXT", 0)])
    assert [(c["name"], c["type"], c["pk"]) for c in h.sql("PRAGMA table_info(cursor)")] == [
        ("id", "INTEGER", 1), ("cur_id", "INTEGER", 0)]
    assert h.sql("SELECT id, cur_id FROM cursor") == [{"id": 0, "cur_id": 0}]

    now = time.time() * 1000
    typed = h.sql("SELECT typeof(TIMESTAMP) AS t, TIMESTAMP, gpu_info FROM metric ORDER BY id")
    assert {r["t"] for r in typed} == {"integer"}
    assert {r["gpu_info"] for r in typed} == {"{}"}
    assert abs(typed[-1]["TIMESTAMP"] - now) < 30000
    steps = [b["TIMESTAMP"] - a["TIMESTAMP"] for a, b in zip(rows, rows[1:])]
    assert all(900 <= s <= 1000 + 1000 * SCALE for s in steps), steps

    # Outside readers holding the file for a while cost no rows.
    first = h.max_id()
    stop = threading.Event()

    def read():
        conn = sqlite3.connect(str(h.dir / "metric_data.sqlite3"), timeout=5, isolation_level=None)
        while not stop.is_set():
            conn.execute("BEGIN")
            conn.execute("SELECT count(*) FROM metric").fetchall()
            time.sleep(0.02)
            conn.execute("COMMIT")
            time.sleep(0.005)
        conn.close()

    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in readers:
        t.start()
    time.sleep(3.5)
    stop.set()
    for t in readers:
        t.join()
    during = h.wait_rows(first, 3)
    steps = [b["TIMESTAMP"] - a["TIMESTAMP"] for a, b in zip(during, during[1:])]
    assert all(s <= 1000 + 1000 * SCALE for s in steps), steps
    assert "[WARN]" not in h.stderr()

    assert h.get("rpc.helpers") == "CtrlSocket;ZorvexHelper;Mirror"
    assert re.fullmatch(r"\d+\.0", h.get("lua_plugin.memory")), h.get("lua_plugin.memory")
    log = h.stderr()
    assert "[INFO] loading builtin config script\n" in log
    assert "[INFO] current meritc id:0\n" in log


def test_retention_and_sql_text(start):
    h = start()
    h.wait_rows(0)
    fake = int(time.time() * 1000) + 2 * DAY_MS
    h.sql("INSERT INTO metric(connections, TIMESTAMP, gpu_info) VALUES(101, %d, '{}'), (102, %d, '{}')"
          % (fake - DAY_MS - 5000, fake - DAY_MS + 5000))
    h.tick(fake)
    assert [r["connections"] for r in h.rows("connections IN (101, 102)")] == [102]
    fake_id = h.rows("TIMESTAMP = %d" % fake)[0]["id"]
    assert h.rows("TIMESTAMP < %d AND id < %d" % (fake - DAY_MS, fake_id)) == [], "the day before the fake time"

    before = h.max_id()
    count = h.sql("SELECT count(*) AS n FROM metric")[0]["n"]
    value = "1); DELETE FROM metric; --"
    h.put("rpc.metric.connections", value)
    h.put("rpc.metric.x');DELETE/**/FROM/**/metric;--", "1")
    h.tick()
    h.tick("0 OR 1=1); DELETE FROM metric; --")  # not a number: that second's error
    h.tick()
    after = h.rows("id > %d" % before)
    assert h.sql("SELECT count(*) AS n FROM metric")[0]["n"] >= count + 3, "nothing deleted"
    assert value in [r["connections"] for r in after]
    assert "0 OR 1=1); DELETE FROM metric; --" in [r["TIMESTAMP"] for r in after]
    assert [c["name"] for c in h.sql("PRAGMA table_info(metric)")] == ["id"] + COLUMNS + ["gpu_info"]
    assert h.count_log("[WARN] Execute lua function error: ") == 1
    assert "metric timestamp is not a number" in h.stderr()


def test_metric_lines_only_while_print_is_set(start):
    h = start()
    h.wait_rows(0)
    assert h.watch_stdout(2.5 * SCALE) == [], "_print_ absent"
    h.put("rpc.metric._print_", "1")
    printed = h.watch_stdout(3.5 * SCALE)
    assert len(printed) >= 2
    h.put("rpc.metric._print_", "0")
    printed += h.metric_lines
    assert h.watch_stdout(2.5 * SCALE) == [], "_print_ 0"
    stored = {r["TIMESTAMP"] for r in h.rows()}
    for text in printed:
        snapshot = json.loads(text)
        assert snapshot["_print_"] == "1" and snapshot["gpu_info"] == "{}"
        assert int(snapshot["TIMESTAMP"]) in stored


FAKE_GPU_TOOL = """#!/bin/sh
mode=$(cat "$GPU_MODE")
case "$*" in
  "") [ "$mode" = fail ] && exit 1; exit 0 ;;
  *--query-gpu=count*) if [ "$mode" = na ]; then echo "[N/A]"; else echo 2; fi ;;
  *--id=0*) echo "35, 12" ;;
  *--id=1*) [ "$mode" = silent1 ] || echo "7, 3" ;;
esac
"""


def test_gpu_tool_cases(start, tmp_path):
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "nvidia-smi").write_text(FAKE_GPU_TOOL)
    (tools / "nvidia-smi").chmod(0o755)
    mode = tmp_path / "gpu_mode"
    mode.write_text("two")
    h = start(extra_env={"PATH": "%s:%s" % (tools, os.environ["PATH"]), "GPU_MODE": str(mode)})

    def newest_gpu_info(reload=False):
        if reload:
            h.put("lua_plugin.load", "builtin")  # GPUs are counted when the script loads
        h.tick()
        return json.loads(h.rows("id = (SELECT max(id) FROM metric)")[0]["gpu_info"])

    two = {"0": {"gpu": "35", "gpu_memory": "12"}, "1": {"gpu": "7", "gpu_memory": "3"}}
    assert newest_gpu_info() == two
    h.wait_rows(h.max_id(), 2)
    status, text = h.monitor()
    assert status == 200
    lines = text.split("\n")
    assert len(lines) % 25 == 0 and lines
    assert set(l.rsplit(" ", 1)[0] for l in lines if l.startswith("gpu")) == {
        'gpu{gpu_device_id="0"} 35', 'gpu_memory{gpu_device_id="0"} 12',
        'gpu{gpu_device_id="1"} 7', 'gpu_memory{gpu_device_id="1"} 3'}

    mode.write_text("silent1")  # a GPU without output is left out
    assert newest_gpu_info() == {"0": two["0"]}
    mode.write_text("na")  # a count that is no number: no GPU
    assert newest_gpu_info(reload=True) == {}
    mode.write_text("fail")  # the tool fails: no GPU
    assert newest_gpu_info(reload=True) == {}
    assert "Execute lua function error" not in h.stderr()


def test_override_file(start, tmp_path):
    override = tmp_path / "override.json"
    write_atomic(override, '{"ov": {"a": "1"}}')
    h = start(config={"lua_plugin": {"override_file": str(override)}})
    merged = "[INFO] success load override file."
    h.tick()
    h.tick()
    assert h.get("ov.a") == "", "present at load: applied only once it changes"

    write_atomic(override, '{"ov": {"a": "2"}}')
    h.tick()
    assert h.get("ov.a") == "2"
    assert h.count_log(merged) == 1

    h.put("ov.a", "by-hand")
    write_atomic(override, '{"ov": {"a": "2"}}')  # same content
    h.tick()
    override.unlink()
    h.tick()
    write_atomic(override, '{"ov": {"a": "2"}}')  # deleted and written again, same content
    h.tick()
    write_atomic(override, "not json {")
    h.tick()
    h.tick()
    assert h.get("ov.a") == "by-hand"
    assert h.count_log(merged) == 1

    write_atomic(override, '{"ov": {"a": "3", "b": "4"}}')
    h.tick()
    assert (h.get("ov.a"), h.get("ov.b")) == ("3", "4")
    assert h.count_log(merged) == 2


def test_monitor_over_http(start):
    h = start()
    h.wait_rows(0, 2)
    for auth in (None, PRIVATE, "Bearer wrong"):
        assert h.monitor(auth) == (401, "Authorization failed."), auth
    # Rows from outside, an hour ago (well inside the day kept): a pair, one
    # with NULLs and a gpu_info that is no JSON, and one after a missing second.
    past = (int(time.time()) - 3600) * 1000
    h.sql("INSERT INTO metric(connections, requests, response_success, TIMESTAMP, gpu_info) VALUES"
          "(5, 50, 7, %d, '{}'), (NULL, NULL, NULL, %d, 'not json'), (6, 60, 9, %d, '{}')"
          % (past, past + 1000, past + 3000))
    h.wait_rows(h.max_id(), 2)

    status, text = h.monitor(ASSISTANT)
    assert status == 200 and text
    lines = text.split("\n")
    c = h.cursor()
    rows = h.rows("id <= %d" % c)
    assert c == rows[-1]["id"] and c > 5
    assert lines == expected_lines(rows, 0, c)
    assert "connections{} 0 %d" % (past + 1000) in lines
    assert 'gpu{gpu_device_id="0"} 0 %d' % (past + 1000) in lines
    assert not any(l.endswith(" %d" % (past + 3000)) for l in lines), "no partner one second earlier"
    assert len(lines) == 23 * len({l.rsplit(" ", 1)[1] for l in lines})

    # An immediate second call has nothing new (a row of the next second at most).
    for _ in range(3):
        status, again = h.monitor()
        if again == "":
            break
        assert set(l.rsplit(" ", 1)[1] for l in again.split("\n")) <= {
            str(r["TIMESTAMP"]) for r in h.rows("id > %d" % c)}
        c = h.cursor()
    assert again == ""

    # A restart in the same directory goes on from the stored cursor.
    stored = h.cursor()
    last = h.max_id()
    h.stop()
    h2 = start()
    h2.wait_log("[INFO] current meritc id:%d\n" % stored)
    h2.wait_rows(last, 3)
    status, text = h2.monitor()
    assert status == 200 and text
    newer = {str(r["TIMESTAMP"]) for r in h2.rows("id > %d" % stored)}
    assert {l.rsplit(" ", 1)[1] for l in text.split("\n")} <= newer, "no row twice"


def test_broken_database_file(start_unclean, tmp_path):
    (tmp_path / "metric_data.sqlite3").write_bytes(b"this is not a database" * 200)
    h = start_unclean()
    h.wait_log("[ERROR] create table error: file is not a database\n")
    r = requests.post(h.url("/"), data=b"x", timeout=WAIT)
    assert (r.status_code, r.content) == (200, b"q:x")
    r = requests.post(h.url("/api/builtin/ping"), data=b"ping", headers={"Authorization": PRIVATE}, timeout=WAIT)
    assert (r.status_code, r.content) == (200, b"pong")
    h.put("lua_plugin.memory", "")
    h.tick()
    assert re.fullmatch(r"\d+\.0", h.get("lua_plugin.memory")), "the collection goes on"
    assert h.monitor() == (200, "")
    assert h.alive()
    assert (tmp_path / "metric_data.sqlite3").read_bytes() == b"this is not a database" * 200


# ---- the console -----------------------------------------------------------------------

def console(h, token=PRIVATE):
    headers = {"Authorization": token} if token else {}
    return websockets.connect(h.url("/api/builtin/orutool", scheme="ws"), extra_headers=headers,
                              open_timeout=WAIT, close_timeout=WAIT)


async def ask(ws, line):
    """Sends one line: the immediate empty answer, then the pushed reply."""
    await ws.send(line)
    first = await asyncio.wait_for(ws.recv(), WAIT)
    assert first == b"", first
    return (await asyncio.wait_for(ws.recv(), WAIT)).decode()


def test_console_over_websocket(start):
    h = start()

    async def session():
        async with console(h) as ws:
            assert await ask(ws, "1+1") == "2\n> "
            assert await ask(ws, "") == "> "
            assert await ask(ws, "local x = 1") == "> "
            failed = await ask(ws, "nil + 1")
            assert failed.startswith("stdin:1: attempt to perform arithmetic") and failed.endswith("\n> ")
            diag = await ask(ws, "memory_diag()")
            assert json.loads(diag[:-len("\n> ")]) == {
                "message": "memory diagnosis not support. jemalloc model may not be loaded."}
            assert await ask(ws, "reload_marker = 1") == "> "
            assert await ask(ws, "reload_marker") == "1\n> "

    asyncio.run(asyncio.wait_for(session(), WAIT * 3))
    h.put("lua_plugin.load", "builtin")

    async def after_reload():
        async with console(h) as ws:
            assert await ask(ws, "reload_marker") == "nil\n> "

    asyncio.run(asyncio.wait_for(after_reload(), WAIT * 3))


def test_console_answers_the_connection_that_sent_the_line(start, tmp_path):
    h = start()
    release = tmp_path / "release"
    # Holds the console (and the script's locks) until the file exists.
    slow_line = "while not io.open('%s') do end return 'slow'" % release

    async def three():
        async with console(h) as a, console(h) as b, console(h) as gone:
            slow = asyncio.ensure_future(ask(a, slow_line))
            await asyncio.sleep(0.1 * SCALE)
            quick = asyncio.ensure_future(ask(b, "'b'"))
            # A line whose connection ends before it comes up is dropped.
            await gone.send("oru.veltrine_property_put('console.gone', 'ran')")
            assert await asyncio.wait_for(gone.recv(), WAIT) == b""
            await gone.close()
            await asyncio.sleep(0.2 * SCALE)
            release.write_text("")
            assert await slow == "slow\n> "
            assert await quick == "b\n> "

    asyncio.run(asyncio.wait_for(three(), WAIT * 3))
    assert h.get("console.gone") == ""


def test_console_needs_its_token(start):
    h = start()
    line = "oru.veltrine_property_put('console.unguarded', 'ran')"

    async def refused(token):
        """What arrives for the line until the connection ends, and the close code."""
        got = []
        try:
            async with console(h, token) as ws:
                await ws.send(line)
                while True:
                    got.append(await asyncio.wait_for(ws.recv(), WAIT))
        except ConnectionClosed as e:
            return got, e.rcvd.code if e.rcvd else None

    for token in (None, ASSISTANT, "Bearer " + ASSISTANT):
        assert asyncio.run(refused(token)) == ([b"Authorization failed."], 1011), token
    r = requests.post(h.url("/api/builtin/orutool"), data=line, timeout=WAIT)
    assert (r.status_code, r.text) == (401, "Authorization failed.")
    time.sleep(0.5 * SCALE)
    assert h.get("console.unguarded") == ""


# ---- what the administrative surfaces keep to themselves -----------------------------------

def builtin(h, name, body=b"", headers=None, token=PRIVATE):
    """(status, body) of POST /api/builtin/NAME, with the token unless `headers` are given."""
    r = requests.post(h.url("/api/builtin/" + name), data=body,
                      headers={"Authorization": token} if headers is None else headers, timeout=WAIT)
    return r.status_code, r.content


def test_signed_pings_need_a_current_date(start):
    h = start()
    cases = [
        ("from 2001", "Mon, 01 Jan 2001 00:00:00 GMT", 401),
        ("an hour ahead", http_date(3600), 401),
        ("unparsable", "someday", 401),
        ("missing", None, 401),
        ("now", http_date(), 200),
    ]
    for name, date, status in cases:
        fields = dict(signed(PRIVATE, "POST", "/api/builtin/ping", date=date or ""))
        if date is None:
            del fields["Date"]
        got = builtin(h, "ping", b"ping", headers=fields)
        assert got == ((200, b"pong") if status == 200 else (401, b"Authorization failed.")), (name, got)


def test_commands_and_the_console_see_no_service_config(start):
    h = start()
    assert "SERVICE_CONFIG=" in open("/proc/%d/environ" % h.proc.pid, errors="replace").read()

    async def session():
        async with console(h) as ws:
            assert await ask(ws, "os.getenv('SERVICE_CONFIG')") == "nil\n> "
            assert await ask(ws, "os.getenv('PATH') ~= nil") == "true\n> "
            listing = await ask(ws, "io.popen('env'):read('a')")
            assert "PATH=" in listing and "SERVICE_CONFIG" not in listing and PRIVATE not in listing, listing
            assert await ask(ws, "os.execute('test -z \"$SERVICE_CONFIG\" && test -n \"$PATH\"')") == \
                "true\texit\t0\n> "
            assert await ask(ws, "select(3, os.execute('exit 3'))") == "3\n> "
            # Writing to a command works as io.popen's does.
            marker = h.dir / "written"
            assert await ask(ws, "local f = io.popen('cat > %s', 'w') f:write('piped') return f:close()" % marker) \
                == "true\texit\t0\n> "
            assert marker.read_text() == "piped"

    asyncio.run(asyncio.wait_for(session(), WAIT * 3))


def test_a_console_line_is_stopped_after_5_s(start):
    # The console connection outlasts the line's silence.
    h = start(config={"rpc": {"keepalive": 60000}})

    async def session():
        async with console(h) as ws:
            for line in ("while true do end", "while true do pcall(function() while true do end end) end"):
                began = time.monotonic()
                await ws.send(line)
                assert await asyncio.wait_for(ws.recv(), WAIT) == b""
                assert await asyncio.wait_for(ws.recv(), 5 + WAIT) == b"line stopped after 5 s\n> ", line
                took = time.monotonic() - began
                assert 5 <= took < 5 + WAIT, took
                # The store answers right after, and so does the interpreter.
                answered = time.monotonic()
                assert builtin(h, "prop", b"rpc.helpers") == (200, b"CtrlSocket;ZorvexHelper;Mirror")
                assert time.monotonic() - answered < 2 * SCALE
                assert await ask(ws, "1+1") == "2\n> "

    asyncio.run(asyncio.wait_for(session(), WAIT * 6))


def test_a_token_written_at_run_time_warns_and_the_old_one_stays(start):
    h = start()
    new = "new-private-token-7"
    assert builtin(h, "tell", json.dumps({"rpc": {"private_token": new}}).encode()) == (200, b"")
    assert builtin(h, "prop", b"rpc.private_token") == (200, b"******")
    # The guards keep the token they were installed with.
    assert builtin(h, "ping", b"ping") == (200, b"pong")
    assert builtin(h, "ping", b"ping", token=new) == (401, b"Authorization failed.")
    h.wait_log("[WARN] rpc.private_token was written at run time: the guards in place keep the token they were "
               "installed with; the new value takes effect when the handlers are installed again\n")
    assert new not in h.stderr()


MIRROR_SECRETS = ["mirror-escaped-1", "mirror-array-2", "mirror-object-3"]


def no_endpoint_service():
    """The mirror asks an endpoint service on loopback that is not there."""
    return {"cache_server": "127.0.0.1", "cache_server_port": str(free_port())}


def test_mirror_tokens_in_any_spelling_stay_masked(start_unclean, tmp_path):
    sock = tmp_path / "ctrl.sock"
    h = start_unclean(config={"model": {"model_name": "m1"}, "rpc": {"ctrl_socket": str(sock)},
                              "network": no_endpoint_service()})
    # The text as written, with the member name escaped and tokens of other types.
    spec = ('{"enable":true,"spec":[{"target":"svc_a","tok\\u0065n":"%s","ratio":100},'
            '{"target":"svc_b","token":["%s"]},{"target":"svc_c","token":{"t":"%s"}}]}' % tuple(MIRROR_SECRETS))
    assert builtin(h, "tell", json.dumps({"rpc": {"mirror": spec}}).encode()) == (200, b"")
    # The mirror reads the escaped member as the token: its line shows it masked.
    h.wait_log("[INFO] mirror target: svc-a; token: ******; ratio 100\n")
    status, shown = builtin(h, "prop", b"rpc.mirror")
    assert status == 200 and json.loads(shown)["spec"][0]["target"] == "svc_a", shown
    _, dump = builtin(h, "prop")
    proc = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "--unix-socket", str(sock), "-d", "",
                           "http://localhost/"], capture_output=True, env=plain_env(), timeout=WAIT * 2)
    assert proc.returncode == 0 and json.loads(proc.stdout)["model"]["model_name"] == "m1", proc.stderr
    for secret in MIRROR_SECRETS:
        for where, text in (("prop", shown), ("dump", dump), ("control socket dump", proc.stdout),
                            ("log", h.stderr().encode())):
            assert secret.encode() not in text, (secret, where)


def test_a_1_mib_value_grows_the_log_by_a_bounded_amount(start_unclean):
    h = start_unclean(config={"network": no_endpoint_service()})
    h.wait_log("[INFO] Success load all lua scripts.")
    before = len(h.stderr())
    big = "a" * (1 << 20)
    spec = json.dumps({"enable": True, "spec": [{"target": big, "ratio": 100}]})
    assert builtin(h, "tell", json.dumps({"rpc": {"mirror": spec}, "app": {"big": big}}).encode()) == (200, b"")
    h.wait_log("resolver failed")
    h.wait_log("[INFO] tell: ")
    grown = len(h.stderr()) - before
    print("stderr grew by %d bytes for a 1 MiB value in a mirror target and a key" % grown)
    # The value is in the tell line, the mirror's target line and its failure:
    # each cut to 512 bytes and the length.
    assert grown < 16 * 1024, grown
    assert "...(1048576 bytes)" in h.stderr()
