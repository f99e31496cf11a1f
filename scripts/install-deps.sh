#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is
# missing. Needs root (or sudo) on a machine that lacks them.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config python3
  googletest libbenchmark-dev libcli11-dev nlohmann-json3-dev
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi
  gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
  qemu-user
  clang libclang-rt-14-dev
  valgrind abigail-tools
  qemu-system-arm qemu-system-x86
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
