"""The example hosts against real clients: curl, requests and wrk."""

import concurrent.futures
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess

import pytest
import requests

from conftest import LIB, REPO, SANITIZED, free_port
from serverproc import BUILD_DIR, ServerProcess, factory, kill_checked, plain_env

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
WORKER = os.path.join(REPO, "examples", "worker.py")
ECHO_HOST = os.path.join(BUILD_DIR, "examples", "echo_host")


class Running(ServerProcess):
    """An example host in its own working directory; its log goes to a file."""

    def __init__(self, tmp_path, argv, config=None):
        env = dict(os.environ)
        env.pop("PYTHONPATH", None)  # the worker finds the binding in the tree
        super().__init__(argv, tmp_path, config, env=env, extra_env={"VELTRINE_LIB": LIB},
                         ready=r"listening on (?P<host>\S+):(?P<port>\d+)\n", wait=WAIT, name="host")
        self.host = self.ready.group("host")

    def shutdown(self):
        """Two-stage shutdown: still serving after the first signal, status 0 after the second."""
        assert self.proc.poll() is None, self.stderr()
        self.proc.send_signal(signal.SIGTERM)
        self.wait_log("[INFO] shutting down context ... press Ctrl+C again to force quit")
        assert requests.post(self.url(), data=b"[1]", timeout=WAIT).status_code == 200
        self.proc.send_signal(signal.SIGTERM)
        code = self.proc.wait(timeout=WAIT)
        self.log.close()
        return code


@pytest.fixture
def launch(tmp_path):
    yield from factory(lambda argv, config=None: Running(tmp_path, argv, config), kill_checked)


def worker(launch, *args, config=None):
    return launch(["/usr/bin/python3", WORKER, *args], config)


def expected(numbers):
    if not numbers:
        return {"count": 0, "sum": 0, "mean": None, "min": None, "max": None, "median": None, "stdev": None}
    return {"count": len(numbers), "sum": math.fsum(numbers), "mean": statistics.fmean(numbers),
            "min": min(numbers), "max": max(numbers), "median": statistics.median(numbers),
            "stdev": statistics.pstdev(numbers)}


def same(answer, numbers):
    want = expected(numbers)
    assert answer.keys() == want.keys(), answer
    for key, value in want.items():
        if value is None:
            assert answer[key] is None, key
        else:
            assert math.isclose(answer[key], value, rel_tol=1e-12, abs_tol=1e-12), (key, answer[key], value)


CASES = [
    [1, 2, 3, 4],
    [2.5],
    [-1e6, 3, 7.25, 0, 12],
    list(range(1, 1001)),
    [],
]


def test_worker_answers_curl_and_requests(launch):
    w = worker(launch, "--port", str(free_port()))
    assert w.host == "127.0.0.1"
    for numbers in CASES:
        body = json.dumps({"numbers": numbers})
        out = subprocess.run(["curl", "-sS", "--max-time", str(WAIT), "-w", "\n%{http_code}",
                              "-H", "Content-Type: application/json", "--data-binary", body, w.url()],
                             capture_output=True, text=True, timeout=WAIT * 2, env=plain_env())
        assert out.returncode == 0, out.stderr
        text, _, status = out.stdout.rpartition("\n")
        assert status == "200", out.stdout
        same(json.loads(text), numbers)

    with requests.Session() as s:  # one kept-alive connection where the server keeps it
        for numbers in CASES:
            r = s.post(w.url(), json=numbers, timeout=WAIT)  # a bare list works too
            assert r.status_code == 200, r.text
            same(r.json(), numbers)
        for bad, why in [(b"not json", "not JSON"), (b'{"numbers": "1,2"}', "expected a list"),
                         (b"[1, true]", "item 1 is not a number"), (b"[NaN]", "NaN is not a number"),
                         (b"[1e308, 1e308]", "out of range"), (b"\xff\xfe", "not JSON"), (b"", "not JSON")]:
            r = s.post(w.url(), data=bad, timeout=WAIT)
            assert r.status_code == 400, (bad, r.status_code, r.text)
            assert why in r.json()["error"], (bad, r.text)
    assert w.shutdown() == 0


def test_worker_converses_over_websocket_and_http2(launch):
    """The same port serves WebSocket messages and gRPC-framed HTTP/2 requests."""
    import asyncio

    import websockets

    w = worker(launch, "--port", str(free_port()))

    async def converse():
        async with websockets.connect("ws://127.0.0.1:%d/" % w.port, max_size=None) as ws:
            for numbers in CASES:
                await ws.send(json.dumps({"numbers": numbers}))
                same(json.loads(await ws.recv()), numbers)
            await asyncio.wait_for(await ws.ping(b"alive"), WAIT)

    asyncio.run(converse())

    # grpcio runs in a child without the sanitizer runtime that may be preloaded here.
    client = (
        "import grpc, json, sys\n"
        "with grpc.insecure_channel(sys.argv[1]) as channel:\n"
        "    call = channel.unary_unary('/stats/compute', request_serializer=None, response_deserializer=None)\n"
        "    for numbers in json.loads(sys.argv[2]):\n"
        "        print(call(json.dumps({'numbers': numbers}).encode(), timeout=%r).decode())\n" % WAIT)
    run = subprocess.run(["/usr/bin/python3", "-c", client, "127.0.0.1:%d" % w.port, json.dumps(CASES)],
                         env=plain_env(), capture_output=True, text=True, timeout=WAIT * 3)
    assert run.returncode == 0, run.stderr
    answers = run.stdout.splitlines()
    assert len(answers) == len(CASES), run.stdout
    for answer, numbers in zip(answers, CASES):
        same(json.loads(answer), numbers)


def test_worker_batches_concurrent_clients(launch):
    w = worker(launch, "--port", str(free_port()), "--threads", "3", "--batch", "8", "--wait", "5")

    def client(k):
        with requests.Session() as s:
            for i in range(15):
                numbers = [k, i, k * i, 0.5]
                r = s.post(w.url(), json={"numbers": numbers}, timeout=WAIT)
                assert r.status_code == 200, r.text
                same(r.json(), numbers)
        return k

    with concurrent.futures.ThreadPoolExecutor(12) as pool:
        assert sorted(pool.map(client, range(12))) == list(range(12))
    assert w.shutdown() == 0
    assert "[ERROR]" not in w.stderr()


def test_worker_takes_its_endpoint_from_the_configuration(launch):
    port = free_port()
    w = worker(launch, config={"rpc": {"endpoint": "127.0.0.1:%d" % port}})
    assert (w.host, w.port) == ("127.0.0.1", port)
    r = requests.post(w.url(), json=[3, 4], timeout=WAIT)
    assert r.status_code == 200 and r.json()["sum"] == 7
    assert w.shutdown() == 0


def test_worker_draws_a_port_and_applies_defines(launch):
    lower = free_port()
    w = worker(launch, "--port", "0", "-D", "rpc.port_lowerbound=%d" % lower,
               "-D", "rpc.port_upperbound=%d" % (lower + 1), "-D", "rpc.token=WT")
    assert w.port == lower
    assert requests.post(w.url(), json=[1], timeout=WAIT).status_code == 401
    r = requests.post(w.url(), json=[1, 2], headers={"Authorization": "Bearer WT"}, timeout=WAIT)
    assert r.status_code == 200 and r.json()["mean"] == 1.5
    w.proc.send_signal(signal.SIGINT)
    w.wait_log("press Ctrl+C again")
    w.proc.send_signal(signal.SIGINT)
    assert w.proc.wait(timeout=WAIT) == 0


def test_worker_refuses_a_busy_port_with_a_message(tmp_path):
    import socket

    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        port = busy.getsockname()[1]
        env = dict(os.environ, VELTRINE_LIB=LIB)
        env.pop("SERVICE_CONFIG", None)
        proc = subprocess.run(["/usr/bin/python3", WORKER, "--port", str(port)], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=WAIT * 3)
    assert proc.returncode == 1
    assert "worker: cannot listen on 127.0.0.1:%d" % port in proc.stderr
    assert "[ERROR] Veltrine_Context_QueuedService failed:" in proc.stderr


WRK_SCRIPT = """
wrk.method = "POST"
wrk.body = '{"numbers": [1, 2, 3, 4.5]}'
wrk.headers["Content-Type"] = "application/json"
"""


def run_wrk(tmp_path, url, connections):
    wrk = shutil.which("wrk")
    if not wrk:
        pytest.skip("wrk is not installed")
    script = tmp_path / "post.lua"
    script.write_text(WRK_SCRIPT)
    out = subprocess.run([wrk, "-t2", "-c%d" % connections, "-d2s", "--timeout", "%ds" % int(WAIT),
                          "-s", str(script), url], capture_output=True, text=True, timeout=60 * SCALE,
                         env=plain_env())
    assert out.returncode == 0, out.stderr
    m = re.search(r"(\d+) requests in", out.stdout)
    assert m and int(m.group(1)) > 0, out.stdout
    assert "Non-2xx" not in out.stdout, out.stdout
    assert "Socket errors" not in out.stdout, out.stdout
    return int(m.group(1))


def test_wrk_against_the_worker_has_no_errors(launch, tmp_path):
    w = worker(launch, "--port", str(free_port()))
    run_wrk(tmp_path, w.url(), 16)
    r = requests.post(w.url(), json=[1, 2, 3, 4.5], timeout=WAIT)
    same(r.json(), [1, 2, 3, 4.5])
    assert w.shutdown() == 0
    assert "[ERROR]" not in w.stderr()


@pytest.mark.skipif(not os.path.exists(ECHO_HOST), reason="echo_host not built")
def test_echo_host_echoes_and_stands_wrk(launch, tmp_path):
    e = launch([ECHO_HOST, "127.0.0.1:%d" % free_port()])
    for body in (b"hello", b"", b"\0binary\xff" * 100):
        r = requests.post(e.url(), data=body, timeout=WAIT)
        assert (r.status_code, r.content) == (200, body)
    run_wrk(tmp_path, e.url(), 16)
    assert e.shutdown() == 0
