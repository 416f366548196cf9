#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default build); SANITIZE=address|thread
# builds an instrumented tree.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
args=(-G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo})
command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
[ -n "${SANITIZE:-}" ] && args+=(-DVELTRINE_SANITIZE="$SANITIZE")
cmake -S "$root" -B "$build" "${args[@]}"
cmake --build "$build" -j "$(nproc)"
