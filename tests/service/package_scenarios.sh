#!/usr/bin/env bash
# The package's life on a shop's machine under a real systemd: run inside the
# box (systemd_box.sh), as root. SHARE holds tesmora_VERSION_ARCH.deb, the
# same program packed as VERSION+test1, tesmora-device-sim and examples/. apt
# works offline here: the package's dependencies are those of the host, whose
# root the box overlays. The device is the simulator on 127.0.0.1 of the
# box's own network namespace. Every wait is bounded; the exit status is the
# number of failed checks (0: all passed).
#   package_scenarios.sh SHARE VERSION ARCH
set -uo pipefail

SHARE=$1
VERSION=$2
ARCH=$3
PORT=38080
TOKEN=box-token-0123456789abcdef
UNIT=tesmora.service
CONFIG=/etc/tesmora/config.ini
STATE=/var/lib/tesmora
SIMLOG=/run/device-sim.log
# Files dropped while the upgrade runs.
ARRIVALS=40
export DEBIAN_FRONTEND=noninteractive

# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

apt_run() {  # apt_run LOG ARGS...: apt, its output kept in LOG
  local log=$1
  shift
  timeout 120 apt -y -o Dpkg::Use-Pty=0 "$@" >"$log" 2>&1
}
installed() { dpkg-query -W -f '${Status} ${Version}' tesmora 2>/dev/null; }
ownedBy() { [ "$(stat -c %U:%G "$1")" = "$2" ]; }
modeOf() { [ "$(stat -c %a "$1")" = "$2" ]; }
sha() { sha256sum "$1" | cut -d' ' -f1; }
notStarted() { is ActiveState inactive && is MainPID 0; }
stillFailed() { is ActiveState failed && is NRestarts 0; }
# The inputs a day folder holds for an inbox name: the name itself, or an
# earlier input of that name kept under a time stamp.
copiesOf() { find "$1" -type f \( -name "$2" -o -name "$2.[0-9]*" \) | wc -l; }
# No file waiting or half handled (the processing folder's lock aside).
noneLeft() { [ -z "$(find "$STATE/Inbox" "$STATE/Processing" -type f ! -name .tesmora.lock -print -quit)" ]; }
# Invoices the device issued: one "POST /api/invoices -> 200" line each.
receipts() { grep -c '^POST /api/invoices -> 200$' "$SIMLOG"; }
# Dropped into the inbox the way the ERP does it: written under another name
# in the same folder, then renamed in. The ERP writes as the service's account:
# the inbox is the account's, and the agent takes a file only once it can open
# it for writing (no other program holds it).
drop() {  # drop SOURCE NAME
  runuser -u tesmora -- sh -c 'cp "$1" "$2/.$3.part" && mv "$2/.$3.part" "$2/$3"' drop "$1" "$STATE/Inbox" "$2"
}
allArchived() {  # allArchived NAME...: each has one input in the archive
  local n
  for n in "$@"; do [ "$(copiesOf "$STATE/Archive" "$n")" = 1 ] || return 1; done
}
# An admin's edit with an editor that writes the file back in place: owner,
# mode and inode stay.
adminEdit() {  # adminEdit SED_SCRIPT
  local text
  text=$(sed "$1" "$CONFIG") && printf '%s\n' "$text" >"$CONFIG"
}
# Microseconds since the epoch of a systemd time stamp ("Fri 2026-12-18 01:30:00.123456 UTC").
usOf() { date -u -d "$(cut -d' ' -f2- <<<"$1")" +%s%6N; }
runsNewProgram() {
  local pid exe started
  pid=$(prop MainPID)
  [ "$pid" != 0 ] && is ActiveState active || return 1
  exe=$(readlink "/proc/$pid/exe") || return 1
  started=$(usOf "$(systemctl show --timestamp=us+utc -p ExecMainStartTimestamp --value "$UNIT")")
  [ "$exe" = /usr/bin/tesmora ] && [ "$started" -gt "$1" ] ||
    { echo "MainPID $pid runs $exe, started at $started µs, the upgrade began at $1 µs"; return 1; }
}
showLog() { echo "--- $1:"; cat "$1"; }

first=$SHARE/tesmora_${VERSION}_$ARCH.deb
second=$SHARE/tesmora_${VERSION}+test1_$ARCH.deb
mapfile -t examples < <(cd "$SHARE/examples" && ls -- *.inp)

# This host's image forbids starting services from packages (a policy-rc.d
# answering 101, for image builds without an init). The box is a whole
# system: its packages start and stop their services as on a shop's machine.
rm -f /usr/sbin/policy-rc.d

systemd-run --quiet --unit=tesmora-device-sim -p User=nobody -p StandardOutput=append:$SIMLOG \
  "$SHARE/tesmora-device-sim" --port "$PORT" --token "$TOKEN"
waitfor 10 deviceUp || { echo "FAIL: the device simulator did not start"; journalctl -u tesmora-device-sim --no-pager; exit 1; }

echo "--- apt install: the account, the folders, enabled, not started"
apt_run /tmp/install.log install "$first"
check "apt install ./tesmora_${VERSION}_$ARCH.deb exits 0" [ $? = 0 ]
check "installed at $VERSION" [ "$(installed)" = "install ok installed $VERSION" ]
check "the system account tesmora" bash -c "getent passwd tesmora | grep -q ':/usr/sbin/nologin$'"
check "the group tesmora" getent group tesmora
for dir in "" /Inbox /Archive /Error /Processing /Logs; do
  check "$STATE$dir is the account's" ownedBy "$STATE$dir" tesmora:tesmora
done
check "config.ini is root:tesmora" ownedBy "$CONFIG" root:tesmora
check "config.ini is 0640" modeOf "$CONFIG" 640
check "the service is enabled" [ "$(systemctl is-enabled "$UNIT")" = enabled ]
check "not started unconfigured" notStarted
check "the admin is told what to fill in" grep -qF "tesmora: fill in $CONFIG" /tmp/install.log
check "the shipped token is empty" grep -qx 'BearerToken=' "$CONFIG"

echo "--- not configured: failed with status 78, no restart"
timeout 60 systemctl start "$UNIT"
check "systemctl start fails" [ $? != 0 ]
check "the unit failed" is ActiveState failed
check "with status 78" is ExecMainStatus 78
check "the journal says why" journalHas "Failed to load configuration: missing required configuration fields" -p err
check "systemctl status shows status=78" bash -c "systemctl status $UNIT --no-pager 2>&1 | grep -q 'status=78'"
# RestartSec passes: a restart would have come by then.
restart=$(prop RestartUSec)
[[ $restart =~ ^[0-9]+s$ ]] || restart=5s
sleep $((${restart%s} + 2))
check "no restart after RestartSec=$restart" stillFailed

echo "--- configured against the device: examples archived"
adminEdit "s|^Endpoint=.*|Endpoint=http://127.0.0.1:$PORT/api/invoices|; s|^BearerToken=.*|BearerToken=$TOKEN|"
printf '\n[Telemetry]\nEnabled=no\n' >>"$CONFIG"
check "the edit kept config.ini root:tesmora 0640" bash -c "[ \"\$(stat -c %U:%G:%a $CONFIG)\" = root:tesmora:640 ]"
systemctl reset-failed "$UNIT"
timeout 60 systemctl start "$UNIT"
check "systemctl start returns 0 (READY=1 received)" [ $? = 0 ]
check "the service is active" is ActiveState active
for f in "${examples[@]}"; do drop "$SHARE/examples/$f" "$f"; done
check "every example is archived" waitfor 60 allArchived "${examples[@]}"
printf 'not an invoice\r\n' >/tmp/broken.inp
drop /tmp/broken.inp broken.inp
check "a broken file goes to the error folder" waitfor 30 bash -c "find $STATE/Error -name 'broken.inp*' | grep -q ."
check "the device issued one invoice per example" [ "$(receipts)" = "${#examples[@]}" ]
errorsBefore=$(count "$STATE/Error")

echo "--- the technician's words as root on the package's config"
tesmora() { timeout 60 /usr/bin/tesmora "$@" >/tmp/word.out 2>&1; }
said() { grep -qF -- "$1" /tmp/word.out || { echo "--- it said:"; cat /tmp/word.out; return 1; }; }
tesmora --config "$CONFIG" check
check "check passes" [ $? = 0 ]
check "check judges the folders for the account tesmora" said "Folders (for the account tesmora,"
tesmora --config "$CONFIG" summary
check "summary reads the service's state (not status 2 or 3)" [ $? -le 1 ]
check "summary sees the service running" said "Agent: running (pid $(prop MainPID))"
tesmora --config "$CONFIG" status
check "status asks the device" [ $? = 0 ]
check "its answer is saved in the state folder, the account's" ownedBy "$STATE/pos_status.json" tesmora:tesmora
check "nothing is written beside the config" [ "$(ls /etc/tesmora)" = config.ini ]
check "nothing of root's below $STATE" bash -c "[ -z \"\$(find $STATE -user root -print -quit)\" ]"
# Without --config the package's program reads the package's file too.
tesmora status
check "status without --config asks the device" [ $? = 0 ]
check "and writes nothing beside /usr/bin" bash -c "[ ! -e /usr/bin/config.ini ] && [ ! -e /usr/bin/status.json ] && [ ! -e /usr/bin/pos_status.json ]"
tesmora failed
check "failed without --config lists the service's failed file" said "broken.inp"
check "nothing is written beside the config" [ "$(ls /etc/tesmora)" = config.ini ]
tesmora install
check "install refuses beside the package's unit" [ $? = 1 ]
check "and says so" said "the package tesmora installed the service already"
tesmora update
check "update refuses a packaged installation" [ $? = 1 ]
check "and points to the package" said "sudo apt install ./tesmora_"
check "the service went on running" is ActiveState active

echo "--- upgrade to $VERSION+test1 while files arrive"
configSha=$(sha "$CONFIG")
oldPid=$(prop MainPID)
names=()
for i in $(seq -w 1 "$ARRIVALS"); do names+=("arrival-$i.inp"); done
# The sale examples in turn (a refund names an earlier invoice in its K line),
# one every 0.1 s, each drop's time written down: the upgrade stops and starts
# the service in the middle of them. The writer's status: drops that failed.
sales=()
for f in "${examples[@]}"; do grep -q '^K;_' "$SHARE/examples/$f" && sales+=("$f"); done
(
  i=0 lost=0
  for n in "${names[@]}"; do
    drop "$SHARE/examples/${sales[$((i % ${#sales[@]}))]}" "$n" && date -u +%s%6N >>/tmp/drops || lost=$((lost + 1))
    i=$((i + 1))
    sleep 0.1
  done
  exit "$lost"
) &
writer=$!
sleep 0.5
began=$(date -u +%s%6N)
apt_run /tmp/upgrade.log install "$second"
check "apt install ./tesmora_${VERSION}+test1_$ARCH.deb exits 0" [ $? = 0 ]
ended=$(date -u +%s%6N)
wait "$writer"
check "the writer dropped all $ARRIVALS files" [ $? = 0 ]
during=$(awk -v b="$began" -v e="$ended" '$1 >= b && $1 <= e' /tmp/drops | wc -l)
check "files arrived while apt replaced the program ($during)" [ "$during" -gt 0 ]
check "installed at $VERSION+test1" [ "$(dpkg-query -W -f '${Version}' tesmora)" = "$VERSION+test1" ]
check "every arrival is archived exactly once" waitfor 90 allArchived "${names[@]}"
check "nothing is left in the inbox or the processing folder" waitfor 10 noneLeft
check "nothing new in the error folder" [ "$(count "$STATE/Error")" = "$errorsBefore" ]
check "the device issued one invoice per file" [ "$(receipts)" = $((${#examples[@]} + ARRIVALS)) ]
check "the edited config.ini is kept byte for byte" [ "$(sha "$CONFIG")" = "$configSha" ]
check "the service runs the new program, started after the upgrade began" runsNewProgram "$began"
check "under another process" [ "$(prop MainPID)" != "$oldPid" ]

echo "--- apt remove: stopped and disabled; config and archive kept"
archived=$(count "$STATE/Archive")
errors=$(count "$STATE/Error")
apt_run /tmp/remove.log remove tesmora
check "apt remove exits 0" [ $? = 0 ]
check "only the config files are left" [ "$(installed)" = "deinstall ok config-files $VERSION+test1" ]
check "the service is stopped" is ActiveState inactive
check "and disabled" bash -c "[ ! -e /etc/systemd/system/multi-user.target.wants/$UNIT ] && [ \"\$(systemctl is-enabled $UNIT 2>/dev/null)\" != enabled ]"
check "/usr/bin/tesmora is gone" [ ! -e /usr/bin/tesmora ]
check "config.ini is kept as edited" [ "$(sha "$CONFIG")" = "$configSha" ]
check "the archive is kept" [ "$(count "$STATE/Archive")" = "$archived" ]

echo "--- apt purge: the config goes; archive, error folder and account stay"
apt_run /tmp/purge.log purge tesmora
check "apt purge exits 0" [ $? = 0 ]
check "tesmora is not installed" [ -z "$(dpkg-query -W -f '${Status}' tesmora 2>/dev/null | grep ' installed')" ]
check "/etc/tesmora is gone" [ ! -e /etc/tesmora ]
check "the logs are gone" [ ! -e "$STATE/Logs" ]
check "the archive is kept" [ "$(count "$STATE/Archive")" = "$archived" ]
check "every archived file is still there" allArchived "${examples[@]}" "${names[@]}"
check "the error folder is kept with its files" [ "$(count "$STATE/Error")" = "$errors" ]
check "which held the broken file" bash -c "find $STATE/Error -name 'broken.inp*' | grep -q ."
check "the account is kept" getent passwd tesmora
check "the archive is still the account's" bash -c "[ -z \"\$(find $STATE/Archive ! -user tesmora -print -quit)\" ]"

if [ "$fails" != 0 ]; then
  echo "--- $fails check(s) failed"
  for log in /tmp/install.log /tmp/upgrade.log /tmp/remove.log /tmp/purge.log; do [ -f "$log" ] && showLog "$log"; done
  journalctl -u "$UNIT" --no-pager -n 80
  find "$STATE" | sort | head -n 200
fi
exit "$fails"
