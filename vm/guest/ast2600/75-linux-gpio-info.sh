#!/bin/sh
# gpio info on the Linux GPIO library: every line of both controllers,
# without requesting a line the kernel marks used (pins muxed to other
# functions, the regulators' lines), so the command exits 0 and the kernel
# logs nothing; the used lines and their consumers are those gpioinfo shows.
# shellcheck source=lib.sh
. /vm/lib.sh

dmesg > /tmp/dmesg.before
vesmora_linux gpio info > /tmp/info.out 2> /tmp/info.err
status=$?
dmesg > /tmp/dmesg.after
expect "gpio info exits 0" 0 "$status"
expect "gpio info: nothing on standard error" "" "$(cat /tmp/info.err)"
expect "gpio info: the kernel log unchanged (the lines it added)" "" \
    "$(tail -n +$(($(wc -l < /tmp/dmesg.before) + 1)) /tmp/dmesg.after)"
expect "gpio info: a row for each line of both controllers (gpioinfo's count)" \
    "$(/usr/bin/gpioinfo | grep -c '^	line ')" "$(wc -l < /tmp/info.out)"

# "CHIP OFFSET CONSUMER" of each used line: gpioinfo's consumer column is
# the word before the direction.
used_by_gpioinfo=$(/usr/bin/gpioinfo | awk '
    /^gpiochip/ { chip = $1 }
    /\[used\]/ {
        offset = $2; sub(":", "", offset)
        for (k = 3; k <= NF; ++k) if ($k == "input" || $k == "output") break
        print chip, offset, $(k - 1)
    }')
used_by_tool=$(awk '$NF == "[used]" { print $(NF - 3), $(NF - 2), $(NF - 1) }' /tmp/info.out)
expect "gpio info: the used lines and their consumers are gpioinfo's ($(printf '%s\n' "$used_by_tool" | wc -l) lines)" \
    "$used_by_gpioinfo" "$used_by_tool"
expect "gpio info: a used line's level is not read" "-" \
    "$(awk '$NF == "[used]" { print $6; exit }' /tmp/info.out)"
