# Cross build for 32-bit little-endian ARM with Debian's arm-linux-gnueabi toolchain.
# Test programs run under qemu-arm with the target's C library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VESMORA_TARGET_TRIPLE arm-linux-gnueabi)

set(CMAKE_C_COMPILER ${VESMORA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESMORA_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VESMORA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11, nlohmann-json) are found on the workstation.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/${VESMORA_TARGET_TRIPLE})
