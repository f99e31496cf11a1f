#!/usr/bin/env bash
# The whole test suite: installs what the machine lacks, then builds and
# tests every preset (workstation, both ARM ABIs under qemu, AddressSanitizer
# with UBSan, ThreadSanitizer), then runs the extra steps in scripts/ci.d in
# name order (valgrind, the fuzzer, ...). Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$jobs

presets=(${VESMORA_PRESETS:-default armel armhf asan tsan})
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  start=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== preset $preset passed in $((SECONDS - start)) s"
done

for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  echo "=== step $step"
  start=$SECONDS
  bash "$step"
  echo "=== step $step passed in $((SECONDS - start)) s"
done
echo "=== all tests passed"
