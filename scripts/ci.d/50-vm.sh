#!/usr/bin/env bash
# The emulated BMC: boots QEMU's AST2600 machine under Debian's armhf kernel
# and runs the checks of vm/guest/ast2600 in it (i2c-tools and libgpiod
# against the emulated devices, the armhf build's contract tests on the real
# armhf C library and loader, the tool's tour from the install tree), then
# the x86-64 machine's i2c-stub checks. Fetches the Debian packages on the
# first run (apt-get needs root, or sudo); reuses build/armhf, which
# scripts/test.sh has built by then. See docs/vm.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 vm/run.py
