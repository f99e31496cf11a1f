#!/usr/bin/env bash
# The tests whose verdict could depend on the machine's speed, on a busy
# machine: the tool, stress and Linux driver labels at ctest -j$(nproc),
# while 2 x nproc busy loops run beside them.
#
#   scripts/under-load.sh                       default preset, twice
#   scripts/under-load.sh --preset armel        another preset
#   scripts/under-load.sh --repeat 4 --labels tool
#
# nproc follows the CPU set, so `taskset -c 0-2 scripts/under-load.sh`
# loads and tests three cores and leaves the others alone. Builds the preset
# first (without the load). The loops are stopped by their PIDs on every
# way out: pass, fail, Ctrl-C, SIGTERM, SIGHUP.
set -euo pipefail
cd "$(dirname "$0")/.."

preset=default
repeat=2
labels='tool|stress|linux'
while [ $# -gt 0 ]; do
  case $1 in
    --preset) preset=$2; shift 2 ;;
    --repeat) repeat=$2; shift 2 ;;
    --labels) labels=$2; shift 2 ;;
    *) echo "usage: $0 [--preset P] [--repeat N] [--labels 'tool|stress|linux']" >&2; exit 2 ;;
  esac
done

build=build/$preset
# shellcheck source=scripts/configure-preset.sh
. scripts/configure-preset.sh
configure_preset "$preset" "$build"
cmake --build "$build"

cores=$(nproc)
loops=()
tests=   # ctest, in a session of its own: its PID is its process group
stop() {
  [ -n "$tests" ] && kill -TERM -- "-$tests" 2>/dev/null
  if [ ${#loops[@]} -gt 0 ]; then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
    echo "under-load: stopped ${#loops[@]} busy loops"
  fi
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

for _ in $(seq $((2 * cores))); do
  sh -c 'while :; do :; done' &
  loops+=($!)
done
echo "under-load: ${#loops[@]} busy loops on $cores cores; ctest -L '$labels' -j$cores, $repeat times"

for run in $(seq "$repeat"); do
  start=$SECONDS
  # In the background and waited for, so that a signal to this script
  # stops the tests and the loops at once.
  setsid ctest --test-dir "$build" -L "$labels" -j"$cores" --output-on-failure &
  tests=$!
  status=0
  wait "$tests" || status=$?
  tests=
  if [ "$status" -ne 0 ]; then
    echo "under-load: run $run of $repeat failed (ctest exit $status)"
    exit 1
  fi
  echo "under-load: run $run of $repeat passed in $((SECONDS - start)) s"
done
