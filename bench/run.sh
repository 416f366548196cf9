#!/usr/bin/env bash
# One command for the benchmark: installs the peers and clients from Debian's
# packages, builds the library and examples (Release, build-bench), then runs
# bench/bench.py, which starts each server alone on 127.0.0.1 and prints the
# table. Not a test: CI never runs it.
#   bench/run.sh [--smoke] [--build DIR] [--skip-build] [--setup-only] [bench.py options]
#   bench/run.sh --help     (bench.py's options: --rounds, --duration, --connections, --only, ...)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build-bench
skip_build=0
setup_only=0
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --setup-only) setup_only=1; shift ;;
    *) pass+=("$1"); shift ;;
  esac
done

# Debian 12 names. nginx-light is the small nginx build; python3-grpcio
# brings the grpc module; nghttp2-server has nghttpd, nghttp2-client h2load.
peers=(nginx-light libnginx-mod-http-echo python3-uvicorn python3-uvloop python3-httptools python3-grpcio strace
       nghttp2-server nghttp2-client wrk valgrind util-linux procps)
missing=()
for p in "${peers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

if [ "$skip_build" = 0 ]; then
  # The library's own build dependencies (skipped when all are present).
  "$root/scripts/setup.sh"
  mkdir -p "$build"
  BUILD_TYPE=Release BUILD_DIR="$build" "$root/scripts/build.sh" >"$build/bench-build.log" 2>&1 ||
    { tail -40 "$build/bench-build.log" >&2; echo "bench: build failed (log: $build/bench-build.log)" >&2; exit 1; }
fi
[ "$setup_only" = 1 ] && exit 0
exec /usr/bin/python3 "$here/bench.py" --build "$build" ${pass[@]+"${pass[@]}"}
