import os
import socket
import subprocess
import sys
import textwrap

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BINDINGS = os.path.join(REPO, "bindings", "python")
LIB = os.environ.get("VELTRINE_LIB", os.path.join(REPO, "build", "libveltrine_shared.so"))
SANITIZED = os.environ.get("VELTRINE_SANITIZED") == "1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Host:
    """Runs Python host code in its own process and working directory."""

    def __init__(self, tmp_path):
        self.dir = tmp_path

    def env(self, config=None, extra=None):
        env = dict(os.environ)
        env.pop("SERVICE_CONFIG", None)
        if config is not None:
            env["SERVICE_CONFIG"] = config
        env["PYTHONPATH"] = BINDINGS
        env["VELTRINE_LIB"] = LIB
        env.update(extra or {})
        return env

    def script(self, code):
        path = self.dir / "host.py"
        prologue = "import sys, os, ctypes, time, threading\nimport veltrine\n"
        path.write_text(prologue + textwrap.dedent(code))
        return str(path)

    def run(self, code, config=None, files=None, extra_env=None, timeout=60):
        for name, text in (files or {}).items():
            (self.dir / name).write_text(text)
        proc = subprocess.run([sys.executable if False else "/usr/bin/python3", self.script(code)],
                              cwd=self.dir, env=self.env(config, extra_env), capture_output=True,
                              text=True, timeout=timeout)
        return proc

    def start(self, code, config=None, files=None, extra_env=None):
        for name, text in (files or {}).items():
            (self.dir / name).write_text(text)
        return subprocess.Popen(["/usr/bin/python3", self.script(code)], cwd=self.dir,
                                env=self.env(config, extra_env), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)


@pytest.fixture
def host(tmp_path):
    return Host(tmp_path)


@pytest.fixture
def peer():
    """Makes scripted HTTP peers on 127.0.0.1 (scripted_peer.py); all are closed after the test."""
    from scripted_peer import ScriptedPeer
    made = []

    def make(script):
        p = ScriptedPeer(script)
        made.append(p)
        return p

    yield make
    for p in made:
        p.close()
