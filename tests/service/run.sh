#!/usr/bin/env bash
# The service scenarios under a real systemd (ctest -L systemd):
#   run.sh TESMORA DEVICE_SIM EXAMPLES_DIR
# The programs, the examples and the scenario are copied to a folder of their
# own that is lent to the box, and removed afterwards. Exit 77: skipped (not
# root, or the kernel refuses the box), with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" = 3 ] || { echo "usage: $0 TESMORA DEVICE_SIM EXAMPLES_DIR" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "SKIP: needs root (it boots systemd in namespaces of its own)" >&2; exit 77; }
share=$(mktemp -d /var/tmp/tesmora-service-test.XXXXXX)
trap 'rm -rf "$share"' EXIT
chmod 755 "$share"
cp "$1" "$share/tesmora"
cp "$2" "$share/tesmora-device-sim"
cp -r "$3" "$share/examples"
cp "$here/scenarios.sh" "$here/checks.sh" "$share/"
BOX_SHARE=$share "$here/systemd_box.sh" bash "$share/scenarios.sh" "$share"
