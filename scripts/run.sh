#!/usr/bin/env bash
# Runs the vesmora tool on the simulated board, building it first when
# needed: `scripts/run.sh` alone runs the tour (`vesmora demo`); any
# arguments are handed to vesmora, e.g. `scripts/run.sh i2c get 0 0x50 0x10`.
# Installs missing build packages first (needs root or sudo once).
#
# The script stays in the caller's directory, so that relative paths among
# the arguments (--board FILE, --state FILE) mean what they mean there;
# only the configure step (configure_preset: a half-made build folder is
# configured afresh) runs in the repository root, in a subshell.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" tour >&2

build="$root/build/default"
# shellcheck source=scripts/configure-preset.sh
. "$root/scripts/configure-preset.sh"
configure_preset default "$build" >&2
# Only what the tool needs: the tool, libvesmora, the simulated board and
# the trace library (the tool's target depends on all of them).
cmake --build "$build" --target vesmora_tool >&2

[ $# -eq 0 ] && set -- demo
exec "$build/tools/vesmora" "$@"
