#!/bin/sh
# The ARM builds' emulator: runs an ARM program under qemu-arm on the cross
# toolchain's loader and C library (/usr/TRIPLE).
#
#   qemu-arm-run.sh TRIPLE PROGRAM [ARGUMENT...]
#
# The toolchain's lib folder ends LD_LIBRARY_PATH (after any folders the
# caller put there), so the loader takes the toolchain's C and C++ libraries
# before its default folders. Without it, on a machine that also holds
# Debian's multiarch ARM libraries (libc6:armel, libc6:armhf), the loader
# falls back from the -L prefix to the machine's /lib/arm-linux-gnueabi*,
# loads a C library of another build than its own, and threaded programs
# crash. qemu-arm itself ignores the ARM folder (another ELF class).
triple=$1
shift
LD_LIBRARY_PATH=${LD_LIBRARY_PATH:+$LD_LIBRARY_PATH:}/usr/$triple/lib
export LD_LIBRARY_PATH
exec qemu-arm -L "/usr/$triple" "$@"
