#!/usr/bin/env bash
# make fuzz: builds every libFuzzer target in tests/fuzz with clang 16
# (libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer) and runs each for
# a bounded time. Usage: scripts/run-fuzz.sh [seconds per target] [target...]
# (default FUZZ_SECONDS or 30; all targets). The seed corpus of target T is
# tests/fuzz/corpus/T; the working corpus grows in build-fuzz/corpus/T and
# findings land in build-fuzz/findings/T. A crash or a failed property of any
# target fails the run, after every target has had its turn.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-30}}"
shift || true
out="$root/build-fuzz"
jobs=${JOBS:-$(nproc)}

# std::expected of libstdc++ 12 needs clang 16 or later (conditionally
# trivial special members). make fuzz installs clang-16 first.
find_clang() {
  local c v
  for c in ${CLANGXX:-} clang++-16 clang++ clang++-{30..17}; do
    command -v "$c" >/dev/null 2>&1 || continue
    v="$("$c" -dumpversion 2>/dev/null | cut -d. -f1)"
    if [[ "$v" =~ ^[0-9]+$ ]] && ((v >= 16)); then
      echo "$c"
      return
    fi
  done
}
cxx="$(find_clang)"
if [[ -z "$cxx" ]]; then
  echo "no clang++ 16 or later with libFuzzer found: run scripts/install-deps.sh fuzz (make fuzz does)" >&2
  exit 1
fi
launcher=()
if [[ -n "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]]; then launcher=("$CMAKE_CXX_COMPILER_LAUNCHER"); fi

mkdir -p "$out/obj"
flags=(-std=c++2b -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined
       -fno-sanitize-recover=all -I"$root/src" -I"$root/tests" -DFMT_HEADER_ONLY)
# clang 16..18 implement what libstdc++'s std::expected needs but announce an
# older concepts level, which hides std::expected; announce the level they have.
if [[ "$(echo | "$cxx" -std=c++2b -dM -E -x c++ - | awk '/__cpp_concepts/ {print $3}')" == 201907L ]]; then
  flags+=(-Wno-macro-redefined -D__cpp_concepts=202002L)
fi

# The parsers and writers and the small pieces they use; nothing else of the program.
sources=(
  "$root"/src/inp/*.cpp
  "$root"/src/common/*.cpp
  "$root"/src/device/records.cpp
  "$root"/src/device/address.cpp
  "$root"/src/device/device_request.cpp
  "$root"/src/device/http_client.cpp
  "$root"/src/config/config.cpp
  "$root"/src/config/ini.cpp
)

# Objects are rebuilt when their source or any header is newer.
newest_header="$(find "$root/src" "$root/tests/fuzz" "$root/tests/unit" -name '*.h' -newer "$out/obj/.stamp" 2>/dev/null | head -n1 || true)"
[[ -f "$out/obj/.stamp" ]] || newest_header=all
objs=()
pids=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  objs+=("$obj")
  if [[ -n "$newest_header" || ! -f "$obj" || "$src" -nt "$obj" ]]; then
    "${launcher[@]}" "$cxx" "${flags[@]}" -c "$src" -o "$obj" &
    pids+=($!)
    if ((${#pids[@]} >= jobs)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
  fi
done
for p in "${pids[@]}"; do wait "$p"; done
touch "$out/obj/.stamp"

all_targets=()
for f in "$root"/tests/fuzz/*_fuzz.cpp; do all_targets+=("$(basename "$f" _fuzz.cpp)"); done
targets=("${@:-${all_targets[@]}}")
if (($# == 0)); then targets=("${all_targets[@]}"); fi

for t in "${targets[@]}"; do
  "${launcher[@]}" "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/${t}_fuzz.cpp" "${objs[@]}" \
    -lcurl -lcrypto -o "$out/${t}_fuzz"
done

failed=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/findings/$t"
  echo "== fuzzing $t for ${seconds}s"
  start=$SECONDS
  if "$out/${t}_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/findings/$t/" "$out/corpus/$t" "$root/tests/fuzz/corpus/$t" \
      >"$out/findings/$t/log.txt" 2>&1; then
    echo "   $t: no finding ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/findings/$t/log.txt" | grep -o '[0-9]*$') runs, $((SECONDS - start))s)"
  else
    failed+=("$t")
    echo "   $t: FINDING (log: $out/findings/$t/log.txt)"
    grep -E -m5 'property failed|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|Test unit written' \
      "$out/findings/$t/log.txt" | sed 's/^/     /'
  fi
done

if ((${#failed[@]} > 0)); then
  echo "fuzz findings in: ${failed[*]}" >&2
  exit 1
fi
