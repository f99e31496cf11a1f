#!/usr/bin/env bash
# A newcomer's machine, every time: the README's first command, as root, on
# a fresh minimal Debian 12 with the project in /root (mode 0700).
#
#  1. A root made by Debian's debootstrap (--variant=minbase, bookworm, from
#     the Debian mirror that this machine's apt uses), kept as a tarball
#     under $XDG_CACHE_HOME/vesmora/fresh-root (else ~/.cache/...), named by
#     what makes it (suite, variant, architecture, mirror, debootstrap's
#     version): a change of any makes a new one. Each run unpacks a new copy.
#  2. A clean export of the commit (git archive HEAD, no .git) in
#     /root/vesmora inside it; the root's apt sources are this machine's
#     Debian 12 ones (bookworm, -updates, -security).
#  3. The README's first command there, which installs its own packages,
#     builds and runs the tour; it must pass. Then the build folder is
#     broken, and the command must recover each time: build.ninja deleted,
#     then a configure cut short by SIGINT.
#
# The .deb files the root's apt downloads are kept in the cache's debs/ and
# offered to the next run's apt (copied into the new root's archive): the
# root still starts minimal and the command installs every package itself,
# it only downloads less. proc, sys, dev, dev/pts and resolv.conf are
# mounted for apt and the build, and unmounted on every way out (pass,
# fail, Ctrl-C, SIGTERM, SIGHUP), after every process left in the root is
# ended; the step then checks /proc/self/mounts. Skipped, saying why, only
# where it cannot run at all: not root, or no apt.
set -euo pipefail
cd "$(dirname "$0")/../.."
# Without links: the root's path is compared with what /proc/PID/root says.
repo=$(pwd -P)
start=$SECONDS
say() { echo "fresh-root: $*"; }

if [ "$(id -u)" -ne 0 ]; then
  say "skipped: debootstrap, chroot and mounts need root (run the test command as root)"
  exit 0
fi
if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
  say "skipped: this machine has no apt-get/dpkg to read a Debian mirror from"
  exit 0
fi
for tool in debootstrap chroot git; do
  command -v "$tool" >/dev/null || { say "$tool is missing (scripts/install-deps.sh test installs it)"; exit 1; }
done

suite=bookworm
arch=$(dpkg --print-architecture)
# This machine's Debian 12 entries, as apt itself reads its sources (one-line
# and deb822 files alike): "SUITE URI COMPONENT".
# shellcheck disable=SC2016 # apt's own $(FIELD) names
mapfile -t entries < <(apt-get indextargets --format '$(RELEASE) $(REPO_URI) $(COMPONENT)' \
  'Created-By: Packages' | awk -v s="$suite" '$1 == s || $1 == s "-updates" || $1 == s "-security"' | sort -u)
mirror=
for entry in "${entries[@]}"; do
  read -r release uri _ <<<"$entry"
  [ "$release" = "$suite" ] && { mirror=$uri; break; }
done
if [ -z "$mirror" ]; then
  say "skipped: apt's sources name no Debian $suite mirror to make the root from"
  exit 0
fi

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vesmora/fresh-root
debs=$cache/debs
mkdir -p "$debs"
key=$(printf '%s\n' "$suite" minbase "$arch" "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
  sha256sum | cut -c1-16)
tarball=$cache/$suite-minbase-$arch-$key.tar

# The run's own folder, in the build tree (a root and its build take about
# 1.5 GB, more than a tmpfs /tmp may hold).
mkdir -p build
work=$(mktemp -d "$repo/build/fresh-root.XXXXXX")
root=$work/root
child=     # the command being waited for
partial=   # a tarball being written

# Every mount below the run's folder, deepest first, as the kernel lists them
# (octal escapes, such as \040 for a space, decoded).
mounts_below() {
  local point
  while read -r _ point _; do
    point=$(printf '%b' "$point")
    case $point in "$work"/*) echo "$point" ;; esac
  done </proc/self/mounts | sort -r
}

# The processes whose root directory is the fresh root: what the command
# started and anything it left running.
processes_in_root() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$root" ] && echo "${p#/proc/}"
  done
  return 0
}

# Keeps the .deb files the root's apt downloaded, one version of each
# package and architecture: the one this run used replaces any other.
keep_debs() {
  local archive=$root/var/cache/apt/archives f name tmp
  [ -d "$archive" ] || return 0
  for f in "$archive"/*.deb; do
    [ -f "$f" ] || continue
    name=${f##*/}
    [ -e "$debs/$name" ] && continue
    tmp=$(mktemp "$debs/.incoming.XXXXXX")
    if ! { cp "$f" "$tmp" && mv "$tmp" "$debs/$name"; }; then rm -f "$tmp"; continue; fi
    for other in "$debs/${name%%_*}"_*.deb; do
      [ "$other" != "$debs/$name" ] && [ "${other##*_}" = "${name##*_}" ] && rm -f "$other"
    done
  done
  return 0
}

cleanup() {
  local status=$? pids point left
  trap - EXIT INT TERM HUP
  set +e
  [ -n "$child" ] && kill -TERM "$child" 2>/dev/null
  mapfile -t pids < <(processes_in_root)
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 50); do
      mapfile -t pids < <(processes_in_root)
      [ ${#pids[@]} -eq 0 ] && break
      sleep 0.1
    done
    [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null
  fi
  [ -n "$child" ] && wait "$child" 2>/dev/null
  keep_debs
  [ -n "$partial" ] && rm -f "$partial"
  while read -r point; do
    [ -n "$point" ] || continue
    umount "$point" 2>/dev/null || umount -l "$point"
  done < <(mounts_below)
  left=$(mounts_below)
  if [ -n "$left" ]; then
    say "still mounted after the step (left in place, with $work): $left"
    status=1
  else
    rm -rf --one-file-system "$work"
    say "nothing left mounted (/proc/self/mounts)"
  fi
  exit "$status"
}
# Runs a command in the background and waits for it, so that a signal to
# this script is handled at once (bash defers its traps until a command in
# the foreground has finished).
run_waited() {
  local status=0
  "$@" &
  child=$!
  wait "$child" || status=$?
  child=
  return "$status"
}

trap cleanup EXIT
trap 'say "interrupted"; exit 130' INT
trap 'say "terminated"; exit 143' TERM
trap 'say "hung up"; exit 129' HUP

# ---- the root ---------------------------------------------------------------

if [ ! -f "$tarball" ]; then
  # One maker at a time; a second run waits, then finds the tarball made.
  exec 8>"$cache/.make.lock"
  flock -w 1800 8 || { say "another run has been making the root for 30 minutes"; exit 1; }
  if [ ! -f "$tarball" ]; then
    say "making the root: debootstrap --variant=minbase $suite from $mirror ($arch)"
    made=$SECONDS
    run_waited debootstrap --variant=minbase --arch="$arch" "$suite" "$root" "$mirror"
    # Its downloads go to the package cache, not into the tarball.
    keep_debs
    rm -f "$root"/var/cache/apt/archives/*.deb
    partial=$(mktemp "$cache/.root.XXXXXX")
    tar -C "$root" --numeric-owner -cf "$partial" .
    mv "$partial" "$tarball"
    partial=
    rm -rf --one-file-system "$root"
    say "made the root in $((SECONDS - made)) s: $tarball"
  fi
  exec 8>&-
fi
mkdir "$root"
tar -C "$root" --numeric-owner -xpf "$tarball"
say "root from $tarball"

{
  for entry in "${entries[@]}"; do
    read -r release uri component <<<"$entry"
    echo "deb $uri $release $component"
  done
} >"$root/etc/apt/sources.list"
cp -l "$debs"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null ||
  cp "$debs"/*.deb "$root/var/cache/apt/archives/" 2>/dev/null || true

# The root on itself, private, so that nothing mounted in it propagates to
# other mount namespaces; then what apt and the build need.
mount --bind "$root" "$root"
mount --make-private "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
rm -f "$root/etc/resolv.conf"
: >"$root/etc/resolv.conf"
mount --bind /etc/resolv.conf "$root/etc/resolv.conf"

commit=$(git rev-parse HEAD)
mkdir -p "$root/root/vesmora"
git archive --format=tar HEAD | tar -x -C "$root/root/vesmora"
chmod 0700 "$root/root"
[ "$(stat -c %a "$root/root")" = 700 ] || { say "/root in the root is not mode 0700"; exit 1; }
say "commit $commit exported to /root/vesmora (/root mode 0700)"

# The README's first command: the first line of its first sh block.
first=$(awk '/^```sh/ { block = 1; next } block { sub(/[ \t]+#.*/, ""); print; exit }' README.md)
[ -n "$first" ] || { say "README.md has no sh block to take the first command from"; exit 1; }

# Runs a shell line in the root, as root, in /root/vesmora, with the
# environment of a fresh login; output to the log and here.
chrooted() {
  set -o pipefail
  chroot "$root" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" \
    /bin/bash -c "cd /root/vesmora && $1" </dev/null 2>&1 | tee -a "$work/out.log"
}
in_root() {
  : >"$work/out.log"
  run_waited chrooted "$1"
}

# The command must exit 0 and have run the tour.
expect_pass() {
  local what=$1 took=$SECONDS
  say "--- $what: $first"
  if ! in_root "$first"; then
    say "$what: '$first' failed in the fresh root"
    exit 1
  fi
  if ! grep -q '^\$ vesmora ' "$work/out.log"; then
    say "$what: '$first' passed without running the tour"
    exit 1
  fi
  say "$what: passed in $((SECONDS - took)) s"
}

expect_pass "first run"
# The root started minimal: the command itself installed its packages.
if ! grep -q '^install-deps: installing ' "$work/out.log"; then
  say "first run: '$first' installed nothing, so the root was not a fresh one"
  exit 1
fi

in_root "rm build/default/build.ninja"
expect_pass "again without build/default/build.ninja"

# Ctrl-C during a first configure: SIGINT to its process group once it has
# written its cache (the generate step follows), as a terminal sends it.
# Where the configure finished first, the line below says so; the next run
# must pass either way.
say "--- a configure cut short"
# shellcheck disable=SC2016 # expanded in the root's shell
in_root 'set -m; rm -f build/default/build.ninja build/default/CMakeCache.txt
  cmake --preset default >/dev/null 2>&1 & pid=$!
  while kill -0 "$pid" 2>/dev/null && [ ! -e build/default/CMakeCache.txt ]; do sleep 0.01; done
  kill -INT -- "-$pid" 2>/dev/null; wait "$pid"; status=$?
  echo "fresh-root: configure cut short: exit $status, build.ninja $([ -e build/default/build.ninja ] && echo written || echo absent)"' || true
expect_pass "again after the configure cut short"

say "passed in $((SECONDS - start)) s"
