#!/usr/bin/env bash
# The emulated BMC: boots QEMU's AST2600 machine under Debian's armhf kernel
# and runs the checks of vm/guest/ast2600 in it (i2c-tools and libgpiod
# against the emulated devices, the armhf build's contract tests on the real
# armhf C library and loader, the tool's tour from the install tree, the
# tool and C hosts on the open Linux driver libraries cross-checked with
# i2c-tools, libgpiod, debugfs and hwmon, kernel drivers' addresses among
# them, the I2C and hwmon benchmarks, whose figures are printed, not judged,
# and the one-shot benchmark, whose ratio to i2cget is printed and its
# ratio to a plain-C host making the same call judged: at most 1.2), then
# the x86-64 machine's i2c-stub checks (i2c-tools, the Linux I2C library's
# SMBus mappings, a kept bus holding its module), then a PC that reaches
# ipmi_sim with the module on the simulated board in-band over KCS
# (ipmitool -I open in the guest, ipmi_sim on the workstation, the readings,
# chassis power and OEM commands against the vesmora tool), then QEMU's
# AST2500 (ARMv6) under a kernel built from Debian's source with the armel
# build on Debian's armel userland. Fetches the Debian packages and builds
# that kernel on the first run (both cached outside the tree); reuses
# build/armhf, build/default and build/armel, which scripts/test.sh has
# built by then. Ends with each machine's time on this run's CPUs, and the
# AST2500's cold-run figures beside a warm run's. See docs/vm.md.
set -euo pipefail
cd "$(dirname "$0")/../.."
python3 vm/run.py
