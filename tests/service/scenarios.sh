#!/usr/bin/env bash
# The agent as a shop's service under a real systemd: run inside the box
# (systemd_box.sh), as root. SHARE holds tesmora, tesmora-device-sim and
# examples/. The device is the simulator on 127.0.0.1 of the box's own
# network namespace. Every wait is bounded; the exit status is the number of
# failed checks (0: all passed).
set -uo pipefail

SHARE=$1
PORT=38080
UNIT=tesmora.service
UNITFILE=/etc/systemd/system/$UNIT
SHOP=shop
H=/home/$SHOP/.tesmora
# shellcheck source=checks.sh
source "$(dirname "$0")/checks.sh"

# Restarted by systemd after the process $1 ended: the restart counter passed
# $2 and the service is active again under another process.
restartedFrom() {
  [ "$(prop NRestarts)" -gt "$2" ] && [ "$(prop ActiveState)" = active ] && [ "$(prop MainPID)" != 0 ] &&
    [ "$(prop MainPID)" != "$1" ]
}
# ExecMainCode 1: the process exited (not killed by a signal).
stoppedCleanly() {
  is ActiveState inactive && is ExecMainCode 1 && is ExecMainStatus 0 ||
    { systemctl show -p Result -p ExecMainCode -p ExecMainStatus "$UNIT"; return 1; }
}
ownedBy() { [ "$(stat -c %U "$1")" = "$2" ]; }
noRootFiles() {
  local found
  found=$(find "$1" -user root)
  [ -z "$found" ] || { echo "root's: $found"; return 1; }
}

# An installation the way the shop's user makes it: the program and its
# config.ini in ~/.tesmora, all the user's.
makeInstallation() {
  local dir=$1 configured=$2
  install -d -o "$SHOP" -g "$SHOP" -m 700 "$dir"
  install -o "$SHOP" -g "$SHOP" -m 755 "$SHARE/tesmora" "$dir/tesmora.exe"
  [ "$configured" = yes ] || return 0
  cat >"$dir/config.ini" <<INI
[Paths]
WatchDir=$dir/Inbox
ArchiveDir=$dir/Archive
ErrorDir=$dir/Error
ProcessingDir=$dir/Processing

[API]
Endpoint=http://127.0.0.1:$PORT/api/invoices
BearerToken=box-token-0123456789abcdef
Timeout=5
RetryAttempts=3
RetryDelay=1

[Logging]
FilePath=$dir/Logs/agent.log
Console=yes

[Service]
PollInterval=60

[Telemetry]
Enabled=no
INI
  chown "$SHOP:$SHOP" "$dir/config.ini"
  chmod 600 "$dir/config.ini"
}

# The shop's home on a file system of its own, as on a real machine.
mount -t tmpfs -o mode=755 home /home
useradd -m -s /bin/sh "$SHOP" || { echo "FAIL: cannot make the shop's account"; exit 1; }
systemd-run --quiet --unit=tesmora-device-sim -p User=nobody "$SHARE/tesmora-device-sim" --port "$PORT"
waitfor 10 deviceUp || { echo "FAIL: the device simulator did not start"; journalctl -u tesmora-device-sim --no-pager; exit 1; }

echo "--- install, start, files archived"
makeInstallation "$H" yes
"$H/tesmora.exe" install
check "install exits 0" [ $? = 0 ]
for line in Type=notify User=shop RestartPreventExitStatus=78 WatchdogSec=30; do
  check "the unit says $line" grep -qx "$line" "$UNITFILE"
done
"$H/tesmora.exe" install
check "install again with the same unit exits 0" [ $? = 0 ]
# start returns once the agent said READY=1
timeout 60 systemctl start "$UNIT"
check "systemctl start returns 0 (READY=1 received)" [ $? = 0 ]
check "the service is active" is ActiveState active
check "the status line says what waits and the device" bash -c \
  "systemctl show -p StatusText --value $UNIT | grep -qE '^running: [0-9]+ waiting, device not contacted yet$'"
check "the Logs folder was made before the log: the log has the start" \
  waitfor 10 grep -q "Agent is running" "$H/Logs/agent.log"
# Written by the shop's account, as the ERP does.
runuser -u "$SHOP" -- cp "$SHARE"/examples/*.inp "$H/Inbox/"
examples=$(count "$SHARE/examples" -maxdepth 1 -name '*.inp')
check "every example is archived" waitfor 60 bash -c "[ \$(find $H/Archive -type f -name '*.inp' | wc -l) = $examples ]"
check "the journal lines carry no second timestamp" journalHas "[Kelto-Agent] Agent is running" --grep '^\[Kelto-Agent\] Agent is running$'
check "nothing under the installation is root's" noRootFiles "$H"

echo "--- kill -9: restarted"
pid=$(prop MainPID) restarts=$(prop NRestarts)
kill -9 "$pid"
check "a killed agent is restarted" waitfor 30 restartedFrom "$pid" "$restarts"

echo "--- a failed file is an error in the journal"
runuser -u "$SHOP" -- sh -c "printf 'not an invoice\r\n' >$H/Inbox/broken.inp"
check "the broken file goes to the error folder" waitfor 30 bash -c "find $H/Error -name 'broken.inp*' | grep -q ."
check "journalctl -p err shows the failed file" waitfor 10 journalHas "Moved to error: broken.inp" -p err
check "journalctl -p err does not show the ordinary lines" bash -c \
  "! journalctl -u $UNIT -o cat -p err --no-pager | grep -qF 'Agent is running'"

echo "--- SIGSTOP: the watchdog restarts it"
install -d /etc/systemd/system/$UNIT.d
printf '[Service]\nWatchdogSec=5\n' >/etc/systemd/system/$UNIT.d/watchdog.conf
systemctl daemon-reload
timeout 60 systemctl restart "$UNIT"
first=$(prop WatchdogTimestampMonotonic)
check "a running agent feeds the watchdog" waitfor 10 bash -c "[ \$(systemctl show -p WatchdogTimestampMonotonic --value $UNIT) != $first ]"
pid=$(prop MainPID) restarts=$(prop NRestarts)
kill -STOP "$pid"
check "a stopped agent is restarted by the watchdog" waitfor 60 restartedFrom "$pid" "$restarts"
check "the journal says it was the watchdog" journalHas "Watchdog timeout"
rm -r /etc/systemd/system/$UNIT.d
systemctl daemon-reload

echo "--- stop, uninstall"
timeout 60 systemctl stop "$UNIT"
check "systemctl stop returns 0" [ $? = 0 ]
check "stopped cleanly (exit status 0)" stoppedCleanly
"$H/tesmora.exe" uninstall
check "uninstall exits 0" [ $? = 0 ]
check "the unit is gone" bash -c "[ ! -e $UNITFILE ] && ! systemctl cat $UNIT >/dev/null 2>&1"

echo "--- root's words before the first run: nothing of root's, and the service works after"
R=/home/$SHOP/byroot
makeInstallation "$R" yes
timeout 60 "$R/tesmora.exe" test >/dev/null 2>&1
check "sudo test leaves nothing of root's" noRootFiles "$R"
# The agent by hand as root fiscalises a file and is stopped.
runuser -u "$SHOP" -- install -d "$R/Inbox"
first=$(find "$SHARE/examples" -maxdepth 1 -name '*.inp' | sort | head -n1)
runuser -u "$SHOP" -- cp "$first" "$R/Inbox/"
"$R/tesmora.exe" </dev/null >/dev/null 2>&1 &
byhand=$!
check "the agent by hand as root archives a file" waitfor 30 bash -c "[ \$(find $R/Archive -type f -name '*.inp' | wc -l) = 1 ]"
kill -TERM "$byhand"
wait "$byhand"
check "sudo tesmora (the agent by hand) leaves nothing of root's" noRootFiles "$R"
"$R/tesmora.exe" install >/dev/null
timeout 60 systemctl start "$UNIT"
check "the service starts after root's words" is ActiveState active
runuser -u "$SHOP" -- cp "$SHARE"/examples/*.inp "$R/Inbox/"
check "the service archives the files after root's words" waitfor 60 bash -c \
  "[ \$(find $R/Archive -type f -name '*.inp' | wc -l) -gt 1 ] && [ \$(find $R/Inbox $R/Processing -name '*.inp' | wc -l) = 0 ]"
check "no file went to the error folder" [ "$(count "$R/Error")" = 0 ]

echo "--- update as root in the usual flow"
# The installed program reports an older version and otherwise runs the
# shop's earlier copy with the installation's config.ini.
timeout 60 systemctl stop "$UNIT"
install -o "$SHOP" -g "$SHOP" -m 755 "$SHARE/tesmora" "/home/$SHOP/tesmora-earlier"
cat >"$R/tesmora.exe" <<SH
#!/bin/sh
[ "\$1" = version ] && { echo 0.9.0; exit 0; }
exec /home/$SHOP/tesmora-earlier --config $R/config.ini "\$@"
SH
timeout 60 systemctl start "$UNIT"
check "the earlier version runs" is ActiveState active
printf 'd\n' | timeout 120 "$SHARE/tesmora" update >/tmp/update.out 2>&1
check "update as root exits 0" [ $? = 0 ]
check "the installed program is the new one" cmp -s "$R/tesmora.exe" "$SHARE/tesmora"
check "the earlier one is kept as .previous" grep -q 0.9.0 "$R/tesmora.exe.previous"
check "the service runs the new program" waitfor 30 bash -c \
  "[ \$(systemctl show -p ActiveState --value $UNIT) = active ] && [ \"\$(readlink /proc/\$(systemctl show -p MainPID --value $UNIT)/exe)\" = $R/tesmora.exe ]"
check "update leaves nothing of root's" noRootFiles "$R"
chmod 777 "$R"
printf 'd\n' | timeout 120 "$SHARE/tesmora" update >/tmp/update-refused.out 2>&1
check "update refuses a folder others can write, exit 1" [ $? = 1 ]
chmod 700 "$R"
[ "$fails" = 0 ] || cat /tmp/update.out /tmp/update-refused.out
timeout 60 systemctl stop "$UNIT"
"$R/tesmora.exe" uninstall >/dev/null 2>&1

echo "--- not configured: failed with status 78, no restart"
N=/home/$SHOP/unconfigured
makeInstallation "$N" no
"$N/tesmora.exe" install
check "install without config.ini exits 0" [ $? = 0 ]
timeout 60 systemctl start "$UNIT"
check "systemctl start fails" [ $? != 0 ]
check "the unit failed" is ActiveState failed
check "with status 78" is ExecMainStatus 78
check "and is not restarted" is SubState failed
check "the default config.ini is the shop's" ownedBy "$N/config.ini" "$SHOP"
check "the reason is an error in the journal" journalHas "Created default config.ini - please configure and restart" -p err
printf '[Paths\nWatchDir=x\n' >"$N/config.ini"
systemctl reset-failed "$UNIT"
timeout 60 systemctl start "$UNIT"
check "an invalid config.ini fails with status 78" is ExecMainStatus 78
check "and says why" journalHas "Failed to load configuration" -p err
"$N/tesmora.exe" uninstall >/dev/null 2>&1

echo "--- install refuses what systemd cannot run as its owner"
chown 4242 "$N/tesmora.exe"
out=$("$N/tesmora.exe" install 2>&1)
check "an owner uid without an account: exit 1" [ $? = 1 ]
check "which says so" grep -qF "which has no account on this system" <<<"$out"
chown "$SHOP" "$N/tesmora.exe"
chmod 775 "$N/tesmora.exe"
out=$("$N/tesmora.exe" install 2>&1)
check "an executable its group can write: exit 1" [ $? = 1 ]
check "which says so" grep -qF "can be written by other accounts" <<<"$out"
check "no unit was written" [ ! -e "$UNITFILE" ]

if [ "$fails" != 0 ]; then
  echo "--- $fails check(s) failed; the service's journal:"
  journalctl -u "$UNIT" --no-pager -n 80
fi
exit "$fails"
