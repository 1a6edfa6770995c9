#!/usr/bin/env bash
# make test-asan / make test-tsan: the tests, and the real program they start,
# built and run under the sanitizers in a build folder of their own.
#   scripts/test-sanitized.sh address BUILD [TEST]   whole suite (or one test), ASan + UBSan, leaks checked
#   scripts/test-sanitized.sh thread BUILD [TEST]    the concurrency tests (or one test) under TSan
# Every report goes to BUILD/sanitizer-reports (one file per process, the
# program started by the end-to-end tests included); any report fails the run.
set -euo pipefail
kind=$1
build=$2
only=${3:-}
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
jobs=${JOBS:-$(nproc)}

# The tests that run threads against each other: the HTTP client and the
# clients over it, intake, the notifier, reload, the scheduler and the road
# it drives, and the end-to-end pipeline and scheduler (bursts of files,
# kills and stops while runs are in flight, a device that goes away).
tsan_tests=(device_http_test device_posclient_test device_submission_test device_terminal_test
            agent_intake_test agent_notifier_test agent_reload_test agent_telemetry_test agent_scheduler_test
            agent_pipeline_test e2e_pipeline_test e2e_scheduler_test common_files_test)

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESMORA_SANITIZE="$kind" ${CMAKE_FLAGS:-} >/dev/null
reports="$root/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/tests/sanitizers"

case "$kind" in
  address)
    MAKEFLAGS= cmake --build "$build" -j "$jobs" ${only:+--target tesmora "$only"}
    export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
    # The service scenarios (label systemd) run the program under systemd, out
    # of reach of these options: they belong to the plain build's suite.
    if [[ -n "$only" ]]; then filter=(-R "^$only\$"); else filter=(-LE "crash-loop|systemd"); fi
    ;;
  thread)
    if [[ -n "$only" ]]; then tsan_tests=("$only"); fi
    MAKEFLAGS= cmake --build "$build" -j "$jobs" --target tesmora "${tsan_tests[@]}"
    export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$supp/tsan.supp:print_suppressions=0"
    filter=(-R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")
    ;;
  *)
    echo "usage: $0 address|thread BUILD" >&2
    exit 2
    ;;
esac

status=0
# A single test (make crash-loop) shows its output: the crash loop prints its seed.
(cd "$build" && ctest --output-on-failure -j "$jobs" "${filter[@]}" ${only:+-V}) || status=$?

found=("$reports"/*)
if [[ -e "${found[0]}" ]]; then
  echo "== sanitizer reports (${#found[@]}):" >&2
  for f in "${found[@]}"; do
    echo "--- $f" >&2
    cat "$f" >&2
  done
  exit 1
fi
exit "$status"
