# shellcheck shell=bash
# The check helper of the install tests (sourced): `check DESCRIPTION
# COMMAND...` runs the command, names what failed on standard error and
# counts it; `checks_done` ends the test with status 1 when any failed.
failures=0
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "FAILED: $what" >&2
    failures=$((failures + 1))
  fi
}
checks_done() { exit $((failures > 0)); }
