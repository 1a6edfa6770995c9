# shellcheck shell=bash
# The check helpers of the scenarios run in the systemd box (sourced). The
# scenario sets UNIT (the unit prop/is/journal read) and PORT (the device
# simulator's); fails counts the failed checks, the scenario's exit status.
fails=0

pass() { echo "PASS: $*"; }
failed() { echo "FAIL: $*"; fails=$((fails + 1)); }
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else failed "$what"; fi
}
# Waits up to $1 seconds for the command to succeed.
waitfor() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$end" ] && return 1
    sleep 0.2
  done
}
prop() { systemctl show -p "$1" --value "$UNIT"; }
is() { [ "$(prop "$1")" = "$2" ]; }
count() { find "$@" -type f 2>/dev/null | wc -l; }
journal() { journalctl -u "$UNIT" -o cat --no-pager "$@" 2>/dev/null; }
journalHas() {
  local text=$1
  shift
  journalctl --sync 2>/dev/null
  journal "$@" | grep -qF -- "$text"
}
deviceUp() { bash -c "exec 3<>/dev/tcp/127.0.0.1/$PORT" 2>/dev/null; }
