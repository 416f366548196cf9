-- wrk script: a keep-alive POST; done() prints one JSON line for bench.py.
-- The body is BENCH_BODY, or the contents of the file BENCH_BODY_FILE.
wrk.method = "POST"
local path = os.getenv("BENCH_BODY_FILE")
if path then
  local f = assert(io.open(path, "rb"))
  wrk.body = f:read("*a")
  f:close()
else
  wrk.body = os.getenv("BENCH_BODY") or "[1,2]"
end
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "keep-alive"

function done(summary, latency, requests)
  local secs = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    'BENCH {"requests": %d, "seconds": %.6f, "p50_us": %d, "p99_us": %d, "errors": %d, "status_errors": %d}\n',
    summary.requests, secs, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
