# shellcheck shell=bash
# A fresh minimal Debian 12 root for a step of the test command, sourced:
#
#   . scripts/fresh-root.sh
#   fresh_root_start NAME || exit 0     # skipped (not root, no apt): says why
#   fresh_root_run 'apt-get install -y ...'
#   fresh_root_stop                     # also on every way out
#
# fresh_root_start makes the root with debootstrap (--variant=minbase,
# bookworm, from the Debian mirror that this machine's apt uses) once and
# keeps it as a tarball under $XDG_CACHE_HOME/vesmora/fresh-root (else
# ~/.cache/...), named by what makes it (suite, variant, architecture,
# mirror, debootstrap's version); each start unpacks a new copy into
# build/NAME.XXXXXX/root ($FRESH_ROOT), writes this machine's Debian 12 apt
# sources into it, offers it the .deb files that earlier roots downloaded
# (the cache's debs/), and mounts proc, sys, dev, dev/pts and resolv.conf
# for apt. fresh_root_stop (trapped on EXIT, INT, TERM and HUP) ends every
# process left in the root, keeps the .deb files it downloaded, unmounts
# everything below the run's folder and removes it, and fails when a mount
# is left (it then keeps the folder).
#
# fresh_root_run runs a shell line in the root as root, in /root, with the
# environment of a fresh login; its output goes here and to $FRESH_ROOT_LOG.

fresh_root_say() { echo "${FRESH_ROOT_NAME:-fresh-root}: $*"; }

# Every mount below the run's folder, deepest first, as the kernel lists
# them (octal escapes, such as \040 for a space, decoded).
fresh_root_mounts_below() {
  local point
  while read -r _ point _; do
    point=$(printf '%b' "$point")
    case $point in "$FRESH_ROOT_WORK"/*) echo "$point" ;; esac
  done </proc/self/mounts | sort -r
}

# The processes whose root directory is the fresh root.
fresh_root_processes() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$FRESH_ROOT" ] && echo "${p#/proc/}"
  done
  return 0
}

# Keeps the .deb files the root's apt downloaded, one version of each
# package and architecture: the one this run used replaces any other.
fresh_root_keep_debs() {
  local archive=$FRESH_ROOT/var/cache/apt/archives f name tmp other
  [ -d "$archive" ] || return 0
  for f in "$archive"/*.deb; do
    [ -f "$f" ] || continue
    name=${f##*/}
    [ -e "$FRESH_ROOT_DEBS/$name" ] && continue
    tmp=$(mktemp "$FRESH_ROOT_DEBS/.incoming.XXXXXX")
    if ! { cp "$f" "$tmp" && mv "$tmp" "$FRESH_ROOT_DEBS/$name"; }; then rm -f "$tmp"; continue; fi
    for other in "$FRESH_ROOT_DEBS/${name%%_*}"_*.deb; do
      [ "$other" != "$FRESH_ROOT_DEBS/$name" ] && [ "${other##*_}" = "${name##*_}" ] && rm -f "$other"
    done
  done
  return 0
}

# Runs a command in the background and waits for it, so that a signal to
# the step is handled at once (bash defers its traps until a command in the
# foreground has finished).
fresh_root_waited() {
  local status=0
  "$@" &
  FRESH_ROOT_CHILD=$!
  wait "$FRESH_ROOT_CHILD" || status=$?
  FRESH_ROOT_CHILD=
  return "$status"
}

fresh_root_stop() {
  local status=$? pids point left
  trap - EXIT INT TERM HUP
  set +e
  [ -n "${FRESH_ROOT_WORK:-}" ] || exit "$status"
  [ -n "$FRESH_ROOT_CHILD" ] && kill -TERM "$FRESH_ROOT_CHILD" 2>/dev/null
  mapfile -t pids < <(fresh_root_processes)
  if [ ${#pids[@]} -gt 0 ]; then
    kill -TERM "${pids[@]}" 2>/dev/null
    for _ in $(seq 50); do
      mapfile -t pids < <(fresh_root_processes)
      [ ${#pids[@]} -eq 0 ] && break
      sleep 0.1
    done
    [ ${#pids[@]} -gt 0 ] && kill -KILL "${pids[@]}" 2>/dev/null
  fi
  [ -n "$FRESH_ROOT_CHILD" ] && wait "$FRESH_ROOT_CHILD" 2>/dev/null
  fresh_root_keep_debs
  [ -n "$FRESH_ROOT_PARTIAL" ] && rm -f "$FRESH_ROOT_PARTIAL"
  while read -r point; do
    [ -n "$point" ] || continue
    umount "$point" 2>/dev/null || umount -l "$point"
  done < <(fresh_root_mounts_below)
  left=$(fresh_root_mounts_below)
  if [ -n "$left" ]; then
    fresh_root_say "still mounted after the step (left in place, with $FRESH_ROOT_WORK): $left"
    status=1
  else
    rm -rf --one-file-system "$FRESH_ROOT_WORK"
    fresh_root_say "nothing left mounted (/proc/self/mounts)"
  fi
  exit "$status"
}

# fresh_root_start NAME: returns 1 (having said why) where the root cannot
# be made at all: not root, or no apt to read a Debian 12 mirror from.
fresh_root_start() {
  FRESH_ROOT_NAME=$1
  FRESH_ROOT_CHILD=
  FRESH_ROOT_PARTIAL=
  local suite=bookworm arch mirror entry release uri component key tarball cache made
  if [ "$(id -u)" -ne 0 ]; then
    fresh_root_say "skipped: debootstrap, chroot and mounts need root (run the test command as root)"
    return 1
  fi
  if ! command -v apt-get >/dev/null || ! command -v dpkg >/dev/null; then
    fresh_root_say "skipped: this machine has no apt-get/dpkg to read a Debian mirror from"
    return 1
  fi
  for tool in debootstrap chroot; do
    command -v "$tool" >/dev/null ||
      { fresh_root_say "$tool is missing (scripts/install-deps.sh test installs it)"; exit 1; }
  done
  arch=$(dpkg --print-architecture)
  # This machine's Debian 12 entries, as apt itself reads its sources
  # (one-line and deb822 files alike): "SUITE URI COMPONENT".
  # shellcheck disable=SC2016 # apt's own $(FIELD) names
  mapfile -t FRESH_ROOT_ENTRIES < <(apt-get indextargets --format '$(RELEASE) $(REPO_URI) $(COMPONENT)' \
    'Created-By: Packages' | awk -v s="$suite" '$1 == s || $1 == s "-updates" || $1 == s "-security"' | sort -u)
  mirror=
  for entry in "${FRESH_ROOT_ENTRIES[@]}"; do
    read -r release uri _ <<<"$entry"
    [ "$release" = "$suite" ] && { mirror=$uri; break; }
  done
  if [ -z "$mirror" ]; then
    fresh_root_say "skipped: apt's sources name no Debian $suite mirror to make the root from"
    return 1
  fi

  cache=${XDG_CACHE_HOME:-$HOME/.cache}/vesmora/fresh-root
  FRESH_ROOT_DEBS=$cache/debs
  mkdir -p "$FRESH_ROOT_DEBS"
  key=$(printf '%s\n' "$suite" minbase "$arch" "$mirror" "$(dpkg-query -W -f='${Version}' debootstrap)" |
    sha256sum | cut -c1-16)
  tarball=$cache/$suite-minbase-$arch-$key.tar

  # The run's own folder, in the build tree (a root and a build in it take
  # more than a tmpfs /tmp may hold); without links, since the root's path
  # is compared with what /proc/PID/root says.
  mkdir -p build
  FRESH_ROOT_WORK=$(mktemp -d "$(pwd -P)/build/$FRESH_ROOT_NAME.XXXXXX")
  FRESH_ROOT=$FRESH_ROOT_WORK/root
  FRESH_ROOT_LOG=$FRESH_ROOT_WORK/out.log
  trap fresh_root_stop EXIT
  trap 'fresh_root_say "interrupted"; exit 130' INT
  trap 'fresh_root_say "terminated"; exit 143' TERM
  trap 'fresh_root_say "hung up"; exit 129' HUP

  if [ ! -f "$tarball" ]; then
    # One maker at a time; a second run waits, then finds the tarball made.
    exec 8>"$cache/.make.lock"
    flock -w 1800 8 || { fresh_root_say "another run has been making the root for 30 minutes"; exit 1; }
    if [ ! -f "$tarball" ]; then
      fresh_root_say "making the root: debootstrap --variant=minbase $suite from $mirror ($arch)"
      made=$SECONDS
      fresh_root_waited debootstrap --variant=minbase --arch="$arch" "$suite" "$FRESH_ROOT" "$mirror"
      # Its downloads go to the package cache, not into the tarball.
      fresh_root_keep_debs
      rm -f "$FRESH_ROOT"/var/cache/apt/archives/*.deb
      FRESH_ROOT_PARTIAL=$(mktemp "$cache/.root.XXXXXX")
      tar -C "$FRESH_ROOT" --numeric-owner -cf "$FRESH_ROOT_PARTIAL" .
      mv "$FRESH_ROOT_PARTIAL" "$tarball"
      FRESH_ROOT_PARTIAL=
      rm -rf --one-file-system "$FRESH_ROOT"
      fresh_root_say "made the root in $((SECONDS - made)) s: $tarball"
    fi
    exec 8>&-
  fi
  mkdir "$FRESH_ROOT"
  tar -C "$FRESH_ROOT" --numeric-owner -xpf "$tarball"
  fresh_root_say "root from $tarball"

  for entry in "${FRESH_ROOT_ENTRIES[@]}"; do
    read -r release uri component <<<"$entry"
    echo "deb $uri $release $component"
  done >"$FRESH_ROOT/etc/apt/sources.list"
  cp -l "$FRESH_ROOT_DEBS"/*.deb "$FRESH_ROOT/var/cache/apt/archives/" 2>/dev/null ||
    cp "$FRESH_ROOT_DEBS"/*.deb "$FRESH_ROOT/var/cache/apt/archives/" 2>/dev/null || true

  # The root on itself, private, so that nothing mounted in it propagates
  # to other mount namespaces; then what apt and a build need.
  mount --bind "$FRESH_ROOT" "$FRESH_ROOT"
  mount --make-private "$FRESH_ROOT"
  mount -t proc proc "$FRESH_ROOT/proc"
  mount -t sysfs sysfs "$FRESH_ROOT/sys"
  mount --bind /dev "$FRESH_ROOT/dev"
  mount --bind /dev/pts "$FRESH_ROOT/dev/pts"
  rm -f "$FRESH_ROOT/etc/resolv.conf"
  : >"$FRESH_ROOT/etc/resolv.conf"
  mount --bind /etc/resolv.conf "$FRESH_ROOT/etc/resolv.conf"
  return 0
}

fresh_root_chrooted() {
  set -o pipefail
  chroot "$FRESH_ROOT" /usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin TERM="${TERM:-dumb}" \
    /bin/bash -c "cd /root && $1" </dev/null 2>&1 | tee -a "$FRESH_ROOT_LOG"
}

# fresh_root_run LINE: LINE's output, here and in $FRESH_ROOT_LOG (emptied
# first); its exit status.
fresh_root_run() {
  : >"$FRESH_ROOT_LOG"
  fresh_root_waited fresh_root_chrooted "$1"
}
