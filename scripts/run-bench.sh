#!/usr/bin/env bash
# make bench: micro-benchmarks (JSON, INP reader) and the whole-agent figures.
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
