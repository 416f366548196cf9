"""Endpoint discovery end to end: tests/support/discovery_host.cpp, built here against the installed
public headers and libveltrine_shared.so only, resolves address lists, DNS names and the cluster
endpoint service, and runs an endpoint synchroniser.

The endpoint service is a scripted peer on 127.0.0.1 that keeps the raw bytes of every request and
answers with loopback addresses only. DNS names other than numeric ones are looked up only inside a
network namespace of the test's own, where Debian's dnsmasq answers for "test." and "invalid.":
nothing here asks the machine's real resolver.
"""

import glob
import json
import os
import shutil
import subprocess
import time

import pytest

from conftest import REPO, SANITIZED, free_port
from scripted_peer import SILENCE, Reply, response
from serverproc import BUILD_DIR, cxx_compiler, plain_env

SCALE = 3 if SANITIZED else 1
GROUP = "discovery.oru.io"
KEEP = "Connection: Keep-Alive\r\nKeep-Alive: timeout=5, max=10000\r\n"
SKIP_LINE = "[WARN] resolver %s skips item %d: invalid ip \"%s\" or port %d\n"


def run_tool(argv, cwd):
    proc = subprocess.run(argv, cwd=cwd, env=plain_env(), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, "%s failed:\n%s\n%s" % (" ".join(argv), proc.stdout[-3000:], proc.stderr[-3000:])


@pytest.fixture(scope="module")
def discovery_host(tmp_path_factory):
    """The host program, built against an installed prefix: public headers and the shared library only."""
    root = tmp_path_factory.mktemp("prefix")
    run_tool(["cmake", "--install", BUILD_DIR, "--prefix", str(root)], cwd=str(root))
    libs = glob.glob(os.path.join(str(root), "lib*", "**", "libveltrine_shared.so"), recursive=True)
    assert len(libs) == 1, libs
    binary = os.path.join(str(root), "discovery_host")
    run_tool([cxx_compiler(), "-std=c++20", "-O1", "-g", "-Wall", "-Wextra", "-Werror",
              "-I", os.path.join(str(root), "include"),
              os.path.join(REPO, "tests", "support", "discovery_host.cpp"), "-o", binary, libs[0],
              "-Wl,-rpath," + os.path.dirname(libs[0]), "-pthread"], cwd=str(root))
    return binary


class Run:
    """One finished host: its JSON lines and its log."""

    def __init__(self, proc):
        self.code = proc.returncode
        self.lines = [json.loads(line) for line in proc.stdout.splitlines()]
        self.log = proc.stderr
        for bad in ("AddressSanitizer", "runtime error:", "ThreadSanitizer", "terminate called"):
            assert bad not in self.log, self.log

    def lookups(self, domain):
        return [line for line in self.lines if line.get("domain") == domain]

    def step(self, name):
        return [line for line in self.lines if line.get("step") == name]


def host_env(config=None):
    env = dict(os.environ)
    for name in ("VELTRINE_LIB", "LD_LIBRARY_PATH", "PYTHONPATH", "SERVICE_CONFIG"):
        env.pop(name, None)
    if config is not None:
        env["SERVICE_CONFIG"] = json.dumps(config)
    return env


def run_host(binary, args, tmp_path, config=None, prefix=(), timeout=60):
    proc = subprocess.run(list(prefix) + [binary] + list(args), cwd=str(tmp_path), env=host_env(config),
                          capture_output=True, text=True, timeout=timeout * SCALE)
    run = Run(proc)
    assert run.code == 0, proc.stdout + proc.stderr
    return run


def cache_server(port):
    return {"network": {"cache_server": "127.0.0.1", "cache_server_port": str(port)}}


def items(*entries):
    return json.dumps({"items": [{"ip": ip, "port": port, "weight": weight} for ip, port, weight in entries]})


def only(run, domain):
    found = run.lookups(domain)
    assert len(found) == 1, (domain, run.lines)
    return found[0]


def answer_by_namespace(answers):
    """A script that answers each namespace of the path with its entry of answers."""
    def script(request):
        ns = request.line.split()[1].split("/namespaces/")[1].split("/")[0]
        got = answers[ns]
        return got if isinstance(got, (bytes, Reply)) or got == SILENCE else response(200, got.encode())
    return script


# ---- address lists, numeric DNS and the endpoint service from one program ---------------

def test_one_program_resolves_all_three_kinds(discovery_host, peer, tmp_path):
    p = peer(answer_by_namespace({"ns": items(("127.0.0.1", 9001, 100), ("127.0.0.2", 9002, 0))}))
    exported = "endpoint:/127.0.0.1:%d/ns" % p.port
    run = run_host(discovery_host, ["resolve", "2", "iplist:127.0.0.1:80,127.0.0.2,", "127.0.0.1:8080",
                                    "endpoint:/ns", exported, "iplist", "iplist:127.0.0.1:x"],
                   tmp_path, config=cache_server(p.port))
    for domain, kind, expected in [
            ("iplist:127.0.0.1:80,127.0.0.2,", 1, [["127.0.0.1", 80, 0, "127.0.0.1:80"],
                                                  ["127.0.0.2", -1, 0, "127.0.0.2"], ["", -1, 0, ""]]),
            ("127.0.0.1:8080", 2, [["127.0.0.1", 8080, 0, "127.0.0.1:8080"]]),
            ("endpoint:/ns", 0, [["127.0.0.1", 9001, 100, "127.0.0.1:9001"], ["127.0.0.2", 9002, 0, "127.0.0.2:9002"]]),
            (exported, 0, [["127.0.0.1", 9001, 100, "127.0.0.1:9001"], ["127.0.0.2", 9002, 0, "127.0.0.2:9002"]])]:
        got = run.lookups(domain)
        assert [(g["type"], g["calls"], g["result"], g["endpoints"]) for g in got] == [(kind, 1, 0, expected)] * 2, got
    assert only(run, "iplist")["exception"] == "out_of_range"
    assert only(run, "iplist:127.0.0.1:x") == {"domain": "iplist:127.0.0.1:x", "exception": "invalid_argument",
                                               "what": "stoi"}

    # Each lookup is one GET with no body, on a connection of its own (one channel per lookup).
    cache = "GET /apis/%s/v1/namespaces/ns/oruendpoints HTTP/1.1\r\nHOST: 127.0.0.1\r\n%s\r\n" % (GROUP, KEEP)
    export = "GET /exported/apis/%s/v1/namespaces/ns/oruendpoints HTTP/1.1\r\nHOST: 127.0.0.1\r\n%s\r\n" % (GROUP, KEEP)
    assert [r.raw.decode() for r in p.requests] == [cache, cache, export, export]
    assert sorted(r.conn for r in p.requests) == [0, 1, 2, 3]


def test_endpoint_service_answers(discovery_host, peer, tmp_path):
    good = ("127.0.0.1", 9001, 7)
    answers = {
        "empty-object": "{}",
        "status-500": response(500, b"boom", reason="Internal Server Error"),
        "not-json": "not json",
        "port-text": json.dumps({"items": [{"ip": "127.0.0.1", "port": 9001, "weight": 7},
                                           {"ip": "127.0.0.2", "port": "abc", "weight": 1}]}),
        "no-weight": json.dumps({"items": [{"ip": "127.0.0.1", "port": 9001}]}),
        "weight-beyond-int": items(("127.0.0.1", 9001, 2 ** 31)),
        "no-items": '{"items":[]}',
        "extra-members": json.dumps({"kind": "x", "items": [{"ip": "127.0.0.1", "port": 9001, "weight": 7,
                                                             "zone": "a"}]}),
        "invalid": items(("127.0.0.1/x", 9001, 1), ("127.0.0.1?a", 9001, 1), ("127.0.0.1#f", 9001, 1),
                         ("u@127.0.0.1", 9001, 1), ("127.0.0.1 ", 9001, 1), ("127.0.0.1\r\nX", 9001, 1),
                         good, ("127.0.0.3", 0, 1), ("127.0.0.3", 65536, 1), ("127.0.0.3", -1, 1),
                         ("127.0.0.4", 65535, 2)),
    }
    p = peer(answer_by_namespace(answers))
    domains = ["endpoint:/127.0.0.1:%d/%s" % (p.port, ns) for ns in answers]
    run = run_host(discovery_host, ["resolve", "1"] + domains, tmp_path)
    got = {d.rsplit("/", 1)[1]: (r["calls"], r["result"], [tuple(e[:3]) for e in r["endpoints"]])
           for d in domains for r in [only(run, d)]}
    assert got == {
        "empty-object": (1, 1, []),
        "status-500": (1, 1, []),
        "not-json": (1, 1, []),
        "port-text": (1, 1, [good]),  # the entries read before the failure
        "no-weight": (1, 1, []),
        "weight-beyond-int": (1, 1, []),
        "no-items": (1, 0, []),
        "extra-members": (1, 0, [good]),
        "invalid": (1, 0, [good, ("127.0.0.4", 65535, 2)]),
    }, run.log

    def url(ns):
        return "127.0.0.1:%d/exported/apis/%s/v1/namespaces/%s/oruendpoints" % (p.port, GROUP, ns)
    assert "[WARN] resolver %s exception: No such node (items)\n" % url("empty-object") in run.log
    assert "[WARN] resolver %s exception: boom\n" % url("status-500") in run.log
    assert "[WARN] resolver %s exception: <unspecified file>(1): " % url("not-json") in run.log
    skipped = [("127.0.0.1/x", 9001), ("127.0.0.1?a", 9001), ("127.0.0.1#f", 9001), ("u@127.0.0.1", 9001),
               ("127.0.0.1 ", 9001), ("127.0.0.1\\x0d\\x0aX", 9001), None, ("127.0.0.3", 0), ("127.0.0.3", 65536),
               ("127.0.0.3", -1)]
    for index, entry in enumerate(skipped):
        if entry:
            assert SKIP_LINE % ((url("invalid"), index) + entry) in run.log, run.log
    # The control bytes of an answer never reach the log as they are.
    assert "\r\nX" not in run.log
    assert len(p.requests) == len(answers)


def test_bad_namespaces_and_hosts_send_nothing(discovery_host, peer, tmp_path):
    p = peer(lambda request: response(200, b'{"items":[]}'))
    port = p.port
    domains = ["endpoint:/", "endpoint:/NS", "endpoint:/ns?x=1", "endpoint:/n s", "endpoint:/ns\r\nX: y",
               "endpoint:/127.0.0.1:%d/" % port, "endpoint:/127.0.0.1:%d/a/b" % port,
               "endpoint:/127.0.0.1:%d/../x" % port, "endpoint://ns", "endpoint:/127.0.0.1:0/ns",
               "endpoint:/127.0.0.1:65536/ns", "endpoint:/127.0.0.1:%dx/ns" % port,
               "endpoint:/u@127.0.0.1:%d/ns" % port, "endpoint:/127.0.0.1:%d?/ns" % port]
    run = run_host(discovery_host, ["resolve", "1"] + domains, tmp_path, config=cache_server(port))
    for domain in domains:
        got = only(run, domain)
        assert (got["calls"], got["result"], got["endpoints"]) == (1, 1, []), got
    warned = [line for line in run.log.splitlines() if "namespace must be [a-z0-9.-]+" in line]
    assert len(warned) == len(domains), run.log
    assert "[WARN] resolver endpoint:/ns\\x0d\\x0aX: y: namespace must be [a-z0-9.-]+ and the host host[:port]" in run.log
    assert p.requests == [] and p.connections == 0


def test_refused_and_silent_services_fail_within_the_channel_time_out(discovery_host, peer, tmp_path):
    p = peer(lambda request: SILENCE)
    closed = free_port()
    refused = "endpoint:/127.0.0.1:%d/ns" % closed
    silent = "endpoint:/127.0.0.1:%d/ns" % p.port
    run = run_host(discovery_host, ["resolve", "1", refused, silent], tmp_path)
    for domain in (refused, silent):
        got = only(run, domain)
        assert (got["calls"], got["result"], got["endpoints"]) == (1, 1, []), got
    assert only(run, refused)["ms"] < 2000 * SCALE
    # The connection's own 5000 ms of silence, not longer.
    assert 4500 < only(run, silent)["ms"] < 5000 + 2000 * SCALE
    path = "/exported/apis/%s/v1/namespaces/ns/oruendpoints" % GROUP
    assert "[WARN] resolver 127.0.0.1:%d%s exception: cannot establish connection\n" % (closed, path) in run.log
    silent_url = "127.0.0.1:%d%s" % (p.port, path)
    assert "[WARN] resolver %s exception: connection timeout or closed to %s\n" % (silent_url, silent_url) in run.log
    assert len(p.requests) == 1


# ---- the synchroniser ------------------------------------------------------------------

def test_weighted_picks_refresh_times_and_a_failing_service(discovery_host, peer, tmp_path):
    good = items(("127.0.0.1", 9001, 100), ("127.0.0.2", 9002, 0), ("127.0.0.3", 9003, 300)).encode()
    p = peer(lambda request: response(200, good) if not request.conn else response(500, b"down"))
    run = run_host(discovery_host, ["sync", "ns", "region-a", "start", "wait:%d" % (3000 * SCALE), "picks:4000",
                                    "sleep:6600", "pick", "stop"], tmp_path, config=cache_server(p.port))
    counts = run.step("picks")[0]["counts"]
    assert set(counts) == {"127.0.0.1:9001/api/predict", "127.0.0.3:9003/api/predict"}, counts
    # 1000 and 3000 expected; 150 is more than five standard deviations.
    assert abs(counts["127.0.0.1:9001/api/predict"] - 1000) < 150, counts
    # The list of the good answer is still served after the failures.
    assert run.step("pick")[0]["endpoint"] in counts

    started = run.step("start")[0]["t"] / 1e9
    stopped = run.step("stop")[0]["t"] / 1e9
    times = [r.at for r in p.requests]
    assert len(times) >= 3, times
    first = times[0] - started
    assert 0.1 <= first < 0.1 + 0.5 * SCALE, first
    # 3 s after the end of each refresh.
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert all(3.0 <= g < 3.0 + 0.5 * SCALE for g in gaps), gaps
    assert times[-1] < stopped
    assert all(r.raw.startswith(b"GET /apis/%s/v1/namespaces/ns/oruendpoints HTTP/1.1\r\n" % GROUP.encode())
               for r in p.requests)
    failures = run.log.count("[ERROR] failed to get endpoints of ns. err: 1\n")
    assert failures == len(times) - 1, run.log
    assert "[WARN] resolver 127.0.0.1:%d/apis/%s/v1/namespaces/ns/oruendpoints exception: down\n" % (p.port, GROUP) \
        in run.log


def test_weights_that_give_no_endpoint(discovery_host, peer, tmp_path):
    answers = {
        "zero": items(("127.0.0.1", 9001, 0), ("127.0.0.2", 9002, 0)),
        "negative": items(("127.0.0.1", 9001, -100), ("127.0.0.2", 9002, -1)),
    }
    p = peer(answer_by_namespace(answers))
    for ns in answers:
        run = run_host(discovery_host, ["sync", ns, "r", "start", "wait:%d" % (3000 * SCALE), "pick", "stop"],
                       tmp_path, config=cache_server(p.port))
        assert run.step("wait")[0]["has"] is True
        assert run.step("pick")[0]["endpoint"] == ""
        assert "[INFO] no endpoints or 0 weight, return empty string as endoint\n" in run.log


def test_overflowing_and_negative_weights_pick_in_bounds(discovery_host, peer, tmp_path):
    big = 2 ** 31 - 1
    p = peer(lambda request: response(200, items(("127.0.0.1", 9001, big), ("127.0.0.2", 9002, -5),
                                                 ("127.0.0.3", 9003, big), ("127.0.0.4", 9004, 2)).encode()))
    run = run_host(discovery_host, ["sync", "ns", "r", "start", "wait:%d" % (3000 * SCALE), "picks:2000", "stop"],
                   tmp_path, config=cache_server(p.port))
    counts = run.step("picks")[0]["counts"]
    # Negative weights are never chosen; the two largest share the draws.
    assert set(counts) <= {"127.0.0.1:9001/api/predict", "127.0.0.3:9003/api/predict", "127.0.0.4:9004/api/predict"}
    assert abs(counts["127.0.0.1:9001/api/predict"] - 1000) < 120, counts
    assert "out of bound" not in run.log and "[ERROR]" not in run.log, run.log


def test_no_endpoint_ever_gives_up_after_ten_seconds(discovery_host, peer, tmp_path):
    p = peer(lambda request: response(200, b'{"items":[]}'))
    run = run_host(discovery_host, ["sync", "ns", "r", "start", "pick", "has", "stop"], tmp_path,
                   config=cache_server(p.port))
    pick = run.step("pick")[0]
    assert pick["endpoint"] == ""
    assert 10000 < pick["ms"] < 10000 + 1000 * SCALE, pick
    assert run.step("has")[0]["has"] is False
    assert run.log.count("[ERROR] timeout getting endpoint\n") == 1
    assert len(p.requests) >= 3  # refreshes went on meanwhile


def test_stop_and_destruction(discovery_host, peer, tmp_path):
    answer = items(("127.0.0.1", 9001, 1)).encode()
    quick = peer(lambda request: response(200, answer))
    slow = peer(lambda request: Reply(response(200, answer), delay=1.5))

    # Stop while idle comes back at once and says nothing.
    run = run_host(discovery_host, ["sync", "ns", "r", "start", "wait:%d" % (3000 * SCALE), "sleep:300", "stop",
                                    "pick"], tmp_path, config=cache_server(quick.port))
    assert run.step("stop")[0]["ms"] < 200 * SCALE
    assert run.step("pick")[0]["endpoint"] == "127.0.0.1:9001/api/predict"
    assert "[WARN]" not in run.log and "[ERROR]" not in run.log, run.log
    time.sleep(0.5)
    assert len(quick.requests) == 1

    # Stop during a refresh waits for it; the refresh's list is kept.
    run = run_host(discovery_host, ["sync", "ns", "r", "start", "sleep:600", "stop", "has"], tmp_path,
                   config=cache_server(slow.port))
    assert 700 < run.step("stop")[0]["ms"] < 1500 + 500 * SCALE, run.lines
    assert run.step("has")[0]["has"] is True
    assert len(slow.requests) == 1

    # Destroyed while started, during a refresh and while idle: the process goes on and ends normally.
    for steps, port in ((["start", "sleep:400", "leave"], slow.port),
                        (["start", "wait:%d" % (3000 * SCALE), "leave"], quick.port)):
        run = run_host(discovery_host, ["sync", "ns", "r"] + steps, tmp_path, config=cache_server(port))
        assert run.step("left"), run.lines
        assert "[ERROR]" not in run.log, run.log


# ---- DNS with a server, in a network namespace of the test's own --------------------------

class Namespace:
    """A network namespace with lo up whose resolv.conf names 127.0.0.1; prefix runs a command in it."""

    def __init__(self, workdir):
        self.name = "vtdisc%d" % os.getpid()
        self.workdir = workdir
        self.holder = None
        self.prefix = None
        self.netns_dir = None
        self.dnsmasq = None

    def make(self):
        """True when made; else the reason it could not be."""
        ip = shutil.which("ip")
        if ip:
            made = subprocess.run([ip, "netns", "add", self.name], capture_output=True, text=True, env=plain_env())
            if made.returncode == 0:
                self.netns_dir = "/etc/netns/" + self.name
                os.makedirs(self.netns_dir, exist_ok=True)
                with open(os.path.join(self.netns_dir, "resolv.conf"), "w") as f:
                    f.write("nameserver 127.0.0.1\n")
                self.prefix = [ip, "netns", "exec", self.name]
                subprocess.run(self.prefix + [ip, "link", "set", "lo", "up"], check=True, env=plain_env())
                return True
            reason = "ip netns add: " + made.stderr.strip()
        else:
            reason = "no ip command"
        # A namespace held by a process of ours, with resolv.conf bound over.
        resolv = os.path.join(str(self.workdir), "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\n")
        script = "mount --bind %s /etc/resolv.conf && ip link set lo up && echo ready && exec sleep 3600" % resolv
        for flags, enter in ((["-n", "-m"], ["-n", "-m"]), (["-r", "-n", "-m"], ["-U", "--preserve-credentials", "-n", "-m"])):
            holder = subprocess.Popen(["unshare"] + flags + ["sh", "-c", script], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, env=plain_env())
            if holder.stdout.readline().strip() == "ready":
                self.holder = holder
                self.prefix = ["nsenter", "-t", str(holder.pid)] + enter
                return True
            holder.wait()
            reason += "; unshare %s: %s" % (" ".join(flags), holder.stderr.read().strip())
        return reason

    def start_dnsmasq(self, records):
        argv = ["dnsmasq", "-k", "-C", "/dev/null", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                "--bind-interfaces", "--local=/test/", "--local=/invalid/", "--pid-file=", "--log-facility=-"]
        argv += ["--host-record=%s,%s" % record for record in records]
        # Not instrumented: no sanitizer runtime for it.
        self.dnsmasq_log = os.path.join(str(self.workdir), "dnsmasq.log")
        with open(self.dnsmasq_log, "w") as log:
            self.dnsmasq = subprocess.Popen(self.prefix + argv, stdout=subprocess.DEVNULL, stderr=log,
                                            env=plain_env())

    def close(self):
        if self.dnsmasq is not None:
            self.dnsmasq.terminate()
            try:
                self.dnsmasq.wait(10)
            except subprocess.TimeoutExpired:
                self.dnsmasq.kill()
                self.dnsmasq.wait()
        if self.holder is not None:
            self.holder.kill()
            self.holder.wait()
        if self.netns_dir is not None:
            subprocess.run(["ip", "netns", "delete", self.name], capture_output=True, env=plain_env())
            shutil.rmtree(self.netns_dir, ignore_errors=True)


RECORDS = [("two.test", "127.0.0.2"), ("two.test", "127.0.0.3"), ("one.test", "127.0.0.4")]


@pytest.fixture(scope="module")
def dns_namespace(tmp_path_factory, discovery_host):
    if shutil.which("dnsmasq") is None:
        pytest.skip("dnsmasq is not installed (Debian package dnsmasq-base)")
    ns = Namespace(tmp_path_factory.mktemp("netns"))
    try:
        made = ns.make()
        if made is not True:
            print("DNS tests skipped: no network namespace: %s" % made)
            pytest.skip("no network namespace: %s" % made)
        ns.start_dnsmasq(RECORDS)
        # Ready once it answers.
        work = tmp_path_factory.mktemp("probe")
        deadline = time.monotonic() + 10 * SCALE
        while True:
            run = run_host(discovery_host, ["resolve", "1", "one.test"], work, prefix=ns.prefix)
            if only(run, "one.test")["result"] == 0:
                break
            assert ns.dnsmasq.poll() is None, open(ns.dnsmasq_log).read()
            assert time.monotonic() < deadline, run.log
            time.sleep(0.2)
        yield ns
    finally:
        ns.close()


def test_dns_server_answers_each_lookup_with_its_own_addresses(discovery_host, dns_namespace, tmp_path):
    run = run_host(discovery_host, ["resolve", "2", "two.test:8080", "two.test", "two.test:", "missing.test",
                                    "name.invalid:80"], tmp_path, prefix=dns_namespace.prefix)
    for domain, port in (("two.test:8080", 8080), ("two.test", -1), ("two.test:", -1)):
        got = run.lookups(domain)
        assert len(got) == 2
        for lookup in got:
            assert (lookup["calls"], lookup["result"]) == (1, 0), lookup
            assert sorted(tuple(e[:3]) for e in lookup["endpoints"]) == [("127.0.0.2", port, 0),
                                                                          ("127.0.0.3", port, 0)], lookup
    for domain in ("missing.test", "name.invalid:80"):
        assert [(g["calls"], g["result"], g["endpoints"]) for g in run.lookups(domain)] == [(1, 1, [])] * 2
    assert run.log.count("[WARN] dns resolver missing.test error: 4, Domain name not found\n") == 2, run.log
    assert run.log.count("[WARN] dns resolver name.invalid error: 4, Domain name not found\n") == 2, run.log


def test_dns_lookup_with_descriptors_above_1024(discovery_host, dns_namespace, tmp_path):
    run = run_host(discovery_host, ["fds", "1100", "2", "two.test:80"], tmp_path, prefix=dns_namespace.prefix)
    assert run.lines[0]["highest_fd"] > 1100
    got = run.lookups("two.test:80")
    assert [(g["calls"], g["result"], sorted(e[3] for e in g["endpoints"])) for g in got] == \
        [(1, 0, ["127.0.0.2:80", "127.0.0.3:80"])] * 2, run.log


def test_endpoint_service_host_that_does_not_resolve(discovery_host, dns_namespace, tmp_path):
    run = run_host(discovery_host, ["resolve", "1", "endpoint:/nohost.test:9000/ns"], tmp_path,
                   prefix=dns_namespace.prefix)
    got = only(run, "endpoint:/nohost.test:9000/ns")
    assert (got["calls"], got["result"], got["endpoints"]) == (1, 1, [])
    assert got["ms"] < 2000 * SCALE
    assert "[WARN] dns resolver nohost.test error: 4, Domain name not found\n" in run.log
    assert "[WARN] dns resolve nohost.test:9000 get null ip.\n" in run.log
