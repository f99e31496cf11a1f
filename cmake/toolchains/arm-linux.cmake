# Cross build for 32-bit little-endian ARM with one of Debian's toolchains,
# named by its triple in VESMORA_TARGET_TRIPLE (the armel and armhf presets
# set it): arm-linux-gnueabi (soft-float) or arm-linux-gnueabihf
# (hard-float). Test programs run under qemu-arm with the target's C library.
if(NOT VESMORA_TARGET_TRIPLE)
  message(FATAL_ERROR "VESMORA_TARGET_TRIPLE is not set (arm-linux-gnueabi or arm-linux-gnueabihf)")
endif()
# try_compile projects read this file again; they see only the variables
# listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESMORA_TARGET_TRIPLE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${VESMORA_TARGET_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VESMORA_TARGET_TRIPLE}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VESMORA_TARGET_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Header-only packages (CLI11, nlohmann-json) are found on the workstation.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# qemu-arm on the toolchain's own libraries, whatever ARM libraries the
# machine holds besides (qemu-arm-run.sh says why).
set(VESMORA_EMULATOR_PROGRAM qemu-arm)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run.sh ${VESMORA_TARGET_TRIPLE})
