#!/bin/sh
# The server's in-band path to its BMC: QEMU's KCS interface, which the
# kernel's ipmi_si finds through ACPI with no parameters, /dev/ipmi0 from
# ipmi_devintf, and ipmitool's open interface on it. The BMC is ipmi_sim on
# the workstation, with libvesmora's module on the simulated board
# (ipmi/sim): Get Device ID answers with what its bmc.emu's mc_add gives
# (device 0, firmware 1.00, manufacturer 0, product 0x5653), on channel
# 0xf, the system interface.
# shellcheck source=lib.sh
. /vm/lib.sh

dmesg | grep 'ipmi' | show
expect "ipmi_si found the KCS interface through ACPI at I/O 0xca2 and initialized it" 2 \
    "$(dmesg | grep -c -e 'ACPI-specified kcs state machine at i/o address 0xca2' \
        -e 'IPI0001:00: IPMI kcs interface initialized')"
expect "/dev/ipmi0 is a character device" yes "$([ -c /dev/ipmi0 ] && echo yes || echo no)"

info=$(inband mc info)
printf '%s\n' "$info" | show
field() {
    printf '%s\n' "$info" | awk -F ' *: ' -v name="$1" '$1 == name { print $2 }'
}
expect "mc info in-band: the simulated board's BMC (device, firmware, IPMI, manufacturer, product, available)" \
    "0 1.00 2.0 0 22099 (0x5653) yes" \
    "$(field 'Device ID') $(field 'Firmware Revision') $(field 'IPMI Version') $(field 'Manufacturer ID') $(field 'Product ID') $(field 'Device Available')"

# The channel the request came in on: ipmi_sim's system interface, which
# its configuration names KCS.
channel=$(inband channel info)
printf '%s\n' "$channel" | show
info=$channel
expect "channel info in-band: channel 0xf, KCS, session-less" "KCS session-less" \
    "$(field '  Channel Protocol Type') $(field '  Session Support')"
exit 0
