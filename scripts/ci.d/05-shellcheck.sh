#!/usr/bin/env bash
# Lints every shell script of the project with shellcheck: each *.sh under
# scripts/ and anywhere else outside the build trees, and .ci/run. Any
# finding fails the step, style and info included. A line that must stay as
# it is carries `# shellcheck disable=SCxxxx` with its reason, never a
# blanket disable. Needs no build: scripts/test.sh runs it before the presets.
set -euo pipefail
cd "$(dirname "$0")/../.."

mapfile -d '' files < <(find . \( -path ./build -o -path ./.git \) -prune -o \
                          -type f -name '*.sh' -print0 | sort -z)
files+=(.ci/run)
shellcheck "${files[@]}"
echo "shellcheck $(shellcheck --version | sed -n 's/^version: //p'): ${#files[@]} scripts, no finding"
