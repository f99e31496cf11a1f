#!/bin/sh
# PECI through libvesmora and the Linux PECI library under the kernel's own
# PECI drivers. The test controller (vm/kernel/peci-test; its knobs in
# /sys/kernel/debug/peci-test/0xNN/) answers as Skylake-SP CPUs at 0x30 and
# 0x31, peci-cpu finds them and peci-cputemp publishes each one's
# temperatures as the hwmon device peci_cputemp.cpuN. The tool and a host
# that stays (vesmora-linux-peci-host, Ping() and GetTemp() at each line of
# input) must answer what temp1_input reads, follow a new reading, fail for
# a CPU that is not there or stops answering, and recover when it answers
# again.
# shellcheck source=lib.sh
. /vm/lib.sh

knobs=/sys/kernel/debug/peci-test

# knob CLIENT NAME VALUE: sets one of the test controller's knobs.
knob() {
    echo "$3" > "$knobs/$1/$2" || fail "knob $1/$2 = $3"
}

# settle: peci-cputemp asks a CPU again only once its last reading is more
# than a second old; after 1.5 s (the second, and a margin for the timer
# tick; sleep runs on the same guest clock) the next read reaches the CPU.
settle() {
    sleep 1.5
}

# celsius MILLIDEGREES: what `peci temp` prints for that temp1_input
# (docs/linux-drivers.md): rounded to the nearest 1/64 degree, two decimals.
celsius() {
    awk -v m="$1" 'BEGIN {
        w = m * 64 / 1000
        w = w < 0 ? -int(-w + 0.5) : int(w + 0.5)
        printf "%.2f\n", w / 64
    }'
}

# peci_temp CLIENT: the tool's output and exit status, as "TEXT (exit N)".
peci_temp() {
    text=$(vesmora_linux peci temp "$1" 2>&1)
    printf '%s (exit %s)' "$text" "$?"
}

dmesg | grep -i peci | show
names=$(cat /sys/class/hwmon/*/name)
printf '%s\n' "$names" | show
expect "hwmon: peci_cputemp.cpu0 and .cpu1 for the CPUs at 0x30 and 0x31, none for 0x32" \
    "peci_cputemp.cpu0 peci_cputemp.cpu1" "$(printf '%s\n' "$names" | grep '^peci_cputemp' | sort | xargs)"
expect "the PECI core found the CPUs at 0x30 and 0x31 on controller peci-0" "0-30 0-31 peci-0" \
    "$(cd /sys/bus/peci/devices && echo *)"

# Two CPUs with their own Tjmax, Tcontrol and GetTemp() reading (in 1/64
# degree below Tjmax): 100 - 2912/64 = 54.5 C, 92 - 1600/64 = 67 C.
knob 0x30 tjmax 100
knob 0x30 tcontrol 90
knob 0x30 temp -2912
knob 0x31 tjmax 92
knob 0x31 tcontrol 80
knob 0x31 temp -1600
settle
for cpu in "0 100 90 54500" "1 92 80 67000"; do
    # shellcheck disable=SC2086 # the CPU's numbers, split on purpose
    set -- $cpu
    hwmon=$(named hwmon "peci_cputemp.cpu$1")
    die=$(cat "$hwmon/temp1_input")
    expect "cpu$1: temp1_input is Tjmax ($2 C) plus the GetTemp reading" "$4" "$die"
    expect "cpu$1: temp1_crit is Tjmax, temp1_max Tcontrol (RdPkgConfig's temperature target)" \
        "$(($2 * 1000)) $(($3 * 1000))" "$(cat "$hwmon/temp1_crit") $(cat "$hwmon/temp1_max")"
    expect "peci temp 0x3$1 through the library equals cpu$1's temp1_input ($die)" \
        "$(celsius "$die") C (exit 0)" "$(peci_temp "0x3$1")"
done
cpu0=$(named hwmon peci_cputemp.cpu0)
for file in "$cpu0"/temp*_label "$cpu0"/temp*_input; do
    echo "${file##*/}: $(cat "$file" 2>&1)"
done | show

expect "peci temp 0x32, where no CPU answers: fails naming the missing device" \
    "vesmora: peci temp 0x32: operation failed (status 1): issue_peci_cmd returned -1 (client 0x32 command 0x01: no hwmon device peci_cputemp.cpu2 in /sys/class/hwmon: No such file or directory) (exit 1)" \
    "$(peci_temp 0x32)"

# The host that stays, on CPU 0: its first round at start, one more at each
# line written to it.
hold vesmora-linux-peci-host 0x30
# round N: the Ping() and GetTemp() outcomes of the host's round N.
round() {
    echo "$(line_of "$out" $(($1 * 2 - 1))); $(line_of "$out" $(($1 * 2)))"
}
tool=$(vesmora_linux peci temp 0x30 2>&1)
expect "the host that stays: Ping() and GetTemp() of 0x30 agree with the tool ($tool)" \
    "ping ok; temp ok ${tool% C}" "$(round 1)"

# A new reading, 31.25 degrees below Tjmax: 68.75 C.
knob 0x30 temp -2000
settle
echo >&4
expect "the host's next round reads the new reading" "ping ok; temp ok 68.75" "$(round 2)"
die=$(cat "$cpu0/temp1_input")
expect "cpu0: temp1_input follows it" 68750 "$die"
expect "peci temp 0x30 reads it at its next call" "$(celsius "$die") C (exit 0)" "$(peci_temp 0x30)"

# CPU 0 stops answering: every transfer to it times out.
knob 0x30 answers 0
settle
reason="$cpu0/temp1_input (peci_cputemp.cpu0): Connection timed out"
echo >&4
expect "a CPU that stops answering: the host's Ping() and GetTemp() fail with ETIMEDOUT" \
    "ping failed 110: client 0x30 command 0x00: $reason; temp failed 110: client 0x30 command 0x01: $reason" \
    "$(round 3)"
expect "a CPU that stops answering: peci temp 0x30 fails with the reason, exit 1" \
    "vesmora: peci temp 0x30: operation failed (status 1): issue_peci_cmd returned -1 (client 0x30 command 0x01: $reason) (exit 1)" \
    "$(peci_temp 0x30)"
knob 0x30 answers 1
echo >&4
expect "answering again: the host's next round reads it" "ping ok; temp ok 68.75" "$(round 4)"
expect "answering again: peci temp 0x30 reads it" "68.75 C (exit 0)" "$(peci_temp 0x30)"

# GetTemp()'s error code 0x8000 is no temperature: peci-cputemp answers EIO.
knob 0x30 temp -32768
settle
echo >&4
reason="$cpu0/temp1_input (peci_cputemp.cpu0): Input/output error"
expect "GetTemp's error code: the host's Ping() and GetTemp() fail with EIO" \
    "ping failed 5: client 0x30 command 0x00: $reason; temp failed 5: client 0x30 command 0x01: $reason" \
    "$(round 5)"
knob 0x30 temp -2000

# hwmon numbers are reused: with both CPUs' devices removed and only 0x31
# answering, the rescan gives CPU 1 the number CPU 0 had. The host on 0x30
# must then fail, never answer CPU 1's temperature (67 C), and find CPU 0
# at its new number once it is back.
echo 1 > /sys/bus/peci/devices/0-30/remove
echo 1 > /sys/bus/peci/devices/0-31/remove
knob 0x30 answers 0
echo 1 > /sys/bus/peci/rescan
expect "CPU 1, found again alone, has CPU 0's former hwmon device $cpu0" "$cpu0" \
    "$(named hwmon peci_cputemp.cpu1)"
echo >&4
missing="no hwmon device peci_cputemp.cpu0 in /sys/class/hwmon: No such file or directory"
expect "the host on 0x30 fails naming its missing device, never answering CPU 1's temperature" \
    "ping failed 2: client 0x30 command 0x00: $missing; temp failed 2: client 0x30 command 0x01: $missing" \
    "$(round 6)"
knob 0x30 answers 1
echo 1 > /sys/bus/peci/rescan
echo >&4
expect "CPU 0 back as $(named hwmon peci_cputemp.cpu0): the host finds it there" \
    "ping ok; temp ok 68.75" "$(round 7)"
release

# A CPU that starts answering at 0x32 is found by the PECI core's rescan,
# and gone again once its device is removed.
knob 0x32 answers 1
echo 1 > /sys/bus/peci/rescan
cpu2=$(named hwmon peci_cputemp.cpu2)
expect "after a rescan, a CPU answering at 0x32: hwmon device peci_cputemp.cpu2" \
    peci_cputemp.cpu2 "$(cat "$cpu2/name" 2>&1)"
die=$(cat "$cpu2/temp1_input")
expect "cpu2: temp1_input from the controller's start values (Tjmax 100 C, 45 below)" 55000 "$die"
expect "peci temp 0x32 equals cpu2's temp1_input" "$(celsius "$die") C (exit 0)" "$(peci_temp 0x32)"
echo 1 > /sys/bus/peci/devices/0-32/remove
knob 0x32 answers 0
expect "0x32 removed: peci temp 0x32 names the missing device again" \
    "vesmora: peci temp 0x32: operation failed (status 1): issue_peci_cmd returned -1 (client 0x32 command 0x01: no hwmon device peci_cputemp.cpu2 in /sys/class/hwmon: No such file or directory) (exit 1)" \
    "$(peci_temp 0x32)"
