#!/usr/bin/env bash
# Keeps the footprint and instruction-count targets from regressing silently:
# both scripts print their figures and exit 1 when a target is missed
# (ARM text+data+bss, RELRO, largest stack frame; per-call overhead over the
# floor under callgrind, which counts exactly). The timed benchmarks stay out
# of the test command: timings are not repeatable on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/footprint.sh
scripts/callgrind.sh
