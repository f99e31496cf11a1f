#!/usr/bin/env bash
# Installs the Debian packages that a job needs, when any is missing:
#
#   scripts/install-deps.sh tour   what scripts/run.sh needs to build the tool
#                                  and its tour on the workstation
#   scripts/install-deps.sh ipmi   what scripts/ipmi.sh needs: the tour's
#                                  packages and OpenIPMI's ipmi_sim, its
#                                  headers, ipmitool and FreeIPMI's tools
#   scripts/install-deps.sh test   everything the test command needs (the
#                                  tour's packages, cross toolchains, qemu,
#                                  clang, valgrind, libabigail, shellcheck,
#                                  debootstrap, ...)
#
# Needs root, or sudo, on a machine that lacks a package; refuses with a
# message on a system without apt-get. Two runs at once both succeed: they
# take turns on a lock of their own, and apt waits for a dpkg lock that
# someone else holds (up to VESMORA_APT_LOCK_TIMEOUT seconds, default 600)
# instead of failing.
set -euo pipefail

tour=(
  build-essential cmake ninja-build pkg-config
  libcli11-dev nlohmann-json3-dev
  # The default build compiles its tests, GoogleTest among them, and
  # configuring it finds Python for the binary checks it registers.
  googletest python3
)
# OpenIPMI's BMC simulator (ipmi_sim, sdrcomp, openipmicmd), the headers
# its modules build against, and the clients the ipmi tests ask it with:
# ipmitool, and FreeIPMI's tools, the stricter of the two.
ipmi=(openipmi libopenipmi-dev ipmitool freeipmi-tools)
test=(
  "${tour[@]}"
  "${ipmi[@]}"
  libbenchmark-dev
  gcc-arm-linux-gnueabi g++-arm-linux-gnueabi
  gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf
  qemu-user
  clang libclang-rt-14-dev
  valgrind abigail-tools
  shellcheck
  # The tool tests render the installed manual page with man -l.
  man-db
  # The emulated BMC and the x86-64 machine of vm/run.py.
  qemu-system-arm qemu-system-x86
  # The AST2500 machine's kernel, built by vm/run.py from Debian's source
  # with the armel cross compiler above.
  linux-source-6.1 bc bison flex
  # The fresh-root step makes a minimal Debian 12 root (the package step
  # installs the packages in one too).
  debootstrap
  # The Debian packages (scripts/packages.sh): debhelper, lintian; the
  # armhf ones' cross build reads the armhf C and C++ runtime that the
  # programs link (dpkg-shlibdeps), installed beside this machine's own.
  debhelper lintian
  libc6:armhf libstdc++6:armhf libgcc-s1:armhf
)

# Debian architectures whose package lists the test command needs: the
# emulated machines' userlands are fetched with apt-get download, and of
# armhf only the runtime above is installed.
test_architectures=(armel armhf)

architectures=()
case ${1:-} in
  tour) packages=("${tour[@]}") ;;
  ipmi) packages=("${tour[@]}" "${ipmi[@]}") ;;
  test) packages=("${test[@]}"); architectures=("${test_architectures[@]}") ;;
  *) echo "usage: $0 tour|ipmi|test" >&2; exit 2 ;;
esac

missing() {
  local p
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

missing_architectures() {
  local known a
  known=" $(dpkg --print-architecture) $(dpkg --print-foreign-architectures | tr '\n' ' ') "
  for a in "${architectures[@]}"; do
    [[ $known == *" $a "* ]] || echo "$a"
  done
}

if ! command -v apt-get >/dev/null || ! command -v dpkg-query >/dev/null; then
  echo "install-deps: this system has no apt-get/dpkg; install these packages (Debian 12 names)" \
       "by hand: ${packages[*]}" >&2
  exit 1
fi

mapfile -t needed < <(missing)
mapfile -t foreign < <(missing_architectures)
[ ${#needed[@]} -eq 0 ] && [ ${#foreign[@]} -eq 0 ] && exit 0
what="${needed[*]}${foreign[*]:+ (and the Debian architectures ${foreign[*]})}"

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps: installing $what needs root, and there is no sudo; run this as root" >&2
    exit 1
  fi
  if ! sudo -n true 2>/dev/null && [ ! -t 0 ]; then
    echo "install-deps: installing $what needs root; sudo asks for a password and there is" \
         "no terminal to give it (run this as root, or once by hand)" >&2
    exit 1
  fi
  as_root=(sudo)
fi

timeout=${VESMORA_APT_LOCK_TIMEOUT:-600}
# One run at a time: the second waits here, then finds what the first
# installed and installs only what is still missing. /run/lock is writable
# by every user on Debian; flock needs only a descriptor open for reading.
lock=/run/lock/vesmora-install-deps.lock
[ -d /run/lock ] || lock=${TMPDIR:-/tmp}/vesmora-install-deps.lock
[ -e "$lock" ] || : >"$lock"
exec 9<"$lock"
if ! flock -w "$timeout" 9; then
  echo "install-deps: another install held $lock for ${timeout} s" >&2
  exit 1
fi

mapfile -t needed < <(missing)
mapfile -t foreign < <(missing_architectures)
[ ${#needed[@]} -eq 0 ] && [ ${#foreign[@]} -eq 0 ] && exit 0

apt=(-o "DPkg::Lock::Timeout=$timeout")
for a in "${foreign[@]}"; do
  echo "install-deps: adding the Debian architecture $a (package lists only)" >&2
  "${as_root[@]}" dpkg --add-architecture "$a"
done
"${as_root[@]}" apt-get "${apt[@]}" update
[ ${#needed[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${needed[*]}" >&2
# A package of another architecture (name:arch) is asked at the version of
# this machine's own, which Multi-Arch: same requires of both; should the
# archive no longer have it, apt chooses (and upgrades this machine's to
# match).
request=()
for p in "${needed[@]}"; do
  version=
  [[ $p == *:* ]] && version=$(dpkg-query -W -f='${Version}' "${p%%:*}:$(dpkg --print-architecture)" 2>/dev/null || true)
  request+=("$p${version:+=$version}")
done
install() {
  # Through env, since sudo does not pass the caller's environment on.
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get "${apt[@]}" install -y --no-install-recommends "$@"
}
if ! install "${request[@]}"; then
  [ "${request[*]}" != "${needed[*]}" ] || exit 1
  echo "install-deps: not at this machine's versions; as apt chooses" >&2
  install "${needed[@]}"
fi
