#!/usr/bin/env bash
# The install rules of a built tree: `cmake --install` under a DESTDIR with
# the /usr prefix puts the program where a system expects it, runnable, and
# nothing outside DESTDIR.
# Usage: install_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# shellcheck source=check.sh
source "$(dirname "$0")/check.sh"

DESTDIR="$root/dest" cmake --install "$build" --prefix /usr >"$root/log" 2>&1 || {
  cat "$root/log" >&2
  exit 1
}

bin="$root/dest/usr/bin/tesmora"
check "the program is in /usr/bin" test -f "$bin"
check "the program is executable by everyone" test "$(stat -c %a "$bin")" = 755
check "the installed program runs" test "$("$bin" version)" = "$version"
check "the man page is in section 8" test -s "$root/dest/usr/share/man/man8/tesmora.8.gz"
check "the man page names this version" sh -c "gzip -dc '$root/dest/usr/share/man/man8/tesmora.8.gz' | grep -q 'tesmora $version'"
inp_page="$root/dest/usr/share/man/man5/tesmora-inp.5.gz"
check "the page of the .inp files is in section 5" test -s "$inp_page"
check "the page of the .inp files names this version" sh -c "gzip -dc '$inp_page' | grep -q 'tesmora $version'"
completion="$root/dest/usr/share/bash-completion/completions/tesmora"
check "bash completion is installed" test -s "$completion"
# The completion offers the command words the program's own usage lists.
for word in $("$bin" help | sed -n 's/^  \([a-z][a-z, -]*[a-z]\)  .*/\1/p' | tr -d ,); do
  check "completion offers $word" bash -c "source '$completion'; COMP_WORDS=(tesmora '$word'); COMP_CWORD=1; _tesmora; [[ \" \${COMPREPLY[*]} \" == *' $word '* ]]"
done
# Every path cmake reports lies below DESTDIR.
while read -r line; do
  case $line in
  *"Installing: "* | *"Up-to-date: "*)
    path=${line#*: }
    check "$path lies below DESTDIR" test "${path#"$root/dest/"}" != "$path"
    ;;
  esac
done <"$root/log"

checks_done
