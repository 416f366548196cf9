"""The traffic mirror end to end: a Python host (the C interface through the ctypes binding) serves a
queued service on 127.0.0.1 and writes rpc.mirror on command; the mirror finds its targets through a
scripted endpoint service and copies the request bodies to scripted targets on other loopback
addresses (127.0.0.2 and up), which keep every request line, Authorization value and body.

Capture switches on only once the targets are set up, so each test first sends warm-up bodies until a
target shows that copies flow, and counts only the bodies sent after that.
"""

import collections
import json
import os
import socket
import subprocess
import threading
import time

import pytest

from conftest import BINDINGS, LIB, SANITIZED, free_port
from scripted_peer import SILENCE, Reply, ScriptedPeer, response
from serverproc import SANITIZER_REPORTS, ServerProcess, factory, kill_checked, read_reply

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
# Longer than the worker's rest after 100 empty visits (500 ms): a copy that was going to come has come.
SETTLE = 2.5 if SANITIZED else 1.2
MASK = "******"
# An instance the endpoint service names where nothing listens.
Instance = collections.namedtuple("Instance", "host port")

HOST_CODE = r'''
import os, sys, threading, time
import veltrine

lib = veltrine.load()
ctx = lib.context_create(int(os.environ.get("HOST_LOOPS", "2")))
svc = lib.queued_service(ctx, "127.0.0.1:0")
port = lib.property_get("rpc.port", "")

def serve():
    while True:
        bodies = svc.read_upto(16, 1)
        svc.write_many([b"ok:" + b for b in bodies])

for _ in range(2):
    threading.Thread(target=serve, daemon=True).start()
if os.environ.get("HOST_HELPERS"):
    lib.property_put("rpc.helpers", os.environ["HOST_HELPERS"])
print("READY " + port, flush=True)
for line in sys.stdin:
    cmd, _, rest = line.rstrip("\n").partition(" ")
    if cmd == "put":
        key, _, value = rest.partition(" ")
        start = time.monotonic()
        lib.property_put(key, value)
        print("DONE %.3f" % (time.monotonic() - start), flush=True)
    elif cmd == "get":
        print("VALUE " + lib.property_get(rest, "<absent>"), flush=True)
    elif cmd == "exit":
        break
sys.stdout.flush()
'''


class MirrorHost(ServerProcess):
    def __init__(self, workdir, config, loops=2, helpers="Mirror"):
        (workdir / "host.py").write_text(HOST_CODE)
        env = dict(os.environ)
        env.update({"PYTHONPATH": BINDINGS, "VELTRINE_LIB": LIB, "HOST_LOOPS": str(loops)})
        if helpers:
            env["HOST_HELPERS"] = helpers
        super().__init__(["/usr/bin/python3", "host.py"], cwd=workdir, config=config, env=env,
                         ready=r"READY (?P<port>\d+)\n", wait=WAIT, stdin=subprocess.PIPE, name="host")

    def put(self, key, value):
        """Writes the property; returns how long the write took inside the host (s)."""
        self.send("put %s %s" % (key, value))
        line = self.read_line(WAIT)
        assert line.startswith("DONE "), (line, self.stderr())
        return float(line.split()[1])

    def get(self, key):
        self.send("get " + key)
        line = self.read_line(WAIT)
        assert line.startswith("VALUE "), (line, self.stderr())
        return line[len("VALUE "):-1]

    def mirror(self, config):
        return self.put("rpc.mirror", config if isinstance(config, str) else json.dumps(config))

    def exit(self, timeout):
        self.send("exit")
        return self.end(timeout)


class Client:
    """A keep-alive HTTP/1.1 client of the host; with reconnect, a connection that the host closed
    for idleness (5 s) is opened again."""

    def __init__(self, port, reconnect=True):
        self.port = port
        self.reconnect = reconnect
        self.connect()

    def connect(self):
        self.sock = socket.create_connection(("127.0.0.1", self.port), timeout=WAIT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""
        self.used = time.monotonic()

    def post(self, body):
        if self.reconnect and time.monotonic() - self.used > 4.0:
            self.close()
            self.connect()
        self.sock.sendall(b"POST / HTTP/1.1\r\nHost: h\r\nConnection: keep-alive\r\nContent-Length: %d\r\n\r\n%s"
                          % (len(body), body))
        got = read_reply(self.sock, self.buf)
        assert got is not None, "the host closed the connection"
        self.used = time.monotonic()
        status, _, reply, self.buf = got
        assert (status, reply) == (200, b"ok:" + body), (status, reply)

    def close(self):
        self.sock.close()


@pytest.fixture
def launch(tmp_path):
    yield from factory(lambda config, **kw: MirrorHost(tmp_path, config, **kw), end=kill_checked)


@pytest.fixture
def peer():
    made = []

    def make(script, host="127.0.0.1"):
        p = ScriptedPeer(script, host)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()


def target(peer, host, delay=0.0):
    """A mirror target on host that answers 200 at once, or after delay seconds."""
    ok = response(200, b"")
    return peer((lambda request: Reply(ok, delay=delay)) if delay else (lambda request: ok), host)


def endpoint_service(peer, answers):
    """The endpoint service: answers[namespace] is a list of targets (their instances), a Reply or raw bytes."""
    def script(request):
        ns = request.line.split()[1].split("/namespaces/")[1].split("/")[0]
        got = answers.get(ns, [])
        if isinstance(got, (bytes, Reply)):
            return got
        items = [{"ip": t.host, "port": t.port, "weight": 1} for t in got]
        return response(200, json.dumps({"items": items}).encode())
    return peer(script)


def config(cache=None, **extra):
    """SERVICE_CONFIG: no script (nothing else writes rpc.helpers), the endpoint service as the cache server."""
    conf = {"lua_plugin": {"load": ""}}
    if cache is not None:
        conf["network"] = {"cache_server": "127.0.0.1", "cache_server_port": str(cache.port)}
    for key, value in extra.items():
        conf.setdefault(key, {}).update(value)
    return conf


def spec(*targets, enable=True):
    return {"enable": enable, "spec": list(targets)}


def bodies_at(*targets):
    """Every body the targets received, in arrival order."""
    return [r.body for t in targets for r in list(t.requests)]


def wait_until(check, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while not check():
        assert time.monotonic() < deadline, what()
        time.sleep(0.02)


def warm_up(client, host, *targets, tag=b"warm"):
    """Sends bodies until one of them reaches every target: copies flow from then on."""
    deadline = time.monotonic() + 2 * WAIT
    n = 0
    while True:
        body = b"%s-%d" % (tag, n)
        client.post(body)
        n += 1
        end = time.monotonic() + 1.0
        while time.monotonic() < end:
            if all(any(b.startswith(tag + b"-") for b in bodies_at(t)) for t in targets):
                return
            time.sleep(0.02)
        assert time.monotonic() < deadline, "no copy reached the targets:\n" + host.stderr()


def log_since(host, mark):
    return host.stderr()[mark:]


def test_every_body_reaches_the_first_target_once_with_its_token_and_the_second_target(launch, peer):
    a1, a2 = target(peer, "127.0.0.2", delay=0.02), target(peer, "127.0.0.3", delay=0.02)
    b = target(peer, "127.0.0.4")
    exported = endpoint_service(peer, {"ns-b": [b]})
    cache = endpoint_service(peer, {"svc-a": [a1, a2]})
    host = launch(config(cache))
    host.mirror(spec({"target": "svc_a", "token": "tok-Secret-1", "ratio": 100},
                     {"target": "127.0.0.1:%d/ns_b" % exported.port, "ratio": 100}))
    client = Client(host.port)
    warm_up(client, host, b)  # each copy is handed to a before b

    sent = [b"body-%d" % i for i in range(120)]
    for body in sent:
        client.post(body)
    wait_until(lambda: sum(x.startswith(b"body-") for x in bodies_at(a1, a2)) >= len(sent) and
               sum(x.startswith(b"body-") for x in bodies_at(b)) >= len(sent),
               lambda: "copies missing:\n" + host.stderr())
    time.sleep(SETTLE)
    at_a = [x for x in bodies_at(a1, a2) if x.startswith(b"body-")]
    assert sorted(at_a) == sorted(sent)  # each body once, across the two instances
    assert sorted(x for x in bodies_at(b) if x.startswith(b"body-")) == sorted(sent)

    for t, token in ((a1, ["tok-Secret-1"]), (a2, ["tok-Secret-1"]), (b, [])):
        for r in t.requests:
            assert r.line == "POST /mirror_request HTTP/1.1", r.line
            assert r.field_lines("Authorization") == token
            assert r.field_lines("Content-Length") == [str(len(r.body))]
    # Both path forms of the endpoint service, each asked once; '_' became '-'.
    assert [r.line.split()[1] for r in cache.requests] == \
        ["/apis/discovery.oru.io/v1/namespaces/svc-a/oruendpoints"]
    assert [r.line.split()[1] for r in exported.requests] == \
        ["/exported/apis/discovery.oru.io/v1/namespaces/ns-b/oruendpoints"]

    client.close()
    log = host.stderr()
    assert "[INFO] mirror target: svc-a; token: %s; ratio 100\n" % MASK in log
    assert "[INFO] mirror target: 127.0.0.1:%d/ns-b; token: ; ratio 100\n" % exported.port in log
    for t in (a1, a2, b):
        assert "[INFO] mirror target endpoint: %s:%d\n" % (t.host, t.port) in log
    assert log.count("[INFO] mirror start.\n") == 1
    assert "tok-Secret-1" not in log


def post_at_once(port, bodies, clients=4):
    """Posts the bodies from several keep-alive clients at once, so that copies overlap."""
    def share(k):
        c = Client(port)
        for body in bodies[k::clients]:
            c.post(body)
        c.close()
    posters = [threading.Thread(target=share, args=(k,)) for k in range(clients)]
    for t in posters:
        t.start()
    for t in posters:
        t.join()


def test_a_target_takes_turns_through_its_instances(launch, peer):
    # Slow answers keep copies in flight together, so the pool opens several connections, each to
    # the next instance. (The turn counter is shared by all targets, so with a second target
    # opening connections in step, one instance of this one could see none: one target here.)
    a1, a2 = target(peer, "127.0.0.2", delay=0.02), target(peer, "127.0.0.3", delay=0.02)
    cache = endpoint_service(peer, {"svc-a": [a1, a2]})
    host = launch(config(cache))
    host.mirror(spec({"target": "svc_a", "ratio": 100}))
    client = Client(host.port)
    deadline = time.monotonic() + 2 * WAIT
    while not any(x.startswith(b"warm-") for x in bodies_at(a1, a2)):  # copies flow from then on
        assert time.monotonic() < deadline, "no copy arrived:\n" + host.stderr()
        client.post(b"warm-0")
        time.sleep(0.2)
    client.close()
    sent = [b"body-%d" % i for i in range(200)]
    post_at_once(host.port, sent)
    wait_until(lambda: sum(x.startswith(b"body-") for x in bodies_at(a1, a2)) >= len(sent),
               lambda: "copies missing:\n" + host.stderr())
    time.sleep(SETTLE)
    assert sorted(x for x in bodies_at(a1, a2) if x.startswith(b"body-")) == sorted(sent)
    assert a1.connections >= 1 and a2.connections >= 1, (a1.connections, a2.connections)
    assert abs(a1.connections - a2.connections) <= 1, (a1.connections, a2.connections)
    assert any(r.body.startswith(b"body-") for r in a2.requests)


def test_ratios_absent_zero_over_100_and_not_an_integer(launch, peer):
    names = ["absent", "zero", "over", "fraction", "text"]
    targets = {name: target(peer, "127.0.0.%d" % (2 + i)) for i, name in enumerate(names)}
    cache = endpoint_service(peer, {name: [t] for name, t in targets.items()})
    host = launch(config(cache))
    host.mirror(spec({"target": "absent"}, {"target": "zero", "ratio": 0}, {"target": "over", "ratio": 150},
                     {"target": "fraction", "ratio": 12.5}, {"target": "text", "ratio": "many"}))
    client = Client(host.port)
    warm_up(client, host, targets["over"])
    n = 400
    for i in range(n):
        client.post(b"r-%d" % i)
    counted = {name: lambda t=t: sum(x.startswith(b"r-") for x in bodies_at(t)) for name, t in targets.items()}
    wait_until(lambda: counted["over"]() >= n, lambda: "copies missing:\n" + host.stderr())
    time.sleep(SETTLE)
    got = {name: count() for name, count in counted.items()}
    # Expected 10 % of 400 for each defaulted ratio: 40, with a standard deviation of 6.
    for name, low, high in [("absent", 15, 70), ("zero", 0, 0), ("over", n, n), ("fraction", 15, 70),
                            ("text", 15, 70)]:
        assert low <= got[name] <= high, (name, got)
    log = host.stderr()
    for name, ratio in [("absent", 10), ("zero", 0), ("over", 150), ("fraction", 10), ("text", 10)]:
        assert "[INFO] mirror target: %s; token: ; ratio %d\n" % (name, ratio) in log
    client.close()


def test_switching_off_bad_texts_skipped_targets_and_a_failing_resolver(launch, peer):
    good = target(peer, "127.0.0.2")
    refused = Instance("127.0.0.3", free_port())
    cache = endpoint_service(peer, {"good": [good], "empty-ns": [], "broken": response(500, b"down"),
                                    "refused": [refused]})
    host = launch(config(cache))
    client = Client(host.port)
    nested = '{"enable":true,"spec":' + "[" * 5000 + "]" * 5000 + "}"
    phases = [
        # (label, rpc.mirror, whether copies reach good, log lines the write brings)
        ("on", spec({"target": "good", "ratio": 100}), True, ["[INFO] mirror start.\n"]),
        ("off", spec({"target": "good", "ratio": 100}, enable=False), False, ["[INFO] mirror stop.\n"]),
        ("on again", spec({"target": "good", "ratio": 100}), True, ["[INFO] mirror start.\n"]),
        ("not json", "not json", False, ["[INFO] mirror stop.\n", "[WARN] read mirror info excetion: "]),
        ("nested too deep", nested, False, ["[WARN] read mirror info excetion: nesting deeper than 128\n"]),
        ("no enable", {"spec": [{"target": "good"}]}, False,
         ["[WARN] parser mirror info excetion: No such node (enable)\n"]),
        ("enable not a boolean", {"enable": "maybe", "spec": [{"target": "good"}]}, False,
         ["[WARN] parser mirror info excetion: conversion of data to type"]),
        ("no spec", {"enable": True}, False, ["[WARN] parser mirror info excetion: No such node (spec)\n"]),
        ("nothing usable", spec({}, {"target": ""}, {"token": "t"}), False, []),
        ("skipped targets", spec({}, {"target": ""}, {"target": "tok_cr", "token": "a\r\nb", "ratio": 100},
                                 {"target": "empty_ns", "ratio": 100}, {"target": "refused", "ratio": 100},
                                 {"target": "good", "ratio": 100}), True,
         ["[WARN] mirror target tok-cr skipped: its token has control characters\n",
          "[WARN] mirror target empty-ns has no endpoints, skipped\n",
          "[INFO] mirror target: refused; token: ; ratio 100\n", "[INFO] mirror start.\n",
          "[ERROR] failed to connect to %s:%d: Connection refused\n" % refused]),
        ("failing resolver", spec({"target": "broken", "ratio": 100}, {"target": "good", "ratio": 100}), False,
         ["[INFO] mirror stop.\n", "[WARN] mirror errorr: target broken resolver failed\n"]),
        ("recovers", spec({"target": "good", "ratio": 100}), True, ["[INFO] mirror start.\n"]),
    ]
    for n, (label, value, flows, lines) in enumerate(phases):
        mark = len(host.stderr())
        took = host.mirror(value)
        assert took < 0.5 * SCALE, (label, took)
        tag = b"p%d" % n
        if flows:
            warm_up(client, host, good, tag=tag)
        else:
            # Applied once its lines are there (a write that logs nothing: give it time).
            if lines:
                wait_until(lambda: all(line in log_since(host, mark) for line in lines),
                           lambda: "%s: %s" % (label, log_since(host, mark)))
            else:
                time.sleep(SETTLE)
            for i in range(5):
                client.post(b"%s-%d" % (tag, i))
            time.sleep(SETTLE)
            assert not [x for x in bodies_at(good) if x.startswith(tag + b"-")], label
        log = log_since(host, mark)
        for line in lines:
            assert line in log, (label, line, log)
        if not flows:
            assert "[INFO] mirror start.\n" not in log or label == "failing resolver", (label, log)
    log = host.stderr()
    assert "tok-cr; token" not in log and "a\r\nb" not in log
    assert "[INFO] mirror target: empty-ns" in log  # read, then skipped at set-up
    client.close()


def test_reconfiguration_under_traffic_repeated(launch, peer):
    x, y = target(peer, "127.0.0.2"), target(peer, "127.0.0.3", delay=0.01)
    cache = endpoint_service(peer, {"x": [x], "y": [y]})
    host = launch(config(cache), loops=4)
    stop = threading.Event()
    failures = []

    def background():
        # Traffic beside the rewrites, on fresh connections too: every reply must come.
        try:
            n = 0
            while not stop.is_set():
                c = Client(host.port)
                for _ in range(20):
                    c.post(b"bg-%d" % n)
                    n += 1
                c.close()
        except Exception as e:  # reported below
            failures.append(e)

    senders = [threading.Thread(target=background) for _ in range(2)]
    for t in senders:
        t.start()
    client = Client(host.port)
    try:
        for rnd in range(8):
            now, other = (x, y) if rnd % 2 == 0 else (y, x)
            took = host.mirror(spec({"target": "x" if now is x else "y", "ratio": 100}))
            assert took < 0.5 * SCALE, took
            # Once a warm-up copy has reached the new target the old worker is over.
            warm_up(client, host, now, tag=b"warm%d" % rnd)
            tag = b"round%d-" % rnd
            for i in range(30):
                client.post(b"%s%d" % (tag, i))
            wait_until(lambda: sum(b.startswith(tag) for b in bodies_at(now)) >= 30,
                       lambda: "round %d incomplete:\n%s" % (rnd, host.stderr()))
            assert not [b for b in bodies_at(other) if b.startswith(tag)], rnd
    finally:
        stop.set()
        for t in senders:
            t.join(WAIT)
    assert not failures, failures
    assert host.stderr().count("[INFO] mirror stop.\n") == 7
    client.close()
    assert host.exit(WAIT) == 0
    host.assert_clean(SANITIZER_REPORTS)


def test_mute_target_holds_the_mirror_not_fresh_connections(launch, peer):
    mute = peer(lambda request: SILENCE, "127.0.0.2")
    cache = endpoint_service(peer, {"mute": [mute]})
    host = launch(config(cache), loops=4)
    host.mirror(spec({"target": "mute", "ratio": 100}))
    client = Client(host.port)
    deadline = time.monotonic() + 2 * WAIT
    while not mute.requests:
        client.post(b"warm")
        time.sleep(0.2)
        assert time.monotonic() < deadline, host.stderr()
    # 16 copies fill the pool; the worker then waits for a connection of its own channel.
    for i in range(40):
        client.post(b"fill-%d" % i)
    wait_until(lambda: mute.outstanding >= 16, lambda: "pool not full: %d" % mute.outstanding)
    time.sleep(0.3)
    assert mute.connections == 16
    # Fresh connections reach every loop, and their threads capture for the first time.
    for i in range(12):
        c = Client(host.port)
        start = time.monotonic()
        c.post(b"fresh-%d" % i)
        took = time.monotonic() - start
        c.close()
        assert took < 1.0 * SCALE, (i, took)
    # Leaving does not wait for the silent target either.
    start = time.monotonic()
    assert host.exit(WAIT) == 0
    assert time.monotonic() - start < 3.0 * SCALE
    host.assert_clean(SANITIZER_REPORTS)


def test_rewrite_while_the_endpoint_service_delays(launch, peer):
    a, b = target(peer, "127.0.0.2"), target(peer, "127.0.0.3")
    slow = endpoint_service(peer, {"ns-a": Reply(response(200, json.dumps(
        {"items": [{"ip": a.host, "port": a.port, "weight": 1}]}).encode()), delay=3.0)})
    fast = endpoint_service(peer, {"ns-b": [b]})
    host = launch(config())
    client = Client(host.port)
    start = time.monotonic()
    assert host.mirror(spec({"target": "127.0.0.1:%d/ns-a" % slow.port, "ratio": 100})) < 0.2 * SCALE
    wait_until(lambda: slow.requests, lambda: "no lookup:\n" + host.stderr())
    # The lookup is under way: writes, reads and serving go on meanwhile.
    assert host.mirror(spec({"target": "127.0.0.1:%d/ns-b" % fast.port, "ratio": 100})) < 0.2 * SCALE
    assert host.get("rpc.port") == str(host.port)
    for i in range(5):
        t = time.monotonic()
        client.post(b"during-%d" % i)
        assert time.monotonic() - t < 0.5 * SCALE
    assert time.monotonic() - start < 2.5
    warm_up(client, host, b)
    # The second value is applied once the first worker is over, after its lookup.
    assert time.monotonic() - start >= 3.0
    assert not a.requests
    assert fast.requests and fast.requests[0].at - slow.requests[0].at >= 2.9
    log = host.stderr()
    assert log.index("[INFO] mirror target endpoint: %s:%d\n" % (a.host, a.port)) < \
        log.index("[INFO] mirror target: 127.0.0.1:%d/ns-b" % fast.port)
    client.close()


def test_built_in_script_starts_the_mirror_with_the_configured_value(launch, peer):
    t = target(peer, "127.0.0.2")
    cache = endpoint_service(peer, {"svc": [t]})
    conf = config(cache, rpc={"mirror": json.dumps(spec({"target": "svc", "token": "tk", "ratio": 100}))},
                  network={"gateway": "none"})
    del conf["lua_plugin"]
    host = launch(conf, helpers=None)
    assert host.get("rpc.helpers") == "CtrlSocket;ZorvexHelper;Mirror"
    client = Client(host.port)
    warm_up(client, host, t)
    assert all(r.field_lines("Authorization") == ["tk"] for r in t.requests)
    client.close()
    assert host.exit(WAIT) == 0
    log = host.stderr()
    assert log.count("[INFO] mirror start.\n") == 1 and log.count("[INFO] mirror stop.\n") == 1, log
    host.assert_clean(SANITIZER_REPORTS)
