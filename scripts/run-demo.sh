#!/usr/bin/env bash
# make run: the agent in the foreground on a demo folder, against the bundled
# device simulator on 127.0.0.1. Sample invoices from examples/ are dropped
# into the inbox a moment after the start; drop more .inp files into
# demo/Inbox yourself and watch them land in demo/Archive/<day>/. The demo
# reads UTF-8: examples/windows-1250/ (files for FileEncoding=Windows-1250)
# is not dropped. The simulator does not hold the invoice refund.inp names,
# so its refund goes with the date-time of its K line.
# The local status page is on (TESMORA_STATUS_PORT, default 8787, on
# 127.0.0.1 only). Ctrl-C stops the agent and the simulator.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/demo"
mkdir -p "$demo/Inbox" "$demo/Logs"

sim_log="$demo/device-sim.log"
"$root/$build/tesmora-device-sim" --port 0 >"$sim_log" 2>&1 &
sim_pid=$!
cleanup() { kill "$sim_pid" 2>/dev/null || true; }
trap cleanup EXIT

port=""
for _ in $(seq 1 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$sim_log" | head -n1)
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "device simulator did not start"; cat "$sim_log"; exit 1; }

status_port=${TESMORA_STATUS_PORT:-8787}

# The agent reads config.ini beside its executable, so the demo gets its own copy.
cp "$root/$build/tesmora" "$demo/tesmora"
cat >"$demo/config.ini" <<INI
; Demo configuration: everything stays on this machine.
[Paths]
WatchDir=$demo/Inbox
ArchiveDir=$demo/Archive
ErrorDir=$demo/Error
ProcessingDir=$demo/Processing

[API]
Endpoint=http://127.0.0.1:$port/api/invoices
BearerToken=demo-token-0123456789
PINCode=1234
RetryAttempts=3
RetryDelay=1
Timeout=10

[Logging]
FilePath=$demo/Logs/agent.log
Console=yes

[Service]
PollInterval=30

[Telemetry]
Enabled=no

[Status]
Listen=127.0.0.1:$status_port
INI
chmod 600 "$demo/config.ini"

echo "Device simulator on 127.0.0.1:$port (log: $sim_log)"
echo "Inbox: $demo/Inbox   Archive: $demo/Archive   Errors: $demo/Error"
echo "Status page: http://127.0.0.1:$status_port/   (JSON: http://127.0.0.1:$status_port/status.json)"
( sleep 2; for f in "$root"/examples/*.inp; do [ -e "$f" ] && cp "$f" "$demo/Inbox/"; done ) &
"$demo/tesmora"
