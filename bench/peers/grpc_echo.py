#!/usr/bin/env python3
"""grpcio server for the benchmark: every unary method echoes its request bytes.

Usage: grpc_echo.py PORT [aio | sync [THREADS]]
  aio   grpc.aio server on asyncio (the faster of the two here; default)
  sync  grpc.server with a thread pool of THREADS (default 16)
Binds 127.0.0.1 and prints "listening on 127.0.0.1:PORT".
"""
import asyncio
import signal
import sys
import threading
from concurrent import futures

import grpc


def _echo(request, context):
    return request


async def _echo_async(request, context):
    return request


class EchoHandler(grpc.GenericRpcHandler):
    """Any service and method name; bodies stay raw bytes (no (de)serialiser)."""

    def __init__(self, behaviour):
        self._handler = grpc.unary_unary_rpc_method_handler(behaviour)

    def service(self, handler_call_details):
        return self._handler


def serve_sync(port, threads):
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=threads), handlers=[EchoHandler(_echo)])
    bound = server.add_insecure_port("127.0.0.1:%d" % port)
    if bound == 0:
        print("grpc_echo: cannot bind port %d" % port, file=sys.stderr)
        return 1
    server.start()
    print("listening on 127.0.0.1:%d" % bound, flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    done.wait()
    server.stop(0)
    return 0


async def serve_aio(port):
    server = grpc.aio.server(handlers=[EchoHandler(_echo_async)])
    bound = server.add_insecure_port("127.0.0.1:%d" % port)
    if bound == 0:
        print("grpc_echo: cannot bind port %d" % port, file=sys.stderr)
        return 1
    await server.start()
    print("listening on 127.0.0.1:%d" % bound, flush=True)
    done = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, done.set)
    await done.wait()
    await server.stop(0)
    return 0


def main():
    port = int(sys.argv[1])
    mode = sys.argv[2] if len(sys.argv) > 2 else "aio"
    if mode == "sync":
        return serve_sync(port, int(sys.argv[3]) if len(sys.argv) > 3 else 16)
    if mode == "aio":
        return asyncio.run(serve_aio(port))
    print("grpc_echo: mode is aio or sync", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
