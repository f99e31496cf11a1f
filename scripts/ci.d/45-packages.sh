#!/usr/bin/env bash
# The Debian packages as a distribution ships them:
#
#  1. scripts/packages.sh builds the native packages (the nocheck profile:
#     the suite has run) and the armhf ones (cross, nocheck), which the
#     emulated BMC (50-vm.sh) then installs; lintian reads both, and an E:
#     or W: line fails.
#  2. What they hold, for both: libvesmora1 only libvesmora.so.1* and its
#     doc folder; no library but libvesmora's in the
#     public library directory (its .so link only in libvesmora-dev); no
#     file in two packages; the packaged library passes the binary checks
#     of tests/contract/elf_contract.py, against the exports and the driver
#     functions its build read.
#  3. The native packages in a fresh minimal Debian 12 root
#     (scripts/fresh-root.sh, the root the fresh-root step uses): installed
#     with apt, which brings their dependencies; the tour from
#     /usr/bin/vesmora, --drivers linux finding the Linux driver libraries,
#     and libvesmora-dev's example host built through pkg-config (on the
#     simulated board and on the Linux driver libraries) and through CMake,
#     and run. Then they are purged, and the root holds exactly the files it
#     held before they were installed.
#
# Step 3 is skipped, saying why, where no root can be made (not root, no
# apt); steps 1 and 2 always run.
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
say() { echo "packages: $*"; }

native=$(dpkg --print-architecture)
version=$(dpkg-parsechangelog -S Version)
scripts/packages.sh
scripts/packages.sh --arch armhf
say "built and read by lintian in $((SECONDS - start)) s"

# ---- what the packages hold ----------------------------------------------------

# check_contents ARCH: every problem of build/packages/ARCH/*.deb, one a line.
check_contents() {
  local arch=$1 multiarch deb name path dir
  local -A owner=()
  multiarch=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
  for deb in build/packages/"$arch"/*.deb; do
    name=$(dpkg-deb -f "$deb" Package)
    while read -r path; do
      path=${path#./}
      # Folders are shared by design; files and links are not.
      [ -z "$path" ] || [[ $path == */ ]] && continue
      [ -n "${owner[$path]:-}" ] && echo "$path is in both ${owner[$path]} and $name"
      owner[$path]=$name
      dir=${path%/*}
      if [ "$dir" = "usr/lib/$multiarch" ] || [ "$dir" = "lib/$multiarch" ]; then
        case ${path##*/} in
          libvesmora.so.1 | libvesmora.so.1.*) [ "$name" = libvesmora1 ] || echo "$path is in $name" ;;
          libvesmora.so) [ "$name" = libvesmora-dev ] || echo "$path, the development link, is in $name" ;;
          *.so | *.so.*) echo "$path ($name) is a library in the public library directory" ;;
        esac
      fi
      if [ "$name" = libvesmora1 ]; then
        case $path in
          "usr/lib/$multiarch"/libvesmora.so.1*) ;;
          usr/share/doc/libvesmora1/*) ;;
          *) echo "libvesmora1 holds $path" ;;
        esac
      fi
    done < <(dpkg-deb --fsys-tarfile "$deb" | tar -t)
  done
  return 0
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for arch in "$native" armhf; do
  problems=$(check_contents "$arch")
  if [ -n "$problems" ]; then
    say "the $arch packages:"
    echo "$problems"
    exit 1
  fi
  dpkg-deb -x "build/packages/$arch/libvesmora1_${version}_$arch.deb" "$scratch/$arch"
  # By its soname link, which names the one real file whatever the version.
  library=$(echo "$scratch/$arch"/usr/lib/*/libvesmora.so.1)
  # The exports and the driver functions as the package's own build read
  # them from the two lists (scripts/packages.sh keeps its build folder).
  obj=build/packages/$arch/libvesmora-${version%-*}/obj-$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  drivers=$(paste -sd, "$obj/driver-functions.txt")
  functions=$(awk '$1 != "object" { print $2 }' "$obj/exports.txt" | paste -sd,)
  objects=$(awk '$1 == "object" { print $2 }' "$obj/exports.txt" | paste -sd,)
  contract=(--functions "$functions" --objects "$objects" --driver-functions "$drivers")
  if [ "$arch" = armhf ]; then
    contract+=(--readelf arm-linux-gnueabihf-readelf --float-abi hard --max-cpu-arch v7)
  else
    contract+=(--readelf readelf)
  fi
  if ! python3 tests/contract/elf_contract.py library "${contract[@]}" "$library" >"$scratch/$arch.contract"; then
    grep -v '^ok:' "$scratch/$arch.contract"
    say "the $arch package's libvesmora.so.1 fails the binary checks"
    exit 1
  fi
  say "the $arch packages: no file in two, libvesmora1 the library alone, its binary checks passed"
done

# ---- installed in a fresh root -------------------------------------------------

# shellcheck source=scripts/fresh-root.sh
. scripts/fresh-root.sh
trap - EXIT
rm -rf "$scratch"
if ! fresh_root_start packages-root; then
  say "passed in $((SECONDS - start)) s (the installed packages not tried)"
  exit 0
fi
debs=()
ours=()
mkdir -p "$FRESH_ROOT/root/debs"
for deb in build/packages/"$native"/*.deb; do
  case $deb in *-dbgsym_*) continue ;; esac
  cp "$deb" "$FRESH_ROOT/root/debs/"
  debs+=("/root/debs/${deb##*/}")
  ours+=("$(dpkg-deb -f "$deb" Package)")
done

in_root() {
  say "--- $1"
  if ! fresh_root_run "$2"; then
    say "$1: failed in the fresh root"
    exit 1
  fi
}
# The root's files outside the package manager's own state, logs, caches
# and the places a run writes to.
snapshot() {
  chroot "$FRESH_ROOT" find / -xdev \( -path /proc -o -path /sys -o -path /dev -o -path /run \
    -o -path /tmp -o -path /root -o -path /var/cache -o -path /var/lib/dpkg -o -path /var/lib/apt \
    -o -path /var/log \) -prune -o -print | sort >"$1"
}

# Installed once with apt for the dependencies and what the example needs,
# then purged: the root before the packages is the root with their
# dependencies.
in_root "install with apt" "export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && \
  apt-get install -y -qq --no-install-recommends \
  gcc libc6-dev make pkgconf cmake ${debs[*]} >/dev/null"
in_root "purge" "dpkg --purge ${ours[*]} >/dev/null"
snapshot "$FRESH_ROOT_WORK/before"
in_root "install with dpkg" "dpkg -i ${debs[*]} >/dev/null"

in_root "the tour from /usr/bin" "vesmora demo >/tmp/tour.out 2>&1 && grep -q '^\$ vesmora ' /tmp/tour.out \
  && command -v vesmora"
# shellcheck disable=SC2016 # expanded in the root
in_root "--drivers linux: the Linux driver libraries found" 'mkdir -p /tmp/fake && : >/tmp/fake/conf
  status=0; VESMORA_LINUX_ROOT=/tmp/fake VESMORA_LINUX_CONFIG=/tmp/fake/conf \
    vesmora --drivers linux gpio get 0 2>/tmp/linux.err || status=$?
  cat /tmp/linux.err; [ "$status" = 1 ] && grep -q "get_gpio_data returned -1" /tmp/linux.err'
# shellcheck disable=SC2016 # expanded in the root
in_root "the example host through pkg-config and CMake" 'set -e
  examples=/usr/share/doc/libvesmora-dev/examples
  mkdir -p /tmp/sim /tmp/linux
  make -s -C /tmp/sim -f $examples/Makefile SRCDIR=$examples
  test "$(XDG_STATE_HOME=/tmp/state-sim /tmp/sim/vesmora-host-example 0 0x50 0x00)" = 0xff
  make -s -C /tmp/linux -f $examples/Makefile SRCDIR=$examples DRIVERS=vesmora-linux
  status=0; VESMORA_LINUX_ROOT=/tmp/fake VESMORA_LINUX_CONFIG=/tmp/fake/conf \
    /tmp/linux/vesmora-host-example 2>/tmp/linux.err || status=$?
  cat /tmp/linux.err; test "$status" = 1; grep -q "status 1" /tmp/linux.err
  cmake -S $examples -B /tmp/cmake >/dev/null && cmake --build /tmp/cmake >/dev/null
  test "$(XDG_STATE_HOME=/tmp/state-cmake /tmp/cmake/vesmora-host-example)" = 0xff
  echo "example host: pkg-config (vesmora-sim, vesmora-linux) and CMake (vesmora::sim) built and ran"'

in_root "purge" "dpkg --purge ${ours[*]} >/dev/null && ! dpkg -l ${ours[*]} 2>/dev/null | grep -q '^rc'"
snapshot "$FRESH_ROOT_WORK/after"
if ! diff "$FRESH_ROOT_WORK/before" "$FRESH_ROOT_WORK/after" >"$FRESH_ROOT_WORK/left"; then
  say "the purged packages left the root changed (< before, > after):"
  cat "$FRESH_ROOT_WORK/left"
  exit 1
fi
say "purged: the root holds exactly the files it held before ($(wc -l <"$FRESH_ROOT_WORK/before") paths)"
say "passed in $((SECONDS - start)) s"
