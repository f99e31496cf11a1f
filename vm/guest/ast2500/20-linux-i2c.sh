#!/bin/sh
# I2C through libvesmora and the Linux I2C library (vesmora_linux) on the
# AST2500's controller, against i2c-tools: the scan of the two buses the
# board's device tree enables, and the tmp105 that the host drives (7-0x48,
# free for i2c-dev).
# shellcheck source=lib.sh
. /vm/lib.sh

# What i2c-tools see first, the authority for what follows: the tmp105 added
# on QEMU's command line answers; the board's tmp105 and EEPROM are held by
# lm75 and at24 (a 24c08 takes four addresses).
expect "i2cdetect: tmp105 at 7-0x48" 48 "$(i2c_cell 7 0x48)"
expect "i2cdetect: board tmp105 at 7-0x4d held by lm75" UU "$(i2c_cell 7 0x4d)"
for address in 0x50 0x51 0x52 0x53; do
    expect "i2cdetect: board EEPROM (24c08) at 3-$address held by at24" UU "$(i2c_cell 3 $address)"
done

# cells GRID: each cell of an i2cdetect grid that shows something, as
# "0x4d UU" (rows "R0:", then three columns a cell).
cells() {
    awk 'NR > 1 {
        for (j = 0; j < 16; j++) {
            v = substr($0, 5 + 3 * j, 2)
            if (v != "  " && v != "") printf "0x%s%x %s\n", substr($0, 1, 1), j, v
        }
    }' "$1"
}

# grid_difference EXPECTED ACTUAL: the cells where two grids differ, as
# "0x4d: 4d where i2cdetect shows UU;".
grid_difference() {
    cells "$1" > /tmp/expected.cells
    cells "$2" > /tmp/actual.cells
    awk 'NR == FNR { want[$1] = $2; next }
        {
            got[$1] = $2
            if (!($1 in want)) printf "%s: %s where i2cdetect shows nothing; ", $1, $2
            else if ($2 != want[$1]) printf "%s: %s where i2cdetect shows %s; ", $1, $2, want[$1]
        }
        END {
            for (a in want)
                if (!(a in got)) printf "%s: nothing where i2cdetect shows %s; ", a, want[a]
        }' \
        /tmp/expected.cells /tmp/actual.cells
}

# The tool's scan equals i2cdetect's, cell for cell; a failure names each
# cell that differs.
for bus in 3 7; do
    /usr/sbin/i2cdetect -y "$bus" > /tmp/i2cdetect-$bus 2>&1
    vesmora_linux i2c detect "$bus" > /tmp/vesmora-$bus 2>&1
    show < /tmp/vesmora-$bus
    what="i2c detect $bus through the library: the grid of i2cdetect -y $bus, cell for cell"
    if cmp -s /tmp/i2cdetect-$bus /tmp/vesmora-$bus; then
        pass "$what"
    else
        difference=$(grid_difference /tmp/i2cdetect-$bus /tmp/vesmora-$bus)
        fail "$what" "${difference:-the same cells, other text: $(cat /tmp/vesmora-$bus)}"
    fi
done

# The temperature the host injects, through the library and with i2cget,
# i2ctransfer: 9-bit resolution at power-on, whole degrees in the first
# byte and the half degree in the top bit of the second. As a word (SMBus
# order, low byte first) and as two bytes of one combined transfer.
if host qom-set /machine/peripheral/t0 temperature 42500; then
    expect "tmp105 at 42.5 C: read as a word through the library" 0x802a \
        "$(vesmora_linux i2c get 7 0x48 0x00 --word)"
    expect "tmp105 at 42.5 C: i2cget reads the same word" 0x802a \
        "$(/usr/sbin/i2cget -y 7 0x48 0x00 w)"
fi
if host qom-set /machine/peripheral/t0 temperature -12000; then
    expect "tmp105 at -12.0 C: two bytes through the library" "0xf4 0x00" \
        "$(vesmora_linux i2c transfer 7 0x48 --write 0x00 --read 2)"
    expect "tmp105 at -12.0 C: i2ctransfer reads the same bytes" "0xf4 0x00" \
        "$(/usr/sbin/i2ctransfer -y 7 w1@0x48 0x00 r2)"
fi
