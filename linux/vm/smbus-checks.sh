#!/bin/sh
# Checks of the SMBus mappings on an adapter without plain I2C: i2c-stub
# with a register device at 0x50 (x86-64 machine, modprobe i2c-stub
# chip_addr=0x50), each against i2cget/i2cset. Prints "N passed, M failed";
# exit status 1 when a check failed. VESMORA and SBIN as in guest-checks.sh.
set -u

VESMORA=${VESMORA:-vesmora}
SBIN=${SBIN:-/usr/sbin}
DRIVERS=libvesmora_linux_i2c.so,libvesmora_linux_gpio.so,libvesmora_linux_fan.so,libvesmora_linux_peci.so
A=0x50
passed=0
failed=0

v() { "$VESMORA" --drivers "$DRIVERS" "$@"; }
check() {
    if [ "$2" = "$3" ]; then passed=$((passed + 1)); echo "ok: $1: $2"
    else failed=$((failed + 1)); echo "FAIL: $1: got '$2', want '$3'"; fi
}
# The driver's own result, from the trace line of the one driver call.
result() { v --trace "$@" 2>&1 | sed -n 's/^trace: i2c_[a-z_]* .* -> \(-*[0-9]*\).*/\1/p'; }

B=$("$SBIN"/i2cdetect -l | awk '/SMBus stub/ { sub("i2c-", "", $1); print $1; exit }')
[ -n "$B" ] || { echo "no i2c-stub adapter (modprobe i2c-stub chip_addr=0x50)"; exit 2; }

v i2c set "$B" $A 0x10 0x5a                                          # write byte data
check "write byte data, i2cget" "$("$SBIN"/i2cget -y "$B" $A 0x10 b)" 0x5a
"$SBIN"/i2cset -y "$B" $A 0x11 0xa5 b
check "read byte data, after i2cset" "$(v i2c get "$B" $A 0x11)" 0xa5
v i2c transfer "$B" $A --write 0x20 0x34 0x12                         # write word data
check "write word data, i2cget w" "$("$SBIN"/i2cget -y "$B" $A 0x20 w)" 0x1234
"$SBIN"/i2cset -y "$B" $A 0x22 0xbeef w
check "read word data, after i2cset w" "$(v i2c transfer "$B" $A --write 0x22 --read 2)" "0xef 0xbe"
check "I2C block read of 4, i2cget i 4" "$(v i2c transfer "$B" $A --write 0x20 --read 4)" \
    "$("$SBIN"/i2cget -y "$B" $A 0x20 i 4)"
v i2c transfer "$B" $A --write 0x11                                   # send byte: the pointer
check "receive byte after send byte, i2cget" "$(v i2c transfer "$B" $A --read 1)" 0xa5
check "quick" "$(result i2c transfer "$B" $A)" 0
check "four bytes written cannot be SMBus: -EOPNOTSUPP" "$(result i2c transfer "$B" $A --write 1 2 3 4)" -95
check "two written and one read cannot be SMBus: -EOPNOTSUPP" "$(result i2c transfer "$B" $A --write 1 2 --read 1)" -95
check "a NACK on i2c-stub is -ENODEV" "$(result i2c get "$B" 0x51 0x00)" -19

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
