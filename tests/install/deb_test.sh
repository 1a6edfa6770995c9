#!/usr/bin/env bash
# What a built package holds, read with dpkg-deb (nothing is installed): the
# control fields, the conffile list, the maintainer scripts, every file with
# its mode, the shipped config.ini and unit; lintian's errors when lintian is
# there. With AGAIN.deb, a second build of the same source (another folder,
# another time, another time zone): the files both ship must be the same bytes
# (a conffile that differs makes dpkg ask on an upgrade over an admin's edit,
# and an unattended upgrade stops there).
# Usage: deb_test.sh PACKAGE.deb VERSION [AGAIN.deb]
set -euo pipefail

deb=$1
version=$2
again=${3:-}
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"
field() { dpkg-deb -f "$deb" "$1"; }

check "the file name is tesmora_<version>_<arch>.deb" \
  test "$(basename "$deb")" = "tesmora_${version}_$(dpkg --print-architecture).deb"
check "Package" test "$(field Package)" = tesmora
check "Version" test "$(field Version)" = "$version"
check "Architecture" test "$(field Architecture)" = "$(dpkg --print-architecture)"
depends=$(field Depends)
for lib in libcurl4 libssl3 libfmt9 libstdc++6 libc6 adduser init-system-helpers; do
  check "Depends names $lib ($depends)" grep -q "$lib" <<<"$depends"
done

dpkg-deb -e "$deb" "$root/control"
check "config.ini is the one conffile" test "$(cat "$root/control/conffiles")" = /etc/tesmora/config.ini
for script in postinst prerm postrm; do
  check "$script is executable" test -x "$root/control/$script"
  check "$script is valid sh" sh -n "$root/control/$script"
done
check "no maintainer script writes the conffile" \
  bash -c "! grep -En '(>|tee|sed -i|cp|mv|install)[^#]*config\.ini' '$root/control/postinst' '$root/control/prerm'"

dpkg-deb -c "$deb" >"$root/list"
has() {  # has MODE PATH
  grep -Eq "^$1 root/root .* \./${2#/}\$" "$root/list"
}
check "/usr/bin/tesmora 0755" has -rwxr-xr-x /usr/bin/tesmora
check "/etc/tesmora/config.ini 0640" has -rw-r----- /etc/tesmora/config.ini
check "the unit" has -rw-r--r-- /usr/lib/systemd/system/tesmora.service
check "the man page" has -rw-r--r-- /usr/share/man/man8/tesmora.8.gz
check "the man page of the .inp files" has -rw-r--r-- /usr/share/man/man5/tesmora-inp.5.gz
check "bash completion" has -rw-r--r-- /usr/share/bash-completion/completions/tesmora
check "copyright" has -rw-r--r-- /usr/share/doc/tesmora/copyright
check "changelog" has -rw-r--r-- /usr/share/doc/tesmora/changelog.gz
check "nothing from the tests or the simulator" bash -c "! grep -Eq 'test|sim|gtest' <(awk '{print \$6}' '$root/list')"

dpkg-deb -x "$deb" "$root/data"
config="$root/data/etc/tesmora/config.ini"
for key in WatchDir=/var/lib/tesmora/Inbox ArchiveDir=/var/lib/tesmora/Archive ErrorDir=/var/lib/tesmora/Error \
  ProcessingDir=/var/lib/tesmora/Processing FilePath=/var/lib/tesmora/Logs/agent.log; do
  check "config.ini: $key" grep -Eq "^${key%%=*} *= *${key#*=}\$" "$config"
done
# An empty token: the service refuses the file (exit 78) until the admin fills it in.
check "config.ini: BearerToken is empty" grep -qx 'BearerToken=' "$config"
check "config.ini: no placeholder token" bash -c "! grep -q your_bearer_token_here '$config'"
check "config.ini: the admin is told to fill the token in" grep -q '^; .*fill in the device.s token' "$config"
unit="$root/data/usr/lib/systemd/system/tesmora.service"
for line in Type=notify User=tesmora "ExecStart=/usr/bin/tesmora --config /etc/tesmora/config.ini" \
  NoNewPrivileges=yes PrivateTmp=yes ProtectKernelTunables=yes ProtectControlGroups=yes RestrictSUIDSGID=yes \
  LockPersonality=yes ProtectSystem=strict ReadWritePaths=/var/lib/tesmora StateDirectory=tesmora; do
  check "unit: $line" grep -qx "$line" "$unit"
done
check "the packaged program reports $version" test "$("$root/data/usr/bin/tesmora" version)" = "${version%%+*}"

if [ -n "$again" ]; then
  dpkg-deb -x "$again" "$root/again"
  for f in etc/tesmora/config.ini usr/lib/systemd/system/tesmora.service usr/share/man/man8/tesmora.8.gz \
    usr/share/man/man5/tesmora-inp.5.gz usr/share/doc/tesmora/changelog.gz usr/share/doc/tesmora/copyright \
    usr/share/bash-completion/completions/tesmora; do
    check "a second build ships the same /$f" cmp "$root/data/$f" "$root/again/$f"
  done
  dpkg-deb -e "$again" "$root/again-control"
  for f in conffiles postinst prerm postrm; do
    check "a second build has the same $f" cmp "$root/control/$f" "$root/again-control/$f"
  done
fi
for page in usr/share/man/man8/tesmora.8.gz usr/share/man/man5/tesmora-inp.5.gz usr/share/doc/tesmora/changelog.gz; do
  # gzip -n: no name and no time in the header (bytes 4-7, the time, all zero).
  check "/$page has no time in its gzip header" test "$(od -An -tx1 -j4 -N4 "$root/data/$page" | tr -d ' ')" = 00000000
done

if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$root/lintian" 2>&1 || true
  cat "$root/lintian"
  check "lintian reports no error" bash -c "! grep -q '^E: ' '$root/lintian'"
fi

checks_done
