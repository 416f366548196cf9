#!/usr/bin/env python3
"""Example worker: statistics of a list of numbers, served in batches.

    POST /  {"numbers": [1, 2, 3.5]}   (or a bare JSON list)
    ->  200 {"count": 3, "sum": 6.5, "mean": 2.1666..., "min": 1, "max": 3.5,
             "median": 2, "stdev": 1.0274...}
    ->  400 {"error": "..."} for a body that is not such a list

Usage: worker.py [--host HOST] [--port PORT] [--threads N] [--loops N]
                 [--batch N] [--wait MS] [-D key=value ...]

The endpoint is HOST:PORT when --port is given, else the property
rpc.endpoint, else 127.0.0.1:8000; port 0 draws a free one from
[rpc.port_lowerbound, rpc.port_upperbound). Properties come from
defaults.properties, SERVICE_CONFIG and -D options. The worker prints
"listening on HOST:PORT" once it accepts requests.

Shutdown is the library's two-stage one: the first SIGINT, SIGTERM or SIGQUIT
withdraws the port from the registry (with network.gateway "zorvex") and the
worker keeps serving what still arrives; the second ends the process with
status 0.
"""

import argparse
import json
import math
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
try:
    import veltrine
except ImportError:  # run from a source tree
    sys.path.insert(0, os.path.join(ROOT, "bindings", "python"))
    import veltrine

DEFAULT_ENDPOINT = "127.0.0.1:8000"


class BadRequest(ValueError):
    pass


def _reject_constant(name):
    raise BadRequest("%s is not a number" % name)


# Made once: json.loads with an argument builds a decoder per call.
_raw_decode = json.JSONDecoder(parse_constant=_reject_constant).raw_decode
_JSON_SPACE = " \t\n\r"


def _decode(text):
    """json.loads(text) with the decoder above. JSONDecoder.decode skips the
    white space around the document with a regular expression, whose match
    allocates (and frees) a kilobyte each time; str.lstrip does the same
    without."""
    doc, end = _raw_decode(text, len(text) - len(text.lstrip(_JSON_SPACE)))
    if end != len(text):
        rest = text[end:]
        end += len(rest) - len(rest.lstrip(_JSON_SPACE))
        if end != len(text):
            raise json.JSONDecodeError("Extra data", text, end)
    return doc


_NUMBERS = frozenset((int, float))  # what JSON numbers decode to (bool aside)
_fsum, _isfinite, _sqrt = math.fsum, math.isfinite, math.sqrt

_KEYS = ("count", "sum", "mean", "min", "max", "median", "stdev")
# The text json.dumps gives for the statistics, without its per-call encoder
# set-up: for finite ints and floats that is repr() of each.
_STATS_JSON = "{" + ", ".join('"%s": %%r' % key for key in _KEYS) + "}"
_EMPTY = (0, 0, None, None, None, None, None)
_EMPTY_JSON = json.dumps(dict(zip(_KEYS, _EMPTY))).encode()


def _summary(body):
    """(count, sum, mean, min, max, median, stdev) of the numbers in a request body (bytes)."""
    try:
        text = body.decode("utf-8")
        # json.loads refuses a byte order mark with its own message; the bare decoder would not.
        doc = _decode(text) if not text.startswith("\ufeff") else json.loads(text)
    except BadRequest:
        raise
    except (UnicodeDecodeError, ValueError, RecursionError) as e:
        raise BadRequest("body is not JSON: %s" % e)
    numbers = doc.get("numbers") if type(doc) is dict else doc
    if type(numbers) is not list:
        raise BadRequest('expected a list of numbers or an object with a list "numbers"')
    kinds = set(map(type, numbers))
    if not kinds <= _NUMBERS:
        for i, x in enumerate(numbers):
            if type(x) not in _NUMBERS:
                raise BadRequest("item %d is not a number" % i)
    n = len(numbers)
    if n == 0:
        return _EMPTY
    try:
        # Exact for integers; floats are summed without accumulating rounding errors.
        total = _fsum(numbers) if float in kinds else sum(numbers)
        mean = total / n
        ordered = sorted(numbers)
        mid = n // 2
        median = ordered[mid] if n % 2 else (ordered[mid - 1] + ordered[mid]) / 2
        stdev = _sqrt(_fsum([(x - mean) ** 2 for x in numbers]) / n)
        low, high = ordered[0], ordered[-1]
        if not (_isfinite(total) and _isfinite(mean) and _isfinite(low) and _isfinite(high) and _isfinite(median)
                and _isfinite(stdev)):
            raise OverflowError
    except OverflowError:
        raise BadRequest("the numbers are out of range")
    return n, total, mean, low, high, median, stdev


def statistics(body):
    """The statistics of the numbers in a request body (bytes) as a dict."""
    return dict(zip(_KEYS, _summary(body)))


def answer(body):
    """(status, reply bytes) for one request body."""
    try:
        values = _summary(body)
        return 200, (_STATS_JSON % values).encode() if values is not _EMPTY else _EMPTY_JSON
    except BadRequest as e:
        return 400, json.dumps({"error": str(e)}).encode()
    except Exception as e:  # a bug must cost one request, not the worker
        return 500, json.dumps({"error": "internal error: %s" % e}).encode()


def serve(queue, batch, wait_ms):
    """One host thread: gather a batch, compute, answer it in one call."""
    while True:
        try:
            bodies = queue.read_upto(batch, wait_ms)
        except veltrine.VeltrineError as e:  # logged by the library; keep serving
            print("worker: read failed: %s" % e, file=sys.stderr)
            time.sleep(0.1)
            continue
        queue.write_many(list(map(answer, bodies)))


def parse_args(argv):
    p = argparse.ArgumentParser(description="statistics worker on libveltrine_shared")
    p.add_argument("--host", default="127.0.0.1", help="address to bind with --port (default 127.0.0.1)")
    p.add_argument("--port", type=int, help="port to listen on (0: a free one of the configured range)")
    # Defaults from bench/run.sh (see bench/README.md): one thread, since a
    # second one only contends for the interpreter lock; four loops keep it
    # busy; no gathering wait, so a batch is what is there (up to 64), which
    # also spares a lone client the wait.
    p.add_argument("--threads", type=int, default=1, help="host threads that compute (default 1)")
    p.add_argument("--loops", type=int, default=4, help="event loops of the context (default 4)")
    p.add_argument("--batch", type=int, default=64, help="largest batch per read (default 64)")
    p.add_argument("--wait", type=int, default=0, help="ms to gather a batch after its first request (default 0)")
    p.add_argument("-D", "--define", action="append", default=[], metavar="KEY=VALUE",
                   help="set a property before serving")
    args = p.parse_args(argv)
    for name in ("threads", "loops", "batch"):
        if getattr(args, name) < 1:
            p.error("--%s must be at least 1" % name)
    if args.wait < 0:
        p.error("--wait must not be negative")
    for item in args.define:
        if "=" not in item or item.startswith("="):
            p.error("-D expects key=value, got %r" % item)
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    lib = veltrine.load(os.environ.get("VELTRINE_LIB") or _built_library())
    for item in args.define:
        key, _, value = item.partition("=")
        lib.property_put(key, value)
    if args.port is not None:
        endpoint = "%s:%d" % (args.host, args.port)
    else:
        endpoint = lib.property_get("rpc.endpoint", DEFAULT_ENDPOINT)

    ctx = lib.context_create(args.loops)
    try:
        queue = lib.queued_service(ctx, endpoint)
    except veltrine.VeltrineError as e:
        print("worker: cannot listen on %s: %s (see the log above)" % (endpoint, e), file=sys.stderr)
        return 1
    host = endpoint.rpartition(":")[0] if ":" in endpoint else endpoint
    port = lib.property_get("rpc.port", "")
    where = "%s:%s" % (host, port) if port else endpoint
    print("listening on %s" % where, flush=True)

    threads = [threading.Thread(target=serve, args=(queue, args.batch, args.wait), name="compute-%d" % i,
                                daemon=True) for i in range(args.threads)]
    for t in threads:
        t.start()
    # The process ends through the signal handler's second signal; until then
    # the main thread only waits (the compute threads never return).
    for t in threads:
        t.join()
    return 0


def _built_library():
    build = os.environ.get("BUILD_DIR") or os.path.join(ROOT, "build")
    path = os.path.join(build, "libveltrine_shared.so")
    return path if os.path.exists(path) else None


if __name__ == "__main__":
    sys.exit(main())
