#!/usr/bin/env bash
# The package's maintainer scripts, run by themselves in a private mount
# namespace (/etc, /var/lib and /run are scratch there), with the account,
# dpkg and systemd tools replaced by stubs that write down how they were
# called: what each step does with the account, the folders, the service and
# the conffile. The scripts run for real on a real system in the systemd box.
# Usage: maintainer_scripts_test.sh PACKAGING_DIR
# Exit status 77 (skipped) when a mount namespace cannot be made.
set -euo pipefail

scripts=$(cd "$1" && pwd)/deb
helpers=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  echo "SKIPPED: needs root and a mount namespace"
  exit 77
fi
exec unshare -m bash -s "$scripts" "$helpers" <<'INNER'
set -euo pipefail
scripts=$1
helpers=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for dir in /etc /var/lib /run; do mount -t tmpfs tmpfs "$dir"; done
mkdir -p /run/systemd/system /etc/tesmora

stubs=$work/stubs
mkdir -p "$stubs"
log=$work/calls
for tool in addgroup adduser deluser getent dpkg-statoverride deb-systemd-helper deb-systemd-invoke systemctl install; do
  cat >"$stubs/$tool" <<'STUB'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
case "${0##*/} $*" in
getent*) exit "${GETENT_RC:-2}" ;;
"dpkg-statoverride --list"*) exit 1 ;;
"deb-systemd-helper --quiet was-enabled"*) exit "${WAS_ENABLED_RC:-1}" ;;
install*) for last in "$@"; do :; done; mkdir -p "$last" ;;
esac
exit 0
STUB
  chmod +x "$stubs/$tool"
done

# shellcheck source=check.sh
source "$helpers/check.sh"
called() { grep -qx -- "$1" "$log"; }
not_called() { ! grep -q -- "$1" "$log"; }
run() {  # run SCRIPT ARGS... (the calls of this run only)
  : >"$log"
  CALLS=$log PATH="$stubs:$PATH" sh "$scripts/$1" "${@:2}"
}
config=/etc/tesmora/config.ini
write_config() {  # write_config TOKEN
  printf '[Paths]\nWatchDir=/var/lib/tesmora/Inbox\n[API]\nBearerToken=%s\n' "$1" >"$config"
}

# A first install: account, folders, the config's owner, enabled, not started
# while the token is empty as shipped; the conffile untouched.
write_config ""
before=$(sha256sum "$config" | cut -d' ' -f1)
run postinst configure "" >"$work/out"
check "group created" called "addgroup --system --quiet tesmora"
check "account created" grep -q "^adduser --system --quiet --ingroup tesmora --home /var/lib/tesmora" "$log"
for dir in Inbox Archive Error Processing Logs; do
  check "$dir created for the account" called "install -d -m 0755 -o tesmora -g tesmora /var/lib/tesmora/$dir"
done
check "config.ini root:tesmora 0640" called "dpkg-statoverride --update --add root tesmora 0640 $config"
check "enabled" called "deb-systemd-helper enable tesmora.service"
check "not started unconfigured" not_called "deb-systemd-invoke start"
check "the admin is told what to fill in" grep -q "fill in $config" "$work/out"
check "the conffile is not rewritten" test "$(sha256sum "$config" | cut -d' ' -f1)" = "$before"
# Not filled in either: the placeholder of earlier packages, blanks.
for token in your_bearer_token_here "  "; do
  write_config "$token"
  run postinst configure "" >/dev/null
  check "not started with BearerToken=$token" not_called "deb-systemd-invoke start"
done

# An upgrade of a configured, enabled installation: started again; an account
# that exists is kept as it is.
write_config real-token-1234
GETENT_RC=0 WAS_ENABLED_RC=0 run postinst configure 1.0.17 >/dev/null
check "started when configured" called "deb-systemd-invoke start tesmora.service"
check "the account is not made again" not_called "adduser"
# An upgrade where the admin disabled the service: it stays disabled.
GETENT_RC=0 WAS_ENABLED_RC=1 run postinst configure 1.0.17 >/dev/null
check "the admin's disable is kept" not_called "deb-systemd-helper enable"

for step in upgrade remove; do
  run prerm "$step"
  check "stopped before $step" called "deb-systemd-invoke stop tesmora.service"
done

# remove: disabled, everything kept.
mkdir -p /var/lib/tesmora/{Inbox,Processing,Logs,Archive/2026-01-02,Error/2026-01-02}
echo receipt >/var/lib/tesmora/Archive/2026-01-02/1.inp
echo reason >/var/lib/tesmora/Error/2026-01-02/2.inp.error.txt
echo log >/var/lib/tesmora/Logs/agent.log
echo waiting >/var/lib/tesmora/Inbox/3.inp
echo '{}' >/var/lib/tesmora/status.json
run postrm remove
check "disabled on remove" called "deb-systemd-helper disable tesmora.service"
check "config kept on remove" test -f "$config"
check "logs kept on remove" test -f /var/lib/tesmora/Logs/agent.log

# purge: config and logs go; archive, error folder, waiting files and the account stay.
echo edited >"$config.dpkg-old"
run postrm purge
check "config removed" test ! -e "$config"
check "the admin's old copies removed" test ! -e "$config.dpkg-old"
check "logs removed" test ! -e /var/lib/tesmora/Logs
check "status.json removed" test ! -e /var/lib/tesmora/status.json
check "archive kept" test "$(cat /var/lib/tesmora/Archive/2026-01-02/1.inp)" = receipt
check "error folder kept" test -f /var/lib/tesmora/Error/2026-01-02/2.inp.error.txt
check "a waiting file kept" test -f /var/lib/tesmora/Inbox/3.inp
check "an empty processing folder removed" test ! -e /var/lib/tesmora/Processing
check "the account kept" not_called "deluser"
check "the systemd state purged" called "deb-systemd-helper purge tesmora.service"

checks_done
INNER
