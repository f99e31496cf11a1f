#!/bin/sh
# Kernel drivers come first: the Linux I2C library refuses an address that a
# kernel driver holds, as i2c-tools do, unless forced (-f). The tool's scan
# shows UU exactly where i2cdetect does; a write to the board's EEPROM
# under at24 is refused and the driver's view stays true; -f writes; and a
# driver bound while a host runs is honoured from that host's next read.
# shellcheck source=lib.sh
. /vm/lib.sh

# The scan, cell for cell: bus 3 (a tmp105 and the EEPROM free, a tmp105
# under lm75), 4 (the max31785 under its driver), 7 (the board's EEPROM
# under at24, which claims 0x50 to 0x53), 8 (the board's tmp105 under lm75).
for bus in 3 4 7 8; do
    expect "i2c detect $bus equals i2cdetect -y $bus cell for cell" \
        "$(/usr/sbin/i2cdetect -y "$bus")" "$(vesmora_linux i2c detect "$bus")"
done
expect "i2c detect 3 shows 48 UU beside each other: free and held" "48 UU" \
    "$(vesmora_linux i2c detect 3 | awk '$1 == "40:" { print $10, $11 }')"
expect "i2c detect 7 shows the at24 EEPROM's four addresses as UU" "UU UU UU UU" \
    "$(vesmora_linux i2c detect 7 | awk '$1 == "50:" { print $2, $3, $4, $5 }')"

# A write to the EEPROM that at24 holds: refused with -EBUSY, nothing
# written (at24's eeprom file reads the chip), as i2cset refuses it.
eeprom=/sys/bus/i2c/devices/7-0050/eeprom
byte_at() {
    dd if="$eeprom" bs=1 skip=$(($1)) count=1 2>/dev/null | od -An -tx1 | tr -d ' \n'
}
before=$(byte_at 0x40)
new=a5
[ "$before" = a5 ] && new=5a
output=$(vesmora_linux i2c set 7 0x50 0x40 0x$new 2>&1)
status=$?
printf '%s\n' "$output" | show
expect "i2c set on 7-0x50 (under at24): the tool exits 1" 1 "$status"
case $output in
    *"i2c_master_write returned -16 (-EBUSY: /dev/i2c-7 0x50: a kernel driver holds this address"*)
        pass "i2c set on 7-0x50: the failure names -EBUSY, the device and the kernel driver" ;;
    *) fail "i2c set on 7-0x50: the failure names -EBUSY, the device and the kernel driver" "$output" ;;
esac
expect "i2c set on 7-0x50: at24's eeprom file unchanged at 0x40" "$before" "$(byte_at 0x40)"
expect "i2cset refuses it too" "Error: Could not set address to 0x50: Device or resource busy" \
    "$(/usr/sbin/i2cset -y 7 0x50 0x40 0x$new b 2>&1)"
expect "a read of 8-0x4d (under lm75) is refused with -EBUSY too (--trace)" -16 \
    "$(driver_result i2c get 8 0x4d 0x00)"

# Forced (-f -y): the write goes past at24, which reads it back.
run "i2c set -f on 7-0x50 writes" vesmora_linux -f i2c set 7 0x50 0x40 0x$new
expect "i2c set -f on 7-0x50: at24's eeprom file reads the new byte" "$new" "$(byte_at 0x40)"
run "i2c set -f on 7-0x50: the byte restored" vesmora_linux -f i2c set 7 0x50 0x40 0x"$before"

# A driver bound while a host runs: the host (vesmora-linux-i2c-hold, which
# reads 3-0x51 at each line of input) is refused from its next read, and
# reads again once the device is deleted.
hold vesmora-linux-i2c-hold 3 0x51 0x00
case $(line_of "$out" 1) in
    "ok "*) pass "a running host reads 3-0x51" ;;
    *) fail "a running host reads 3-0x51" "$(cat "$out")" ;;
esac
echo 24c32 0x51 > /sys/bus/i2c/devices/i2c-3/new_device
expect "at24 bound to 3-0x51 while the host runs" at24 \
    "$(basename "$(readlink /sys/bus/i2c/devices/3-0051/driver)")"
echo >&4
case $(line_of "$out" 2) in
    "failed 16: /dev/i2c-3 0x51: a kernel driver holds this address"*)
        pass "the host's next read of 3-0x51 is refused with EBUSY" ;;
    *) fail "the host's next read of 3-0x51 is refused with EBUSY" "$(cat "$out")" ;;
esac
echo 0x51 > /sys/bus/i2c/devices/i2c-3/delete_device
echo >&4
case $(line_of "$out" 3) in
    "ok "*) pass "the host reads 3-0x51 again once the device is deleted" ;;
    *) fail "the host reads 3-0x51 again once the device is deleted" "$(cat "$out")" ;;
esac
release
