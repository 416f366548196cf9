#!/usr/bin/env python3
"""Channel throughput: 1, 4 and 16 host threads on one channel (pool_size 4 and 16) against the
C++ echo host, through the C interface (bench/channel_bench.cpp). Prints requests/s, p50/p99 and
the connections the channel holds at the end, which should be min(threads, pool_size). Figures only.

The echo host gathers up to 16 requests for 1 ms before answering a batch, so with fewer than 16
requests in flight every answer waits about that long. `--server test` drives the tests' HTTP
server instead (tests/http_test_server: answers on the loop thread, no queue), which shows the
channel's own cost; that server ends a connection after 1000 requests, so the channel reconnects.

    bench/channel_bench.py [--build DIR] [--server echo|test] [--seconds S] [--rounds N]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def start_test_server(build, tmp):
    err = open(os.path.join(tmp, "test_server.log"), "wb")
    proc = subprocess.Popen([os.path.join(build, "tests", "http_test_server"), "4"], cwd=tmp, stdout=subprocess.PIPE,
                            stderr=err, text=True, start_new_session=True)
    line = proc.stdout.readline()
    if not line.strip().isdigit():
        proc.kill()
        raise SystemExit("http_test_server did not start: %r" % line)
    return proc, "127.0.0.1:%s" % line.strip()


def start_echo_host(build, tmp):
    env = dict(os.environ)
    # As in bench.py: enough queue for 16 connections, no keep-alive maximum in the way.
    env["SERVICE_CONFIG"] = json.dumps({"rpc.max_queue_size": 1024, "rpc.protocol_keepalive.max_request": 1000000})
    err = open(os.path.join(tmp, "echo_host.log"), "wb")
    proc = subprocess.Popen([os.path.join(build, "examples", "echo_host"), "127.0.0.1:0"], cwd=tmp, env=env,
                            stdout=subprocess.PIPE, stderr=err, text=True, start_new_session=True)
    line = proc.stdout.readline()
    m = re.match(r"listening on ([\d.]+:\d+)", line)
    if not m:
        proc.kill()
        raise SystemExit("echo_host did not start: %r" % line)
    return proc, m.group(1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--server", choices=("echo", "test"), default="echo")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    client = os.path.join(args.build, "bench", "channel_bench")
    with tempfile.TemporaryDirectory(prefix="channel-bench-") as tmp:
        rows = []
        for pool in (4, 16):
            for threads in (1, 4, 16):
                runs = []
                for _ in range(args.rounds):
                    # A fresh echo host per round, so its connections are this round's alone.
                    start = start_echo_host if args.server == "echo" else start_test_server
                    server, target = start(args.build, tmp)
                    try:
                        out = subprocess.run([client, target, str(threads), str(pool), str(args.seconds)], cwd=tmp,
                                             capture_output=True, text=True, timeout=60)
                    finally:
                        os.killpg(server.pid, signal.SIGKILL)
                        server.wait()
                    runs.append(json.loads(out.stdout.strip().splitlines()[-1]))
                best = sorted(runs, key=lambda r: r["rps"])[len(runs) // 2]
                rows.append(best)
                print("pool %2d threads %2d: %8.0f req/s  p50 %.3f ms  p99 %.3f ms  connections %d  failures %d" % (
                    pool, threads, best["rps"], best["p50_ms"], best["p99_ms"], best["connections"],
                    best["failures"]), file=sys.stderr, flush=True)
    served_by = {"echo": "examples/echo_host (4 loops, 4 host threads, batches of 16 within 1 ms)",
                 "test": "tests/http_test_server (4 loops, answers on the loop thread)"}[args.server]
    print("one channel to %s; client: 4 loops; 5-byte POST; %d x %.0f s rounds (median)" % (
        served_by, args.rounds, args.seconds))
    print("%-10s %-8s %10s %8s %8s %12s %9s" % ("pool_size", "threads", "req/s", "p50 ms", "p99 ms", "connections",
                                              "failures"))
    for r in rows:
        print("%-10d %-8d %10.0f %8.3f %8.3f %12d %9d" % (r["pool_size"], r["threads"], r["rps"], r["p50_ms"],
                                                         r["p99_ms"], r["connections"], r["failures"]))


if __name__ == "__main__":
    main()
