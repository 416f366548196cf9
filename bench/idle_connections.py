#!/usr/bin/env python3
"""RSS of the C++ echo host per idle keep-alive connection.

Started by bench/idle_connections.sh. Opens N connections to
examples/echo_host from this one process (RLIMIT_NOFILE raised for both
sides), makes one keep-alive POST on each so every connection has been
through the whole request path, then leaves them idle and reads the host's
VmRSS. Prints the growth per connection at several steps.
"""

import argparse
import json
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)



def request_bytes(body):
    return (b"POST / HTTP/1.1\r\nHost: bench\r\nConnection: keep-alive\r\nContent-Type: application/json\r\n"
            b"Content-Length: %d\r\n\r\n" % len(body)) + body


BODY = b"[1,2]"
REQUEST = request_bytes(BODY)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def raise_nofile(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < want:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (want, want))  # root may raise the hard limit
            return
        except (ValueError, OSError):
            want = hard
    if soft == resource.RLIM_INFINITY or soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))


def open_batch(port, count, timeout=30.0, request=None, body=BODY):
    """`count` connected sockets, each with one answered keep-alive request."""
    sel = selectors.DefaultSelector()
    socks, pending = [], {}
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
        pending[s.fileno()] = [s, b"", False]
        sel.register(s, selectors.EVENT_WRITE)
    deadline = time.time() + timeout
    while pending and time.time() < deadline:
        for key, events in sel.select(timeout=0.5):
            s, got, sent = pending[key.fd]
            if events & selectors.EVENT_WRITE and not sent:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    raise OSError(err, "connect failed: %s" % os.strerror(err))
                s.sendall(request or REQUEST)
                pending[key.fd][2] = True
                sel.modify(s, selectors.EVENT_READ)
            elif events & selectors.EVENT_READ:
                data = s.recv(4096)
                if not data:
                    raise RuntimeError("the host closed a connection during set-up")
                got += data
                pending[key.fd][1] = got
                if b"\r\n\r\n" in got and got.endswith(body):
                    if b"Connection: close" in got:
                        raise RuntimeError("the host does not keep the connection: %r" % got[:200])
                    sel.unregister(s)
                    del pending[key.fd]
    sel.close()
    if pending:
        raise RuntimeError("%d connections got no answer within %.0f s" % (len(pending), timeout))
    return socks


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--connections", type=int, default=10000)
    p.add_argument("--batch", type=int, default=500, help="connections opened at a time")
    p.add_argument("--settle", type=float, default=1.0, help="seconds to wait before each RSS reading")
    p.add_argument("--body-size", type=int, default=len(BODY),
                   help="bytes of the first request's body (8000 fills the read buffer)")
    args = p.parse_args()

    raise_nofile(args.connections + 1024)  # inherited by the host
    tmp = tempfile.mkdtemp(prefix="veltrine-idle-")
    port_probe = socket.socket()
    port_probe.bind(("127.0.0.1", 0))
    port = port_probe.getsockname()[1]
    port_probe.close()
    env = dict(os.environ, LD_LIBRARY_PATH=args.build)
    # Idle connections must outlive the measurement: the idle time-outs go up
    # to 10 minutes, the queue bound plays no part here.
    env["SERVICE_CONFIG"] = json.dumps({"rpc": {"keepalive": "600000", "max_queue_size": "100000",
                                                 "protocol_keepalive": {"timeout": "600000",
                                                                        "max_request": "1000000"}}})
    host = subprocess.Popen([os.path.join(args.build, "examples", "echo_host"), "127.0.0.1:%d" % port], cwd=tmp,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=open(os.path.join(tmp, "stderr.log"), "wb"), start_new_session=True)
    socks = []
    try:
        line = host.stdout.readline().decode()
        if "listening on" not in line:
            raise RuntimeError("echo_host did not start: %r" % line)
        # A few connections first, so one-time allocations (first session,
        # first reply, loop buffers) are not counted per connection.
        warm = open_batch(port, 64)
        time.sleep(args.settle)
        for s in warm:
            s.close()
        time.sleep(args.settle)
        base = rss_kib(host.pid)
        print("host pid %d, rss before: %d KiB (nofile limit %d)" % (
            host.pid, base, resource.getrlimit(resource.RLIMIT_NOFILE)[0]))
        body = BODY if args.body_size == len(BODY) else b"x" * args.body_size
        request = request_bytes(body)
        steps = sorted({n for n in (1000, 2500, 5000, args.connections) if n <= args.connections})
        rows = []
        for step in steps:
            while len(socks) < step:
                socks += open_batch(port, min(args.batch, step - len(socks)), request=request, body=body)
            time.sleep(args.settle)
            rss = rss_kib(host.pid)
            per = (rss - base) * 1024.0 / len(socks)
            rows.append((len(socks), rss, per))
            print("  %6d idle connections: rss %7d KiB, growth %7d KiB, %6.0f bytes (%.2f KiB) per connection" % (
                len(socks), rss, rss - base, per, per / 1024))
        if host.poll() is not None:
            raise RuntimeError("echo_host exited with %s" % host.returncode)
        # Still served after the idle period?
        check = open_batch(port, 1)
        check[0].close()
        n, rss, per = rows[-1]
        ok = per <= 2 * 1024
        print("result: %d idle connections (first body %d bytes) cost %.2f KiB of host RSS each "
              "(target <= 2 KiB): %s" % (n, len(body), per / 1024, "met" if ok else "MISSED"))
        return 0
    finally:
        for s in socks:
            s.close()
        if host.poll() is None:
            for _ in range(2):
                host.send_signal(signal.SIGTERM)
                try:
                    host.wait(timeout=3)
                    break
                except subprocess.TimeoutExpired:
                    pass
            if host.poll() is None:
                host.kill()
                host.wait()


if __name__ == "__main__":
    sys.exit(main())
