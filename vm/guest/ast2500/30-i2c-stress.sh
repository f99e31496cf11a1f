#!/bin/sh
# The I2C family under threads on this kernel and C library: eight workers,
# each on a bus of its own, while one thread switches the gate and another
# forms paths (tests/stress). Its atomics are libgcc's __sync calls on
# armel, which run the kernel's user helpers. Bounded by operations, not
# time: the harness bounds a stuck guest.
# shellcheck source=lib.sh
. /vm/lib.sh
export LD_LIBRARY_PATH="$VM_TESTS/lib"

per_worker=5000
VESMORA_STRESS_ITERATIONS=$per_worker "$VM_TESTS/bin/i2c_stress_test" > /tmp/stress.out 2>&1
status=$?
show < /tmp/stress.out
expect "i2c_stress_test: 8 workers x $per_worker operations, nothing on a wrong bus, torn or lost" \
    0 "$status"
expect "i2c_stress_test: every operation ran" "$((8 * per_worker)) operations" \
    "$(sed -n 's/^i2c stress: 8 workers, \([0-9]* operations\) in .*/\1/p' /tmp/stress.out)"
