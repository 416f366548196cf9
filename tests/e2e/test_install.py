"""The library as its users take it: `cmake --install` into a temporary prefix,
then hosts built against that prefix only (a C++ host through
find_package(veltrine), a C host through pkg-config, the Python binding
installed with pip), each answering one request on a free 127.0.0.1 port.

The build tools run without the sanitizer runtime; the hosts run with the
environment CTest gives (under a sanitizer build the installed library is
instrumented and its runtime is preloaded), so they need no sanitizer flags.
"""

import glob
import os
import re
import shutil
import socket
import subprocess

import pytest

from conftest import BINDINGS, REPO, SANITIZED, free_port
from serverproc import BUILD_DIR, ServerProcess, plain_env, read_reply

WAIT = 20.0 if SANITIZED else 5.0
LAYER_INCLUDES = os.path.join(REPO, "framework", "rpc", "include")


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip("%s is not installed" % tool)


def run_tool(argv, cwd, env=None, timeout=300):
    proc = subprocess.run(argv, cwd=cwd, env=env or plain_env(), capture_output=True, text=True,
                          timeout=timeout)
    assert proc.returncode == 0, "%s failed (%d):\n%s\n%s" % (" ".join(argv), proc.returncode,
                                                              proc.stdout[-4000:], proc.stderr[-4000:])
    return proc.stdout


class Prefix:
    """What `cmake --install` put under a temporary prefix."""

    def __init__(self, root):
        self.root = str(root)
        libs = glob.glob(os.path.join(self.root, "lib*", "**", "libveltrine_shared.so"), recursive=True)
        assert len(libs) == 1, libs
        self.library = libs[0]
        self.libdir = os.path.dirname(self.library)
        self.include = os.path.join(self.root, "include")
        self.pc_dir = os.path.join(self.libdir, "pkgconfig")
        self.cmake_dir = os.path.join(self.libdir, "cmake", "veltrine")
        with open(os.path.join(self.pc_dir, "veltrine.pc")) as f:
            self.version = re.search(r"^Version: (\S+)$", f.read(), re.M).group(1)

    def headers(self):
        base = os.path.join(self.include, "veltrine")
        return sorted(os.path.relpath(p, self.include)
                      for p in glob.glob(os.path.join(base, "**", "*.h"), recursive=True))


@pytest.fixture(scope="module")
def prefix(tmp_path_factory):
    need("cmake")
    root = tmp_path_factory.mktemp("prefix")
    run_tool(["cmake", "--install", BUILD_DIR, "--prefix", str(root)], cwd=str(root))
    return Prefix(root)


def host_env(**extra):
    """The hosts' environment: CTest's (sanitizer runtime included), without the
    build tree's library, so that only the installed one can be found."""
    env = dict(os.environ)
    for name in ("VELTRINE_LIB", "LD_LIBRARY_PATH", "PYTHONPATH", "SERVICE_CONFIG"):
        env.pop(name, None)
    env.update(extra)
    return env


def serve_one(tmp_path, argv, env, prefix, prefix_text):
    """Starts a host on a free port, checks that it mapped the installed library,
    sends it one request and returns the reply's status and body."""
    port = free_port()
    host = ServerProcess(argv + ["127.0.0.1:%d" % port], cwd=str(tmp_path), env=env, port=port,
                         ready=r"READY\n", wait=WAIT, stdin=subprocess.PIPE, name=os.path.basename(argv[-1]))
    try:
        with open("/proc/%d/maps" % host.proc.pid) as f:
            mapped = {line.split()[-1] for line in f if "libveltrine_shared" in line}
        assert mapped == {os.path.realpath(prefix.library)}, mapped
        body = b"body \x00\xff of %d" % port
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"POST /any HTTP/1.1\r\nHost: install\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            s.settimeout(WAIT)
            reply = read_reply(s)
        assert reply is not None, host.stderr()
        status, _, got, _ = reply
        assert (status, got) == (200, prefix_text + body), host.stderr()
    except BaseException:
        host.kill()
        raise
    assert host.end() == 0, host.stderr()
    host.assert_clean()


# ---- the installed tree ---------------------------------------------------------------

# What hosts use: each of these must come with the hosts' header.
HOST_HEADERS = ["c_api.h", "channel.h", "context.h", "core.h", "endpoint_synchronizer.h", "logging.h",
                "lua_plugin.h", "property.h", "queued_service.h", "resolver.h", "service.h", "session.h",
                "signal_handler.h"]
# The engine and its bookkeeping stay in the tree.
INTERNAL_HEADERS = ["wire.h", "signal_keys.h", "tracker.h", "mirror.h", "rate_limiter.h"]
INCLUDE = re.compile(r'^\s*#\s*include\s*"(veltrine/[^"]+)"', re.M)


def include_closure(include_dir, start):
    """The headers `start` includes from `include_dir`, followed to the end;
    every one of them must be there."""
    seen, queue = set(), [start]
    while queue:
        header = queue.pop()
        if header in seen:
            continue
        path = os.path.join(include_dir, header)
        assert os.path.isfile(path), "%s is included but not installed" % header
        seen.add(header)
        with open(path) as f:
            queue.extend(INCLUDE.findall(f.read()))
    return sorted(seen)


def layer_copy(relative):
    """The file that `relative` (veltrine/...) names in the layers' include roots."""
    found = glob.glob(os.path.join(LAYER_INCLUDES, "*", relative))
    assert len(found) == 1, (relative, found)
    return found[0]


def test_installed_tree_is_the_hosts_header_and_what_it_includes(prefix):
    headers = prefix.headers()
    assert "veltrine/veltrine.h" in headers
    for name in HOST_HEADERS:
        assert "veltrine/" + name in headers, "%s is not installed" % name
    # Exactly the closure of the hosts' header: nothing beside it.
    assert include_closure(prefix.include, "veltrine/veltrine.h") == headers
    for name in INTERNAL_HEADERS:
        assert "veltrine/" + name not in headers, "internal header %s is installed" % name
        layer_copy("veltrine/" + name)  # still in the tree
    assert [h for h in headers if "/detail/" in h] == []
    # Each installed header is its layer's, unchanged.
    for header in headers:
        with open(os.path.join(prefix.include, header), "rb") as got, open(layer_copy(header), "rb") as want:
            assert got.read() == want.read(), header
    # Nothing but headers under include/, and none of the tests' own.
    assert os.listdir(prefix.include) == ["veltrine"]
    support = {os.path.basename(p) for p in glob.glob(os.path.join(REPO, "tests", "support", "*.h"))}
    assert not support & {os.path.basename(h) for h in headers}

    # One version for the pkg-config file, the CMake package and the Python package.
    with open(os.path.join(prefix.cmake_dir, "veltrineConfigVersion.cmake")) as f:
        assert 'set(PACKAGE_VERSION "%s")' % prefix.version in f.read()
    with open(os.path.join(BINDINGS, "pyproject.toml")) as f:
        pyproject = f.read()
    assert re.search(r'^version = "%s"$' % re.escape(prefix.version), pyproject, re.M), pyproject


# ---- a C++ host through find_package(veltrine) ---------------------------------------

CPP_HOST = r"""
// Answers one request with "cpp:" and its body, then waits for stdin to close.
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "veltrine/veltrine.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    oru::veltrine::Context ctx(1);
    std::unique_ptr<oru::veltrine::QueuedService> queue(ctx.queued_service(argv[1]));
    std::printf("READY\n");
    std::fflush(stdout);
    const std::string body = queue->read();
    queue->write("cpp:" + body);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    ctx.stop();
    return 0;
}
"""

CPP_PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(veltrine_host CXX)
find_package(veltrine REQUIRED)
message(STATUS "veltrine ${veltrine_VERSION} at ${veltrine_DIR}")
add_executable(cpp_host host.cpp)
target_link_libraries(cpp_host PRIVATE veltrine::veltrine)
# Each installed header on its own: it must build with what the target gives.
file(GLOB header_units ${CMAKE_SOURCE_DIR}/headers/*.cpp)
add_library(header_units OBJECT ${header_units})
target_link_libraries(header_units PRIVATE veltrine::veltrine)
"""


def test_cpp_host_built_with_find_package_answers(prefix, tmp_path):
    need("cmake", "ninja")
    src = tmp_path / "src"
    (src / "headers").mkdir(parents=True)
    (src / "CMakeLists.txt").write_text(CPP_PROJECT)
    (src / "host.cpp").write_text(CPP_HOST)
    headers = prefix.headers()
    for i, header in enumerate(headers):
        (src / "headers" / ("h%02d.cpp" % i)).write_text('#include "%s"\n' % header)
    build = tmp_path / "build"
    out = run_tool(["cmake", "-S", str(src), "-B", str(build), "-G", "Ninja",
                    "-DCMAKE_PREFIX_PATH=" + prefix.root], cwd=str(tmp_path))
    assert "veltrine %s at %s" % (prefix.version, prefix.cmake_dir) in out, out
    run_tool(["cmake", "--build", str(build), "-j", "4"], cwd=str(tmp_path))
    assert len(glob.glob(str(build / "CMakeFiles" / "header_units.dir" / "headers" / "*.o"))) == len(headers)
    # The build's run path leads to the installed library: no LD_LIBRARY_PATH.
    serve_one(tmp_path, [str(build / "cpp_host")], host_env(), prefix, b"cpp:")


# ---- a C host through pkg-config -----------------------------------------------------

C_HOST = r"""
/* Answers one request with "c:" and its body, then waits for stdin to close. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "veltrine/veltrine.h"

int main(int argc, char** argv) {
    Buffer request, reply;
    void* ctx;
    void* queue;
    if (argc != 2) return 2;
    ctx = Veltrine_Context_Create(1);
    queue = ctx ? Veltrine_Context_QueuedService(ctx, argv[1]) : NULL;
    if (!queue) return 1;
    printf("READY\n");
    fflush(stdout);
    request = Veltrine_QueuedService_Read(queue);
    if (request.code == -1) {
        fprintf(stderr, "read failed: %.*s\n", request.size, request.data);
        return 1;
    }
    reply.code = 0;
    reply.size = request.size + 2;
    reply.data = malloc((size_t)reply.size);
    if (!reply.data) return 1;
    memcpy(reply.data, "c:", 2);
    memcpy(reply.data + 2, request.data, (size_t)request.size);
    Veltrine_QueuedService_Write(queue, reply);
    free(reply.data);
    Veltrine_QueuedService_Free(queue, request);
    while (getchar() != EOF) {
    }
    fflush(NULL);
    /* The process add-ons' threads run until the process ends: no teardown. */
    _Exit(0);
}
"""


def test_c_host_built_with_pkg_config_answers(prefix, tmp_path):
    need("cc", "pkg-config")
    env = dict(plain_env(), PKG_CONFIG_PATH=prefix.pc_dir)
    assert run_tool(["pkg-config", "--modversion", "veltrine"], cwd=str(tmp_path), env=env).strip() == prefix.version
    flags = run_tool(["pkg-config", "--cflags", "--libs", "veltrine"], cwd=str(tmp_path), env=env).split()
    (tmp_path / "host.c").write_text(C_HOST)
    run_tool(["cc", "-std=c11", "-Wall", "-Wextra", "-pedantic", "-Werror", "host.c", "-o", "c_host"] + flags,
             cwd=str(tmp_path))
    serve_one(tmp_path, [str(tmp_path / "c_host")], host_env(LD_LIBRARY_PATH=prefix.libdir), prefix, b"c:")


# ---- the Python binding installed with pip -------------------------------------------

PY_HOST = r"""
import os, sys
import veltrine
assert os.path.dirname(veltrine.__file__) == os.environ["PACKAGE_DIR"], veltrine.__file__
lib = veltrine.load()
q = lib.queued_service(lib.context_create(1), sys.argv[1])
print("READY", flush=True)
q.write(b"py:" + q.read())
sys.stdin.read()
sys.stdout.flush()
os._exit(0)  # library threads run until the process ends
"""


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    probe = subprocess.run(["/usr/bin/python3", "-c", "import setuptools, wheel, pip"], env=plain_env(),
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("pip, setuptools or wheel is missing for /usr/bin/python3: " + probe.stderr.strip()[-200:])
    work = tmp_path_factory.mktemp("package")
    # pip builds in the source folder: build a copy, never the checkout.
    source = work / "source"
    shutil.copytree(BINDINGS, source, ignore=shutil.ignore_patterns("__pycache__", "build", "*.egg-info"))
    target = work / "site"
    run_tool(["/usr/bin/python3", "-m", "pip", "install", "--no-build-isolation", "--no-deps", "--no-index",
              "--no-cache-dir", "--disable-pip-version-check", "--root-user-action=ignore",
              "--target", str(target), str(source)], cwd=str(work), env=dict(plain_env(), TMPDIR=str(work)))
    assert glob.glob(str(target / "veltrine-*.dist-info")), os.listdir(target)
    return str(target)


@pytest.mark.parametrize("lookup", ["loader search path", "VELTRINE_LIB"])
def test_pip_installed_binding_answers_through_the_installed_library(prefix, package, tmp_path, lookup):
    script = tmp_path / "py_host.py"
    script.write_text(PY_HOST)
    env = host_env(PYTHONPATH=package, PACKAGE_DIR=package)
    if lookup == "VELTRINE_LIB":
        env["VELTRINE_LIB"] = prefix.library
    else:
        env["LD_LIBRARY_PATH"] = prefix.libdir
    serve_one(tmp_path, ["/usr/bin/python3", str(script)], env, prefix, b"py:")


def test_pip_installed_binding_says_how_to_find_a_missing_library(package, tmp_path):
    ldconfig = shutil.which("ldconfig") or "/sbin/ldconfig"
    known = subprocess.run([ldconfig, "-p"], capture_output=True, text=True, env=plain_env()).stdout
    if "libveltrine_shared" in known:
        pytest.skip("a libveltrine_shared.so is installed system-wide")
    proc = subprocess.run(["/usr/bin/python3", "-c", "import veltrine; veltrine.load()"], cwd=str(tmp_path),
                          env=host_env(PYTHONPATH=package), capture_output=True, text=True, timeout=60)
    assert proc.returncode != 0
    assert "OSError: libveltrine_shared.so not found: set VELTRINE_LIB" in proc.stderr, proc.stderr
