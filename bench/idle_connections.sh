#!/usr/bin/env bash
# Host RSS per idle keep-alive connection: 10,000 connections (by default) to
# examples/echo_host from one client process, RLIMIT_NOFILE raised for both.
#   bench/idle_connections.sh [--skip-build] [--build DIR] [--connections N] [--body-size BYTES]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build-bench
skip_build=0
pass=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    *) pass+=("$1"); shift ;;
  esac
done
[ "$skip_build" = 1 ] || "$here/run.sh" --setup-only --build "$build"
exec /usr/bin/python3 "$here/idle_connections.py" --build "$build" ${pass[@]+"${pass[@]}"}
