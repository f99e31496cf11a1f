#!/bin/sh
# `ipmitool -I open sdr list` against the vesmora tool on the workstation:
# each reading the host gets in-band equals what the tool reads of the same
# simulated board, and a change the tool makes there is in a later reading
# (the module polls every second; 30 s bounds a poll that never comes).
# shellcheck source=lib.sh
. /vm/lib.sh

inband sdr list | show

# Inlet Temp: the LM75 at 1-0x48, 16 bits high byte first in 1/256 C; the
# module gives half degrees (div=128), rounded.
# shellcheck disable=SC2046 # the two bytes
set -- $(host vesmora i2c transfer 1 0x48 --write 0 --read 2)
raw=$(($1 << 8 | $2))
[ "$raw" -ge 32768 ] && raw=$((raw - 65536))
expect "Inlet Temp in-band equals the LM75 read on the workstation ($1 $2)" \
    "$(awk -v r="$raw" 'BEGIN { h = r / 128; printf "%.2f degrees C", (h < 0 ? int(h - 0.5) : int(h + 0.5)) / 2 }')" \
    "$(sdr_reading 'Inlet Temp')"
peci=$(host vesmora peci temp)
expect "CPU Temp in-band equals PECI GetTemp() on the workstation ($peci)" \
    "${peci%% *} degrees C" "$(sdr_reading 'CPU Temp')"
expect "CPU Fan in-band equals fan 0's speed on the workstation" \
    "$(host vesmora fan get 0) RPM" "$(sdr_reading 'CPU Fan')"
# Fan 2's tachometer is broken on the default board: the tool's read fails
# (covered on the workstation), the sensor is unavailable, never a number.
expect "Rear Fan in-band: unavailable (the board's broken tachometer)" "no reading" \
    "$(sdr_reading 'Rear Fan')"
expect "Intrusion in-band: state bit 0 as CHASSIS_INTRUSION reads on the workstation" \
    "0x0$(host vesmora gpio get CHASSIS_INTRUSION)" "$(sdr_reading 'Intrusion')"

# Changed on the workstation, read in-band: a threshold sensor and a
# discrete one (a low polarity inverts the input the board drives, 0).
host vesmora fan set 0 4550 > /dev/null
eventually "fan 0 set to 4550 RPM on the workstation: CPU Fan reads it in-band" 30 \
    "4550 RPM" sdr_reading 'CPU Fan'
host vesmora gpio set CHASSIS_INTRUSION low --polarity > /dev/null
eventually "CHASSIS_INTRUSION made active on the workstation: Intrusion asserted in-band" 30 \
    "0x01" sdr_reading 'Intrusion'
exit 0
