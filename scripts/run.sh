#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the example worker: a Python
# host that answers POSTed JSON lists of numbers with their statistics, on
# 127.0.0.1:8000 unless told otherwise. Arguments go to the worker, e.g.
#   scripts/run.sh --port 9000 --batch 16 -D rpc.token=secret
# Stop it with Ctrl+C twice (the first press only announces the shutdown).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
"$root/scripts/setup.sh"
BUILD_DIR=$build "$root/scripts/build.sh"
export VELTRINE_LIB=$build/libveltrine_shared.so
export PYTHONPATH=$root/bindings/python${PYTHONPATH:+:$PYTHONPATH}
exec /usr/bin/python3 "$root/examples/worker.py" "$@"
