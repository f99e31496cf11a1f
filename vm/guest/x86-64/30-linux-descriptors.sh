#!/bin/sh
# The Linux I2C library keeps one descriptor per bus for the life of the
# host (from the bus's second call, which vesmora-linux-i2c-hold makes at
# start), and an open i2c-dev descriptor holds a reference on its adapter: the
# adapter's module (i2c-stub here) cannot be unloaded while a host runs,
# and can once it has ended. Last in this machine: it unloads and reloads
# i2c-stub.
# shellcheck source=lib.sh
. /vm/lib.sh

stub_bus
module=$(grep '/i2c-stub\.ko' /vm/modules.list)

fifo=/tmp/hold.in
rm -f "$fifo"
mkfifo "$fifo"
# (linux_host's run, inline: $holder must be the host's own PID)
LD_LIBRARY_PATH="$VM_LIBDIR/vesmora" "$VM_TESTS/bin/vesmora-linux-i2c-hold" "$bus" 0x50 0x00 < "$fifo" > /tmp/hold.out 2>&1 &
holder=$!
exec 4> "$fifo"
tries=0
while [ ! -s /tmp/hold.out ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
done
case $(cat /tmp/hold.out) in
    "ok "*) pass "a running host has read through i2c-stub's bus $bus" ;;
    *) fail "a running host has read through i2c-stub's bus $bus" "$(cat /tmp/hold.out)" ;;
esac
expect "i2c-stub is in use while the host runs (its reference count)" 1 \
    "$(awk '$1 == "i2c_stub" { print $3 }' /proc/modules)"
if rmmod i2c_stub 2>/dev/null; then
    fail "rmmod i2c_stub is refused while the host keeps its bus open"
else
    pass "rmmod i2c_stub is refused while the host keeps its bus open"
fi
exec 4>&-
wait "$holder"
run "rmmod i2c_stub once the host has ended" rmmod i2c_stub
# shellcheck disable=SC2086 # the module's path and parameters, split on purpose
run "i2c-stub loaded again" insmod $module
