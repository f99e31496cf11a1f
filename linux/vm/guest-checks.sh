#!/bin/sh
# Checks inside the emulated BMC (QEMU ast2600-evb, Debian armhf userland):
# libvesmora with the four Linux driver libraries, through the vesmora tool
# and the plain-C GPIO host, each result cross-checked with i2c-tools,
# libgpiod or the hwmon files on the same device. Prints one line per check
# and "N passed, M failed"; exit status 1 when a check failed.
#
# The harness sets the devices through the environment (defaults in brackets):
#   VESMORA           the tool [vesmora]
#   GPIO_HOST         the C host [vesmora-gpio-host]
#   SBIN, BIN         where i2c-tools and libgpiod live [/usr/sbin, /usr/bin]
#   TMP105_BUS/ADDR   the tmp105 [required]; TMP105_C the temperature the host injected
#   EEPROM_BUS/ADDR   the 4 KiB at24c EEPROM (two address bytes) [required]
#   EMPTY_BUS/ADDR    a bus and an address where nothing answers [required]
#   GPIO_PIN          an output pin to drive [required]; GPIO_INPUT "PIN=LEVEL" driven by the host
#   FAN               the fan number configured for the max31785 [0]
#   VESMORA_LINUX_CONFIG  the configuration [/etc/vesmora/linux-drivers.conf]
set -u

VESMORA=${VESMORA:-vesmora}
GPIO_HOST=${GPIO_HOST:-vesmora-gpio-host}
SBIN=${SBIN:-/usr/sbin}
BIN=${BIN:-/usr/bin}
DRIVERS=libvesmora_linux_i2c.so,libvesmora_linux_gpio.so,libvesmora_linux_fan.so,libvesmora_linux_peci.so
FAN=${FAN:-0}
passed=0
failed=0

v() { "$VESMORA" --drivers "$DRIVERS" "$@"; }

check() {  # check WHAT GOT WANT
    if [ "$2" = "$3" ]; then
        passed=$((passed + 1)); echo "ok: $1: $2"
    else
        failed=$((failed + 1)); echo "FAIL: $1: got '$2', want '$3'"
    fi
}

# i2c-tools print 0x5a, the tool too; i2ctransfer prints "0x01 0x02".
hex() { printf '0x%02x' "$1"; }

# ---- I2C: the tmp105 -----------------------------------------------------------
: "${TMP105_BUS:?}" "${TMP105_ADDR:?}"
v i2c set "$TMP105_BUS" "$TMP105_ADDR" 0x01 0x60 >/dev/null 2>&1   # 12-bit resolution
check "tmp105 configuration register" "$(v i2c get "$TMP105_BUS" "$TMP105_ADDR" 0x01 2>&1)" 0x60
check "tmp105 configuration, i2cget" "$("$SBIN"/i2cget -f -y "$TMP105_BUS" "$TMP105_ADDR" 0x01 b 2>&1)" 0x60
temp=$(v i2c transfer "$TMP105_BUS" "$TMP105_ADDR" --write 0x00 --read 2 2>&1)
check "tmp105 temperature register, i2ctransfer" \
    "$("$SBIN"/i2ctransfer -f -y "$TMP105_BUS" w1@"$TMP105_ADDR" 0x00 r2 2>&1)" "$temp"
if [ -n "${TMP105_C:-}" ]; then
    # 12 bits, two's complement, 1/16 °C, in the top of 16.
    # shellcheck disable=SC2086  # the two bytes, split on purpose
    set -- $temp
    raw=$(( ($1 << 8 | $2) >> 4 ))
    [ $raw -ge 2048 ] && raw=$((raw - 4096))
    check "tmp105 temperature equals what the host injected" \
        "$(awk -v r=$raw 'BEGIN { printf "%.2f", r / 16 }')" "$(awk -v c="$TMP105_C" 'BEGIN { printf "%.2f", c }')"
fi

# ---- I2C: the EEPROM, two address bytes ------------------------------------------
: "${EEPROM_BUS:?}" "${EEPROM_ADDR:?}"
v i2c transfer "$EEPROM_BUS" "$EEPROM_ADDR" --write 0x01 0x20 0xde 0xad 0xbe 0xef >/dev/null 2>&1
sleep 0.1  # the write cycle
check "EEPROM bytes read back" \
    "$(v i2c transfer "$EEPROM_BUS" "$EEPROM_ADDR" --write 0x01 0x20 --read 4 2>&1)" "0xde 0xad 0xbe 0xef"
check "EEPROM bytes, i2ctransfer" \
    "$("$SBIN"/i2ctransfer -f -y "$EEPROM_BUS" w2@"$EEPROM_ADDR" 0x01 0x20 r4 2>&1)" "0xde 0xad 0xbe 0xef"

# ---- I2C: a NACK and its errno -----------------------------------------------------
: "${EMPTY_BUS:?}" "${EMPTY_ADDR:?}"
v i2c get "$EMPTY_BUS" "$EMPTY_ADDR" 0x00 >/dev/null 2>&1
check "NACK: the tool exits 1" "$?" 1
check "NACK: the driver answers the kernel's errno (-ENXIO on aspeed)" \
    "$(v --trace i2c get "$EMPTY_BUS" "$EMPTY_ADDR" 0x00 2>&1 | sed -n 's/^trace: i2c_writeread .* -> \(-[0-9]*\).*/\1/p')" -6
"$SBIN"/i2cget -y "$EMPTY_BUS" "$EMPTY_ADDR" 0x00 b >/dev/null 2>&1
check "NACK: i2cget fails too" "$?" 1

# ---- GPIO ------------------------------------------------------------------------
: "${GPIO_PIN:?}"
out=$("$GPIO_HOST" --gpioinfo "$BIN/gpioinfo" ${GPIO_INPUT:+--input "$GPIO_INPUT"} "$GPIO_PIN" 2>&1)
echo "$out" | sed 's/^/      /'
check "GPIO within one process, gpioinfo cross-check" "$(echo "$out" | tail -n 1 | sed 's/.*, //')" "0 failed"
v gpio set "$GPIO_PIN" out --direction >/dev/null 2>&1
check "GPIO direction through the tool" "$(v gpio get "$GPIO_PIN" --direction 2>&1)" 1

# ---- fans: the max31785 -------------------------------------------------------------
hwmon=$(grep -l '^max31785$' /sys/class/hwmon/hwmon*/name | head -n 1 | xargs dirname)
v fan connect "$FAN" 1 1 >/dev/null 2>&1
check "fan connect" "$?" 0
check "fan control: pwm1_enable" "$(cat "$hwmon/pwm1_enable")" 1
v fan set "$FAN" 100 >/dev/null 2>&1
check "fan set" "$?" 0
pwm=$(cat "$hwmon/pwm1")
check "fan set reached pwm1 (the device rounds; 39 on QEMU's model)" "$([ "$pwm" -gt 0 ] && echo yes)" yes
check "fan speed equals fan1_input" "$(v fan get "$FAN" 2>&1)" "$(cat "$hwmon/fan1_input")"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
