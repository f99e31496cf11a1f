#!/bin/sh
# Fans through libvesmora and the Linux fan library on the max31785 (bus 4,
# 0x52; setup.sh binds it), cross-checked with its hwmon files. The example
# configuration makes fan 0 a pwm fan on pwm1/fan1_input and fan 1 an rpm
# fan on pwm2/fan2_target/fan2_input. The device rounds what it is given
# (pwm1 = 100 reads back 39), so a value set through the library is compared
# with what the same value written to the file directly reads back. Then
# PECI, which this kernel lacks.
# shellcheck source=lib.sh
. /vm/lib.sh

# The libraries say why a call fails, on standard error (shown with a failure).
export VESMORA_LINUX_DEBUG=1

hwmon=$(named hwmon max31785)
if [ -z "$hwmon" ]; then
    fail "a hwmon device named max31785"
    exit 0
fi

# direct FILE VALUE: what FILE reads after VALUE is written to it directly;
# FILE is left holding OTHER (the third argument) afterwards.
direct() {
    echo "$2" > "$hwmon/$1" && readback=$(cat "$hwmon/$1") && echo "$3" > "$hwmon/$1" &&
        echo "$readback"
}

# Fan 0, pwm mode, from pwm1_enable 0. Nothing has read pwm1 since boot,
# and until something does the max31785's driver fails a pwm1_enable write
# (it restates the duty cycle from its last reading): the library reads
# pwm1 before it writes pwm1_enable.
echo 0 > "$hwmon/pwm1_enable"
run "fan 0: connect 0 1 1 through the tool" vesmora_linux fan connect 0 1 1
expect "fan 0: pwm1_enable 1 (manual) after the connect" 1 "$(cat "$hwmon/pwm1_enable")"
want=$(direct pwm1 100 200)
before=$(cat "$hwmon/pwm1")
run "fan 0: set 0 100 through the tool" vesmora_linux fan set 0 100
expect "fan 0: pwm1 reads what writing 100 to it directly reads ($want; $before before)" \
    "$want" "$(cat "$hwmon/pwm1")"
speed=$(vesmora_linux fan get 0)
expect "fan 0: the speed read through the library ($speed) equals fan1_input" \
    "$(cat "$hwmon/fan1_input")" "$speed"
expect "fan 0: a duty cycle above 255 fails with exactly -1 (--trace)" -1 "$(driver_result fan set 0 256)"

# Fan 1, rpm mode under the device's closed loop (fan2_target unread so far,
# as pwm1 above).
echo 0 > "$hwmon/pwm2_enable"
run "fan 1: connect 1 2 2 through the tool" vesmora_linux fan connect 1 2 2
# The emulated device answers the first read of pwm2_enable after the
# connect's read of fan2_fault with 1, in RPM mode; the next read, like any
# later one, answers 2. So the second is compared.
cat "$hwmon/pwm2_enable" > /dev/null
expect "fan 1: pwm2_enable 2 (closed loop) after the connect" 2 "$(cat "$hwmon/pwm2_enable")"
want=$(direct fan2_target 5000 0)
run "fan 1: set 1 5000 through the tool" vesmora_linux fan set 1 5000
expect "fan 1: fan2_target reads what writing 5000 to it directly reads ($want)" \
    "$want" "$(cat "$hwmon/fan2_target")"
speed=$(vesmora_linux fan get 1)
expect "fan 1: the speed read through the library ($speed) equals fan2_input" \
    "$(cat "$hwmon/fan2_input")" "$speed"

expect "fan 7, not configured: get fails with exactly -1 (--trace)" -1 "$(driver_result fan get 7)"

# Without VESMORA_LINUX_DEBUG the tool still names the library's reason.
expect "fan 0: a connect to pwm9 names the path and the errno, no switch needed" \
    "vesmora: fan connect 0 9 1: operation failed (status 1): set_fan_connect returned -1 (fan 0 (max31785 at /sys/bus/i2c/devices/4-0052): $hwmon/pwm9: No such file or directory)" \
    "$(VESMORA_LINUX_DEBUG=0 vesmora_linux fan connect 0 9 1 2>&1)"

# fan info: each configured fan, its hwmon device, channels, mode and what
# the files read, writing nothing.
info=$(vesmora_linux fan info)
status=$?
printf '%s\n' "$info" | show
expect "fan info exits 0" 0 "$status"
for fan in "0 pwm1 fan1_input" "1 pwm2 fan2_input"; do
    # shellcheck disable=SC2086 # the fan and its two channels, split on purpose
    set -- $fan
    case $(printf '%s\n' "$info" | awk -v fan="$1" '$1 == fan') in
        *"$hwmon  $2 $3"*) pass "fan info: fan $1 on $hwmon, $2 and $3" ;;
        *) fail "fan info: fan $1 on $hwmon, $2 and $3" "$info" ;;
    esac
done
fan0=$(vesmora_linux --json fan info | tr '{' '\n' | grep '"fan":0,')
expect "fan info --json: fan 0's fan1_input as the file reads it" "\"input\":$(cat "$hwmon/fan1_input")" \
    "$(printf '%s' "$fan0" | grep -o '"input":[0-9]*')"

# PECI: Debian's armmp kernel has no PECI, so no peci_cputemp device.
expect "PECI: no peci_cputemp hwmon device on this kernel" "" \
    "$(grep -l '^peci_cputemp' /sys/class/hwmon/hwmon*/name 2>/dev/null)"
expect "PECI: peci temp fails with exactly -1 (--trace)" -1 "$(driver_result peci temp)"
