#!/bin/sh
# i2c-stub (an SMBus-only adapter, one chip at 0x50) checked with i2c-tools.
# shellcheck source=lib.sh
. /vm/lib.sh

stub_bus
pass "an adapter named 'SMBus stub driver': i2c-$bus"

expect "i2cdetect: the stub chip at 0x50" 50 "$(i2c_cell "$bus" 0x50)"
expect "i2cdetect: nothing at 0x51" -- "$(i2c_cell "$bus" 0x51)"
/usr/sbin/i2cset -y "$bus" 0x50 0x10 0x5a 2>&1 | show
expect "i2cset then i2cget: byte 0x5a at 0x10" 0x5a "$(/usr/sbin/i2cget -y "$bus" 0x50 0x10)"
/usr/sbin/i2cset -y "$bus" 0x50 0x20 0x1234 w 2>&1 | show
expect "i2cset then i2cget: word 0x1234 at 0x20" 0x1234 \
    "$(/usr/sbin/i2cget -y "$bus" 0x50 0x20 w)"
# SMBus only: the adapter offers no plain I2C transfers.
expect "i2cdetect -F: no plain I2C" no \
    "$(/usr/sbin/i2cdetect -F "$bus" | awk '$1 == "I2C" && NF == 2 { print $2 }')"
