#!/usr/bin/env bash
# The shipped config.ini is printed by tesmora-config-template at package
# build time: run at other times, in other time zones, with SOURCE_DATE_EPOCH
# set or not, it must print the same bytes (dpkg asks about a conffile that
# changed between two builds when the admin edited it, and an unattended
# upgrade then stops). The clock is moved with faketime.
# Usage: config_template_test.sh TESMORA_CONFIG_TEMPLATE
set -euo pipefail

template=$1
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
command -v faketime >/dev/null || { echo "SKIP: faketime is not installed" >&2; exit 77; }
# faketime preloads its library: a sanitized build must not insist on coming first.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"

run() {  # run NAME ENV...: the template's output in $out/NAME
  local name=$1
  shift
  env "$@" "$template" /var/lib/tesmora >"$out/$name"
}
run now TZ=UTC
run past TZ=Europe/Sarajevo faketime '2001-02-03 04:05:06' # a clock far from now
run future TZ=America/New_York faketime '2039-12-31 23:59:58'
run epoch SOURCE_DATE_EPOCH=1000000000 TZ=UTC faketime '2031-07-08 09:10:11'

check "the faked clock reaches the program (faketime works here)" \
  test "$(faketime '2001-02-03 04:05:06' date -u +%Y)" = 2001
for name in past future epoch; do
  check "printed at another time ($name): the same bytes" cmp "$out/now" "$out/$name"
done
check "no time of writing in the shipped file" bash -c "! grep -n 'Generated' '$out/now'"
for year in 2001 2039 2031 "$(date -u +%Y)"; do
  check "no year $year in the shipped file" bash -c "! grep -n '$year' '$out/now'"
done
check "it is the default file (its first line)" test "$(head -n1 "$out/now")" = "; Tesmora Configuration"
checks_done
