#!/usr/bin/env python3
"""A Python host on the library that echoes: the binding's cost without the
worker's JSON statistics, for comparison with the ASGI echo app.

Usage: py_echo_host.py PORT [LOOPS] [THREADS] [BATCH] [WAIT_MS]   (defaults: the worker's, 4 1 64 0)
(VELTRINE_LIB names the library; prints "listening on 127.0.0.1:PORT".)
"""
import os
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "bindings", "python"))
import veltrine  # noqa: E402


def serve(queue, batch, wait_ms):
    while True:
        try:
            bodies = queue.read_upto(batch, wait_ms)
        except veltrine.VeltrineError:
            continue
        queue.write_many(bodies)


def main():
    port = int(sys.argv[1])
    loops, threads, batch, wait_ms = (int(a) for a in (sys.argv[2:] + ["4", "1", "64", "0"][len(sys.argv) - 2:])[:4])
    lib = veltrine.load(os.environ.get("VELTRINE_LIB"))
    ctx = lib.context_create(loops)
    queue = lib.queued_service(ctx, "127.0.0.1:%d" % port)
    print("listening on 127.0.0.1:%s" % lib.property_get("rpc.port", str(port)), flush=True)
    workers = [threading.Thread(target=serve, args=(queue, batch, wait_ms), daemon=True) for _ in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()


if __name__ == "__main__":
    main()
