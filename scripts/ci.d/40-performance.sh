#!/usr/bin/env bash
# Keeps the footprint and the instruction counts of the build that ships from
# regressing silently. scripts/footprint.sh exits 1 when an ARM target is
# missed (text+data+bss, RELRO, largest stack frame); scripts/callgrind.sh
# --arm armel exits 1 when an operation's overhead per call is more than 10%
# and at least 3 instructions above its line in bench/instructions-armel.txt.
# The x86-64 counts are printed beside them for comparison, not gated. Every
# part runs and prints before the step fails. The timed benchmarks stay out
# of the test command: timings are not repeatable on a shared machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
status=0
scripts/footprint.sh || status=1
echo
scripts/callgrind.sh || status=1
echo
scripts/callgrind.sh --arm armel || status=1
exit $status
