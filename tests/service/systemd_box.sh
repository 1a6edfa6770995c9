#!/usr/bin/env bash
# systemd_box.sh: boots a real systemd as PID 1 of its own namespaces, runs one
# command inside it, powers the box off and removes every trace.
#
#   systemd_box.sh CMD [ARGS...]     (root) exit status = CMD's; 77 = cannot box here
#
#   BOX_SHARE         a host folder bind-mounted into the box at the same path
#                     (the programs under test and the scenario)
#   BOX_BOOT_TIMEOUT  (30 s) / BOX_STOP_TIMEOUT (20 s) / BOX_CMD_TIMEOUT (240 s)
#
# The box: own PID, mount, UTS, IPC, network (loopback only) and cgroup
# namespaces; its root is an overlay of the host's / with a tmpfs upper layer,
# so units, accounts, journals and every file the scenario writes stay in
# memory and go with the box; fresh /proc (kernel knobs read-only), read-only
# /sys, its own cgroup2 tree, a /dev with harmless nodes only, private /run and
# /tmp. systemd's own messages go to the box's journal once it runs (before,
# to a console file shown when the boot fails). The host's unit enablements are hidden in the overlay and the host's
# PID 1 is never touched. Module loading and clock setting are dropped from
# the box's capability bounding set.
set -euo pipefail

[ "$#" -ge 1 ] || { echo "usage: $0 CMD [ARGS...]" >&2; exit 2; }
skip() { echo "SKIP: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (namespaces, mounts, a cgroup of its own)"
for tool in unshare nsenter setpriv mount; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
SYSTEMD=/lib/systemd/systemd
[ -x "$SYSTEMD" ] || skip "systemd is not installed ($SYSTEMD)"

BOOT_TIMEOUT=${BOX_BOOT_TIMEOUT:-30}
STOP_TIMEOUT=${BOX_STOP_TIMEOUT:-20}
CMD_TIMEOUT=${BOX_CMD_TIMEOUT:-240}
SHARE=${BOX_SHARE:-}

CG2=""
for m in /sys/fs/cgroup/unified /sys/fs/cgroup; do
  if [ "$(stat -f -c %T "$m" 2>/dev/null)" = cgroup2fs ]; then CG2=$m; break; fi
done
[ -n "$CG2" ] || skip "no cgroup2 mount"
# The kernel may refuse the namespaces or overlayfs (a container, a hardened
# host): tried once in a throw-away namespace before anything is made.
unshare --pid --fork --mount --net --cgroup --propagation private \
  sh -c 'd=$(mktemp -d) && mount -t tmpfs none "$d" && mkdir "$d/l" "$d/u" "$d/w" "$d/m" &&
         mount -t overlay overlay -o "lowerdir=$d/l,upperdir=$d/u,workdir=$d/w" "$d/m"; r=$?; umount -R "$d" 2>/dev/null; rmdir "$d"; exit $r' \
  >/dev/null 2>&1 || skip "the kernel refuses private namespaces or overlayfs here"

# Left by a runner that was SIGKILLed (its box died with it): empty
# tesmora-box.* cgroups older than a minute, and their state folders.
for old in "$CG2"/tesmora-box.*; do
  [ -d "$old" ] || continue
  [ -n "$(find "$old" -maxdepth 0 -mmin +1)" ] || continue
  [ -z "$(find "$old" -name cgroup.procs -exec cat {} + 2>/dev/null)" ] || continue
  find "$old" -depth -type d -exec rmdir {} + 2>/dev/null || true
  rm -rf "/tmp/tesmora-box.${old##*/tesmora-box.}"
done

STATE=$(mktemp -d /tmp/tesmora-box.XXXXXX)
CG="$CG2/tesmora-box.${STATE##*.}"
mkdir "$CG"
BOXPID=""
UNSHARE_PID=""

say() { printf '[box %s] %s\n' "$(date +%T)" "$*" >&2; }

teardown_body() {
  set +e
  if [ -n "$UNSHARE_PID" ] && kill -0 "$UNSHARE_PID" 2>/dev/null; then
    [ -n "$BOXPID" ] || BOXPID=$( (ps -o pid= --ppid "$UNSHARE_PID" 2>/dev/null || true) | tr -d ' ' | head -n1)
    # SIGRTMIN+4 asks systemd to power off; its final reboot(2) in a PID
    # namespace ends the namespace. Sent each second: before systemd is
    # exec'd, PID 1 of a namespace ignores signals it has no handler for.
    for i in $(seq 0 $((STOP_TIMEOUT * 10))); do
      kill -0 "$UNSHARE_PID" 2>/dev/null || break
      if [ $((i % 10)) = 0 ] && [ -n "$BOXPID" ]; then kill -s SIGRTMIN+4 "$BOXPID" 2>/dev/null; fi
      sleep 0.1
    done
    if kill -0 "$UNSHARE_PID" 2>/dev/null; then
      say "no power-off in ${STOP_TIMEOUT}s: SIGKILL to the box's PID 1"
      [ -n "$BOXPID" ] && kill -KILL "$BOXPID" 2>/dev/null
      for _ in $(seq 1 50); do kill -0 "$UNSHARE_PID" 2>/dev/null || break; sleep 0.1; done
      kill -KILL "$UNSHARE_PID" 2>/dev/null
    fi
    wait "$UNSHARE_PID" 2>/dev/null
  fi
  for _ in $(seq 1 50); do
    find "$CG" -depth -type d -exec rmdir {} + 2>/dev/null
    [ -d "$CG" ] || break
    sleep 0.1
  done
  [ -d "$CG" ] && say "WARNING: cgroup $CG left behind"
  rm -rf "$STATE"
}
trap 'rc=$?; teardown_body; exit $rc' EXIT
trap 'exit 130' INT TERM

# PID 1 of the new namespaces until it execs systemd.
cat >"$STATE/init.sh" <<'INIT'
set -euo pipefail
STATE=$1 SHARE=$2 SYSTEMD=$3
M=$STATE/mnt
mkdir -p "$M"
mount -t tmpfs -o mode=755,size=2g box "$M"
mkdir -p "$M/upper" "$M/work" "$M/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$M/upper,workdir=$M/work" "$M/root"
R=$M/root
mount -t proc -o nosuid,nodev,noexec proc "$R/proc"
mount --bind "$R/proc/sys" "$R/proc/sys"
mount -o remount,bind,ro "$R/proc/sys"
mount --bind /dev/null "$R/proc/sysrq-trigger" 2>/dev/null || true
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$R/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$R/sys/fs/cgroup"
mount -t tmpfs -o mode=755,nosuid,size=64k tmpfs "$R/dev"
mknod -m 666 "$R/dev/null" c 1 3;  mknod -m 666 "$R/dev/zero" c 1 5
mknod -m 666 "$R/dev/full" c 1 7;  mknod -m 666 "$R/dev/random" c 1 8
mknod -m 666 "$R/dev/urandom" c 1 9; mknod -m 666 "$R/dev/tty" c 5 0
: >"$R/dev/console"; mount --bind "$STATE/console.log" "$R/dev/console"
mkdir -p "$R/dev/pts" "$R/dev/shm" "$R/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,nosuid,noexec devpts "$R/dev/pts"
ln -s pts/ptmx "$R/dev/ptmx"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/dev/shm"
ln -s /proc/self/fd "$R/dev/fd"
ln -s /proc/self/fd/0 "$R/dev/stdin"; ln -s /proc/self/fd/1 "$R/dev/stdout"; ln -s /proc/self/fd/2 "$R/dev/stderr"
mount -t tmpfs -o mode=755,nosuid,nodev,size=256m tmpfs "$R/run"
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs "$R/tmp"
if [ -n "$SHARE" ]; then mkdir -p "$R$SHARE"; mount --bind "$SHARE" "$R$SHARE"; fi

# The host's services must not start in the box: every enablement is hidden
# (whiteouts in the overlay), and the usual timers and gettys are masked.
find "$R/etc/systemd/system" -mindepth 1 -maxdepth 1 -type d \( -name '*.wants' -o -name '*.requires' \) \
  -exec rm -rf {} +
for u in getty@tty1.service console-getty.service e2scrub_reap.service e2scrub_all.timer apt-daily.timer \
         apt-daily-upgrade.timer dpkg-db-backup.timer fstrim.timer man-db.timer systemd-timesyncd.service \
         systemd-pstore.service systemd-tmpfiles-clean.timer; do
  ln -sf /dev/null "$R/etc/systemd/system/$u"
done
echo box >"$R/etc/hostname"
hostname box

cd "$R"
mkdir -p .oldroot
pivot_root . .oldroot
umount -l /.oldroot
rmdir /.oldroot 2>/dev/null || true
cd /
exec setpriv --bounding-set -sys_module,-sys_time,-syslog,-sys_rawio,-wake_alarm,-block_suspend,-mac_admin,-mac_override \
  env -i container=tesmora-box PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  "$SYSTEMD" --system --unit=multi-user.target --log-target=journal
INIT

: >"$STATE/console.log"
(
  echo "$BASHPID" >"$CG/cgroup.procs"
  # Killed outright (SIGKILL, a CI time-out): unshare dies with this script
  # and takes the box's PID 1, so the whole box, along.
  exec setpriv --pdeathsig KILL \
    unshare --kill-child=SIGKILL --pid --fork --mount --uts --ipc --net --cgroup --propagation private \
    bash "$STATE/init.sh" "$STATE" "$SHARE" "$SYSTEMD"
) </dev/null >>"$STATE/console.log" 2>&1 &
UNSHARE_PID=$!

for _ in $(seq 1 50); do
  BOXPID=$( (ps -o pid= --ppid "$UNSHARE_PID" 2>/dev/null || true) | tr -d ' ' | head -n1)
  [ -n "$BOXPID" ] && break
  sleep 0.1
done
[ -n "$BOXPID" ] || { say "the box did not start"; cat "$STATE/console.log" >&2; exit 1; }

# The working folder is set inside the box (nsenter --wd would open it on the host side).
inbox() { nsenter --target "$BOXPID" --all env --chdir=/ "$@"; }

ok=""
sd_exe=$(readlink -f "$SYSTEMD")
deadline=$(( $(date +%s) + BOOT_TIMEOUT ))
while [ "$(date +%s)" -lt "$deadline" ]; do
  kill -0 "$UNSHARE_PID" 2>/dev/null || break
  if [ "$(readlink -f "/proc/$BOXPID/exe" 2>/dev/null)" = "$sd_exe" ]; then
    state=$(inbox timeout 2 systemctl is-system-running 2>/dev/null || true)
    case "$state" in running|degraded) ok=$state; break ;; esac
  fi
  sleep 0.2
done
if [ -z "$ok" ]; then
  say "systemd did not finish booting in ${BOOT_TIMEOUT}s:"
  tail -n 40 "$STATE/console.log" >&2
  exit 1
fi
say "systemd booted ($ok)"

set +e
# In the background + wait: a SIGTERM to this script is acted on at once.
inbox timeout "$CMD_TIMEOUT" "$@" </dev/null &
wait $!
rc=$?
say "command exit status $rc; powering off"
trap - EXIT
teardown_body
exit "$rc"
