#!/bin/sh
# The machine is what the armel build is for: an ARMv6 processor (the
# AST2500's ARM1176) under a kernel built for it, and a soft-float userland
# whose dynamic loader runs the installed tool and library.
# shellcheck source=lib.sh
. /vm/lib.sh

grep -E '^(model name|Processor|CPU architecture|Features)' /proc/cpuinfo | show
model=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
expect "/proc/cpuinfo: an ARMv6 processor ($model)" "ARMv6-compatible processor" "${model% rev *}"
expect "uname -m: armv6l" armv6l "$(uname -m)"

# The ELF header's flags (offset 36): EABI version 5 with the soft-float
# bit, 0x05000200 (hard-float objects carry 0x05000400).
expect "libvesmora.so.1 is soft-float EABI5 code" 05000200 \
    "$(od -An -tx4 -j36 -N4 "$VM_LIBDIR/libvesmora.so.1" | tr -d ' ')"
expect "the tool runs under armel's dynamic loader, /lib/ld-linux.so.3" /lib/ld-linux.so.3 \
    "$(LD_TRACE_LOADED_OBJECTS=1 /usr/bin/vesmora | awk '$1 ~ /^\/lib\/ld-linux/ { print $1 }')"
