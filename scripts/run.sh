#!/usr/bin/env bash
# Sets up a fresh machine, builds, and starts the example host.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
exec "$root/build/examples/store_host" "$@"
