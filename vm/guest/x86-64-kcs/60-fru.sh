#!/bin/sh
# The board's FRU in-band: `ipmitool -I open fru print` shows FRU device 0,
# which the module reads from the simulated board's FRU EEPROM (0-0x54)
# through libvesmora, and a byte changed there with the vesmora tool on the
# workstation is in the next print (Product Version "1.0" made "2.0", its
# area's checksum with it). Each print reads the EEPROM over KCS a few
# bytes at a time, so the check prints twice only.
# shellcheck source=lib.sh
. /vm/lib.sh

# field NAME: the value that the print in $fru shows for NAME.
field() {
    printf '%s\n' "$fru" | awk -F ' *: ' -v name="$1" '{ n = $1; gsub(/^ +/, "", n) } n == name { print $2 }'
}

fru=$(inband fru print 0)
printf '%s\n' "$fru" | show
expect "fru print in-band: the board's product and the product's version, from its FRU EEPROM" \
    "vesmora simulated board|1.0" "$(field 'Board Product')|$(field 'Product Version')"
host vesmora i2c set 0 0x54 0x76 0x32 > /dev/null
host vesmora i2c set 0 0x54 0x87 0x22 > /dev/null
fru=$(inband fru print 0)
expect "fru print in-band after the EEPROM was written on the workstation: the new version" "2.0" \
    "$(field 'Product Version')"
exit 0
