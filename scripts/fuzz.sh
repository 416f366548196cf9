#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for SECONDS (default
# 20) from its seed corpus in fuzz/corpus/<target>. A longer local run:
#   scripts/fuzz.sh 600
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
build=$root/build-fuzz
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRINE_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"
status=0
for target in "$build"/fuzz/*_fuzz; do
  name=$(basename "$target")
  seeds=$root/fuzz/corpus/${name%_fuzz}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "== $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$work" \
       > "$work.log" 2>&1; then
    tail -60 "$work.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|Done ' "$work.log" | tail -2
  fi
  rm -rf "$work" "$work.log"
done
exit $status
