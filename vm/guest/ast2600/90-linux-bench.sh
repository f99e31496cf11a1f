#!/bin/sh
# The benchmarks. One tmp105 register read through libvesmora and the Linux
# I2C library against two floors on an already open descriptor: i2c-tools'
# path (I2C_SLAVE, then I2C_RDWR) and the bare I2C_RDWR
# (linux/guest-programs/i2c_bench.c). Then the fan and PECI libraries
# against a direct read of the same file (linux/guest-programs/hwmon_bench.c).
# The ratios and the times are figures, printed in the results and never
# judged here (targets: at most 1.2 over i2c-tools' path, at most 1.25 for
# hwmon, docs/linux-drivers.md); the system calls a read are counted by the
# kernel and must be i2c-tools' two.
# shellcheck source=lib.sh
. /vm/lib.sh

# bench PROGRAM ARG...: runs the benchmark (benchmark, with linux_host),
# whose figures then answer figure; reports a failure and ends the check
# when it did not run.
bench() {
    if ! benchmark linux_host "$@"; then
        fail "benchmark: $1 ran" "exit status $status"
        exit 0
    fi
}

bench vesmora-linux-i2c-bench 3 0x48 0x01
pass "benchmark: register read $(figure library_us) us through libvesmora, $(figure driver_us) us" \
    "through the Linux I2C library alone, $(figure tools_us) us i2c-tools' path (I2C_SLAVE, I2C_RDWR)," \
    "$(figure floor_us) us the bare ioctl (fastest rounds): ratio $(figure tools_ratio) over i2c-tools' path" \
    "(target at most 1.2, a figure, not checked; fastest rounds $(figure fastest_tools_ratio)), $(figure ratio)" \
    "over the bare ioctl (fastest rounds $(figure fastest_ratio))"
expect "benchmark: system calls a register read through libvesmora, i2c-tools' two (the first read: $(figure first_syscalls))" \
    2.00 "$(figure library_syscalls)"
expect "benchmark: system calls a read of i2c-tools' path" 2.00 "$(figure tools_syscalls)"
expect "benchmark: system calls a read of the bare ioctl" 1.00 "$(figure floor_syscalls)"

# The fan and PECI libraries' calls on a fake tree (in this guest's tmpfs,
# on its real kernel) against a direct read of the same file.
bench vesmora-linux-hwmon-bench --calls 50
pass "benchmark: get_fan_speed $(figure fan_us) us against $(figure fan_floor_us) us for a direct read," \
    "ratio $(figure fan_ratio); PECI GetTemp() $(figure peci_us) us against $(figure peci_floor_us) us," \
    "ratio $(figure peci_ratio) (target at most 1.25, figures, not checked)"
