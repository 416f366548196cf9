#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (the library's lock annotations
# checked on the way, -Wthread-safety as errors) and runs each for SECONDS
# (default 20), all at once (at most one per core), from its seed corpus in
# fuzz/corpus/<target> plus what earlier runs of this build tree found, with
# the dictionary fuzz/<target>.dict where there is one (http_fuzz: http.dict).
#   scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. scripts/fuzz.sh 600 http property
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (default nproc).
# Inputs that crash are kept in $FUZZ_BUILD_DIR/artifacts/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
shift || true
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
jobs=${FUZZ_JOBS:-$(nproc)}
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRINE_FUZZ=ON -DVELTRINE_THREAD_SAFETY=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
command -v ccache >/dev/null && args+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S "$root" -B "$build" "${args[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$build/fuzz/${name%_fuzz}_fuzz"); done
else
  targets=("$build"/fuzz/*_fuzz)
fi
for target in "${targets[@]}"; do
  [ -x "$target" ] || { echo "no fuzz target $target" >&2; exit 2; }
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local target=$1 name seeds corpus artifacts dict
  name=$(basename "$target")
  seeds=$root/fuzz/corpus/${name%_fuzz}
  dict=()
  [ -f "$root/fuzz/${name%_fuzz}.dict" ] && dict=(-dict="$root/fuzz/${name%_fuzz}.dict")
  corpus=$build/corpus/$name
  artifacts=$build/artifacts/$name
  mkdir -p "$corpus" "$artifacts"
  [ -d "$seeds" ] && cp -r "$seeds"/. "$corpus"/
  # -timeout: one input may take 10 s (sanitized); a slower one is a hang.
  if "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       "${dict[@]}" -artifact_prefix="$artifacts/" "$corpus" > "$logs/$name.log" 2>&1; then
    echo ok > "$logs/$name.status"
  else
    echo failed > "$logs/$name.status"
  fi
}

running=0
for target in "${targets[@]}"; do
  echo "== $(basename "$target") for ${seconds}s"
  run_one "$target" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  if [ "$(cat "$logs/$name.status" 2>/dev/null)" = ok ]; then
    runs=$(grep -E '^stat::number_of_executed_units' "$logs/$name.log" | awk '{print $2}')
    echo "$name: ok, ${runs:-?} runs, corpus $(ls "$build/corpus/$name" | wc -l)"
  else
    echo "$name: FAILED"
    tail -60 "$logs/$name.log"
    status=1
  fi
done
exit $status
