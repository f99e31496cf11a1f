#!/usr/bin/env bash
# OpenIPMI's BMC simulator, ipmi_sim, serving sensors and controls through
# libvesmora on the simulated board (docs/ipmi.md):
#
#   scripts/ipmi.sh          starts ipmi_sim on a free port of 127.0.0.1,
#                            prints `ipmitool sdr list` and `sensor list`,
#                            changes a fan's speed with vesmora, prints the
#                            new reading, and stops ipmi_sim
#   scripts/ipmi.sh serve    keeps it running until Ctrl-C, and prints how
#                            to reach it with ipmitool (the administrator's
#                            password is made for the run)
#
# Installs what is missing first (scripts/install-deps.sh ipmi: needs root
# or sudo once) and builds build/default with the module. ipmi_sim is
# stopped by its PID on every way out, Ctrl-C and SIGTERM included.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

"$root/scripts/install-deps.sh" ipmi >&2

build="$root/build/default"
# shellcheck source=scripts/configure-preset.sh
. "$root/scripts/configure-preset.sh"
configure_preset default "$build" -DVESMORA_BUILD_IPMI=ON >&2
# A folder configured before without the module: turned on there.
if ! grep -q '^VESMORA_BUILD_IPMI:STRING=ON$' "$build/CMakeCache.txt"; then
  cmake -DVESMORA_BUILD_IPMI=ON "$build" >&2
fi
# What the runner needs of the build (ipmi/CMakeLists.txt): the module, the
# boards' files, and the tool the tour changes a value with.
cmake --build "$build" --target vesmora_ipmi_run >&2

exec python3 "$root/ipmi/ipmi_sim_run.py" --build "$build" "$@"
