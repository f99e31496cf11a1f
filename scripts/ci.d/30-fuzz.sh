#!/usr/bin/env bash
# Fuzzes every exported operation for a bounded time: builds the libFuzzer
# target of the fuzz preset (clang, AddressSanitizer and UBSan) in
# build/fuzz, runs it from a scratch copy of the committed seed corpus (which
# stays as committed), prints how many inputs it ran and fails on any
# finding: a failed check of the harness, a sanitizer report, a leak, a
# crash or a hang. A finding's input is kept in the scratch directory named
# on failure; replay it with `build/fuzz/fuzz/operation_fuzzer FILE` and add
# it as a regression case under tests/boundary.
#
# VESMORA_FUZZ_SECONDS sets the time (default 60).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${VESMORA_FUZZ_SECONDS:-60}
build=build/fuzz
fuzzer=$build/fuzz/operation_fuzzer

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target operation_fuzzer

work=$(mktemp -d "$PWD/$build/fuzz-run.XXXXXX")
mkdir "$work/corpus"
cp fuzz/corpus/* "$work/corpus/"

# -close_fd_mask=1: the fan operations' failure lines go to standard output.
# 309 bytes is the whole input; longer ones mean nothing more.
status=0
start=$SECONDS
"$fuzzer" "$work/corpus" \
  -max_total_time="$seconds" -max_len=309 -timeout=10 \
  -close_fd_mask=1 -print_final_stats=1 -artifact_prefix="$work/" \
  2> "$work/fuzz.log" || status=$?

elapsed=$((SECONDS - start))
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
corpus=$(find "$work/corpus" -type f | wc -l)
echo "fuzz: ${runs:-unknown} executions in ${elapsed} s, corpus grew to ${corpus} inputs"

findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
             -o -name 'timeout-*' -o -name 'oom-*' \) | sort)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
  echo "fuzz: FAILED (exit $status); last lines of $work/fuzz.log:" >&2
  tail -n 60 "$work/fuzz.log" >&2
  [ -n "$findings" ] && echo "fuzz: inputs: $findings" >&2
  exit 1
fi
rm -rf "$work"
