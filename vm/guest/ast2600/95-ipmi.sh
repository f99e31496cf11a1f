#!/bin/sh
# OpenIPMI's BMC, Debian's armhf ipmi_sim, with libvesmora's module on the
# Linux driver libraries, asked with Debian's armhf ipmitool over RMCP+ on
# the loopback interface: the tmp105 temperature the host injects, a fan
# speed set over IPMI in the max31785's hwmon files, chassis power on the
# GPIO output the host reads, the intrusion input the host drives, and the
# module's poll against ipmi_sim's own on the same hwmon file. The
# configuration is the ipmi install component's (ipmi/ast2600-evb): sensors
# polled every second.
# shellcheck source=lib.sh
. /vm/lib.sh

share=/usr/share/vesmora/ipmi/ast2600-evb
module=$VM_LIBDIR/vesmora/ipmi_sim_vesmora.so
for file in "$module" "$share/lan.conf" "$share/bmc.emu" "$share/sdr.20.main"; do
    if [ ! -f "$file" ]; then
        fail "the ipmi component installed" "$file is missing"
        exit 0
    fi
done
export VESMORA_LINUX_DEBUG=1
# ipmitool warns on standard error that IANA's enterprise numbers are
# missing (the initramfs leaves out /usr/share); an empty registry would
# make it fail.

work=$(mktemp -d)
# A free UDP port on 127.0.0.1, and an administrator's password made now.
random() {
    od -An -N2 -tu2 /dev/urandom | tr -d ' '
}
port=$((20000 + $(random) % 40000))
while grep -qi ":$(printf %04X "$port") " /proc/net/udp; do
    port=$((20000 + $(random) % 40000))
done
password=$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
sed -e "s|@MODULE@|$module|" -e "s|@MODULE_OPTIONS@||" -e "s|@PORT@|$port|" \
    -e "s|@USER@|admin|" -e "s|@PASSWORD@|$password|" "$share/lan.conf" > "$work/lan.conf"
chmod 600 "$work/lan.conf"
# ipmi_sim reads the BMC's SDRs from its state directory (persist_sdr).
mkdir -p "$work/state/ipmi_sim/vesmora-ast2600-evb"
cp "$share/sdr.20.main" "$work/state/ipmi_sim/vesmora-ast2600-evb/"

# What pwm1 of the max31785 reads after a duty cycle of 100 is written to it
# directly (the device rounds), asked before ipmi_sim's polls share the
# device.
hwmon=$(named hwmon max31785)
cat "$hwmon/pwm1" > /dev/null
for try in 1 2 3; do
    echo 100 > "$hwmon/pwm1" && want=$(cat "$hwmon/pwm1") && break
done
echo 200 > "$hwmon/pwm1" || echo 200 > "$hwmon/pwm1"

# Injected before ipmi_sim starts, so that the first poll reads it.
host qom-set /machine/peripheral/t0 temperature 33500 > /dev/null
host qom-set /machine/soc/gpio gpioA2 off > /dev/null

# ipmi_sim takes emulator commands on standard input and ends when it
# closes: a FIFO that this shell holds open. Stopped by its PID on the way
# out, whatever happens.
pid=""
# gone PID: whether the process has ended.
gone() {
    ! kill -0 "$1" 2> /dev/null
}
stop() {
    if [ -n "$pid" ]; then
        kill "$pid" 2> /dev/null
        wait_until 5 0.1 gone "$pid" || kill -9 "$pid" 2> /dev/null
        pid=""
    fi
}
trap 'stop; exec 3>&-' EXIT
trap 'exit 1' INT TERM HUP
mkfifo "$work/stdin"
/usr/bin/ipmi_sim -c "$work/lan.conf" -f "$share/bmc.emu" -s "$work/state" \
    < "$work/stdin" > "$work/log" 2>&1 &
pid=$!
exec 3> "$work/stdin"

export IPMI_PASSWORD="$password"
ipmi() {
    /usr/bin/ipmitool -I lanplus -C 3 -H 127.0.0.1 -p "$port" -U admin -E "$@"
}

# answered_or_gone COMMAND...: whether COMMAND succeeded (its output in
# $work/last), or ipmi_sim has ended, which no waiting mends.
answered_or_gone() {
    # shellcheck disable=SC2317 # run by wait_until, which shellcheck does not follow
    "$@" > "$work/last" 2>&1 || gone "$pid"
}
# until_ok SECONDS COMMAND...: runs COMMAND until it succeeds, every 0.2 s, for
# at most SECONDS while ipmi_sim runs; succeeds when it did.
until_ok() {
    limit=$1
    shift
    wait_until "$limit" 0.2 answered_or_gone "$@" && ! gone "$pid"
}

if ! until_ok 60 ipmi mc info; then
    fail "ipmi_sim answers ipmitool on 127.0.0.1:$port" \
        "ipmitool: $(cat "$work/last"); ipmi_sim: $(grep -v '^#\|^sensor_add' "$work/log" | tail -n 8)"
    exit 0
fi
pass "Debian's armhf ipmi_sim ($(/usr/bin/ipmi_sim -v 2> /dev/null | head -n 1)) loads the module and answers ipmitool on 127.0.0.1:$port"
sockets=$(grep -c ":$(printf %04X "$port") " /proc/net/udp)
expect "the loopback interface is up, and ipmi_sim's only socket is on 127.0.0.1:$port" \
    "1 0100007F:$(printf %04X "$port")" \
    "$sockets $(awk -v p=":$(printf %04X "$port")" 'index($2, p) { print $2 }' /proc/net/udp)"
ipmi sdr list | show

# reading NAME: the reading ipmitool sdr list shows for sensor NAME.
reading() {
    # shellcheck disable=SC2317 # run by eventually, which shellcheck does not follow
    ipmi sdr list | awk -F '|' -v name="$1" '{ n = $1; gsub(/ +$/, "", n) } n == name { v = $2; gsub(/^ +| +$/, "", v); print v }'
}

# seen WHAT NAME VALUE: passes when sensor NAME reads VALUE within 30 s,
# saying how long it took.
seen() {
    eventually "$1: '$3'" 30 "$3" reading "$2"
}

# The tmp105 at 3-0x48, 9 bits at power-on: half degrees.
seen "tmp105: 33.5 C injected before start, read through ipmitool sdr" "Board Temp" "33.50 degrees C"
host qom-set /machine/peripheral/t0 temperature -5500 > /dev/null
seen "tmp105: -5.5 C injected by the host, in the next reading" "Board Temp" "-5.50 degrees C"
# Its thresholds, and what -5.5 C logged: the lower ones crossed, no upper
# one (ipmi_sim compares unsigned readings; the SDR's offset keeps -5.5 C
# below every upper threshold).
expect "Board Temp's thresholds in sensor list: lower critical, non-critical, upper non-critical, critical" \
    "0.000 5.000 50.000 55.000" \
    "$(ipmi sensor list | awk -F '|' '$1 ~ /^Board Temp/ { for (k = 6; k <= 9; ++k) { gsub(/ /, "", $k); printf "%s%s", $k, k < 9 ? " " : "\n" } }')"
sel=$(ipmi sel elist)
printf '%s\n' "$sel" | show
expect "-5.5 C: Board Temp's lower non-critical and critical thresholds asserted in the SEL, no upper one" "2 0" \
    "$(printf '%s\n' "$sel" | grep -c 'Board Temp | Lower.* going low *| Asserted') $(printf '%s\n' "$sel" | grep -c 'Board Temp | Upper')"

# Fan 0: a duty cycle of 100 set over IPMI (OEM command 0x02: fan, speed
# low byte first), compared with what the same value written to pwm1
# directly read back. QEMU's max31785 fails a PMBus write now and then
# (EIO, which the module answers as 0xff and the library's status 1) while
# the module polls the other fan's page: up to three tries.
for try in 1 2 3; do
    ipmi raw 0x36 0x02 0 100 0 0 0 > "$work/last" 2>&1 && break
done
expect "fan 0: duty cycle 100 set over IPMI (raw 0x36 0x02, try $try): pwm1 reads what writing 100 directly did" \
    "$want" "$(cat "$hwmon/pwm1")"
# shellcheck disable=SC2046 # the two bytes, low first
set -- $(ipmi raw 0x36 0x03 0)
expect "fan 0: read over IPMI (raw 0x36 0x03) as fan1_input" "$(cat "$hwmon/fan1_input")" "$((0x$2$1))"
# QEMU's max31785 reads a negative speed until a duty cycle is set, which
# the sensor showed as unavailable; now it reads fan1_input, in steps of
# 100 RPM (the SDR's M).
rpm=$(cat "$hwmon/fan1_input")
seen "fan 0: its sensor reads fan1_input ($rpm RPM)" "Fan 1" "$(((rpm + 50) / 100 * 100)) RPM"

# Chassis power on the output pin 10 (gpioB2), as the host sees the pin.
run "chassis power on over IPMI" ipmi chassis power on
expect "chassis power on: the host reads gpioB2 on" on "$(host qom-get /machine/soc/gpio gpioB2)"
expect "chassis power status" "Chassis Power is on" "$(ipmi chassis power status)"
run "chassis power off over IPMI" ipmi chassis power off
expect "chassis power off: the host reads gpioB2 off" off "$(host qom-get /machine/soc/gpio gpioB2)"

# Intrusion on the input pin 2 (gpioA2), driven by the host.
intrusion() {
    ipmi sdr elist | awk -F '|' '$1 ~ /^Intrusion/ { v = $5; gsub(/^ +| +$/, "", v); print v }'
}
expect "intrusion: none while the host drives gpioA2 off" "" "$(intrusion)"
host qom-set /machine/soc/gpio gpioA2 on > /dev/null
eventually "intrusion: asserted in ipmitool sdr once the host drives gpioA2 on" 30 \
    "General Chassis intrusion" intrusion
host qom-set /machine/soc/gpio gpioA2 off > /dev/null

stopped=$pid
stop
expect "ipmi_sim (PID $stopped) stopped by its PID" no "$([ -d "/proc/$stopped" ] && echo yes || echo no)"
# What the module and the libraries said (VESMORA_LINUX_DEBUG).
grep 'vesmora' "$work/log" | grep -v '^#\|^sensor_add' | show

# The poll benchmark: the module's fan sensor against ipmi_sim's own file
# sensor on fan1_input, in one ipmi_sim run (ipmi/bench_poll.c).
printf 'mc_setbmc 0x20\nmc_add 0x20 0 no-device-sdrs 0x01 1 0 0x9f 0x000000 0x5654\nmc_enable 0x20\n' > "$work/bench.emu"
printf 'loadlib "%s" ""\n' "$VM_TESTS/lib/ipmi_sim_vesmora_bench.so" >> "$work/lan.conf"
: > "$work/log"
/usr/bin/ipmi_sim -c "$work/lan.conf" -f "$work/bench.emu" -s "$work/state" \
    -x "vesmora_bench_poll 0x20 20 20 $hwmon/fan1_input vesmora_fan fan=0 connect=1,1 div=100" \
    < "$work/stdin" > "$work/log" 2>&1 &
pid=$!
# bench_ended: the benchmark printed its result, or ipmi_sim ended without.
bench_ended() {
    # shellcheck disable=SC2317 # run by wait_until, which shellcheck does not follow
    grep -q "vesmora_bench_poll: " "$work/log" || gone "$pid"
}
wait_until 15 0.1 bench_ended
result=$(grep -o 'vesmora_bench_poll: .*' "$work/log")
stop
if [ -n "$result" ]; then
    pass "poll benchmark on the max31785's fan1_input: ${result#vesmora_bench_poll: }"
else
    fail "poll benchmark" "$(tail -n 5 "$work/log")"
fi
rm -rf "$work"
exit 0
