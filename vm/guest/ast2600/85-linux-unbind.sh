#!/bin/sh
# The kernel takes a device back from a running host: an I2C controller
# unbound (bus 3, 1e78a200.i2c-bus on aspeed-i2c-bus), a mux's channel
# adapters going with the mux, and a hwmon device unbound (the max31785 at
# 4-0052), each three times under a host that calls every 50 ms and under
# one that holds the device and makes no call (vesmora-linux-i2c-hold).
# Each unbind must finish (10 s bounds a hang; the time is printed against
# the 1 s target, a figure: the kernel first lets a transfer in flight end,
# which can take the adapter's time-out); a call meanwhile fails, naming
# what went; after the bind the host's next call answers what
# i2cget or the hwmon file says. i2c-dev's unbind waits for every open
# descriptor of the adapter, so a library that kept one would hang it.
# shellcheck source=lib.sh
. /vm/lib.sh

# within_10s COMMAND...: runs it in the background and waits for it 10 s
# at most (a bound on a hang, ten times the promise, so a slow emulator
# cannot make it fail); sets took (ms, in 10 ms steps) and finished (1 or
# 0). An unbind that hangs stays in the kernel until the host lets go.
within_10s() {
    rm -f /tmp/unbind.done
    ("$@"; echo $? > /tmp/unbind.done) &
    finished=0
    wait_until 10 0.01 test -e /tmp/unbind.done && finished=1
    took=$((waited * 10))
}

# names_failure N TEXT: whether a failure the host printed after its first
# N lines holds TEXT. The first may not: a transfer in flight as the
# adapter went fails with the kernel's own error (ETIMEDOUT at the
# adapter's time-out), and the calls after it name the removal.
names_failure() {
    sed -n "$(($1 + 1)),\$p" "$out" | grep '^failed' | grep -qF -- "$2"
}

# start_host MODE ARG...: the host that stays (calling: every 50 ms; idle:
# a call at each line written to fd 4), its output in $out, its PID in
# $holder; release ends it.
start_host() {
    mode=$1
    shift
    every=""
    [ "$mode" = calling ] && every="--every 50"
    # shellcheck disable=SC2086 # --every and its value, split on purpose
    hold vesmora-linux-i2c-hold $every "$@"
}

# no_host WHAT UNBIND BIND BACK [NOTE]: one unbind and bind with no host,
# timed and reported as a figure: what the kernel takes by itself, beside
# which the cycles under a host are judged.
no_host() {
    within_10s sh -c "$2"
    if [ "$finished" -eq 0 ]; then
        fail "$1, no host: the unbind finishes" "still waiting after 10 s"
        return
    fi
    sh -c "$3" || fail "$1: bind again"
    wait_until 5 0.01 sh -c "$4"
    pass "$1, no host: the unbind took $took ms (a figure${5:+: $5})"
}

# holds TEXT: true when one of the host's descriptors leads to a file whose
# path holds TEXT.
holds() {
    for fd in /proc/"$holder"/fd/*; do
        case $(readlink "$fd") in *"$1"*) return 0 ;; esac
    done
    return 1
}

# cycles WHAT MODE UNBIND BIND BACK WANT FAILURE HELD: three unbind/bind
# cycles under the running host. UNBIND and BIND are commands, BACK a test
# that the device is back, WANT a command printing what the host's next
# call must answer, FAILURE what the failure must say, HELD what the host
# holds open before each unbind (so that each unbind meets a held device).
cycles() {
    what=$1 mode=$2 unbind=$3 bind=$4 back=$5 want=$6 failure=$7 held=$8
    case $(line_of "$out" 1) in
        "ok "*) pass "$what, $mode host: its first call succeeds" ;;
        *) fail "$what, $mode host: its first call succeeds" "$(cat "$out")"; return ;;
    esac
    for cycle in 1 2 3; do
        if ! holds "$held"; then
            fail "$what, $mode host, cycle $cycle: the host holds $held open before the unbind" \
                "it holds: $(for fd in /proc/"$holder"/fd/*; do readlink "$fd"; done | tr '\n' ' ')"
        fi
        mark=$(wc -l < "$out")
        within_10s sh -c "$unbind"
        if [ "$finished" -eq 0 ]; then
            fail "$what, $mode host, cycle $cycle: the unbind finishes" "still waiting after 10 s"
            release  # lets the kernel finish it
            return
        fi
        pass "$what, $mode host, cycle $cycle: the unbind finished in $took ms (a figure; target 1 s)"
        [ "$mode" = idle ] && echo >&4
        # 10 s at most for a calling host: it calls every 50 ms.
        if wait_until 10 0.01 names_failure "$mark" "$failure"; then
            pass "$what, $mode host, cycle $cycle: a call meanwhile fails, naming it"
        else
            fail "$what, $mode host, cycle $cycle: a call meanwhile fails, naming it" \
                "$(sed -n "$((mark + 1)),\$p" "$out" | head -n 3)"
        fi
        sh -c "$bind" || fail "$what: bind again"
        wait_until 5 0.01 sh -c "$back"
        expected=$(sh -c "$want")
        mark=$(wc -l < "$out")
        [ "$mode" = idle ] && echo >&4
        expect "$what, $mode host, cycle $cycle: the next call after the bind answers what $want does" \
            "ok $expected" "$(line_of "$out" $((mark + 1)))"
    done
}

# ---- the I2C controller of bus 3 ------------------------------------------------
driver=/sys/bus/platform/drivers/aspeed-i2c-bus
# The first unbind also removes the lm75 client that setup.sh made at
# 3-0x49 (new_device clients do not come back with the bind), which takes
# the kernel about 1 s of its own: that one is made with no host.
dev="bus 3 (1e78a200.i2c-bus)"
dev_unbind="echo 1e78a200.i2c-bus > $driver/unbind"
dev_bind="echo 1e78a200.i2c-bus > $driver/bind"
dev_back="[ -c /dev/i2c-3 ]"
no_host "$dev" "$dev_unbind" "$dev_bind" "$dev_back" "it removes the lm75 client at 3-0x49 too, most of the time"
for mode in calling idle; do
    start_host "$mode" 3 0x48 0x01
    cycles "$dev" "$mode" "$dev_unbind" "$dev_bind" "$dev_back" "/usr/sbin/i2cget -y 3 0x48 1" \
        "/dev/i2c-3: the adapter was removed" /dev/i2c-3
    release
done
# The unbind took the clients made with new_device with it: the second
# tmp105 goes back to lm75, as setup.sh had it.
echo tmp105 0x49 > /sys/bus/i2c/devices/i2c-3/new_device || fail "bind the tmp105 at 3-0049 to lm75 again"

# ---- a mux's channel adapter --------------------------------------------------
# The pca9548 at 3-0x70 (bound here with new_device, deleted with
# delete_device), a tmp105 at 0x4a behind its channel 0.
mux_channel() {
    adapter=/sys/bus/i2c/devices/3-0070/channel-0
    [ -e "$adapter" ] && basename "$(readlink "$adapter")" | sed 's/^i2c-//'
}
echo pca9548 0x70 > /sys/bus/i2c/devices/i2c-3/new_device || fail "bind the pca9548 at 3-0x70"
channel=$(mux_channel)
if [ -z "$channel" ]; then
    fail "the pca9548 at 3-0x70 has a channel 0 adapter" "$(ls /sys/bus/i2c/devices/3-0070 2>&1)"
else
    dev="mux channel 0 (bus $channel)"
    dev_unbind="echo 0x70 > /sys/bus/i2c/devices/i2c-3/delete_device"
    dev_bind="echo pca9548 0x70 > /sys/bus/i2c/devices/i2c-3/new_device"
    dev_back="[ -c /dev/i2c-$channel ]"
    no_host "$dev" "$dev_unbind" "$dev_bind" "$dev_back"
    for mode in calling idle; do
        start_host "$mode" "$channel" 0x4a 0x01
        cycles "$dev" "$mode" "$dev_unbind" "$dev_bind" "$dev_back" "/usr/sbin/i2cget -y $channel 0x4a 1" \
            "/dev/i2c-$channel: the adapter was removed" "/dev/i2c-$channel"
        release
    done
    echo 0x70 > /sys/bus/i2c/devices/i2c-3/delete_device
fi

# ---- the hwmon device of the max31785 --------------------------------------------
# Its driver unbound: hwmon removes the device and its attributes at once
# (held descriptors answer ENODEV; kernfs waits only for a read in
# progress), and the bind makes a new hwmonN, which the fan library finds
# by its name and device link. The commands run in a shell of their own
# (sh -c), without lib.sh's functions: the device's name file is found
# with grep.
dev="hwmon max31785 (4-0052)"
dev_unbind="echo 4-0052 > /sys/bus/i2c/drivers/max31785/unbind"
dev_bind="echo 4-0052 > /sys/bus/i2c/drivers/max31785/bind"
dev_name_file="grep -l '^max31785\$' /sys/class/hwmon/*/name"
dev_back="[ -n \"\$($dev_name_file)\" ]"
dev_input="cat \$(dirname \$($dev_name_file))/fan1_input"
no_host "$dev" "$dev_unbind" "$dev_bind" "$dev_back"
for mode in calling idle; do
    start_host "$mode" --fan 0
    cycles "$dev" "$mode" "$dev_unbind" "$dev_bind" "$dev_back" "$dev_input" "fan 0 (max31785" /fan1_input
    release
done
sh -c "$dev_back" && expect "the max31785's speed reads the same through the tool afterwards" \
    "$(sh -c "$dev_input")" "$(vesmora_linux fan get 0)"

# ---- GPIO ------------------------------------------------------------------------
# gpio-aspeed registers with platform_driver_probe: the controller has no
# bind or unbind file, so its driver never lets it go. (gpiolib itself does
# not wait for a chip's descriptors; the library's tests cover that.)
expect "the GPIO controllers offer no unbind (gpio_aspeed)" "" \
    "$(ls /sys/bus/platform/drivers/gpio_aspeed/unbind 2>/dev/null)"
