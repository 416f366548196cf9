"""The registry helper against a scripted registry controller on 127.0.0.3.

A Python host (the C interface through the ctypes binding) writes properties
on command from stdin and records the writes of the keys it watches. The
controller records every request with its arrival time and answers from a
script: a status, or silence.
"""

import json
import os
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import BINDINGS, LIB, SANITIZED, free_port
from scripted_peer import SILENCE, Reply, ScriptedPeer, response
from serverproc import ServerProcess, factory, kill_checked

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
CONTROLLER_HOST = "127.0.0.3"

HOST_CODE = r'''
import json, os, sys, threading
import veltrine

lib = veltrine.load()
seen, seen_lock = {}, threading.Lock()

def watch(key):
    def record(value):
        with seen_lock:
            seen.setdefault(key, []).append(value)
    lib.property_listen(key, record)

def say(text):
    print(text, flush=True)

say("READY")
for line in sys.stdin:
    cmd, _, rest = line.rstrip("\n").partition(" ")
    if cmd == "put":
        key, _, value = rest.partition(" ")
        lib.property_put(key, value)
        say("DONE")
    elif cmd == "get":
        say("VALUE " + lib.property_get(rest, "<absent>"))
    elif cmd == "watch":
        watch(rest)
        say("DONE")
    elif cmd == "seen":
        with seen_lock:
            say("SEEN " + json.dumps(seen.get(rest, [])))
    elif cmd == "serve":
        # The first context brings the signal handler and the built-in script,
        # which starts the helpers; the service binds a random port.
        ctx = lib.context_create(2)
        q = lib.queued_service(ctx, "127.0.0.1:0")
        def answer():
            while True:
                q.write(b"echo:" + q.read())
        threading.Thread(target=answer, daemon=True).start()
        say("PORT " + lib.property_get("rpc.port", ""))
    elif cmd == "leave":
        sys.stderr.flush()
        os._exit(0)
    elif cmd == "exit":
        break
'''


class RegistryHost(ServerProcess):
    def __init__(self, workdir, config, env_vars):
        (workdir / "host.py").write_text(HOST_CODE)
        base = {k: v for k, v in os.environ.items() if k not in ("POD_NAME", "NAMESPACE", "ENI_NAME")}
        base.update(PYTHONPATH=BINDINGS, VELTRINE_LIB=LIB)
        base.update(env_vars)
        super().__init__(["/usr/bin/python3", "host.py"], cwd=workdir, config=config, env=base, ready=r"READY\n",
                         wait=WAIT, stdin=subprocess.PIPE, name="host")

    def command(self, text, prefix):
        self.send(text)
        line = self.read_line(WAIT)
        assert line.startswith(prefix), (text, line, self.stderr())
        return line[len(prefix):-1]

    def put(self, key, value):
        self.command("put %s %s" % (key, value), "DONE")

    def get(self, key):
        return self.command("get " + key, "VALUE ")

    def watch(self, key):
        self.command("watch " + key, "DONE")

    def seen(self, key):
        return json.loads(self.command("seen " + key, "SEEN "))

    def wait_seen(self, key, expected):
        deadline = time.monotonic() + WAIT
        while self.seen(key) != expected:
            assert time.monotonic() < deadline, (self.seen(key), expected, self.stderr())
            time.sleep(0.02)

    def exit(self):
        """Ends it the normal way (static teardown runs); returns (status, seconds taken)."""
        start = time.monotonic()
        self.send("exit")
        code = self.end(WAIT * 3)
        return code, time.monotonic() - start


class Controller:
    """The registry controller: `answer(request)` gives a status or SILENCE."""

    def __init__(self, answer):
        self.lock = threading.Lock()
        self.times = []

        def script(request):
            with self.lock:
                self.times.append(time.monotonic())
            status = answer(request)
            if status == SILENCE:
                return SILENCE
            return Reply(response(status, b"", reason="OK" if status == 200 else "Failed"), close=True)

        self.peer = ScriptedPeer(script, CONTROLLER_HOST)
        self.port = self.peer.port

    def requests(self):
        with self.peer.lock:
            return list(self.peer.requests)

    def lines(self):
        return [r.line for r in self.requests()]

    def wait_count(self, n, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while len(self.requests()) < n:
            assert time.monotonic() < deadline, "controller has %r" % self.lines()
            time.sleep(0.01)
        return self.requests()

    def close(self):
        self.peer.close()


def statuses(*sequence, then=200):
    """Answers in this order, then `then` for every later request."""
    left = list(sequence)
    lock = threading.Lock()

    def answer(_):
        with lock:
            return left.pop(0) if left else then

    return answer


@pytest.fixture
def launch(tmp_path):
    count = [0]

    def make(config, env_vars=None):
        count[0] += 1
        workdir = tmp_path / ("host%d" % count[0])
        workdir.mkdir()
        config.setdefault("rpc", {})["ctrl_socket"] = str(workdir / "ctrl.sock")
        env = {"POD_NAME": "pod-1", "NAMESPACE": "ns-1"}
        env.update(env_vars or {})
        return RegistryHost(workdir, config, env)

    yield from factory(make, end=kill_checked)


@pytest.fixture
def controller():
    made = []

    def make(answer=None):
        c = Controller(answer or statuses())
        made.append(c)
        return c

    yield make
    for c in made:
        c.close()


def config_for(controller_port, gateway="zorvex", model="m1", **rpc):
    config = {"network": {"gateway": gateway, "zorvex_controller": CONTROLLER_HOST,
                          "zorvex_controller_port": str(controller_port)}}
    if model is not None:
        config["model"] = {"model_name": model}
    if rpc:
        config["rpc"] = rpc
    return config


def register_line(port, pod="pod-1", namespace="ns-1", model="m1", tail=""):
    return "POST /zorvex/endpoint?podName=%s&namespace=%s&port=%s&serviceName=%s%s HTTP/1.0" % (
        pod, namespace, port, model, tail)


def withdraw_line(port="-1", pod="pod-1", namespace="ns-1", model="m1"):
    return "POST /zorvex/delete/endpoint?podName=%s&namespace=%s&port=%s&serviceName=%s HTTP/1.0" % (
        pod, namespace, port, model)


def exact_request(line, controller_port):
    return ("%s\r\nHost: %s:%d\r\nAccept: */*\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Connection: close\r\n\r\n" % (line, CONTROLLER_HOST, controller_port)).encode()


def test_registration_retried_until_200_then_withdrawn(launch, controller):
    c = controller(statuses(500, 500))
    host = launch(config_for(c.port))
    host.watch("rpc.ready")
    host.put("rpc.helpers", "ZorvexHelper")
    host.put("rpc.port", "50123")
    requests = c.wait_count(3)
    host.wait_seen("rpc.ready", ["1"])
    # Three identical requests, the exact head and no body, about 0.5 s apart.
    assert [r.raw for r in requests] == [exact_request(register_line(50123), c.port)] * 3
    gaps = [b - a for a, b in zip(c.times, c.times[1:])]
    assert all(0.45 <= g <= 0.5 + 1.0 * SCALE for g in gaps), gaps
    assert host.get("rpc.ready") == "1"

    host.put("rpc.port", "-1")
    host.wait_seen("rpc.ready", ["1", "0"])
    assert [r.raw for r in c.requests()][3:] == [exact_request(withdraw_line(), c.port)]

    log = host.stderr()
    api = "%s:%d" % (CONTROLLER_HOST, c.port)
    register_path = register_line(50123)[len("POST "):-len(" HTTP/1.0")]
    for line, count in [
        ("[INFO] updating rpc port to 50123\n", 1),
        ("[INFO] call Zorvex controller api to register this pod and bind port. API: %s%s\n" % (api, register_path), 3),
        ("[ERROR] zorvex controller http api call return failure code 500\n", 2),
        ("[INFO] retry connecting to zorvex controller in 0.5 second\n", 2),
        ("[INFO] port 50123 is registered to zorvex\n", 1),
        ("[INFO] updating rpc port to -1\n", 1),
        ("[INFO] unregister if current port is already registered\n", 1),
        ("[INFO] call Zorvex controller api to unregister port. API: %s/zorvex/delete/endpoint?podName=pod-1"
         "&namespace=ns-1&port=-1&serviceName=m1\n" % api, 1),
        ("[INFO] rpc switches to offline\n", 1),
    ]:
        assert log.count(line) == count, (line, log)
    code, _ = host.exit()
    assert code == 0
    assert "[INFO] stop zorvex helper\n" in host.stderr()


def test_ports_that_send_nothing_and_other_gateways(launch, controller):
    c = controller()
    host = launch(config_for(c.port, ready=7))
    host.watch("rpc.ready")
    host.put("rpc.helpers", "ZorvexHelper")
    # Zorvex mode: out of range and empty send nothing and leave rpc.ready;
    # the bounds register; a text that reads 0 withdraws port 0.
    for value in ["8080", "49999", "60000", "", "50000", "59999", "abc"]:
        host.put("rpc.port", value)
    host.wait_seen("rpc.ready", ["1", "1", "0"])
    assert c.lines() == [register_line(50000), register_line(59999), withdraw_line("0")]
    log = host.stderr()
    for port in (8080, 49999, 60000):
        assert log.count("[ERROR] port %d is not valid in zorvex mode\n" % port) == 1, log
    assert log.count("[INFO] unregister if current port is already registered\n") == 2

    # Another gateway: rpc.ready follows the port at once, the controller is never called.
    host.put("network.gateway", "other")
    for value in ["50123", "-1", "", "8080"]:
        host.put("rpc.port", value)
    host.wait_seen("rpc.ready", ["1", "1", "0", "1", "0", "0", "1"])
    time.sleep(0.3)
    assert len(c.requests()) == 3
    assert host.get("rpc.ready") == "1"


def test_interface_address(launch, controller):
    c_lo, c_none = controller(), controller()
    with_lo = launch(config_for(c_lo.port), {"ENI_NAME": "lo"})
    missing = launch(config_for(c_none.port), {"ENI_NAME": "veltrine-none0"})
    for host in (with_lo, missing):
        host.watch("rpc.ready")
        host.put("rpc.helpers", "ZorvexHelper")
        host.put("rpc.port", "50123")
    with_lo.wait_seen("rpc.ready", ["1"])
    assert c_lo.lines() == [register_line(50123, tail="&ip=127.0.0.1")]

    # Without an address nothing is sent; a newer value does not wait out the 30 s.
    missing.wait_log("[ERROR] ENI veltrine-none0 is not found or without valid ip, retry 30 seconds later\n")
    time.sleep(0.5)
    assert c_none.requests() == []
    written = time.monotonic()
    missing.put("rpc.port", "-1")
    missing.wait_seen("rpc.ready", ["0"])
    assert time.monotonic() - written < 5 * SCALE
    assert c_none.lines() == [withdraw_line()]


def test_odd_values_arrive_encoded(launch, controller):
    c = controller()
    host = launch(config_for(c.port, model="m/1 \u00fc?"),
                  {"POD_NAME": "pod a&b=c", "NAMESPACE": "ns#1%\r\nX-Injected: 1"})
    host.watch("rpc.ready")
    host.put("rpc.helpers", "ZorvexHelper")
    host.put("rpc.port", "50123x")
    host.wait_seen("rpc.ready", ["1"])
    host.put("rpc.port", "-1")
    host.wait_seen("rpc.ready", ["1", "0"])
    pod, namespace, model = "pod%20a%26b%3Dc", "ns%231%25%0D%0AX-Injected%3A%201", "m%2F1%20%C3%BC%3F"
    assert [r.raw for r in c.requests()] == [
        exact_request(register_line(50123, pod, namespace, model), c.port),
        exact_request(withdraw_line("-1", pod, namespace, model), c.port),
    ]


def post(port, body):
    request = urllib.request.Request("http://127.0.0.1:%d/" % port, data=body, method="POST")
    with urllib.request.urlopen(request, timeout=WAIT) as reply:
        return reply.status, reply.read()


@pytest.mark.parametrize("registration", ["answered", "failing"])
def test_first_sigterm_withdraws_while_serving_goes_on(launch, controller, registration):
    failing = registration == "failing"
    c = controller(lambda r: 500 if failing and "/zorvex/endpoint?" in r.line else 200)
    host = launch(config_for(c.port))
    host.watch("rpc.ready")
    port = int(host.command("serve", "PORT "))
    assert 50000 <= port <= 59999
    c.wait_count(2 if failing else 1)
    if not failing:
        host.wait_seen("rpc.ready", ["0", "1"])
    assert set(c.lines()) == {register_line(port)}
    assert post(port, b"before") == (200, b"echo:before")

    signalled = time.monotonic()
    host.proc.send_signal(signal.SIGTERM)
    host.wait_log("[INFO] shutting down context ... press Ctrl+C again to force quit\n")
    deadline = signalled + 3 * SCALE
    while withdraw_line() not in c.lines():
        assert time.monotonic() < deadline, (c.lines(), host.stderr())
        time.sleep(0.01)
    host.wait_seen("rpc.ready", ["0", "0"] if failing else ["0", "1", "0"])
    # The registration's retries ended with the withdrawal.
    count = len(c.requests())
    assert c.lines()[-1] == withdraw_line()
    assert post(port, b"after") == (200, b"echo:after")
    time.sleep(1.0)
    assert len(c.requests()) == count
    log = host.stderr()
    assert "[INFO] unregister zorvex port\n" in log
    assert "[INFO] rpc switches to offline\n" in log
    assert host.alive()
    host.send("leave")
    assert host.end(WAIT) == 0


def test_exit_with_a_failing_controller_is_prompt(launch, controller):
    refused = free_port()
    c_500, c_mute = controller(statuses(then=500)), controller(lambda r: SILENCE)
    hosts = {
        "refused": launch(config_for(refused)),
        "500": launch(config_for(c_500.port)),
        "mute": launch(config_for(c_mute.port)),
    }
    for host in hosts.values():
        host.put("rpc.helpers", "ZorvexHelper")
        host.put("rpc.port", "50123")
    hosts["refused"].wait_log("[ERROR] failed to make zorvex controller http api call.\n")
    c_500.wait_count(2)
    c_mute.wait_count(1)
    # Each ends within one controller call: the mute one within the call's 10 s.
    ended = {}
    threads = [threading.Thread(target=lambda k=k, h=h: ended.__setitem__(k, h.exit())) for k, h in hosts.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for name, (code, seconds) in ended.items():
        assert code == 0, (name, hosts[name].stderr())
        assert seconds < (3 if name != "mute" else 12) * SCALE, (name, seconds)
        assert "[INFO] stop zorvex helper\n" in hosts[name].stderr(), name
    assert ended["refused"][1] < 3 * SCALE and ended["500"][1] < 3 * SCALE


def test_a_controller_that_keeps_failing_is_logged_after_a_back_off(launch, controller):
    c_500 = controller(statuses(then=500))
    hosts = {"refused": launch(config_for(free_port())), "500": launch(config_for(c_500.port))}
    for host in hosts.values():
        host.put("rpc.helpers", "ZorvexHelper")
        host.put("rpc.port", "50123")
    # Still called every 0.5 s...
    c_500.wait_count(8)
    failure = {"refused": "[ERROR] failed to make zorvex controller http api call.\n",
               "500": "[ERROR] zorvex controller http api call return failure code 500\n"}
    logs = {name: host.stderr() for name, host in hosts.items()}
    for name, log in logs.items():
        # ...but after three attempts written in full, the same failure is
        # held back (for 5 s): no line of it per attempt.
        for line in (failure[name], "[INFO] call Zorvex controller api to register",
                     "[INFO] retry connecting to zorvex controller in 0.5 second\n"):
            assert log.count(line) == 3, (name, line, log)
        if name == "refused":
            assert log.count("[WARN] unexpected exception when making http post -- ") == 3, log
    for name, host in hosts.items():
        # Once the back-off has passed it is written again, with the count of what was left out.
        host.wait_log(" more attempts failed the same way (not logged)\n", timeout=WAIT + 5)
        assert host.stderr().count(failure[name]) >= 4, host.stderr()
