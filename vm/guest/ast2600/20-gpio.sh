#!/bin/sh
# GPIO with libgpiod's tools on the 3.3 V controller at 0x1e780000: an input
# driven by the host (pin A0, line 0) read in the guest, and an output set
# in the guest (pin B0, line 8) read by the host.
# shellcheck source=lib.sh
. /vm/lib.sh

chip=$(/usr/bin/gpiodetect | awk '$2 == "[1e780000.gpio]" { print $1 }')
if [ -z "$chip" ]; then
    /usr/bin/gpiodetect 2>&1 | show
    fail "gpiodetect lists the controller 1e780000.gpio"
    exit 0
fi
pass "gpiodetect lists the controller 1e780000.gpio as $chip"

for level in on:1 off:0 on:1; do
    if host qom-set /machine/soc/gpio gpioA0 "${level%:*}"; then
        expect "gpioA0 driven ${level%:*} by the host: gpioget $chip 0 reads ${level#*:}" \
            "${level#*:}" "$(/usr/bin/gpioget "$chip" 0)"
    fi
done

# QEMU's model drops a level written while the pin is still an input, so the
# first gpioset only makes B0 an output. The level stays after gpioset exits
# and releases the line.
/usr/bin/gpioset "$chip" 8=0
for level in 1:on 0:off 1:on; do
    /usr/bin/gpioset "$chip" "8=${level%:*}"
    expect "gpioset $chip 8=${level%:*}: the host reads gpioB0 ${level#*:}" \
        "${level#*:}" "$(host qom-get /machine/soc/gpio gpioB0)"
done
