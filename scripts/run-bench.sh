#!/usr/bin/env bash
# make bench: micro-benchmarks (JSON, INP reader), latency at the till and the
# whole-agent figures (with the filing floor beside them).
# A quick look at the whole-agent figures (see bench/agent_burst_bench.cpp):
#   BENCH_QUICK=1 BENCH_NO_NAIVE=1 BENCH_SIZES=1000 BENCH_SLOW_FILES=100 make bench
# Parts skipped: BENCH_NO_MICRO=1 (JSON, INP reader), BENCH_NO_TILL=1 (latency
# at the till, bench/till_bench.cpp; BENCH_TILL_FILES files per writer, 50),
# BENCH_NO_BURST=1 (agent_burst_bench). BENCH_NO_NAIVE skips the naive loop in both.
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
if [ -z "${BENCH_NO_MICRO:-}" ]; then
  for b in json_bench inp_bench; do
    if [ -x "$build/$b" ]; then
      echo "== $b"
      "$build/$b" --benchmark_min_time=0.2
    fi
  done
fi
status=0
if [ -z "${BENCH_NO_TILL:-}" ]; then
  echo "== till_bench"
  "$build/till_bench" || status=1
fi
if [ -z "${BENCH_NO_BURST:-}" ]; then
  echo "== agent_burst_bench"
  "$build/agent_burst_bench" || status=1
fi
exit $status
