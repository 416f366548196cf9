"""The control socket helper, started through rpc.helpers, with curl --unix-socket.

A Python host (the C interface through the ctypes binding) writes properties
on command from stdin; the control socket lives at rpc.ctrl_socket inside the
test's own directory. Only the namespace test uses the default path, in a
private mount namespace with its own /tmp.
"""

import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time

import pytest

from conftest import BINDINGS, LIB, SANITIZED
from serverproc import SANITIZER_REPORTS, ServerProcess, factory, kill_checked, plain_env

SCALE = 4 if SANITIZED else 1
WAIT = 10.0 * SCALE
PRIV_TOKEN = "PRIV7TOKEN2XCTRL"
NOBODY = 65534

HOST_CODE = r'''
import os, sys, threading
import veltrine

# A first thread, so that whatever a sanitizer runtime starts with it is
# there before the test counts the threads.
first = threading.Thread(target=lambda: None)
first.start()
first.join()
lib = veltrine.load()
if os.environ.get("HOST_PRIVATE_TMP") == "1":
    # Loaded first, then /tmp is covered: the checkout may live under /tmp.
    import subprocess
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True, env={"PATH": os.environ["PATH"]})
if os.environ.get("HOST_CONTEXT") == "1":
    lib.context_create(1)
print("READY", flush=True)
for line in sys.stdin:
    cmd, _, rest = line.rstrip("\n").partition(" ")
    if cmd == "put":
        key, _, value = rest.partition(" ")
        lib.property_put(key, value)
        print("DONE", flush=True)
    elif cmd == "get":
        print("VALUE " + lib.property_get(rest, "<absent>"), flush=True)
    elif cmd == "exit":
        break
sys.stdout.flush()
'''


class CtrlHost(ServerProcess):
    def __init__(self, workdir, config, argv=None, env=None, extra_env=None, **kw):
        (workdir / "host.py").write_text(HOST_CODE)
        base = dict(os.environ if env is None else env)
        base["PYTHONPATH"] = BINDINGS
        base["VELTRINE_LIB"] = LIB
        super().__init__(argv or ["/usr/bin/python3", "host.py"], cwd=workdir, config=config, env=base,
                         extra_env=extra_env, ready=r"READY\n", wait=WAIT, stdin=subprocess.PIPE, name="host", **kw)

    def put(self, key, value):
        self.send("put %s %s" % (key, value))
        line = self.read_line(WAIT)
        assert line == "DONE\n", (line, self.stderr())

    def get(self, key):
        self.send("get " + key)
        line = self.read_line(WAIT)
        assert line.startswith("VALUE "), (line, self.stderr())
        return line[len("VALUE "):-1]

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.proc.pid))

    def exit(self):
        self.send("exit")
        return self.end(WAIT * 2)


@pytest.fixture
def launch(tmp_path):
    yield from factory(lambda config, **kw: CtrlHost(tmp_path, config, **kw), end=kill_checked)


def config_for(path, model="m1", **rpc):
    config = {"rpc": dict({"ctrl_socket": str(path), "private_token": PRIV_TOKEN, "port": "8123", "ready": 1},
                          **rpc)}
    if model is not None:
        config["model"] = {"model_name": model}
    return config


def curl(sock, route, body=None, prefix=(), check=True):
    """(status, body) of one request over the socket; with check=False (curl's exit code, stderr) on failure."""
    args = list(prefix) + ["curl", "-sS", "--max-time", str(WAIT), "--unix-socket", str(sock), "-o", "-",
                           "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    proc = subprocess.run(args + ["http://localhost" + route], capture_output=True, env=plain_env(),
                          timeout=WAIT * 2)
    if proc.returncode != 0:
        assert not check, proc.stderr
        return proc.returncode, proc.stderr
    text, _, code = proc.stdout.rpartition(b"\n")
    return int(code), text


def wait_for_socket(path):
    deadline = time.monotonic() + WAIT
    while not (os.path.lexists(path) and stat.S_ISSOCK(os.lstat(path).st_mode)):
        assert time.monotonic() < deadline, "no socket at %s" % path
        time.sleep(0.02)


def test_routes_for_local_tools(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    host = launch(config_for(sock, assistants="ping,prop"), preexec_fn=lambda: os.umask(0))
    assert not os.path.lexists(sock)
    host.put("rpc.helpers", "CtrlSocket")
    # Synchronous: the socket is there when the write returns, owner-only whatever the umask.
    mode = os.lstat(sock).st_mode
    assert stat.S_ISSOCK(mode) and stat.S_IMODE(mode) == 0o600
    steps = [
        # never written: not healthy, and the reply has no body
        ("/health_check", None, (503, b"")),
        ("/api/builtin/tell", b'{"framework": {"health_status": 0}}', (200, b"")),
        ("/health_check", None, (200, b"OK")),
        ("/force_unhealthy", None, (200, b"OK")),
        ("/health_check", None, (503, b"")),
        # readiness does not lift a forced unhealthy state
        ("/api/builtin/tell", b'{"rpc": {"ready": 1}, "model": {"ready": 1}}', (200, b"")),
        ("/health_check", None, (503, b"")),
        ("/api/builtin/tell", b"framework.health_status = ok", (200, b"")),
        ("/health_check", None, (503, b"")),
        ("/api/builtin/tell", b"framework.health_status = 0", (200, b"")),
        ("/health_check", None, (200, b"OK")),
        ("/api/builtin/ping", b"ping", (200, b"pong")),
        ("/api/builtin/ping", b"echo me", (200, b"echo me")),
        # prop is the default handler; the built-ins of rpc.assistants need no token here
        ("/anything", b"model.model_name", (200, b"m1")),
        ("/api/builtin/prop", b"model.model_name", (200, b"m1")),
        ("/", b"no.such.key", (200, b"")),
    ]
    for route, body, expect in steps:
        assert curl(sock, route, body) == expect, (route, body)
    assert host.get("framework.health_status") == "0"

    status, dump = curl(sock, "/")
    assert status == 200
    tree = json.loads(dump)
    assert tree["model"]["model_name"] == "m1"
    assert tree["rpc"]["ctrl_socket"] == str(sock)
    assert PRIV_TOKEN.encode() not in dump
    status, shown = curl(sock, "/", b"rpc.private_token")
    assert status == 200 and shown and PRIV_TOKEN.encode() not in shown
    assert curl(sock, "/api/builtin/tell", b'{"rpc": {"private_token": "%s"}}' % PRIV_TOKEN.encode()) == (200, b"")

    # The serving endpoint's port and readiness are not the control socket's.
    assert host.get("rpc.port") == "8123"
    assert host.get("rpc.ready") == "1"
    log = host.stderr()
    assert "[INFO] create ctrl socket" in log
    assert PRIV_TOKEN not in log
    # Started once: a later write leaves the running socket alone.
    host.put("rpc.helpers", "CtrlSocket;CtrlSocket")
    assert host.stderr().count("[INFO] create ctrl socket") == 1
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    # A normal exit tears the helper down without hanging.
    assert host.exit() == 0
    host.assert_clean()


def test_without_model_name_never_comes_up(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    host = launch(config_for(sock, model=None))
    host.put("rpc.helpers", "CtrlSocket")
    assert not os.path.lexists(sock)
    # It counts as started: neither a late model name nor another write brings it up.
    host.put("model.model_name", "late")
    host.put("rpc.helpers", "CtrlSocket")
    assert not os.path.lexists(sock)
    assert "create ctrl socket" not in host.stderr()
    # Said once, when the helper started.
    assert host.stderr().count("[INFO] control socket is off: model.model_name was not set when the helper "
                               "started (it is not set up later in this process)\n") == 1, host.stderr()
    assert host.exit() == 0
    host.assert_clean()


def test_value_standing_at_load_waits_for_the_next_write(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    config = config_for(sock)
    config["rpc"]["helpers"] = "CtrlSocket"
    host = launch(config)
    assert host.get("rpc.helpers") == "CtrlSocket"
    assert not os.path.lexists(sock)
    host.put("rpc.helpers", "CtrlSocket")
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    assert host.exit() == 0


def stale_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.close()


def live_socket(path):
    s = socket.socket(socket.AF_UNIX)
    s.bind(str(path))
    s.listen(4)
    return s


def test_stale_socket_file_is_replaced(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    stale_socket(sock)
    host = launch(config_for(sock))
    host.put("rpc.helpers", "CtrlSocket")
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    assert "[ERROR]" not in host.stderr()
    assert host.exit() == 0


# kind: (make it at the path, returning the socket it holds or None; is it still as made)
OBSTACLES = {
    "regular file": (lambda p: p.write_text("keep me") and None, lambda p: p.read_text() == "keep me"),
    "directory": (lambda p: p.mkdir(), lambda p: p.is_dir() and not p.is_symlink()),
    "link": (lambda p: p.symlink_to("elsewhere"), lambda p: os.readlink(p) == "elsewhere"),
    "live socket": (live_socket, lambda p: stat.S_ISSOCK(os.lstat(p).st_mode)),
}


@pytest.mark.parametrize("kind", sorted(OBSTACLES))
def test_obstacle_at_the_path_is_kept_and_the_helper_retried(launch, tmp_path, kind):
    make, intact = OBSTACLES[kind]
    sock = tmp_path / "ctrl.sock"
    held = make(sock)
    host = launch(config_for(sock))
    before = host.threads()
    # The writer goes on: the failure is logged, not thrown at it.
    host.put("rpc.helpers", "CtrlSocket")
    assert "[ERROR] helper CtrlSocket failed to start: bind: " in host.stderr()
    assert intact(sock), kind
    if held is not None:
        # The other program's socket still answers its own peer.
        peer = socket.socket(socket.AF_UNIX)
        peer.connect(str(sock))
        held.accept()[0].close()
        peer.close()
    # No thread of the half-built socket is left.
    assert host.threads() == before
    # Once the obstacle is gone, the next write starts it.
    if held is not None:
        held.close()
        os.unlink(sock)
    elif sock.is_dir() and not sock.is_symlink():
        sock.rmdir()
    else:
        sock.unlink()
    host.put("rpc.helpers", "CtrlSocket")
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    assert host.stderr().count("failed to start") == 1
    assert host.exit() == 0
    host.assert_clean(SANITIZER_REPORTS)


def test_tcp_endpoint_is_refused(launch, tmp_path):
    host = launch(config_for("127.0.0.1:0"))
    host.put("rpc.helpers", "CtrlSocket")
    assert "[ERROR] helper CtrlSocket failed to start: rpc.ctrl_socket \"127.0.0.1:0\" is not a socket path" \
        in host.stderr()
    assert host.get("rpc.port") == "8123"
    assert host.exit() == 0


def test_script_that_writes_helpers_goes_on(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    sock.write_text("in the way")
    (tmp_path / "script.lua").write_text(
        'oru.veltrine_property_put("rpc.helpers", "CtrlSocket")\n'
        'oru.veltrine_property_put("app.after_helpers", "reached")\n')
    config = config_for(sock)
    config["lua_plugin"] = {"load": "script.lua"}
    host = launch(config, extra_env={"HOST_CONTEXT": "1"})
    assert host.get("app.after_helpers") == "reached"
    assert "[ERROR] helper CtrlSocket failed to start: bind: " in host.stderr()
    assert sock.read_text() == "in the way"
    host.kill()
    host.assert_clean(SANITIZER_REPORTS)


@pytest.fixture
def shared_dir():
    """A directory other users may pass through (pytest's own is private to root)."""
    path = tempfile.mkdtemp(prefix="ctrl_sock_")
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def as_nobody():
    exe = shutil.which("setpriv")
    if not exe:
        pytest.skip("setpriv is not installed (Debian package util-linux)")
    return [exe, "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]


# Connects, asks for a ping and prints what came of it: the connect error's
# name, the reply, or CLOSED when the connection ended unanswered.
CONNECT_PROBE = """
import errno, socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(10)
try:
    s.connect(sys.argv[1])
    s.sendall(b"POST /api/builtin/ping HTTP/1.1\\r\\nContent-Length: 4\\r\\n\\r\\nping")
    reply = s.recv(4096)
    print(reply.split(b"\\r\\n")[0].decode() if reply else "CLOSED")
except (ConnectionResetError, BrokenPipeError):
    print("CLOSED")
except OSError as e:
    print(errno.errorcode.get(e.errno, e.errno))
"""


def probe_as(prefix, sock):
    proc = subprocess.run(prefix + ["/usr/bin/python3", "-c", CONNECT_PROBE, sock], capture_output=True,
                          text=True, env=plain_env(), timeout=WAIT * 2)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_other_users_are_refused(launch, tmp_path, shared_dir):
    sock = os.path.join(shared_dir, "ctrl.sock")
    host = launch(config_for(sock))
    host.put("rpc.helpers", "CtrlSocket")
    nobody = as_nobody()
    # The mode keeps others out before they reach the service.
    code, err = curl(sock, "/api/builtin/ping", b"ping", prefix=nobody, check=False)
    assert code == 7, (code, err)
    assert probe_as(nobody, sock) == "EACCES"
    assert "refused unix connection" not in host.stderr()
    # With the mode loosened, the peer check closes the connection unanswered
    # (curl may see the close while it still connects).
    os.chmod(sock, 0o666)
    code, err = curl(sock, "/", prefix=nobody, check=False)
    assert code in (7, 52, 56), (code, err)
    assert probe_as(nobody, sock) == "CLOSED"
    host.wait_log("[WARN] refused unix connection from uid %d" % NOBODY)
    assert host.stderr().count("refused unix connection from uid %d" % NOBODY) == 2
    assert probe_as([], sock).startswith("HTTP/1.1 200")
    # Its own user is still served.
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    assert host.exit() == 0


# Listens at the path as the user it runs as and says READY; ends with its stdin.
HOLDER = """
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(4)
print("READY", flush=True)
sys.stdin.read()
"""


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to act as another user")
def test_a_path_held_by_another_user_is_named_in_the_log(launch, tmp_path):
    # A directory every user may create files in, as /tmp.
    shared = tempfile.mkdtemp(prefix="ctrl_sock_")
    os.chmod(shared, 0o1777)
    sock = os.path.join(shared, "ctrl.sock")
    holder = subprocess.Popen(as_nobody() + ["/usr/bin/python3", "-c", HOLDER, sock], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=plain_env())
    try:
        assert holder.stdout.readline() == "READY\n"
        assert os.lstat(sock).st_uid == NOBODY
        host = launch(config_for(sock))
        host.put("rpc.helpers", "CtrlSocket")
        log = host.stderr()
        assert ("[ERROR] control socket path %s is held by uid %d, not by this process's uid 0; point "
                "rpc.ctrl_socket into a directory only this user can write\n" % (sock, NOBODY)) in log, log
        assert "[ERROR] helper CtrlSocket failed to start: bind: " in log
        # The other user's socket is left as it is.
        assert os.lstat(sock).st_uid == NOBODY
        assert host.exit() == 0
    finally:
        holder.stdin.close()
        holder.wait(timeout=WAIT)
        shutil.rmtree(shared, ignore_errors=True)


def test_the_socket_file_goes_when_the_process_ends_by_its_signals(launch, tmp_path):
    sock = tmp_path / "ctrl.sock"
    # The context brings the shutdown signals and the built-in script, which
    # starts the helpers.
    host = launch(config_for(sock), extra_env={"HOST_CONTEXT": "1"})
    wait_for_socket(sock)
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    host.proc.send_signal(signal.SIGTERM)
    host.wait_log("[INFO] shutting down context ... press Ctrl+C again to force quit\n")
    # The first signal leaves the process serving.
    assert curl(sock, "/api/builtin/ping", b"ping") == (200, b"pong")
    host.proc.send_signal(signal.SIGTERM)
    assert host.end(WAIT) == 0
    assert not os.path.lexists(sock)


def test_default_path_in_a_private_mount_namespace(launch, tmp_path):
    unshare, nsenter = shutil.which("unshare"), shutil.which("nsenter")
    if not unshare or not nsenter:
        pytest.skip("unshare/nsenter are not installed (Debian package util-linux)")
    probe = subprocess.run([unshare, "-m", "sh", "-c", "mount -t tmpfs tmpfs /tmp"], capture_output=True,
                           env=plain_env())
    if probe.returncode != 0:
        pytest.skip("no private mount namespace here: %s" % probe.stderr.decode(errors="replace"))
    real = os.path.lexists("/tmp/ctrl.socket")
    config = config_for(tmp_path / "unused")
    del config["rpc"]["ctrl_socket"]
    # The host sees a fresh /tmp of its own once it has loaded the library;
    # its working directory stays this test's. unshare runs without a
    # sanitizer runtime; the host gets it back.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["HOST_PRELOAD"] = os.environ.get("LD_PRELOAD", "")
    env["HOST_PRIVATE_TMP"] = "1"
    argv = [unshare, "-m", "sh", "-c", 'export LD_PRELOAD="$HOST_PRELOAD" && exec /usr/bin/python3 host.py']
    host = launch(config, argv=argv, env=env)
    inside = [nsenter, "--target", str(host.proc.pid), "--mount", "--"]
    assert curl("/tmp/ctrl.socket", "/api/builtin/ping", b"ping", prefix=inside, check=False)[0] != 200
    host.put("rpc.helpers", "CtrlSocket")
    assert host.get("rpc.ctrl_socket") == "<absent>"
    assert curl("/tmp/ctrl.socket", "/api/builtin/ping", b"ping", prefix=inside) == (200, b"pong")
    assert curl("/tmp/ctrl.socket", "/", b"model.model_name", prefix=inside) == (200, b"m1")
    assert os.path.lexists("/tmp/ctrl.socket") == real
    assert host.exit() == 0
