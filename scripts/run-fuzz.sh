#!/usr/bin/env bash
# Builds the INP reader fuzz target with clang (libFuzzer + AddressSanitizer +
# UBSan) and runs it for a bounded time. Usage: scripts/run-fuzz.sh [seconds]
# (default 60). Findings land in build-fuzz/findings; the corpus is kept in
# build-fuzz/corpus and seeded from examples/*.inp.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-${FUZZ_SECONDS:-60}}"
out="$root/build-fuzz"
# std::expected of libstdc++ 12 needs clang 16 or later (conditionally
# trivial special members); older clangs cannot compile the reader.
find_clang() {
  local c v
  for c in ${CLANGXX:-} clang++ clang++-{30..16}; do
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
  echo "no clang++ 16 or later with libFuzzer found (Debian: apt-get install clang-16 libclang-rt-16-dev); skipping" >&2
  exit 0
fi

mkdir -p "$out/obj" "$out/corpus" "$out/findings"
flags=(-std=c++2b -O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
       -I"$root/src" -I"$root/tests" -DFMT_HEADER_ONLY)
# clang 16..18 implement what libstdc++'s std::expected needs but announce an
# older concepts level, which hides std::expected; announce the level they have.
if [[ "$(echo | "$cxx" -std=c++2b -dM -E -x c++ - | awk '/__cpp_concepts/ {print $3}')" == 201907L ]]; then
  flags+=(-Wno-macro-redefined -D__cpp_concepts=202002L)
fi

# The reader and the small pieces it uses; nothing else of the program.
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

objs=()
for src in "${sources[@]}"; do
  obj="$out/obj/$(basename "$(dirname "$src")")_$(basename "$src" .cpp).o"
  if [[ ! -f "$obj" || "$src" -nt "$obj" ]]; then
    "$cxx" "${flags[@]}" -c "$src" -o "$obj"
  fi
  objs+=("$obj")
done
"$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/tests/fuzz/inp_fuzz.cpp" "${objs[@]}" -lcurl -lcrypto -o "$out/inp_fuzz"

# Seeds: the examples, each with a leading mode byte.
i=0
for f in "$root"/examples/*.inp; do
  [[ -f "$f" ]] || continue
  for mode in 0 1 2 3; do
    { printf "\\x0$mode"; cat "$f"; } >"$out/corpus/seed-$i-$mode"
  done
  i=$((i + 1))
done

cd "$out/findings"
"$out/inp_fuzz" -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 "$out/corpus"
