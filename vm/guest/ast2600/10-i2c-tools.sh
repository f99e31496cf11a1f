#!/bin/sh
# The emulated I2C devices, checked with i2c-tools (by full path: busybox's
# own applets of the same names come first otherwise).
# shellcheck source=lib.sh
. /vm/lib.sh

# Each device answers where QEMU's command line or the board put it; "UU"
# where a kernel driver holds it (the max31785 and the second tmp105 bound by
# setup.sh, the board's EEPROM and tmp105 bound by at24 and lm75 from the
# device tree).
expect "i2cdetect: tmp105 at 3-0x48" 48 "$(i2c_cell 3 0x48)"
expect "i2cdetect: EEPROM at 3-0x51" 51 "$(i2c_cell 3 0x51)"
expect "i2cdetect: nothing at 3-0x50" -- "$(i2c_cell 3 0x50)"
expect "i2cdetect: second tmp105 at 3-0x49 held by lm75" UU "$(i2c_cell 3 0x49)"
expect "i2cdetect: max31785 at 4-0x52 held by its driver" UU "$(i2c_cell 4 0x52)"
expect "i2cdetect: board EEPROM at 7-0x50 held by at24" UU "$(i2c_cell 7 0x50)"
expect "i2cdetect: board tmp105 at 8-0x4d held by lm75" UU "$(i2c_cell 8 0x4d)"

# The temperature the host injects, read back from the tmp105's temperature
# register (9-bit default resolution: whole degrees in the first byte, the
# half degree in the top bit of the second), once as a combined I2C transfer
# and once as an SMBus word (low byte first).
if host qom-set /machine/peripheral/t0 temperature 42500; then
    expect "tmp105 at 42.5 C: i2ctransfer reads 0x2a 0x80" "0x2a 0x80" \
        "$(/usr/sbin/i2ctransfer -y 3 w1@0x48 0x00 r2)"
    expect "tmp105 at 42.5 C: i2cget word reads 0x802a" 0x802a \
        "$(/usr/sbin/i2cget -y 3 0x48 0x00 w)"
fi
if host qom-set /machine/peripheral/t0 temperature -12000; then
    expect "tmp105 at -12.0 C: i2ctransfer reads 0xf4 0x00" "0xf4 0x00" \
        "$(/usr/sbin/i2ctransfer -y 3 w1@0x48 0x00 r2)"
fi

# The 4 KiB EEPROM takes a two-byte word address: bytes written at 0x0ff0
# read back there, and 0x00f0 (same low byte) is untouched.
/usr/sbin/i2ctransfer -y 3 w6@0x51 0x0f 0xf0 0xde 0xad 0xbe 0xef 2>&1 | show
expect "EEPROM: 4 bytes written at 0x0ff0 read back" "0xde 0xad 0xbe 0xef" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0f 0xf0 r4)"
expect "EEPROM: 0x00f0 untouched by the write at 0x0ff0" "0x00 0x00 0x00 0x00" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x00 0xf0 r4)"
