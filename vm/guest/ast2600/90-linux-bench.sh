#!/bin/sh
# The benchmark: one tmp105 register read through libvesmora and the Linux
# I2C library against its floor, the same I2C_RDWR on an already open
# descriptor (linux/vm/i2c_bench.c). The ratio and the times are figures,
# printed in the results and never judged here (target: ratio at most 1.2,
# docs/linux-drivers.md); the system calls a read are counted by the kernel
# and must be the floor's one ioctl.
# shellcheck source=lib.sh
. /vm/lib.sh

output=$("$VM_TESTS/bin/vesmora-linux-i2c-bench" 3 0x48 0x01 2>&1)
status=$?
printf '%s\n' "$output" | show
figures=$(printf '%s\n' "$output" | sed -n 's/^figures: //p')
if [ "$status" -ne 0 ] || [ -z "$figures" ]; then
    fail "benchmark: vesmora-linux-i2c-bench ran" "exit status $status"
    exit 0
fi
# figure NAME: one value of the figures line.
figure() {
    printf '%s\n' "$figures" | tr ' ' '\n' | sed -n "s/^$1=//p"
}
pass "benchmark: register read $(figure library_us) us through libvesmora, $(figure driver_us) us" \
    "through the Linux I2C library alone, $(figure floor_us) us the bare ioctl (fastest rounds):" \
    "ratio $(figure ratio) (target at most 1.2, a figure, not checked; fastest rounds" \
    "$(figure fastest_ratio))"
expect "benchmark: system calls a register read through libvesmora (the first read: $(figure first_syscalls))" \
    1.00 "$(figure library_syscalls)"
expect "benchmark: system calls a read of the floor" 1.00 "$(figure floor_syscalls)"
