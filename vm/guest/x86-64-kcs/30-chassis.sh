#!/bin/sh
# Chassis power over the in-band path: ipmi_sim's Chassis Control goes to
# the module, which drives the simulated board's HOST_POWER pin (8), read
# with the vesmora tool on the workstation; Get Chassis Status reads the pin
# back.
# shellcheck source=lib.sh
. /vm/lib.sh

expect "HOST_POWER reads 0 on the workstation before any chassis command" 0 \
    "$(host vesmora gpio get HOST_POWER)"
expect "chassis power status in-band: off" "Chassis Power is off" "$(inband chassis power status)"
for step in "on 1" "off 0"; do
    # shellcheck disable=SC2086 # the command's word and the pin's level
    set -- $step
    run "chassis power $1 in-band" inband chassis power "$1"
    expect "chassis power $1: HOST_POWER reads $2 on the workstation" "$2" \
        "$(host vesmora gpio get HOST_POWER)"
    expect "chassis power status in-band: $1" "Chassis Power is $1" "$(inband chassis power status)"
done
exit 0
