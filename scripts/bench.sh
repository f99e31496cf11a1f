#!/usr/bin/env bash
# Builds the bench preset and runs the benchmarks: per-operation cost against
# no-op drivers with each operation's floor and the ratio of the two, then
# I2C register-read throughput on 1, 2, 4 and 8 threads, one bus each, the
# cost of one vesmora command on the largest board, a one-shot register read
# against the least a C host needs for it, and, when the ipmi_sim module is
# built, its poll against ipmi_sim's own (ipmi/bench.py).
#
#   scripts/bench.sh [Google Benchmark options]
#
# The options go to the per-operation benchmark. Without any, it takes
# 5 repetitions of each benchmark, in random order, and prints their
# statistics; its summary uses the fastest repetition, which other load on
# the machine disturbs least. Build directory: build/bench (the
# preset's own), or $VESMORA_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VESMORA_BENCH_BUILD:-build/bench}
# shellcheck source=scripts/configure-preset.sh
. scripts/configure-preset.sh
configure_preset bench "$build"
cmake --build "$build" -j"$(nproc)"

echo "=== per-operation cost (no-op drivers)"
options=("$@")
[ ${#options[@]} -gt 0 ] || options=(--benchmark_repetitions=5 --benchmark_min_time=0.2
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true)
"$build/bench/vesmora_bench" "${options[@]}"
echo
echo "=== I2C throughput across threads (100 us bus time per transfer)"
"$build/bench/vesmora_bench_i2c_threads"
echo
echo "=== one vesmora command on the largest legal board (target: under 0.2 s and 64 MiB)"
"$build/bench/vesmora_bench_largest_board" "$build/tools/vesmora"
echo
echo "=== a one-shot register read on the simulated board: the tool against the least a C host needs"
echo "    for the same call (vesmora-oneshot-floor; a figure here: the emulated BMC judges the same comparison)"
oneshot=$(mktemp -d)
trap 'rm -rf "$oneshot"' EXIT
(
  export VESMORA_SIM_STATE=$oneshot/state.json
  built=$(cd "$build" && pwd)
  "$build/tools/vesmora" --state "$VESMORA_SIM_STATE" i2c set 0 0x50 0x10 0x5a
  "$build/bench/oneshot/vesmora-oneshot-bench" --runs 100 \
    "$build/tools/vesmora" --state "$VESMORA_SIM_STATE" i2c get 0 0x50 0x10 -- \
    "$build/bench/oneshot/vesmora-oneshot-floor" --drivers "$built/sim/libvesmora_sim.so" \
    --library "$built/src/libvesmora.so.1" 0 0x50 0x10
)
echo
if [ -f "$build/ipmi/ipmi_sim_vesmora_bench.so" ]; then
  python3 ipmi/bench.py --build "$build"
else
  echo "=== the ipmi_sim module: not built (scripts/install-deps.sh ipmi, then configure $build again)"
fi
