#!/usr/bin/env bash
# The whole test suite: installs what the machine lacks, runs the steps of
# scripts/ci.d that need no build (named 0*: shellcheck, the README's first
# command on a fresh Debian 12 root), then builds and
# tests every preset (workstation, both ARM ABIs under qemu, AddressSanitizer
# with UBSan, ThreadSanitizer), then runs the other steps of scripts/ci.d in
# name order (valgrind, the fuzzer, ...). Stops at the first failure.
#
# VESMORA_PRESETS="default armel" runs only the presets named.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh test
# The ipmi_sim module is built and tested, not skipped when its packages
# are missing (its CMake option defaults to AUTO elsewhere).
export VESMORA_BUILD_IPMI=ON

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export CTEST_PARALLEL_LEVEL=$jobs

run_step() {
  echo "=== step $1"
  local start=$SECONDS
  bash "$1"
  echo "=== step $1 passed in $((SECONDS - start)) s"
}

early=()
late=()
for step in scripts/ci.d/*.sh; do
  [ -e "$step" ] || continue
  case ${step##*/} in
    0*) early+=("$step") ;;
    *) late+=("$step") ;;
  esac
done

for step in "${early[@]}"; do run_step "$step"; done

read -ra presets <<<"${VESMORA_PRESETS:-default armel armhf asan tsan}"
for preset in "${presets[@]}"; do
  echo "=== preset $preset"
  start=$SECONDS
  cmake --workflow --preset "$preset"
  echo "=== preset $preset passed in $((SECONDS - start)) s"
done

for step in "${late[@]}"; do run_step "$step"; done
echo "=== all tests passed"
