#!/usr/bin/env bash
# The Debian package under a real systemd (ctest -R package_systemd):
#   package.sh SOURCE_DIR WORK_DIR VERSION DEVICE_SIM EXAMPLES_DIR [COMPILER [LAUNCHER]]
# Builds the package the way `make deb` does in WORK_DIR (the program alone,
# compiled once), packs it a second time with a higher version
# (TESMORA_VERSION_SUFFIX=+test1: the same program, only the package version
# differs), then installs, upgrades, removes and purges it in the systemd box
# (package_scenarios.sh). COMPILER and LAUNCHER are those of the calling build
# (the compiler cache then serves the package build too).
#
# Time, on 2 cores: the package build about 3.5 minutes from scratch (seconds
# when WORK_DIR or the compiler cache is warm), both cpack runs about 10 s, the
# box about 30 s. Each part prints its time ("== ...") on standard error.
#
# Exit 77: skipped (not root, a packaging tool missing, tesmora installed on
# this host, or the kernel refuses the box), with the reason on standard error.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
[ "$#" -ge 5 ] || {
  echo "usage: $0 SOURCE_DIR WORK_DIR VERSION DEVICE_SIM EXAMPLES_DIR [COMPILER [LAUNCHER]]" >&2
  exit 2
}
src=$1 work=$2 version=$3 sim=$4 examples=$5 compiler=${6:-} launcher=${7:-}
skip() { echo "SKIP: $*" >&2; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root (it installs the package in a systemd booted in namespaces of its own)"
for tool in dpkg-deb dpkg-shlibdeps cpack apt; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (it builds or installs the package)"
done
# The box's root is an overlay of this host's: a tesmora installed here would
# make the first install an upgrade.
if dpkg-query -W -f '${Status}' tesmora 2>/dev/null | grep -q installed; then
  skip "tesmora is installed on this host"
fi

took() { echo "== $1: $((SECONDS - $2)) s" >&2; }
# Run from `make test`, MAKEFLAGS names a job server this build cannot use.
unset MAKEFLAGS MAKELEVEL MFLAGS
configure() {  # configure VERSION_SUFFIX
  cmake -S "$src" -B "$work" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTESMORA_TESTS=OFF -DTESMORA_PACKAGE=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DTESMORA_VERSION_SUFFIX="$1" \
    ${compiler:+-DCMAKE_CXX_COMPILER="$compiler"} ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher"} >/dev/null
}
pack() { (cd "$work" && cpack -G DEB >/dev/null); }
arch=$(dpkg --print-architecture)
first=$work/tesmora_${version}_$arch.deb
second=$work/tesmora_${version}+test1_${arch}.deb

start=$SECONDS
rm -f "$first" "$second"
configure ""
cmake --build "$work" -j "$(nproc)" >"$work/build.log" 2>&1 || { tail -n 60 "$work/build.log" >&2; exit 1; }
took "package build" "$start"
start=$SECONDS
pack
configure +test1
# The shipped config.ini printed anew, as a second build prints it: the same
# bytes, or dpkg asks about the conffile the admin edited and the upgrade
# below stops there.
rm -f "$work/packaging/config.ini"
cmake --build "$work" --target tesmora_config_ini >/dev/null
pack
took "cpack, twice" "$start"
for deb in "$first" "$second"; do
  [ -f "$deb" ] || { echo "cpack made no $deb" >&2; exit 1; }
done

share=$(mktemp -d /var/tmp/tesmora-package-test.XXXXXX)
trap 'rm -rf "$share"' EXIT
# apt reads the packages as its own account (_apt) first.
chmod 755 "$share"
cp "$first" "$second" "$sim" "$here/package_scenarios.sh" "$here/checks.sh" "$share/"
cp -r "$examples" "$share/examples"
start=$SECONDS
status=0
BOX_SHARE=$share BOX_CMD_TIMEOUT=300 "$here/systemd_box.sh" \
  bash "$share/package_scenarios.sh" "$share" "$version" "$arch" || status=$?
took "the box" "$start"
exit "$status"
