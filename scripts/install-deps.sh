#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: packages already present are left alone; apt-get update runs only when something is missing.
# Usage: scripts/install-deps.sh [fuzz]  (fuzz adds clang 16 and its libFuzzer and sanitizer runtimes)
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev libsystemd-dev
  util-linux procps
  inotify-tools curl
  faketime  # libfaketime: the end-to-end tests step the agent's wall clock while it runs
  openssl   # the https tests make their certificates with it
  chromium  # the status page test renders the page in a headless browser
  nginx-light  # the proxy tests put a real reverse proxy in front of the fake device
)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
