# The tests that read built binaries with the toolchain's own readelf
# (arm-linux-gnueabi(hf)-readelf for the ARM builds), through the one ELF
# checker, tests/contract/elf_contract.py.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(VESMORA_READELF "${CMAKE_READELF}")
if(NOT VESMORA_READELF)
  string(REGEX REPLACE "(g?cc|clang)$" "readelf" VESMORA_READELF "${CMAKE_C_COMPILER}")
endif()

# vesmora_elf_check(<test name> <mode> <argument>...)
#   Registers a test that runs the ELF checker's <mode> (library,
#   driver-library, marked or copy-reloc) on the arguments with that
#   readelf. A generator expression that names several files (the object
#   files of a target) gives one argument each.
function(vesmora_elf_check name mode)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/contract/elf_contract.py ${mode}
            --readelf ${VESMORA_READELF} ${ARGN}
    COMMAND_EXPAND_LISTS)
endfunction()
