# Compares the committed ABI baseline with a freshly built library and fails
# on any difference: a symbol or type added, removed or changed.
#   cmake -DABIDIFF=... -DBASELINE=abi/libvesmora.abi -DLIBRARY=... -DHEADERS=include -P abi_check.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var ABIDIFF BASELINE LIBRARY HEADERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "abi_check.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(
  COMMAND ${ABIDIFF} --no-corpus-path --fail-no-debug-info --harmless
          --headers-dir2 ${HEADERS} --drop-private-types
          ${BASELINE} ${LIBRARY}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ERROR_VARIABLE report)

if(NOT status EQUAL 0)
  message("${report}")
  message(FATAL_ERROR
    "The library's ABI differs from abi/libvesmora.abi (abidiff status ${status}). "
    "If the change is intended, bump the version as docs/abi.md says, then run "
    "abi/update.sh on the armel build (or build the target vesmora_abi_update) "
    "and commit the new baseline.")
endif()
message(STATUS "ABI matches abi/libvesmora.abi")
