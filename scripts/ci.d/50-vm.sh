#!/usr/bin/env bash
# The emulated BMC: boots QEMU's AST2600 machine under Debian's armhf kernel
# and runs the checks of vm/guest/ast2600 in it (i2c-tools and libgpiod
# against the emulated devices, the armhf build's contract tests on the real
# armhf C library and loader, the tool's tour from the install tree, the
# tool and a C host on the open Linux driver libraries cross-checked with
# i2c-tools, libgpiod, debugfs and hwmon, the I2C benchmark, whose figures
# are printed, not judged, and the one-shot benchmark, whose ratio to
# i2cget is judged: at most 1.5), then the x86-64 machine's i2c-stub
# checks (i2c-tools, and the Linux I2C library's SMBus mappings). Fetches
# the Debian packages on the first run (apt-get needs root, or sudo); reuses
# build/armhf and build/default, which scripts/test.sh has built by then.
# See docs/vm.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 vm/run.py
