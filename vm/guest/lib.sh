# shellcheck shell=sh
# Helpers for the guest's check files, which source this file (busybox sh).
#
# Every result is one console line that the host counts:
#   vmcheck: pass CHECK WHAT
#   vmcheck: fail CHECK WHAT: DETAIL
# A check file reports each result with pass, fail, expect, run or eventually
# and exits 0; an exit status other than 0, or a check that reports nothing,
# counts as one more failure. Everything else a check prints is shown in the
# console log only; the helpers indent command output ("  | ") so that it can
# never be taken for a result.

VM_CHECK=${VM_CHECK:-$(basename "$0")}

# say WORDS: one protocol line (newlines in WORDS become spaces), written to
# the console itself, so that a result inside $(...) or a pipe still counts.
say() {
    printf 'vmcheck: %s\n' "$(printf '%s' "$*" | tr '\n' ' ')" > /dev/console
}

# pass WHAT
pass() {
    say pass "$VM_CHECK $*"
}

# fail WHAT [DETAIL]
fail() {
    say fail "$VM_CHECK $1${2:+: $2}"
}

# expect WHAT EXPECTED ACTUAL: passes when the two strings are equal.
expect() {
    if [ "$2" = "$3" ]; then
        pass "$1"
    else
        fail "$1" "expected '$2', got '$3'"
    fi
}

# Indents what it reads, for command output in the console log.
show() {
    sed 's/^/  | /'
}

# run WHAT COMMAND [ARG...]: passes when the command exits 0. Its output is
# shown either way.
run() {
    what=$1
    shift
    output=$("$@" 2>&1)
    status=$?
    printf '%s\n' "$output" | show
    if [ "$status" -eq 0 ]; then
        pass "$what"
    else
        fail "$what" "exit status $status from $*"
    fi
}

# host qom-set QOM-PATH PROPERTY VALUE
# host qom-get QOM-PATH PROPERTY
# host vesmora ARG...
# Asks the host to set or read a property of the emulated hardware (through
# QMP), or to run the vesmora tool on the simulated board of the machine's
# BMC on the workstation (x86-64-kcs), and waits for its answer, which comes
# in on the console as "ack ID ok [VALUE]" or "ack ID error MESSAGE". Values:
# integers, on/off for booleans, else strings; qom-get prints the value,
# vesmora its output on one line. Fails (and reports it) on an error, a
# vesmora that exits other than 0 among them.
host() {
    # Numbered in a file: the number stays unique inside $(...) too.
    count=$(($(cat /tmp/.vm-requests 2>/dev/null || echo 0) + 1))
    echo "$count" > /tmp/.vm-requests
    id="$VM_CHECK#$count"
    say request "$id" "$@"
    # The answer is matched anywhere in a line: on an interactive console
    # a terminal's reply to the shell's cursor query may come first.
    # shellcheck disable=SC3045 # busybox sh has read -t
    while read -r -t 30 line; do
        case $line in
            *"ack $id ok"*)
                value=${line#*"ack $id ok"}
                [ -n "$value" ] && echo "${value# }"
                return 0
                ;;
            *"ack $id error"*)
                fail "host $*" "${line#*"ack $id error"}"
                return 1
                ;;
        esac
    done
    fail "host $*" "no answer from the host in 30 s"
    return 1
}

# i2c_cell BUS ADDRESS: what `i2cdetect -y BUS` shows at ADDRESS: the
# address in hex when a device answers, "UU" when a kernel driver holds it,
# "--" when nothing answers.
i2c_cell() {
    /usr/sbin/i2cdetect -y "$1" | awk -v address=$(($2)) '
        $1 == sprintf("%02x:", address - address % 16) { print $(address % 16 + 2) }'
}

# named CLASS NAME: the device of /sys/class/CLASS whose `name` file holds
# NAME (an I2C adapter, a hwmon device), or nothing.
named() {
    for dir in /sys/class/"$1"/*; do
        [ "$(cat "$dir/name" 2>/dev/null)" = "$2" ] && { echo "$dir"; return; }
    done
}

# stub_bus: sets `bus` to the number of i2c-stub's adapter (the x86-64
# machine), or reports that there is none and ends the check.
stub_bus() {
    adapter=$(named i2c-adapter "SMBus stub driver")
    if [ -z "$adapter" ]; then
        fail "an adapter named 'SMBus stub driver'"
        exit 0
    fi
    # shellcheck disable=SC2034 # read by the check that calls it
    bus=${adapter##*-}
}

# centiseconds: the time since boot in hundredths of a second (busybox's
# date has no %N).
centiseconds() {
    awk '{ printf "%d\n", $1 * 100 }' /proc/uptime
}

# wait_until SECONDS PAUSE COMMAND...: runs COMMAND (a command or a
# function) until it succeeds, PAUSE seconds apart, for at most SECONDS of
# the guest's clock: the one polling loop of the checks, each use a bound on
# a hang. Succeeds when COMMAND did; sets waited to the centiseconds it took.
wait_until() {
    wait_until_limit=$(($1 * 100)) wait_until_pause=$2
    shift 2
    wait_until_began=$(centiseconds)
    while :; do
        "$@"
        wait_until_status=$?
        waited=$(($(centiseconds) - wait_until_began))
        [ "$wait_until_status" -eq 0 ] && return 0
        [ "$waited" -ge "$wait_until_limit" ] && return 1
        sleep "$wait_until_pause"
    done
}

# prints EXPECTED COMMAND...: whether COMMAND prints EXPECTED; what it
# printed is left in got.
prints() {
    prints_wanted=$1
    shift
    got=$("$@")
    [ "$got" = "$prints_wanted" ]
}

# eventually WHAT SECONDS EXPECTED COMMAND...: passes once COMMAND prints
# EXPECTED, tried every 0.2 s for at most SECONDS, saying how long it took;
# else fails with what it printed last.
eventually() {
    what=$1 limit=$2 wanted=$3
    shift 3
    if wait_until "$limit" 0.2 prints "$wanted" "$@"; then
        pass "$what (after $((waited / 100)).$((waited % 100 / 10)) s)"
    else
        fail "$what" "expected '$wanted', got '$got' for $limit s"
        return 1
    fi
}

# inband ARG...: ipmitool through the kernel's IPMI driver (/dev/ipmi0), as
# a server's own operating system asks its BMC (x86-64-kcs). The initramfs
# leaves out ipmitool's copy of IANA's enterprise numbers (4.7 MB, read at
# every call): its warning about that is dropped, other messages kept.
inband() {
    /usr/bin/ipmitool -I open "$@" 2> /tmp/.inband.err
    status=$?
    grep -v '^IANA PEN registry open failed' /tmp/.inband.err >&2
    return "$status"
}

# sdr_reading NAME: the reading `inband sdr list` shows for sensor NAME.
sdr_reading() {
    inband sdr list | awk -F '|' -v name="$1" '
        { n = $1; gsub(/ +$/, "", n) } n == name { v = $2; gsub(/^ +| +$/, "", v); print v }'
}

# vesmora_linux ARG...: the vesmora tool (from the install tree) on the four
# open Linux driver libraries (docs/linux-drivers.md), installed in the
# plugin folder ($VM_LIBDIR/vesmora), where the tool finds them; -y, since
# on real drivers the tool would ask first. Every check calls the tool on the
# Linux drivers through this one function (or, where a program runs it, such
# as a benchmark, through the words of VESMORA_LINUX).
VESMORA_LINUX="/usr/bin/vesmora --drivers linux -y"
vesmora_linux() {
    # shellcheck disable=SC2086 # the command's words, split on purpose
    $VESMORA_LINUX "$@"
}

# linux_host PROGRAM ARG...: one of the C hosts of linux/guest-programs
# (copied to $VM_TESTS/bin), which load the Linux driver libraries by name:
# from the install tree's plugin folder, where the loader does not look by
# itself.
linux_host() {
    program=$1
    shift
    LD_LIBRARY_PATH="$VM_LIBDIR/vesmora" "$VM_TESTS/bin/$program" "$@"
}

# driver_result ARG...: the result of the last driver call that
# `vesmora_linux --trace ARG...` shows ("-6" from "trace: … -> -6 …"), or
# nothing when the tool made none.
driver_result() {
    vesmora_linux --trace "$@" 2>&1 >/dev/null | sed -n 's/^trace: .* -> \(-*[0-9][0-9]*\).*/\1/p' | tail -n 1
}

# has_lines FILE N: whether FILE holds N lines.
has_lines() {
    [ "$(wc -l < "$1")" -ge "$2" ]
}

# line_of FILE N: line N of FILE, which a program running in the background
# writes, once it is there: a bound of 10 s on a program that hangs (it
# writes the line within milliseconds); nothing when it never came.
line_of() {
    wait_until 10 0.05 has_lines "$1" "$2"
    sed -n "$2p" "$1"
}

# hold PROGRAM ARG...: starts PROGRAM, one of the hosts that stay
# (vesmora-linux-i2c-hold, vesmora-linux-peci-host: libvesmora and the
# Linux libraries kept loaded, a call at start and at each line of input),
# in the background as linux_host runs it, with its standard input a FIFO
# that file descriptor 4 writes: `echo >&4` asks for one more call. Its
# output goes to $out, its PID (its own, not a subshell's) to $holder.
hold() {
    program=$1
    shift
    out=/tmp/$program.out
    rm -f "/tmp/$program.in" "$out"
    mkfifo "/tmp/$program.in"
    LD_LIBRARY_PATH="$VM_LIBDIR/vesmora" "$VM_TESTS/bin/$program" "$@" < "/tmp/$program.in" > "$out" 2>&1 &
    holder=$!
    exec 4> "/tmp/$program.in"
}

# release: ends the host that hold started: its input closed, the host
# stopped by its PID (a call in progress cannot keep it) and waited for
# (one stuck in the kernel is bounded by the machine's time limit). Its
# exit status, that of a stopped process, is no result.
release() {
    exec 4>&-
    kill "$holder" 2> /dev/null
    wait "$holder" 2> /dev/null
    return 0
}

# benchmark COMMAND...: runs a benchmark, shows its output and keeps its
# line "figures: NAME=VALUE ..." in $figures, for figure; fails when it
# exited other than 0 ($status) or printed no figures.
benchmark() {
    output=$("$@" 2>&1)
    status=$?
    printf '%s\n' "$output" | show
    figures=$(printf '%s\n' "$output" | sed -n 's/^figures: //p')
    [ "$status" -eq 0 ] && [ -n "$figures" ]
}

# figure NAME: one value of the last benchmark's figures line.
figure() {
    printf '%s\n' "$figures" | tr ' ' '\n' | sed -n "s/^$1=//p"
}
