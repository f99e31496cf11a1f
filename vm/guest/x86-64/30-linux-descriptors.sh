#!/bin/sh
# The Linux I2C library keeps one descriptor per bus until its device file
# goes (from the bus's second call, which vesmora-linux-i2c-hold makes at
# start), and an open i2c-dev descriptor holds a reference on its adapter:
# the adapter's module (i2c-stub here) cannot be unloaded while a host runs,
# and can once it has ended. Last in this machine: it unloads and reloads
# i2c-stub.
# shellcheck source=lib.sh
. /vm/lib.sh

stub_bus
module=$(grep '/i2c-stub\.ko' /vm/modules.list)

hold vesmora-linux-i2c-hold "$bus" 0x50 0x00
case $(line_of "$out" 1) in
    "ok "*) pass "a running host has read through i2c-stub's bus $bus" ;;
    *) fail "a running host has read through i2c-stub's bus $bus" "$(cat "$out")" ;;
esac
expect "i2c-stub is in use while the host runs (its reference count)" 1 \
    "$(awk '$1 == "i2c_stub" { print $3 }' /proc/modules)"
if rmmod i2c_stub 2>/dev/null; then
    fail "rmmod i2c_stub is refused while the host keeps its bus open"
else
    pass "rmmod i2c_stub is refused while the host keeps its bus open"
fi
release
run "rmmod i2c_stub once the host has ended" rmmod i2c_stub
# shellcheck disable=SC2086 # the module's path and parameters, split on purpose
run "i2c-stub loaded again" insmod $module
