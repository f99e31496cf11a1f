#!/bin/sh
# A SEL event caused on the workstation and read in-band: fan 0 stopped
# with the vesmora tool puts the CPU Fan below its lower critical threshold
# (500 RPM), and ipmi_sim logs it; `ipmitool -I open sel elist` on the host
# shows the entry, and its clearing once the fan turns again. The SEL is
# cleared first, so that what is read is this check's. The module polls
# every second; 30 s bounds a poll that never comes.
# shellcheck source=lib.sh
. /vm/lib.sh

# fan_entries STATE: how many of the CPU Fan's lower critical entries of
# `sel elist` say STATE (Asserted, Deasserted).
fan_entries() {
    # shellcheck disable=SC2317 # called by eventually
    inband sel elist | grep -c "CPU Fan | Lower Critical going low *| $1"
}

host vesmora fan set 0 3000 > /dev/null
eventually "fan 0 turning on the workstation: CPU Fan reads 3000 RPM in-band" 30 \
    "3000 RPM" sdr_reading 'CPU Fan'
run "sel clear in-band" inband sel clear
expect "no CPU Fan entry left in the SEL" 0 "$(fan_entries "Asserted")"

host vesmora fan set 0 0 > /dev/null
eventually "fan 0 stopped on the workstation: 'Lower Critical going low | Asserted' in the SEL in-band" 30 \
    1 fan_entries "Asserted"
inband sel elist | show
host vesmora fan set 0 3000 > /dev/null
eventually "fan 0 turning again: its deassertion in the SEL in-band" 30 \
    1 fan_entries "Deasserted"
exit 0
