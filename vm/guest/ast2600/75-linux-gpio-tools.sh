#!/bin/sh
# libgpiod's habits through the tool on the Linux driver libraries: the
# chips as gpiodetect lists them, a chip and an offset where a pin is
# expected (by the numbering of the example configuration, and by a
# configuration that maps a pin elsewhere), gpio find against gpiofind, and
# gpio watch on an input the host toggles (pin 2, gpioA2).
# shellcheck source=lib.sh
. /vm/lib.sh

# json_pin ARG...: the "pin" the tool names under --json.
json_pin() {
    vesmora_linux --json "$@" | sed -n 's/.*"pin":\([0-9]*\).*/\1/p'
}

expect "gpio detect lists the chips as gpiodetect" "$(/usr/bin/gpiodetect)" "$(vesmora_linux gpio detect)"
host qom-set /machine/soc/gpio gpioA2 on
for chip in gpiochip0 /dev/gpiochip0 1e780000.gpio; do
    expect "gpio get $chip 2 is pin 2 (gpioA2, driven on)" 1 "$(vesmora_linux gpio get "$chip" 2)"
done
expect "gpiochip1's line 0 is pin 208, after gpiochip0's 208 lines" 208 "$(json_pin gpio get gpiochip1 0)"
printf 'gpio numbering chips\ngpio 250 chip 1e780000.gpio 2\n' > /tmp/mapped.conf
expect "a configuration that maps pin 250 to gpiochip0's line 2: the chip and offset name pin 250" 250 \
    "$(VESMORA_LINUX_CONFIG=/tmp/mapped.conf json_pin gpio get gpiochip0 2)"

# gpio find: the first named line, if the device tree names any, as gpiofind.
named=$(/usr/bin/gpioinfo gpiochip0 | awk '$1 == "line" && $3 != "unnamed" { gsub(/"/, "", $3); print $3; exit }')
if [ -n "$named" ]; then
    expect "gpio find $named: the pin of gpiofind's line ($(/usr/bin/gpiofind "$named"))" \
        "$(/usr/bin/gpiofind "$named" | awk '$1 == "gpiochip0" { print $2 }')" "$(vesmora_linux gpio find "$named")"
else
    pass "gpio find: the device tree names no line of gpiochip0 (nothing to find)"
fi
/usr/bin/gpiofind NO_SUCH_LINE > /dev/null 2>&1
expect "gpio find NO_SUCH_LINE exits 1, as gpiofind" "$?" \
    "$(vesmora_linux gpio find NO_SUCH_LINE > /dev/null 2>&1; echo $?)"

# gpio watch: the host toggles gpioA2 until the watch has seen two changes
# (each toggle waits for the host's answer, which takes longer than the
# watch's period); a bounded number of toggles, never a time limit.
host qom-set /machine/soc/gpio gpioA2 off
vesmora_linux gpio watch 2 --count 2 --period 1 > /tmp/watch.out 2>&1 &
watcher=$!
level=off
for _ in $(seq 1 60); do
    kill -0 "$watcher" 2> /dev/null || break
    if [ "$level" = off ]; then level=on; else level=off; fi
    host qom-set /machine/soc/gpio gpioA2 "$level"
    sleep 0.2
done
if kill -0 "$watcher" 2> /dev/null; then
    kill "$watcher"
    fail "gpio watch 2 --count 2: two changes seen in 60 toggles" "$(cat /tmp/watch.out)"
else
    wait "$watcher"
    expect "gpio watch 2 --count 2: exit status" 0 "$?"
    expect "gpio watch: two events, as gpiomon prints them" 2 \
        "$(grep -c '^event: \( RISING\|FALLING\) EDGE pin: 2 timestamp: \[ *[0-9]*\.[0-9]\{9\}\]$' /tmp/watch.out)"
    show < /tmp/watch.out
fi
