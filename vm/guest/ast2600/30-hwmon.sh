#!/bin/sh
# The max31785 fan controller (bound by setup.sh) through hwmon: its fan,
# PWM and target files are there and its tachometers read as numbers.
# shellcheck source=lib.sh
. /vm/lib.sh

hwmon=$(named hwmon max31785)
if [ -z "$hwmon" ]; then
    fail "a hwmon device named max31785"
    exit 0
fi
pass "a hwmon device named max31785: $hwmon"

missing=""
for fan in 1 2 3 4 5 6; do
    for file in "fan${fan}_input" "pwm$fan" "fan${fan}_target"; do
        [ -r "$hwmon/$file" ] || missing="$missing $file"
    done
done
expect "max31785: fan1..6_input, pwm1..6, fan1..6_target present" "" "$missing"

speed=$(cat "$hwmon/fan1_input" 2>&1)
case $speed in
    '' | *[!0-9]*) fail "max31785: fan1_input reads a number" "read '$speed'" ;;
    *) pass "max31785: fan1_input reads a number ($speed)" ;;
esac
