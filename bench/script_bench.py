#!/usr/bin/python3
"""Cost of the embedded configuration script, next to an empty script.

Runs build/bench/script_bench (an echo host with the script's callback steps
timed from inside) under wrk, once with the built-in script and once with an
empty one, alternating for --rounds rounds; then one monitor call over 3600
rows; then the host without load, first without GPUs and then with a fake
GPU tool that sleeps 50 ms per call. Prints the figures. Not a test.

    bench/script_bench.py [--build DIR] [--duration S] [--rounds N] [--connections N] [--no-pin]
"""

import argparse
import json
import os
import pathlib
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent

SLOW_GPU_TOOL = """#!/bin/sh
case "$*" in
  "") exit 0 ;;
  *--query-gpu=count*) echo 1 ;;
  *) sleep 0.05; echo "40, 20" ;;
esac
"""


class Host:
    def __init__(self, binary, mode, workdir, env, pin):
        self.proc = subprocess.Popen(pin + [str(binary), mode], cwd=workdir, env=env, stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=open(workdir / "host.log", "w"), text=True)
        line = self.line(30)
        if not line.startswith("listening on "):
            raise SystemExit("script_bench did not start: %r (log: %s)" % (line, workdir / "host.log"))
        self.address = line.split()[-1]

    def line(self, timeout=60):
        signal.alarm(timeout)  # the host always answers; this only ends a hung run
        try:
            return self.proc.stdout.readline().rstrip("\n")
        finally:
            signal.alarm(0)

    def ask(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        out = []
        while (line := self.line()) != "end":
            out.append(line)
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


def phases(report):
    """{phase: (n, p50, p99, max)} from a report table."""
    out = {}
    for line in report[1:]:
        parts = line.rsplit(None, 4)
        out[parts[0]] = (int(parts[1]), float(parts[2]), float(parts[3]), float(parts[4]))
    return out


def wrk(address, duration, connections, pin):
    argv = pin + ["wrk", "-t4", "-c%d" % connections, "-d%ds" % duration, "--timeout", "5s",
                  "-s", str(HERE / "post.lua"), "http://%s/" % address]
    out = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[len("BENCH "):])
    raise SystemExit("no figures from wrk:\n" + out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--duration", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--no-pin", action="store_true")
    args = ap.parse_args()
    binary = pathlib.Path(args.build) / "bench" / "script_bench"
    if not binary.exists():
        raise SystemExit("%s not built (build the tree first)" % binary)
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is missing (apt-get install wrk)")
    cores = os.cpu_count() or 1
    pin_ok = not args.no_pin and cores >= 8 and shutil.which("taskset")
    half = cores // 2
    server_pin = ["taskset", "-c", "0-%d" % (half - 1)] if pin_ok else []
    client_pin = ["taskset", "-c", "%d-%d" % (half, cores - 1)] if pin_ok else []

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="script_bench."))
    base_env = dict(os.environ)
    base_env["SERVICE_CONFIG"] = json.dumps({
        "rpc": {"max_queue_size": "1024", "protocol_keepalive": {"max_request": "1000000"}},
        "lua_plugin": {"override_file": str(tmp / "override.json")}})

    def workdir(name):
        d = tmp / name
        d.mkdir()
        return d

    print("cores: %d%s; wrk -t4 -c%d, %d x %d s per script (alternating), load average %.1f" % (
        cores, " (host on cpus 0-%d, wrk on %d-%d)" % (half - 1, half, cores - 1) if pin_ok else "",
        args.connections, args.rounds, args.duration, os.getloadavg()[0]))
    serving = {"builtin": [], "empty": []}
    steps = {}
    monitor = None
    for r in range(args.rounds):
        for mode in ("builtin", "empty"):
            host = Host(binary, mode, workdir("%s-%d" % (mode, r)), base_env, server_pin)
            time.sleep(2.5)  # past the first full snapshot
            host.ask("reset")
            serving[mode].append(wrk(host.address, args.duration, args.connections, client_pin))
            if mode == "builtin":
                for phase, v in phases(host.ask("report")).items():
                    steps.setdefault(phase, []).append(v)
                if r == args.rounds - 1:
                    monitor = host.ask("monitor")
            host.close()

    print("\nserving path, each round (req/s, p99 ms)")
    for mode, runs in serving.items():
        print("%-10s %s" % (mode, "  ".join("%.0f %.3f" % (x["requests"] / x["seconds"], x["p99_us"] / 1000)
                                            for x in runs)))
    print("\nserving path (median of rounds)")
    print("%-10s %12s %10s %10s %8s" % ("script", "req/s", "p50 ms", "p99 ms", "errors"))
    for mode, runs in serving.items():
        rps = statistics.median(x["requests"] / x["seconds"] for x in runs)
        p50 = statistics.median(x["p50_us"] for x in runs) / 1000
        p99 = statistics.median(x["p99_us"] for x in runs) / 1000
        errors = sum(x["errors"] + x["status_errors"] for x in runs)
        print("%-10s %12.0f %10.3f %10.3f %8d" % (mode, rps, p50, p99, errors))

    def table(title, figures):
        print("\n" + title)
        print("%-32s %6s %10s %10s %10s" % ("step", "n", "p50 ms", "p99 ms", "max ms"))
        for phase, runs in sorted(figures.items()):
            n = sum(v[0] for v in runs)
            print("%-32s %6d %10.3f %10.3f %10.3f" % (phase, n, statistics.median(v[1] for v in runs),
                                                      max(v[2] for v in runs), max(v[3] for v in runs)))

    table("callback steps under wrk, built-in script, no GPU (p50 median, p99/max worst of rounds)", steps)
    print("\n" + "\n".join(monitor or ["monitor: not measured"]))

    idle = {}
    for label, extra in (("no GPU", None), ("fake GPU tool, 1 GPU, 50 ms a call", SLOW_GPU_TOOL)):
        env = dict(base_env)
        d = workdir(label.split(",")[0].replace(" ", "_"))
        if extra:
            tools = d / "bin"
            tools.mkdir()
            (tools / "nvidia-smi").write_text(extra)
            (tools / "nvidia-smi").chmod(0o755)
            env["PATH"] = "%s:%s" % (tools, env["PATH"])
        host = Host(binary, "builtin", d, env, server_pin)
        time.sleep(2.5)
        host.ask("reset")
        time.sleep(args.duration)
        idle[label] = {k: [v] for k, v in phases(host.ask("report")).items()}
        host.close()
        table("idle host, " + label, idle[label])
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
