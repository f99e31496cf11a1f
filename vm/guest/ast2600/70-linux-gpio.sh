#!/bin/sh
# GPIO through libvesmora and the Linux GPIO library on the 1e780000
# controller: gpiochip0, whose line N is pin N in the default numbering
# (which the AST2600's example configuration keeps; the AST2500, which runs
# this file too, has the same controller and no configuration), cross-checked
# with gpioinfo, the kernel's debugfs and the emulated pins themselves
# (qom-get), never with gpioget, which would request the line as an input.
# Pins: 1 (gpioA1) an input the host drives, 9 (gpioB1) an output set with
# one-shot tool calls, 16 (gpioC0) checked within one process by the
# plain-C host.
# shellcheck source=lib.sh
. /vm/lib.sh

# line_info N: what gpioinfo says of gpiochip0's line N: consumer, direction
# and polarity ("unused output active-high").
line_info() {
    /usr/bin/gpioinfo gpiochip0 | awk -v line="$1:" '$1 == "line" && $2 == line { print $4, $5, $6 }'
}

expect "gpiochip0 is the 1e780000 controller, as the configuration expects" "[1e780000.gpio]" \
    "$(/usr/bin/gpiodetect | awk '$1 == "gpiochip0" { print $2 }')"

# An input driven by the host.
for level in on:1 off:0 on:1; do
    host qom-set /machine/soc/gpio gpioA1 "${level%:*}" || continue
    expect "pin 1: gpioA1 driven ${level%:*} by the host, read ${level#*:} through the library" \
        "${level#*:}" "$(vesmora_linux gpio get 1)"
done
expect "pin 1: direction input (0)" 0 "$(vesmora_linux gpio get 1 --direction)"
expect "pin 1: setting the level of an input fails with exactly -1 (--trace)" -1 \
    "$(driver_result gpio set 1 1)"

# One-shot tool calls: each process releases the line when it ends; the
# controller keeps the direction and level, the kernel not the request.
run "pin 9: made an output through the tool" vesmora_linux gpio set 9 out --direction
expect "pin 9: gpioinfo shows line 9 an output, released" "unused output active-high" "$(line_info 9)"
expect "pin 9: direction read back through the library" 1 "$(vesmora_linux gpio get 9 --direction)"
for level in 1:on 0:off 1:on; do
    vesmora_linux gpio set 9 "${level%:*}" 2>&1 | show
    expect "pin 9: set ${level%:*} through the tool, the host reads gpioB1 ${level#*:}" \
        "${level#*:}" "$(host qom-get /machine/soc/gpio gpioB1)"
done
expect "pin 9: level read back through the library" 1 "$(vesmora_linux gpio get 9)"
expect "pin 9: reading the level left the output driving it" on "$(host qom-get /machine/soc/gpio gpioB1)"
expect "pin 9: reading left the line an output" "unused output active-high" "$(line_info 9)"

# Within one process: the C host sets direction, levels and the polarity,
# reads each back and asks gpioinfo and debugfs while it holds the line; it
# also reads pin 1, driven on above. Each of its lines is a result here.
linux_host vesmora-gpio-host --gpioinfo "/usr/bin/gpioinfo gpiochip0" \
    --debugfs /sys/kernel/debug/gpio --input 1=1 16 > /tmp/gpio-host.out 2>&1
status=$?
while IFS= read -r line; do
    case $line in
        "ok: "*) pass "C host: ${line#ok: }" ;;
        "FAIL: "*) fail "C host: ${line#FAIL: }" ;;
        *) printf '%s\n' "$line" | show ;;
    esac
done < /tmp/gpio-host.out
expect "C host: exit status" 0 "$status"
# It ended as an active-low output at logical 0, so high on the pin. The
# controller keeps that level; the kernel dropped the polarity with the
# request.
expect "pin 16: after the C host, the host reads gpioC0 on (active-low 0)" on \
    "$(host qom-get /machine/soc/gpio gpioC0)"
expect "pin 16: after the C host, the line is released and active-high again" \
    "unused output active-high" "$(line_info 16)"
expect "pin 16: a new process reads the polarity high (1)" 1 "$(vesmora_linux gpio get 16 --polarity)"
