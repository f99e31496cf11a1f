#!/bin/sh
# The binary-contract tests of the machine's ARM build on the real C library
# and loader of its userland (armhf on the AST2600, armel on the AST2500,
# which runs this file too): libvesmora from the install tree ($VM_LIBDIR:
# the package's multiarch folder, or /usr/lib for a preset's install),
# the test programs and the driver stand-ins copied from the build tree to
# $VM_TESTS.
# shellcheck source=lib.sh
. /vm/lib.sh
export LD_LIBRARY_PATH="$VM_TESTS/lib"
bin=$VM_TESTS/bin

# The loader picks the installed library, nothing from the host's build tree.
expect "c_host loads libvesmora.so.1 from $VM_LIBDIR" "$VM_LIBDIR/libvesmora.so.1" \
    "$(LD_TRACE_LOADED_OBJECTS=1 "$bin/c_host" | awk '$1 == "libvesmora.so.1" { print $3 }')"

run "c_host: plain-C non-PIE host, every family, copy-relocated flag" "$bin/c_host"
run "contract_raw_layout: every operation on a record laid out by byte offset" \
    "$bin/contract_raw_layout"

# contract_load_host loads the stand-ins by the paths it is given, in both
# orders a host may use: the drivers first, and the library first with lazy
# binding.
drivers="$VM_TESTS/lib/libstandin_i2c.so $VM_TESTS/lib/libstandin_gpio.so"
drivers="$drivers $VM_TESTS/lib/libstandin_fan.so $VM_TESTS/lib/libstandin_peci.so"
# shellcheck disable=SC2086 # four paths, split on purpose
run "contract_load_host: drivers first, dlopen, every export" \
    "$bin/contract_load_host" drivers-first $drivers
# shellcheck disable=SC2086
run "contract_load_host: the library first (RTLD_LAZY), then the drivers" \
    "$bin/contract_load_host" library-first $drivers
run "contract_load_host: refused without the drivers" \
    "$bin/contract_load_host" without-drivers
