#!/bin/sh
# The one-shot command against i2cget on the same device, the tmp105's
# configuration register: `vesmora --drivers linux -y i2c get 3 0x48 1`
# (VESMORA_LINUX) and `i2cget -y 3 0x48 1`, each as a whole process, in
# turn, 100 rounds after 5 that are not counted (bench/oneshot). The ratio
# is the median of the rounds' ratios: the two commands run moments apart,
# so load on the host, which comes and goes, slows both. Judged: at most
# 1.5. The least a C host needs for the same call (the same libraries,
# vesmora-oneshot-floor) is printed beside it, not judged.
# shellcheck source=lib.sh
. /vm/lib.sh

bench() {
    output=$("$VM_TESTS/bin/vesmora-oneshot-bench" --runs 100 --warmup 5 "$@" -- /usr/sbin/i2cget -y 3 0x48 1 2>&1)
    status=$?
    printf '%s\n' "$output" | show
    figures=$(printf '%s\n' "$output" | sed -n 's/^figures: //p')
    [ "$status" -eq 0 ] && [ -n "$figures" ]
}
# figure NAME: one value of the last figures line.
figure() {
    printf '%s\n' "$figures" | tr ' ' '\n' | sed -n "s/^$1=//p"
}

# shellcheck disable=SC2086 # the tool's words, split on purpose
if bench $VESMORA_LINUX i2c get 3 0x48 1; then
    ratio=$(figure ratio)
    detail="median $(figure command_ms) ms against i2cget's $(figure baseline_ms) ms ($(figure command_faults) and \
$(figure baseline_faults) page faults)"
    if awk -v r="$ratio" 'BEGIN { exit !(r <= 1.5) }'; then
        pass "one-shot: vesmora i2c get 3 0x48 1 takes $ratio times i2cget -y 3 0x48 1 (at most 1.5): $detail"
    else
        fail "one-shot: vesmora i2c get 3 0x48 1 takes $ratio times i2cget -y 3 0x48 1 (at most 1.5)" "$detail"
    fi
else
    fail "one-shot: the benchmark ran" "exit status $status"
fi
# The Linux libraries by their paths in the plugin folder, where the loader
# does not look by itself.
plugins=$VM_LIBDIR/vesmora
if bench "$VM_TESTS/bin/vesmora-oneshot-floor" --drivers "$plugins/libvesmora_linux_i2c.so,$plugins/libvesmora_linux_gpio.so,$plugins/libvesmora_linux_fan.so,$plugins/libvesmora_linux_peci.so" 3 0x48 1; then
    pass "one-shot: a C host making the same call through the same libraries takes $(figure ratio) times i2cget" \
        "(a figure, not judged)"
else
    fail "one-shot: the C host's benchmark ran" "exit status $status"
fi
