#!/bin/sh
# I2C through libvesmora and the Linux I2C library (vesmora_linux: the tool
# on the four open driver libraries), each result cross-checked with
# i2c-tools on the same device: the tmp105 (3-0x48) and the 4 KiB EEPROM
# (3-0x51, two address bytes) on bus 3, and a NACK at 3-0x50, where nothing
# answers. Both devices are free for i2c-dev (setup.sh binds neither).
# shellcheck source=lib.sh
. /vm/lib.sh

# millidegrees "0xHH 0xLL": the tmp105's temperature register (two's
# complement in 1/256 degree steps, high byte first) in millidegrees C.
millidegrees() {
    # shellcheck disable=SC2086 # the two bytes, split on purpose
    set -- $1
    raw=$((($1 << 8) | $2))
    [ "$raw" -ge 32768 ] && raw=$((raw - 65536))
    echo $((raw * 1000 / 256))
}

# The configuration register, one byte: written through the library and read
# back through it and with i2cget; then written with i2cset and read through
# the library. 0x60 sets 12-bit resolution, which the temperature below needs.
run "tmp105: configuration 0x20 written through the library" vesmora_linux i2c set 3 0x48 0x01 0x20
expect "tmp105: configuration read back through the library" 0x20 "$(vesmora_linux i2c get 3 0x48 0x01)"
expect "tmp105: configuration, i2cget reads the same" 0x20 "$(/usr/sbin/i2cget -y 3 0x48 0x01 b)"
/usr/sbin/i2cset -y 3 0x48 0x01 0x60 b 2>&1 | show
expect "tmp105: configuration 0x60 written with i2cset, read through the library" 0x60 \
    "$(vesmora_linux i2c get 3 0x48 0x01)"

# The temperature register equals what the host injected: 12 bits, so
# sixteenths of a degree, above and below zero.
for injected in 23625 -5250; do
    host qom-set /machine/peripheral/t0 temperature "$injected" || continue
    bytes=$(vesmora_linux i2c transfer 3 0x48 --write 0x00 --read 2)
    expect "tmp105 at $injected millidegrees: the temperature register read through the library ($bytes)" \
        "$injected" "$(millidegrees "$bytes")"
    expect "tmp105 at $injected millidegrees: i2ctransfer reads the same bytes" "$bytes" \
        "$(/usr/sbin/i2ctransfer -y 3 w1@0x48 0x00 r2)"
done
/usr/sbin/i2cset -y 3 0x48 0x01 0x00 b 2>&1 | show  # back to the power-on resolution

# The EEPROM takes a two-byte word address, high byte first: bytes written
# through the library read back through it and with i2ctransfer, bytes
# written with i2ctransfer read through the library, and 256 bytes read both
# ways alike.
written="0x11 0x22 0x33 0x44 0x55 0x66 0x77 0x88"
# shellcheck disable=SC2086 # the bytes, split on purpose
run "EEPROM: 8 bytes written at 0x0a20 through the library" \
    vesmora_linux i2c transfer 3 0x51 --write 0x0a 0x20 $written
expect "EEPROM: the 8 bytes at 0x0a20 read back through the library" "$written" \
    "$(vesmora_linux i2c transfer 3 0x51 --write 0x0a 0x20 --read 8)"
expect "EEPROM: the 8 bytes at 0x0a20, i2ctransfer reads the same" "$written" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0a 0x20 r8)"
/usr/sbin/i2ctransfer -y 3 w6@0x51 0x0b 0x30 0xca 0xfe 0xf0 0x0d 2>&1 | show
expect "EEPROM: 4 bytes written at 0x0b30 with i2ctransfer, read through the library" \
    "0xca 0xfe 0xf0 0x0d" "$(vesmora_linux i2c transfer 3 0x51 --write 0x0b 0x30 --read 4)"
expect "EEPROM: 256 bytes from 0x0a00, the library and i2ctransfer read the same" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0a 0x00 r256)" \
    "$(vesmora_linux i2c transfer 3 0x51 --write 0x0a 0x00 --read 256)"

# A NACK: the driver answers the kernel's errno unchanged, -ENXIO on the
# aspeed controller, for a combined transfer and a write alone; the tool
# fails; i2ctransfer fails with the same errno, and the library's diagnostic
# line names it as libc does.
vesmora_linux i2c get 3 0x50 0x00 2>&1 | show
expect "NACK at 3-0x50: the tool exits 1" 1 "$(vesmora_linux i2c get 3 0x50 0x00 >/dev/null 2>&1; echo $?)"
expect "NACK at 3-0x50: i2c_writeread answers -ENXIO (--trace)" -6 "$(driver_result i2c get 3 0x50 0x00)"
expect "NACK at 3-0x50: i2c_master_write answers -ENXIO (--trace)" -6 \
    "$(driver_result i2c set 3 0x50 0x00 0x00)"
tools=$(/usr/sbin/i2ctransfer -y 3 w1@0x50 0x00 r1 2>&1)
expect "NACK at 3-0x50: i2ctransfer fails with ENXIO" \
    "Error: Sending messages failed: No such device or address" "$tools"
expect "NACK at 3-0x50: the library's diagnostic (VESMORA_LINUX_DEBUG) names the same errno" \
    "${tools##*: }" \
    "$(VESMORA_LINUX_DEBUG=1 vesmora_linux i2c get 3 0x50 0x00 2>&1 | sed -n 's/^vesmora-linux-i2c: .*: //p')"
