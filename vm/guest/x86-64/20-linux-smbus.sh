#!/bin/sh
# The Linux I2C library on an SMBus-only adapter: i2c-stub (no plain I2C),
# whose chip at 0x50 keeps a 16-bit word per register (byte transfers use
# its low byte) and a pointer that send byte sets and byte transfers move
# on. Every transfer that SMBus can express goes through libvesmora
# (vesmora_linux: the tool on the four open driver libraries) and is
# cross-checked with i2cget/i2cset; what SMBus cannot express is refused
# with -EOPNOTSUPP before any transfer. Registers 0x40 and up, apart from
# those of 10-i2c-stub.sh. i2c-stub binds no kernel driver to its chip, so
# the library's check for one (I2C_SLAVE) lets every transfer through.
# shellcheck source=lib.sh
. /vm/lib.sh

stub_bus
get() { /usr/sbin/i2cget -y "$bus" 0x50 "$@"; }
set_() { /usr/sbin/i2cset -y "$bus" 0x50 "$@" 2>&1 | show; }

# quick (nothing written or read), as i2cdetect -q probes: through the
# plain-C host, for the tool refuses an empty transfer. Its --trace shows the
# driver's result.
quick() {
    linux_host vesmora-linux-i2c-quick --trace "$bus" "$1" 2>&1 >/dev/null |
        sed -n 's/^trace: i2c_master_write .* -> \(-*[0-9][0-9]*\).*/\1/p'
}
expect "quick at 0x50 through the library: the driver answers 0 (--trace)" 0 "$(quick 0x50)"
expect "quick at 0x51 through the library: the driver answers -ENODEV (--trace)" -19 "$(quick 0x51)"
expect "quick: i2cdetect -q finds the chip at 0x50 and nothing at 0x51" "50 --" \
    "$(/usr/sbin/i2cdetect -y -q "$bus" 0x50 0x51 | awk '$1 == "50:" { print $2, $3 }')"

# send byte (one written): sets the chip's pointer, which i2cget's receive
# byte then reads (i2cset's write byte data had left it at 0x42).
set_ 0x41 0x99 b
run "send byte 0x41 through the library" vesmora_linux i2c transfer "$bus" 0x50 --write 0x41
expect "send byte: i2cget's receive byte reads register 0x41" 0x99 "$(get)"

# receive byte (one read): from the pointer that i2cset's send byte set.
set_ 0x43 0x77 b
set_ 0x43
expect "receive byte after i2cset's send byte 0x43, through the library" 0x77 \
    "$(vesmora_linux i2c transfer "$bus" 0x50 --read 1)"

# read byte data (one written, one read) and write byte data (two written).
set_ 0x44 0xa5 b
expect "read byte data of 0x44 (i2cset wrote 0xa5), through the library" 0xa5 \
    "$(vesmora_linux i2c get "$bus" 0x50 0x44)"
run "write byte data 0x5a to 0x45 through the library" vesmora_linux i2c set "$bus" 0x50 0x45 0x5a
expect "write byte data: i2cget reads 0x5a at 0x45" 0x5a "$(get 0x45 b)"

# read word data (one written, two read; low byte first) and write word
# data (three written: the register, low byte, high byte).
set_ 0x46 0xbeef w
expect "read word data of 0x46 (i2cset wrote 0xbeef), through the library" "0xef 0xbe" \
    "$(vesmora_linux i2c transfer "$bus" 0x50 --write 0x46 --read 2)"
run "write word data 0x1234 to 0x47 through the library" \
    vesmora_linux i2c transfer "$bus" 0x50 --write 0x47 0x34 0x12
expect "write word data: i2cget reads the word 0x1234 at 0x47" 0x1234 "$(get 0x47 w)"

# I2C block read (one written, 3 to 32 read).
set_ 0x48 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08 i
for count in 8 32; do
    expect "I2C block read of $count from 0x48, through the library, equals i2cget … i $count" \
        "$(get 0x48 i "$count")" "$(vesmora_linux i2c transfer "$bus" 0x50 --write 0x48 --read "$count")"
done

# I2C block write (the command and 3 to 32 bytes written), as i2cset … i
# writes it: the bytes read back with i2cget's I2C block read.
run "I2C block write of 3 bytes to 0x4a through the library" \
    vesmora_linux i2c transfer "$bus" 0x50 --write 0x4a 0x11 0x22 0x33
expect "I2C block write of 3: i2cget … i 3 reads them at 0x4a" "0x11 0x22 0x33" "$(get 0x4a i 3)"
bytes=$(i=0; while [ $i -lt 32 ]; do printf '0x%02x ' $((0x80 + i)); i=$((i + 1)); done)
# shellcheck disable=SC2086 # the 32 bytes, split on purpose
run "I2C block write of 32 bytes to 0x60 through the library" \
    vesmora_linux i2c transfer "$bus" 0x50 --write 0x60 $bytes
expect "I2C block write of 32: i2cget … i 32 reads them at 0x60" "${bytes% }" "$(get 0x60 i 32)"

# Transfers that SMBus cannot express: -EOPNOTSUPP, and nothing reaches the
# chip (0x49 keeps what it holds).
before=$(get 0x49 w)
for transfer in "--write 0x49 $bytes 0x01" "--write 0x49 1 --read 1" "--read 2" "--write 0x49 --read 33"; do
    what=$transfer
    [ "${#transfer}" -gt 40 ] && what="--write 0x49 and 33 bytes"
    # shellcheck disable=SC2086 # the transfer's words, split on purpose
    expect "refused with -EOPNOTSUPP: i2c transfer $what" -95 \
        "$(driver_result i2c transfer "$bus" 0x50 $transfer)"
done
expect "refused transfers left register 0x49 as it was ($before)" "$before" "$(get 0x49 w)"

# A NACK: nothing at 0x51; i2c-stub answers -ENODEV, i2cget fails too.
expect "NACK at 0x51: read byte data answers -ENODEV (--trace)" -19 \
    "$(driver_result i2c get "$bus" 0x51 0x00)"
expect "NACK at 0x51: i2cget fails too" "Error: Read failed" "$(/usr/sbin/i2cget -y "$bus" 0x51 0x00 b 2>&1)"
