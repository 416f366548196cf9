"""Processes the end-to-end tests run servers and hosts in, and raw clients for them.

A process runs in its own working directory with its own SERVICE_CONFIG; its
stderr goes to a log file the test can read while it runs. The tests import
this module directly: pytest puts this directory (conftest.py's) on sys.path.
"""
import base64
import email.utils
import hashlib
import hmac
import json
import os
import pathlib
import re
import select
import shutil
import socket
import subprocess
import time

import pytest

from conftest import LIB, free_port

BUILD_DIR = os.environ.get("VELTRINE_BUILD_DIR", os.path.dirname(LIB))
TEST_SERVER = os.path.join(BUILD_DIR, "tests", "http_test_server")

# Reports of the sanitizers; any of them fails a test.
SANITIZER_REPORTS = ("AddressSanitizer", "runtime error:", "LeakSanitizer", "ThreadSanitizer")
# What a server that ran a test without trouble never logs.
BAD_LOG = ("[ERROR]",) + SANITIZER_REPORTS

# The first stdout line of tests/http_test_server: the port it listens on.
PORT_LINE = r"\s*(?P<port>\d+)\s*"


def cxx_compiler():
    """The C++ compiler of the build, for hosts that tests compile against the library."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_CXX_COMPILER:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no C++ compiler in the build's cache")


def plain_env():
    """For helper programs (curl, nginx, wrk, grpc): not instrumented, so no sanitizer runtime."""
    return {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "TSAN_OPTIONS")}


class Closed(Exception):
    """The server closed the connection; the argument is what had arrived."""


class RawConn:
    """A TCP client to a server's port that keeps what arrived and was not consumed yet in buf."""

    def __init__(self, port, rcvbuf=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.connect(("127.0.0.1", port))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data)

    def _fill(self, deadline):
        """One read into buf; socket.timeout past deadline, Closed at the end of the stream or a reset."""
        left = deadline - time.monotonic()
        if left <= 0:
            raise socket.timeout("no data in time; have %r" % self.buf[:200])
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except ConnectionResetError:
            data = b""
        if not data:
            raise Closed(self.buf)
        self.buf += data

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def read_reply(sock, buf=b""):
    """One HTTP/1.1 reply with a Content-Length from sock, after what buf already holds:
    (status, header dict with lower-case names, body, the bytes after it); None once the peer closed."""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    length = int(fields.get("content-length", "0"))
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            return None
        rest += chunk
    return status, fields, rest[:length], rest[length:]


# ---- signed requests -------------------------------------------------------------

def oru(token, method, resource, md5="", ctype="", date=""):
    """The "ORU " Authorization value: Base64 HMAC-SHA1 of the signed text."""
    text = "\n".join([method, md5, ctype, date, resource])
    digest = hmac.new(token.encode(), text.encode(), hashlib.sha1).digest()
    return "ORU " + base64.b64encode(digest).decode()


def http_date(offset=0):
    """The local clock as an HTTP date: a signed request must carry a current one."""
    return email.utils.formatdate(time.time() + offset, usegmt=True)


def signed(token, method, resource, md5="", ctype="", date=None):
    """The Date and "ORU " Authorization fields of a request signed now (or at `date`)."""
    date = http_date() if date is None else date
    return [("Date", date), ("Authorization", oru(token, method, resource, md5, ctype, date))]


def log_file(directory, name):
    """The first unused <name>-N.log in directory: every process keeps a log of its own."""
    for n in range(10000):
        path = pathlib.Path(directory) / ("%s-%d.log" % (name, n))
        if not path.exists():
            return path
    raise AssertionError("no free log name in %s" % directory)


class ServerProcess:
    """argv in its own process. `config` (a dict, or JSON text) becomes SERVICE_CONFIG, which is
    unset without it; `env` replaces os.environ as the base, `extra_env` adds to it. With `ready`
    (a regular expression) the first stdout line must match it whole, newline included, within
    `start_timeout`; its group "port", if any, is the port. `wait` bounds every other wait."""

    def __init__(self, argv, cwd=None, config=None, env=None, extra_env=None, port=None, ready=PORT_LINE,
                 wait=5.0, start_timeout=None, stdin=subprocess.DEVNULL, name="server", log_dir=None,
                 stdout_to_log=False, **popen):
        self.wait = wait
        self.name = name
        env = dict(os.environ if env is None else env)
        env.pop("SERVICE_CONFIG", None)
        if config is not None:
            env["SERVICE_CONFIG"] = config if isinstance(config, str) else json.dumps(config)
        env.update(extra_env or {})
        self.log_path = log_file(log_dir if log_dir is not None else cwd, name)
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(argv, cwd=cwd, env=env, text=True, stdin=stdin,
                                     stdout=self.log if stdout_to_log else subprocess.PIPE, stderr=self.log,
                                     **popen)
        self.port = port
        self.port_text = None if port is None else str(port)
        self.ready = None
        if ready is not None:
            line = self.read_line(wait * 2 if start_timeout is None else start_timeout)
            self.ready = re.fullmatch(ready, line)
            if not self.ready:
                self.kill()
                raise AssertionError("%s did not report it is ready: %r\n%s" % (name, line, self.stderr()))
            if "port" in self.ready.re.groupindex and self.ready.group("port") is not None:
                self.port_text = self.ready.group("port").strip()
                self.port = int(self.port_text) if re.fullmatch(r"-?\d+", self.port_text) else None

    # ---- talking to it ----

    def url(self, path="/", scheme="http"):
        return "%s://127.0.0.1:%d%s" % (scheme, self.port, path)

    @property
    def target(self):
        return "127.0.0.1:%d" % self.port

    def read_line(self, timeout=None):
        """The next stdout line; "" at its end or when none came within timeout."""
        if timeout is not None:
            ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not ready:
                return ""
        return self.proc.stdout.readline()

    def send(self, text):
        """Writes a line to its stdin."""
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def wait_port(self, timeout=None):
        """Until the port accepts connections; the process must stay alive meanwhile."""
        deadline = time.monotonic() + (self.wait if timeout is None else timeout)
        while True:
            assert self.alive(), self.stderr()
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                assert time.monotonic() < deadline, "%s never accepted on %d:\n%s" % (
                    self.name, self.port, self.stderr())
                time.sleep(0.05)

    # ---- watching it ----

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def wait_log(self, text, timeout=None):
        deadline = time.monotonic() + (self.wait if timeout is None else timeout)
        while text not in self.stderr():
            assert time.monotonic() < deadline, "no %r in the log:\n%s" % (text, self.stderr())
            time.sleep(0.02)

    def rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS for %s (status %s)" % (self.name, self.proc.poll()))

    def assert_clean(self, markers=BAD_LOG):
        text = self.stderr()
        for bad in markers:
            assert bad not in text, text

    # ---- ending it ----

    def terminate(self, timeout=None):
        """SIGTERM, SIGKILL if it does not end in time; returns its status."""
        if self.alive():
            self.proc.terminate()
        try:
            self.proc.wait(timeout=self.wait if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        return self.proc.returncode

    def finish(self, check=True):
        """Stops it; with check it must still have been running and must have logged nothing of BAD_LOG."""
        alive = self.alive()
        code = self.terminate()
        if check:
            assert alive, "%s died (status %s):\n%s" % (self.name, code, self.stderr())
            self.assert_clean()
        return code

    def end(self, timeout=None):
        """Closes its stdin and waits for it to end by itself; returns its status."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=self.wait if timeout is None else timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("%s did not end:\n%s" % (self.name, self.stderr()))
        self.log.close()
        return code

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()
        if not self.log.closed:
            self.log.close()


def kill_checked(process):
    """An end for factory where a test may provoke errors: kills it; only sanitizer reports fail."""
    process.kill()
    process.assert_clean(SANITIZER_REPORTS)


def factory(make, end=ServerProcess.finish):
    """For a fixture, `yield from factory(make)`: the test gets a function that starts processes with
    make(...), and at its end every one of them is ended with end(process). All are ended before the
    first failure of end is raised."""
    started = []

    def start(*args, **kw):
        process = make(*args, **kw)
        started.append(process)
        return process

    yield start
    failures = []
    for process in started:
        try:
            end(process)
        except Exception as e:  # end the others before raising
            failures.append(e)
            process.kill()
    if failures:
        raise failures[0]


# ---- a Python host on the binding --------------------------------------------------

# A queued service at $ENDPOINT served by four threads: a body "error:N" gets
# error N, "sleep:MS" sleeps MS then gets "woke", any other gets "q:" + body.
# Says "ready" once listening and ends when its stdin closes.
QUEUED_HOST = """
import sys, os, threading, time
import veltrine
lib = veltrine.load()
ctx = lib.context_create(2)
q = lib.queued_service(ctx, os.environ["ENDPOINT"])

def serve():
    while True:
        body = q.read()
        if body.startswith(b"error:"):
            q.error(int(body[6:]), "refused: 100% sure")
        elif body.startswith(b"sleep:"):
            time.sleep(int(body[6:]) / 1000.0)
            q.write(b"woke")
        else:
            q.write(b"q:" + body)

for _ in range(4):
    threading.Thread(target=serve, daemon=True).start()
print("ready", flush=True)
sys.stdin.read()
os._exit(0)
"""


def queued_python_host(host, config, wait):
    """Starts QUEUED_HOST on a free port with SERVICE_CONFIG `config` (host: conftest's fixture)."""
    port = free_port()
    return ServerProcess(["/usr/bin/python3", host.script(QUEUED_HOST)], host.dir, config, env=host.env(),
                         extra_env={"ENDPOINT": "127.0.0.1:%d" % port}, port=port, ready=r"\s*ready\s*",
                         wait=wait, stdin=subprocess.PIPE, name="host")


# ---- nginx as a reverse proxy in front of a server -------------------------------

NGINX_CONF = """
worker_processes 1;
{user}
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    upstream backend {{
        server 127.0.0.1:{upstream};
        keepalive 4;
    }}
    server {{
        listen 127.0.0.1:{listen};
        location / {{
            proxy_pass http://backend;
            proxy_http_version 1.1;
            proxy_set_header Connection "{connection}";
        }}
    }}
}}
"""


def established_from(port):
    """Local ports of established TCP connections to 127.0.0.1:port (nginx's side)."""
    peers = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote, state = fields[1], fields[2], fields[3]
            if state == "01" and remote.endswith(":%04X" % port) and remote.startswith("0100007F"):
                peers.add(int(local.split(":")[1], 16))
    return peers


class Nginx(ServerProcess):
    """nginx proxying to 127.0.0.1:upstream over HTTP/1.1, with the given Connection header towards it and a
    pool of 4 upstream connections."""

    def __init__(self, workdir, upstream, connection, wait=10.0):
        exe = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
        if not exe:
            pytest.skip("nginx is not installed (Debian package nginx-light)")
        tmp = workdir / "nginx"
        tmp.mkdir()
        port = free_port()
        conf = tmp / "nginx.conf"
        user = "user root root;" if os.geteuid() == 0 else ""
        conf.write_text(NGINX_CONF.format(user=user, tmp=tmp, upstream=upstream, listen=port,
                                          connection=connection))
        super().__init__([exe, "-p", str(tmp), "-c", str(conf), "-e", "stderr",
                          "-g", "daemon off; pid %s/nginx.pid; error_log stderr;" % tmp],
                         env=plain_env(), port=port, ready=None, wait=wait, name="nginx", log_dir=tmp,
                         stdout_to_log=True)
        self.wait_port()
