#!/usr/bin/env python3
"""What the Python binding's batch calls cost per item, without the library.

The binding (bindings/python/veltrine.py, or a given copy of it) is loaded on
build/bench/libbinding_shim.so, which has the library's C interface but only
the C-side copying behind the batch calls (bench/binding_shim.cpp). For each
batch size it times QueuedService.read_upto (turning a batch into a list of
bytes) and write_many (building the answer from (status, body) pairs) and
prints microseconds per item: the best of the rounds, since other work on the
machine only adds time.

    bench/binding_bench.py [--build DIR] [--batch 1,16,64] [--reply-size N]
                           [--against REV] [--binding FILE ...]

--against REV also times the binding of git revision REV (for before/after
figures in one run).
"""

import argparse
import ctypes
import importlib.util
import os
import subprocess
import sys
import tempfile
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BODY = b"[1,2]"  # what the HTTP benchmark posts


def load_binding(path, name):
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def per_item(fn, items, seconds, rounds):
    """Best of `rounds` timings of fn, in microseconds per item."""
    number = max(1, int(seconds * 1e6 / 20 / max(items, 1)))  # about `seconds` at 20 us per item
    return min(timeit.repeat(fn, number=number, repeat=rounds)) / number / items * 1e6


def measure(module, shim, batches, reply, seconds, rounds):
    lib = module.load(shim)
    lib.lib.BindingShim_SetBody.argtypes = [ctypes.c_char_p, ctypes.c_int]
    lib.lib.BindingShim_SetBody(BODY, len(BODY))
    q = module.QueuedService(lib, ctypes.c_void_p(1).value)
    rows = []
    for n in batches:
        assert q.read_upto(n, 2) == [BODY] * n  # the figures are of a working call
        answers = [(200, reply)] * n
        read = per_item(lambda: q.read_upto(n, 2), n, seconds, rounds)
        write = per_item(lambda: q.write_many(answers), n, seconds, rounds)
        plain = per_item(lambda: q.write_many([reply] * n), n, seconds, rounds)
        rows.append((n, read, write, plain))
    return rows


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    p.add_argument("--batch", default="1,16,64", help="batch sizes, comma-separated")
    p.add_argument("--reply-size", type=int, default=85, help="bytes per answer (85: the worker's for [1,2])")
    p.add_argument("--seconds", type=float, default=0.3, help="about this long per timing")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--against", metavar="REV", help="also time the binding of this git revision")
    p.add_argument("--binding", action="append", default=[], help="a veltrine.py to time (repeatable)")
    args = p.parse_args()

    shim = os.path.join(args.build, "bench", "libbinding_shim.so")
    if not os.path.exists(shim):
        raise SystemExit("%s not found: build the tree (bench/run.sh --setup-only, or scripts/build.sh)" % shim)
    batches = [int(x) for x in args.batch.split(",")]
    reply = b"x" * args.reply_size
    bindings = args.binding or [os.path.join(ROOT, "bindings", "python", "veltrine.py")]
    with tempfile.TemporaryDirectory(prefix="binding-bench-") as tmp:
        if args.against:
            old = os.path.join(tmp, "veltrine_%s.py" % args.against.replace("/", "_"))
            text = subprocess.run(["git", "-C", ROOT, "show", "%s:bindings/python/veltrine.py" % args.against],
                                  check=True, capture_output=True).stdout
            with open(old, "wb") as f:
                f.write(text)
            bindings = [old] + bindings
        print("Python %s; body %r, answers of %d bytes; us per item, best of %d" % (
            sys.version.split()[0], BODY.decode(), len(reply), args.rounds))
        print("%-28s %6s %12s %18s %18s" % ("binding", "batch", "read_upto", "write_many pairs",
                                            "write_many bytes"))
        for i, path in enumerate(bindings):
            module = load_binding(path, "veltrine_bench_%d" % i)
            if args.against and i == 0:
                label = "rev " + args.against
            else:
                label = os.path.relpath(path, ROOT) if path.startswith(ROOT + os.sep) else path
            for n, read, write, plain in measure(module, shim, batches, reply, args.seconds, args.rounds):
                print("%-28s %6d %12.3f %18.3f %18.3f" % (label, n, read, write, plain))
    return 0


if __name__ == "__main__":
    sys.exit(main())
