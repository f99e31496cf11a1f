#!/usr/bin/env bash
# Valgrind memcheck over the native test suite. Each test program built in
# the tree runs once under valgrind, with all of its selected GoogleTest cases
# in one process (one valgrind start per program, not per case). Any memory
# error or definite leak fails the step.
#
# Selected: every test of the native build except the labels `binary` (they
# inspect the built library, not run it) and `allocator` (it interposes
# malloc, which valgrind replaces). scripts/valgrind-plan.cmake turns the
# list into a CTest file of its own under BUILD/valgrind; tests whose command
# is not an ELF program of the build tree (scripts, cmake -P, python) are
# listed and skipped: valgrind would check their interpreter, not our code.
# No suppression is used: every report is about the code under test.
#
# Reuses build/default, which scripts/test.sh has built by then; configures
# and builds it when missing. VESMORA_VALGRIND_BUILD names another build dir;
# VESMORA_VALGRIND_OPTIONS adds valgrind options (space-separated), e.g.
# "--suppressions=FILE" or "-v".
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${VESMORA_VALGRIND_BUILD:-build/default}
# shellcheck source=scripts/configure-preset.sh
. scripts/configure-preset.sh
configure_preset default "$build"
cmake --build "$build"

build=$(cd "$build" && pwd)
scratch="$build/valgrind"
rm -rf "$scratch"
mkdir -p "$scratch"

ctest --test-dir "$build" --show-only=json-v1 -LE 'binary|allocator' > "$scratch/tests.json"

# Threads take turns in order (--fair-sched): the stress test keeps its mix
# of calls.
options=(-q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite
         --show-leak-kinds=definite --fair-sched=yes)
read -ra extra <<<"${VESMORA_VALGRIND_OPTIONS:-}"
options+=("${extra[@]}")
# valgrind-plan.cmake takes the options as a CMake list.
option_list=$(IFS=';'; echo "${options[*]}")
cmake -DTESTS_JSON="$scratch/tests.json" -DBUILD_DIR="$build" -DOUT_DIR="$scratch" \
      -DVALGRIND="$(command -v valgrind)" -DVALGRIND_OPTIONS="$option_list" \
      -P scripts/valgrind-plan.cmake

ctest --test-dir "$scratch" --output-on-failure -j "$(nproc)"
