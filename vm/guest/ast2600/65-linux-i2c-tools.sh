#!/bin/sh
# i2c-tools' own forms through the tool on the Linux driver libraries, each
# against the i2c-tools command of the same form on bus 3: the bus list and
# the adapter's functions, the scans with their ranges and probe methods,
# i2cget's and i2cset's modes (the receive and send byte too), i2ctransfer's
# descriptors and suffixes, i2cdump's modes, and the bus by its adapter's
# name. The tmp105 (3-0x48) and the 4 KiB EEPROM (3-0x51, two address bytes)
# are free for i2c-dev.
# shellcheck source=lib.sh
. /vm/lib.sh

expect "i2c detect -l lists the buses as i2cdetect -l" "$(/usr/sbin/i2cdetect -l)" "$(vesmora_linux i2c detect -l)"
expect "i2c detect -F 3 lists the adapter's functions as i2cdetect -F 3" "$(/usr/sbin/i2cdetect -F 3)" \
    "$(vesmora_linux i2c detect -F 3)"
name=$(/usr/sbin/i2cdetect -l | awk -F '\t' '$1 == "i2c-3" { sub(/ +$/, "", $3); print $3 }')
for bus in i2c-3 /dev/i2c-3 "$name"; do
    expect "bus 3 given as \"$bus\"" "$(/usr/sbin/i2cget -y 3 0x48 0x01 b)" "$(vesmora_linux i2c get "$bus" 0x48 0x01)"
done

for form in "3 0x48 0x57" "-r 3 0x48 0x57" "-q 3 0x40 0x4f" "-a 3 0x00 0x0f"; do
    # shellcheck disable=SC2086 # the form's words, split on purpose
    expect "i2c detect $form: the grid of i2cdetect -y $form" "$(/usr/sbin/i2cdetect -y $form)" \
        "$(vesmora_linux i2c detect $form)"
done

# i2cget's modes on the tmp105: byte, word, write byte then read byte,
# I2C block; and a receive byte after a send byte set the pointer.
for form in "0x48 0x01 b" "0x48 0x00 w" "0x48 0x01 c" "0x48 0x00 i 2"; do
    # shellcheck disable=SC2086
    expect "i2c get 3 $form: as i2cget -y 3 $form" "$(/usr/sbin/i2cget -y 3 $form)" "$(vesmora_linux i2c get 3 $form)"
done
/usr/sbin/i2cset -y 3 0x48 0x01 2>&1 | show
expect "i2c get 3 0x48 (no register) reads the register i2cset's send byte chose" \
    "$(/usr/sbin/i2cget -y 3 0x48 0x01 b)" "$(vesmora_linux i2c get 3 0x48)"
run "i2c set 3 0x48 0x00 (no value): a send byte" vesmora_linux i2c set 3 0x48 0x00
expect "i2cget without a register reads the register the tool's send byte chose" \
    "$(vesmora_linux i2c get 3 0x48 0x00)" "$(/usr/sbin/i2cget -y 3 0x48)"

# i2cset's modes: what the tool writes, i2cget reads, and the other way.
run "i2c set 3 0x48 0x02 0x1040 w" vesmora_linux i2c set 3 0x48 0x02 0x1040 w
by_tool=$(/usr/sbin/i2cget -y 3 0x48 0x02 w)
/usr/sbin/i2cset -y 3 0x48 0x02 0x1040 w 2>&1 | show
expect "a word written by the tool and by i2cset reads the same ($by_tool)" "$by_tool" \
    "$(vesmora_linux i2c get 3 0x48 0x02 w)"
run "i2c set 3 0x51 0x0c 0x00 0xaa 0xbb i: an I2C block (two address bytes, then data)" \
    vesmora_linux i2c set 3 0x51 0x0c 0x00 0xaa 0xbb i
expect "the block, read back with i2ctransfer" "0xaa 0xbb" "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0c 0x00 r2)"

# i2ctransfer's descriptors and suffixes, both ways on the EEPROM.
expect "i2c transfer 3 w1@0x48 0x00 r2: as i2ctransfer" "$(/usr/sbin/i2ctransfer -y 3 w1@0x48 0x00 r2)" \
    "$(vesmora_linux i2c transfer 3 w1@0x48 0x00 r2)"
run "i2c transfer 3 w10@0x51 0x0b 0x00 0x10+: the suffix fills the message" \
    vesmora_linux i2c transfer 3 w10@0x51 0x0b 0x00 0x10+
expect "the + suffix, read back with i2ctransfer" "0x10 0x11 0x12 0x13 0x14 0x15 0x16 0x17" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0b 0x00 r8)"
/usr/sbin/i2ctransfer -y 3 w10@0x51 0x0b 0x20 0x55p 2>&1 | show
run "the same p sequence written through the tool" vesmora_linux i2c transfer 3 w10@0x51 0x0b 0x40 0x55p
expect "i2ctransfer's and the tool's p sequences are the same bytes" \
    "$(/usr/sbin/i2ctransfer -y 3 w2@0x51 0x0b 0x20 r8)" "$(vesmora_linux i2c transfer 3 w2@0x51 0x0b 0x40 r8)"

# i2cdump's modes on the tmp105's four registers.
for mode in b w i; do
    expect "i2c dump 3 0x48 $mode --range 0-3: as i2cdump -y -r 0-3 3 0x48 $mode" \
        "$(/usr/sbin/i2cdump -y -r 0-3 3 0x48 "$mode" 2>/dev/null)" \
        "$(vesmora_linux i2c dump 3 0x48 "$mode" --range 0-3)"
done
/usr/sbin/i2cset -y 3 0x48 0x01 0x00 b 2>&1 | show  # the power-on configuration
