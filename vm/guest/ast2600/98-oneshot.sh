#!/bin/sh
# The one-shot command, `vesmora --drivers linux -y i2c get 3 0x48 1`
# (VESMORA_LINUX), on the tmp105's configuration register, each run a whole
# process, against two others making the same read in turn, 100 rounds
# after 5 that are not counted (bench/oneshot): `i2cget -y 3 0x48 1`, and
# vesmora-oneshot-floor, the least a C host of libvesmora does for it (load
# libvesmora and the four Linux libraries with dlopen, one call). A ratio is
# the median of the rounds' ratios: the two commands of a round run moments
# apart, so load on the host, which comes and goes, slows both. Every
# command runs without address randomisation (--fixed-addresses): QEMU
# translates code again at each new address, in every process, a cost of
# the emulator that a board's processor does not have, and that would
# weigh on the program with the most code, whatever it does.
#
# Judged: the tool at most 1.2 times the C host. The tool's target, at most
# 1.5 times i2cget, is printed and said met or missed, not judged: the C
# host itself takes 1.4 to 1.6 times i2cget here, more the busier the host
# (docs/performance.md, "A one-shot command's start-up"), so a limit on the
# tool against i2cget alone would fail on a busy machine for the libraries'
# loading, which no host avoids; against the C host it holds the tool's own
# start-up, what the tool can change, on any load.
# shellcheck source=lib.sh
. /vm/lib.sh

# The Linux libraries by their paths in the plugin folder, where the loader
# does not look by itself.
plugins=$VM_LIBDIR/vesmora
floor="$VM_TESTS/bin/vesmora-oneshot-floor --drivers \
$plugins/libvesmora_linux_i2c.so,$plugins/libvesmora_linux_gpio.so,$plugins/libvesmora_linux_fan.so,$plugins/libvesmora_linux_peci.so \
3 0x48 1"
i2cget="/usr/sbin/i2cget -y 3 0x48 1"

# bench COMMAND... -- BASELINE...: the one-shot benchmark (benchmark), whose
# figures then answer figure; false when it failed ($status).
bench() {
    benchmark "$VM_TESTS/bin/vesmora-oneshot-bench" --runs 100 --warmup 5 --fixed-addresses "$@"
}
# timing NAME: "R times NAME (median T against T ms, F and F page faults)".
timing() {
    echo "$(figure ratio) times $1 (median $(figure command_ms) against $(figure baseline_ms) ms, \
$(figure command_faults) and $(figure baseline_faults) page faults)"
}

# shellcheck disable=SC2086 # the commands' words, split on purpose
if bench $VESMORA_LINUX i2c get 3 0x48 1 -- $i2cget; then
    if awk -v r="$(figure ratio)" 'BEGIN { exit !(r <= 1.5) }'; then
        verdict="within the target of 1.5"
    else
        verdict="above the target of 1.5"
    fi
    pass "one-shot: vesmora i2c get 3 0x48 1 takes $(timing "i2cget -y 3 0x48 1"): $verdict (a figure, not judged)"
else
    fail "one-shot: the benchmark of the tool against i2cget ran" "exit status $status"
fi
# shellcheck disable=SC2086
if bench $floor -- $i2cget; then
    pass "one-shot: the C host takes $(timing i2cget) (a figure, not judged)"
else
    fail "one-shot: the benchmark of the C host against i2cget ran" "exit status $status"
fi
# shellcheck disable=SC2086
if bench $VESMORA_LINUX i2c get 3 0x48 1 -- $floor; then
    if awk -v r="$(figure ratio)" 'BEGIN { exit !(r <= 1.2) }'; then
        pass "one-shot: vesmora i2c get 3 0x48 1 takes $(timing "the C host making the same call") (at most 1.2)"
    else
        fail "one-shot: vesmora i2c get 3 0x48 1 takes $(timing "the C host making the same call") (at most 1.2)"
    fi
else
    fail "one-shot: the benchmark of the tool against the C host ran" "exit status $status"
fi
