#!/bin/sh
# The module's OEM commands (network function 0x36) in-band, both ways: a
# value set with the vesmora tool on the workstation is what the OEM read
# answers the host, and an OEM write from the host is what the tool then
# reads. The system interface has no session: every command is allowed,
# as the administrator's are over the LAN. Answers are low byte first.
# shellcheck source=lib.sh
. /vm/lib.sh

# oem BYTE...: the answer's data bytes of an OEM request, on one line.
oem() {
    inband raw 0x36 "$@" | xargs
}

# item|set on the workstation|OEM read|its answer
while IFS='|' read -r item setting request answer <&3; do
    # shellcheck disable=SC2086 # the words of each
    host vesmora $setting > /dev/null &&
        expect "OEM read in-band of $item set on the workstation (vesmora $setting)" \
            "$answer" "$(oem $request)"
done 3<<'TABLE'
an EEPROM byte|i2c set 0 0x50 0x40 0x5a|0x20 0 0x50 0x40|5a
a pin's level|gpio set POWER_LED 1|0x10 0 0|01
a pin's direction|gpio set 2 out|0x10 2 1|01
a fan's speed|fan set 0 6000|0x03 0|70 17
TABLE

# item|OEM write|read on the workstation|what it reads
while IFS='|' read -r item request reading answer <&3; do
    # shellcheck disable=SC2086 # the words of each
    run "OEM write in-band of $item (raw 0x36 $request)" inband raw 0x36 $request &&
        expect "OEM write in-band of $item: vesmora $reading reads it on the workstation" \
            "$answer" "$(host vesmora $reading)"
done 3<<'TABLE'
an EEPROM byte|0x21 0 0x50 0x41 0xa5|i2c get 0 0x50 0x41|0xa5
a pin's level|0x11 1 0 1|gpio get FAULT_LED_N|1
a fan's speed|0x02 0 0xb8 0x0b 0 0|fan get 0|3000
TABLE
exit 0
