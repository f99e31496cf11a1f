#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz target into fuzz/corpus/.

Each seed is one input in the layout that operation_fuzzer.cpp describes:
the 107-byte record image in the 32-bit layout, the operation selector, the
flag, the driver's answers, write_buf on entry and the argument of
get_i2c_bus_name. Run it again after changing the seeds below or the export
list; it replaces every file in the corpus directory. A seed's name begins
with the export it runs.

The selector counts the functions of libvesmora's export list
(drivers/export_list.h) in its order, as the fuzz target does; the list is
read through the C preprocessor ($CC, or cc), as the build reads it.
"""
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DRIVERS = os.path.join(HERE, os.pardir, "drivers")


def exported_functions():
    """The operations and functions of the export list, in its order."""
    source = ('#include "export_list.h"\n'
              "#define WORDS(kind, name) kind name\n"
              "VESMORA_EXPORTS(WORDS)\n")
    compiler = os.environ.get("CC", "cc")
    result = subprocess.run([compiler, "-E", "-P", "-I", DRIVERS, "-x", "c", "-"], input=source,
                            capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{compiler} cannot read drivers/export_list.h:\n{result.stderr}")
    words = re.findall(r"\w+", result.stdout)
    return [name for kind, name in zip(words[::2], words[1::2]) if kind != "object"]


OPERATIONS = exported_functions()

# Record fields: (offset, struct format) in the 32-bit image.
WORD, BYTE = "<i", "<B"
FIELDS = {
    "status": (0, WORD), "function": (4, WORD), "read_len": (12, WORD),
    "write_len": (20, WORD), "i2c_bus": (44, BYTE), "i2c_addr": (45, BYTE),
    "i2c_reg": (46, BYTE), "gpio_pin": (48, BYTE), "gpio_dir": (49, BYTE),
    "gpio_pol": (50, BYTE), "fan_connect_a": (68, WORD), "fan_connect_b": (72, WORD),
    "fan_num": (76, WORD), "fan_speed": (80, WORD), "peci_req0": (84, BYTE),
    "peci_req1": (85, BYTE), "peci_req2": (86, BYTE), "peci_reply_len": (106, BYTE),
}
SELECTOR, FLAG, RESULTS, SPEED, BEHAVIOUR = 107, 108, 112, 124, 128
PECI_BLOCK, READ_BYTES, WRITE_BYTES, BUS_ARGUMENT, SIZE = 129, 177, 241, 305, 309
SPEED_WRITTEN, KEEPS_REPLY_COUNT = 1, 2
INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


def seed(op, flag=1, results=(), speed=None, keeps_reply_count=False, peci_block=None,
         read_bytes=b"", write_bytes=b"", bus_argument=0, gaps=0xA5, **fields):
    data = bytearray(SIZE)
    # The gaps and every field not named carry a pattern, so that a stray
    # write shows up against it.
    data[0:107] = bytes([gaps]) * 107
    for name, value in {"status": 7, **fields}.items():
        offset, fmt = FIELDS[name]
        struct.pack_into(fmt, data, offset, value)
    data[SELECTOR] = OPERATIONS.index(op)
    struct.pack_into(WORD, data, FLAG, flag)
    for i, r in enumerate(results):
        struct.pack_into(WORD, data, RESULTS + 4 * i, r)
    behaviour = 0
    if speed is not None:
        struct.pack_into(WORD, data, SPEED, speed)
        behaviour |= SPEED_WRITTEN
    if keeps_reply_count:
        behaviour |= KEEPS_REPLY_COUNT
    data[BEHAVIOUR] = behaviour
    if peci_block is not None:
        data[PECI_BLOCK:PECI_BLOCK + 48] = peci_block
    data[READ_BYTES:READ_BYTES + len(read_bytes)] = read_bytes
    data[WRITE_BYTES:WRITE_BYTES + len(write_bytes)] = write_bytes
    struct.pack_into(WORD, data, BUS_ARGUMENT, bus_argument)
    return bytes(data).rstrip(b"\0")


def block(count, first=0x40, byte24=0x99):
    """A PECI block as a driver leaves it: the count in byte 23, a marker in
    byte 24 and a distinct value in each byte of the reply area."""
    b = bytearray(range(0x80, 0x80 + 48))
    b[23] = count
    b[24] = byte24
    b[25:48] = bytes(range(first, first + 23))
    return bytes(b)


I2C = dict(i2c_bus=3, i2c_addr=0xA0, i2c_reg=0x10)
SEEDS = {
    "i2c_read_reg-ok": seed("i2c_read_reg", read_bytes=b"\x42", read_len=16, **I2C),
    "i2c_read_reg-fails-minus-2": seed("i2c_read_reg", results=[-2], read_bytes=b"\x99", **I2C),
    "i2c_read_reg-positive-result": seed("i2c_read_reg", results=[5], **I2C),
    "i2c_read_reg-gate-closed": seed("i2c_read_reg", flag=0, **I2C),
    "i2c_read_reg-flag-256": seed("i2c_read_reg", flag=256, i2c_bus=255, i2c_addr=0xFF, i2c_reg=0xFF),
    "i2c_write_reg-ok": seed("i2c_write_reg", write_bytes=b"\x5a\x00", **I2C),
    "i2c_write_reg-fails": seed("i2c_write_reg", results=[-1], write_bytes=b"\x5a\x77", **I2C),
    "i2c_write_reg-gate-closed": seed("i2c_write_reg", flag=0, write_bytes=b"\x5a", **I2C),
    "i2c_write_read-read-4": seed("i2c_write_read", read_len=4, write_len=2,
                                  read_bytes=b"\x01\x02\x03\x04", write_bytes=b"\x20\x21", **I2C),
    "i2c_write_read-write-only": seed("i2c_write_read", read_len=0, write_len=3,
                                      write_bytes=b"\x20\x21\x22", **I2C),
    "i2c_write_read-both-zero": seed("i2c_write_read", read_len=0, write_len=0, **I2C),
    "i2c_write_read-read-negative": seed("i2c_write_read", read_len=-1, write_len=1, **I2C),
    "i2c_write_read-counts-huge": seed("i2c_write_read", read_len=INT32_MAX, write_len=INT32_MAX,
                                       read_bytes=bytes(range(64)), write_bytes=bytes(range(64)), **I2C),
    "i2c_write_read-write-only-fails": seed("i2c_write_read", results=[-1], read_len=0, write_len=1, **I2C),
    "i2c_write_read-gate-closed": seed("i2c_write_read", flag=0, read_len=4, write_len=2, **I2C),
    "gpio_read-dir": seed("gpio_read", results=[1], function=5, gpio_pin=200, read_len=16),
    "gpio_read-dir-fails": seed("gpio_read", results=[-1], function=5, gpio_pin=3),
    "gpio_read-pol": seed("gpio_read", results=[1], function=7, gpio_pin=0),
    "gpio_read-data-0x105": seed("gpio_read", results=[0x1FE], function=0x105, gpio_pin=255),
    "gpio_read-data-minus-2": seed("gpio_read", results=[-2], function=-1, gpio_pin=7),
    "gpio_write-dir-0x80": seed("gpio_write", function=4, write_bytes=b"\x80", gpio_pin=9),
    "gpio_write-dir-input-fails": seed("gpio_write", results=[-1], function=4, gpio_pin=9),
    "gpio_write-pol-high": seed("gpio_write", function=6, write_bytes=b"\x01", gpio_pin=1),
    "gpio_write-pol-low-fails": seed("gpio_write", results=[-1], function=6, write_bytes=b"\x00",
                                     gpio_pin=200),
    "gpio_write-data-function-5": seed("gpio_write", results=[-2], function=5, write_bytes=b"\xff"),
    "gpio_write-data-low-fails": seed("gpio_write", results=[-1], function=0, write_bytes=b"\x00\x01"),
    "fan_set_connect-ok": seed("fan_set_connect", fan_num=2, fan_connect_a=10, fan_connect_b=20),
    "fan_set_connect-connect-fails": seed("fan_set_connect", results=[-1], fan_num=2),
    "fan_set_connect-control-fails": seed("fan_set_connect", results=[-2, -1], fan_num=2),
    "fan_set_connect-status-read-fails": seed("fan_set_connect", results=[0, 5, -1], fan_num=INT32_MIN,
                                              fan_connect_a=INT32_MAX, fan_connect_b=-1),
    "fan_speed_read-300": seed("fan_speed_read", speed=300, fan_num=1),
    "fan_speed_read-65836": seed("fan_speed_read", speed=65836, fan_num=1),
    "fan_speed_read-minus-2": seed("fan_speed_read", speed=-2, fan_num=1),
    "fan_speed_read-fails-unwritten": seed("fan_speed_read", results=[-1], fan_num=1),
    "fan_speed_read-fails-258": seed("fan_speed_read", results=[-1], speed=258, fan_num=1),
    "fan_speed_set-65836": seed("fan_speed_set", fan_num=4, fan_speed=65836),
    "fan_speed_set-fails": seed("fan_speed_set", results=[-1], fan_num=INT32_MAX, fan_speed=-1),
    "peci_read_temp-count-5": seed("peci_read_temp", peci_block=block(5), peci_req0=0x30,
                                   peci_req1=0x01, peci_req2=0xFF, peci_reply_len=5),
    "peci_read_temp-count-0": seed("peci_read_temp", peci_block=block(0), peci_reply_len=5),
    "peci_read_temp-count-1": seed("peci_read_temp", peci_block=block(1), peci_reply_len=5),
    "peci_read_temp-count-2": seed("peci_read_temp", peci_block=block(2), peci_reply_len=2),
    "peci_read_temp-count-24": seed("peci_read_temp", peci_block=block(24), peci_reply_len=24),
    "peci_read_temp-count-25": seed("peci_read_temp", peci_block=block(25), peci_reply_len=25),
    "peci_read_temp-count-255": seed("peci_read_temp", results=[-2], peci_block=block(255), peci_reply_len=255),
    "peci_read_temp-fails": seed("peci_read_temp", results=[-1], peci_block=block(5), peci_reply_len=5),
    "peci_read_temp-count-kept": seed("peci_read_temp", keeps_reply_count=True, peci_block=block(200),
                                      peci_reply_len=5),
    "peci_read_temp-count-changed": seed("peci_read_temp", peci_block=block(3), peci_reply_len=5),
    "mmap_read-read-len-min": seed("mmap_read", read_len=INT32_MIN),
    "mmap_write-everything-set": seed("mmap_write", gaps=0xFF, read_len=7, write_len=7,
                                      write_bytes=b"\x01\x02"),
    "adc_read-read-len-0": seed("adc_read", read_len=0, gaps=0x00),
    "get_i2c_bus_name-minus-1": seed("get_i2c_bus_name", bus_argument=-1),
    "get_i2c_bus_name-int32-min": seed("get_i2c_bus_name", bus_argument=INT32_MIN),
    "get_i2c_bus_name-255": seed("get_i2c_bus_name", bus_argument=255),
}


def main():
    unseeded = [op for op in OPERATIONS if not any(name.startswith(op + "-") for name in SEEDS)]
    if unseeded:
        sys.exit(f"no seed runs {', '.join(unseeded)} (drivers/export_list.h): add one to SEEDS")
    out = os.path.join(HERE, "corpus")
    os.makedirs(out, exist_ok=True)
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"wrote {len(SEEDS)} seeds to {out}", file=sys.stderr)


if __name__ == "__main__":
    main()
