#!/usr/bin/env bash
# Where the C++ echo host spends its time on the HTTP/1.1 keep-alive POST path,
# or with --h2 on the unary gRPC path over HTTP/2 (h2load, as bench.py drives it).
#   bench/profile.sh [--h2] [--build DIR] [--seconds N] [--skip-build] [--keep DIR]
# 1. callgrind (instruction counts; repeatable): the host runs under valgrind,
#    a quiet window and a loaded window (wrk -t2 -c8, or h2load -t2 -c8 -m1)
#    are dumped separately and bench/callgrind_summary.py prints per-request
#    instructions, top functions, heap allocations, mutex locks, store reads
#    and system calls.
# 2. perf cpu-clock sampling under full load (wrk -t4 -c64, or h2load -t4
#    -c64 -m1), when perf can sample here: share of user and kernel time and
#    the top symbols.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=$root/build-bench
seconds=5
skip_build=0
keep=""
h2=0
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --seconds) seconds=$2; shift 2 ;;
    --skip-build) skip_build=1; shift ;;
    --keep) keep=$2; shift 2 ;;
    --h2) h2=1; shift ;;
    *) echo "usage: $0 [--h2] [--build DIR] [--seconds N] [--skip-build] [--keep DIR]" >&2; exit 2 ;;
  esac
done
if [ "$skip_build" = 0 ]; then
  "$here/run.sh" --setup-only --build "$build"
fi
command -v valgrind >/dev/null || { echo "profile: valgrind is missing" >&2; exit 1; }

tmp=$(mktemp -d /tmp/veltrine-profile-XXXXXX)
host_pid=""
cleanup() {
  if [ -n "$host_pid" ] && kill -0 "$host_pid" 2>/dev/null; then
    kill -TERM "$host_pid" 2>/dev/null || true; sleep 1
    kill -TERM "$host_pid" 2>/dev/null || true; sleep 1
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
export SERVICE_CONFIG='{"rpc":{"max_queue_size":"100000","protocol_keepalive":{"max_request":"1000000"}}}'
export LD_LIBRARY_PATH=$build
export BENCH_BODY='[1,2]'
now() { date +%s.%N; }
elapsed() { /usr/bin/python3 -c "import sys; print(float(sys.argv[2]) - float(sys.argv[1]))" "$1" "$2"; }
# The load: wrk's keep-alive POST, or h2load's gRPC-framed POST; prints the
# requests that succeeded. load THREADS CONNECTIONS SECONDS OUT
printf '\0\0\0\0\005[1,2]' >"$tmp/grpc_request.bin"
load() {
  if [ "$h2" = 1 ]; then
    h2load -t"$1" -c"$2" -m1 -D"$3" -H "content-type: application/grpc" -H "te: trailers" \
      -d "$tmp/grpc_request.bin" "http://127.0.0.1:$port/bench.Echo/Echo" >"$4"
    sed -n 's/^requests: .* \([0-9]*\) succeeded.*/\1/p' "$4"
  else
    wrk -t"$1" -c"$2" -d"$3s" -s "$here/post.lua" "http://127.0.0.1:$port/" >"$4"
    sed -n 's/^BENCH .*"requests": \([0-9]*\).*/\1/p' "$4"
  fi
}
what="HTTP/1.1 keep-alive POST of 5 bytes (wrk"
[ "$h2" = 1 ] && what="HTTP/2 unary gRPC POST of 5 bytes (h2load -m1"
wait_listening() {
  for _ in $(seq 1 240); do
    grep -q "listening on" "$tmp/host.out" 2>/dev/null && return 0
    kill -0 "$host_pid" 2>/dev/null || { cat "$tmp/host.err" >&2; return 1; }
    sleep 0.25
  done
  echo "profile: the host did not start" >&2
  return 1
}

echo "== callgrind: $build/examples/echo_host, $what -t2 -c8, ${seconds}s)"
(cd "$tmp" && exec valgrind --tool=callgrind --dump-instr=no --callgrind-out-file="$tmp/cg.out" \
   "$build/examples/echo_host" "127.0.0.1:$port" >"$tmp/host.out" 2>"$tmp/host.err") &
host_pid=$!
wait_listening
sleep 1
callgrind_control -z "$host_pid" >/dev/null
t0=$(now); sleep 3; callgrind_control -d idle "$host_pid" >/dev/null; t1=$(now)
callgrind_control -z "$host_pid" >/dev/null
t2=$(now)
requests=$(load 2 8 "$seconds" "$tmp/load.out")
callgrind_control -d load "$host_pid" >/dev/null
t3=$(now)
idle_dump=$(ls "$tmp"/cg.out.*.1 2>/dev/null || ls "$tmp"/cg.out*1 | head -1)
load_dump=$(ls "$tmp"/cg.out.*.2 2>/dev/null || ls "$tmp"/cg.out*2 | head -1)
/usr/bin/python3 "$here/callgrind_summary.py" "$idle_dump" "$(elapsed "$t0" "$t1")" \
  "$load_dump" "$(elapsed "$t2" "$t3")" "$requests" 30
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  cp "$idle_dump" "$keep/idle.callgrind"
  cp "$load_dump" "$keep/load.callgrind"
  echo "(dumps kept in $keep; windows $(elapsed "$t0" "$t1") s idle, $(elapsed "$t2" "$t3") s load, $requests requests)"
fi
kill -TERM "$host_pid"; sleep 1; kill -TERM "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
host_pid=""

echo
if ! command -v perf >/dev/null || ! perf record -e cpu-clock -o "$tmp/probe.data" -- true >/dev/null 2>&1; then
  echo "== perf: not available for sampling here; skipped"
  exit 0
fi
echo "== perf (cpu-clock sampling, 4 s under $what -t4 -c64)"
cpus=$(nproc)
server_cpus="0-$((cpus / 2 - 1))"
client_cpus="$((cpus / 2))-$((cpus - 1))"
rm -f "$tmp/host.out"
(cd "$tmp" && exec taskset -c "$server_cpus" "$build/examples/echo_host" "127.0.0.1:$port" \
   >"$tmp/host.out" 2>"$tmp/host.err") &
host_pid=$!
wait_listening
# The client on the other cores: the subshell moves itself there first.
(taskset -cp "$client_cpus" $BASHPID >/dev/null; echo "requests: $(load 4 64 7 "$tmp/load2.out") in 7 s") &
wrk_pid=$!
sleep 2
perf record -e cpu-clock -F 1999 -p "$host_pid" -o "$tmp/perf.data" -- sleep 4 >/dev/null 2>&1
wait "$wrk_pid"
perf report -i "$tmp/perf.data" --stdio --no-children --sort dso 2>/dev/null | grep -E '^ +[0-9]' | head -8
echo "-- top symbols"
perf report -i "$tmp/perf.data" --stdio --no-children --sort sym 2>/dev/null | grep -E '^ +[0-9]' | head -30 |
  sed -E 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >/string/g' | cut -c1-150
