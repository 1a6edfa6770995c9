#!/usr/bin/env bash
# make bench: micro-benchmarks (JSON, INP reader) and the whole-agent figures.
# A quick look at the whole-agent figures (see bench/agent_burst_bench.cpp):
#   BENCH_QUICK=1 BENCH_NO_NAIVE=1 BENCH_SIZES=1000 BENCH_SLOW_FILES=100 make bench
set -euo pipefail
build=${1:-build}
cd "$(dirname "$0")/.."
for b in json_bench inp_bench; do
  if [ -x "$build/$b" ]; then
    echo "== $b"
    "$build/$b" --benchmark_min_time=0.2
  fi
done
echo "== agent_burst_bench"
"$build/agent_burst_bench"
