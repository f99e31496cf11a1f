#!/usr/bin/env bash
# Runs the vesmora tool on the simulated board, building it first when
# needed: `scripts/run.sh` alone runs the tour (`vesmora demo`); any
# arguments are handed to vesmora, e.g. `scripts/run.sh i2c get 0 0x50 0x10`.
# Installs missing build packages first (needs root or sudo once).
#
# The script stays in the caller's directory, so that relative paths among
# the arguments (--board FILE, --state FILE) mean what they mean there;
# only the configure step runs in the repository root, in a subshell.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" tour >&2

build="$root/build/default"
# A build folder is usable once a configure has finished: it has written
# build.ninja (last, by a rename). Without one, a configure failed or was
# cut short, and what it left (a cache that remembers a missing package, a
# half-probed compiler) is thrown away: --fresh starts the configure again.
# With one, ninja itself reruns CMake whenever its inputs have changed.
if [ ! -f "$build/build.ninja" ] || [ ! -f "$build/CMakeCache.txt" ]; then
  (cd "$root" && cmake --preset default --fresh) >&2
fi
# Only what the tool needs: the tool, libvesmora, the simulated board and
# the trace library (the tool's target depends on all of them).
cmake --build "$build" --target vesmora_tool >&2

[ $# -eq 0 ] && set -- demo
exec "$build/tools/vesmora" "$@"
