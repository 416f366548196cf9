#!/usr/bin/env bash
# Sets up a fresh machine, builds and runs every test.
# Usage: scripts/test.sh [--sanitize address|thread]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "${1:-}" = "--sanitize" ]; then
  export SANITIZE=$2
  export BUILD_DIR=${BUILD_DIR:-$root/build-$2}
fi
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j "$(nproc)" --timeout 900
