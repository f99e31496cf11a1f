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
# where it cannot run at all: not root, or no apt. scripts/fresh-root.sh
# makes, mounts and unmounts the root (the package step uses it too).
set -euo pipefail
cd "$(dirname "$0")/../.."
start=$SECONDS
say() { echo "fresh-root: $*"; }

command -v git >/dev/null || { say "git is missing (scripts/install-deps.sh test installs it)"; exit 1; }
# shellcheck source=scripts/fresh-root.sh
. scripts/fresh-root.sh
fresh_root_start fresh-root || exit 0

commit=$(git rev-parse HEAD)
mkdir -p "$FRESH_ROOT/root/vesmora"
git archive --format=tar HEAD | tar -x -C "$FRESH_ROOT/root/vesmora"
chmod 0700 "$FRESH_ROOT/root"
[ "$(stat -c %a "$FRESH_ROOT/root")" = 700 ] || { say "/root in the root is not mode 0700"; exit 1; }
say "commit $commit exported to /root/vesmora (/root mode 0700)"

# The README's first command: the first line of its first sh block.
first=$(awk '/^```sh/ { block = 1; next } block { sub(/[ \t]+#.*/, ""); print; exit }' README.md)
[ -n "$first" ] || { say "README.md has no sh block to take the first command from"; exit 1; }

# Runs a shell line in the root, as root, in /root/vesmora, with the
# environment of a fresh login; output to the log and here.
in_root() { fresh_root_run "cd vesmora && $1"; }

# The command must exit 0 and have run the tour.
expect_pass() {
  local what=$1 took=$SECONDS
  say "--- $what: $first"
  if ! in_root "$first"; then
    say "$what: '$first' failed in the fresh root"
    exit 1
  fi
  if ! grep -q '^\$ vesmora ' "$FRESH_ROOT_LOG"; then
    say "$what: '$first' passed without running the tour"
    exit 1
  fi
  say "$what: passed in $((SECONDS - took)) s"
}

expect_pass "first run"
# The root started minimal: the command itself installed its packages.
if ! grep -q '^install-deps: installing ' "$FRESH_ROOT_LOG"; then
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
