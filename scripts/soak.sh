#!/usr/bin/env bash
# Soak test: mixed load against examples/echo_host for MINUTES (default 5):
# HTTP/1.1 (wrk, or Python clients without it), WebSocket (python3-websockets),
# HTTP/2 (h2load, when the host speaks it), configuration writes through the
# tell built-in read back through prop, and metric reads. Every ~10 s it prints
# the requests done, the errors (must stay 0) and the host's RSS (must level
# off). Exits 0 only when there were no errors, the RSS levelled off and the
# host shut down cleanly.
#   scripts/soak.sh [MINUTES]          e.g. scripts/soak.sh 2    (BUILD_DIR picks the build tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-5}
build=${BUILD_DIR:-$root/build}
[ -x "$build/examples/echo_host" ] || BUILD_DIR=$build "$root/scripts/build.sh"
exec /usr/bin/python3 "$root/scripts/soak.py" "$build" "$minutes"
