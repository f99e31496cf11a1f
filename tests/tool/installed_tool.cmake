# The tool as installed: the default install carries the library only; the
# tools component adds bin/vesmora and the simulated board and trace
# libraries, and the installed tool finds all of them beside itself. The
# tools component alone, in a prefix of its own, gives a working tool too.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEMULATOR=... -P installed_tool.cmake
file(REMOVE_RECURSE ${PREFIX})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "default install failed: ${rc}")
endif()
if(EXISTS ${PREFIX}/bin/vesmora OR EXISTS ${PREFIX}/lib/libvesmora_sim.so)
  message(FATAL_ERROR "the default install must not carry the tools component")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component tools
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tools install failed: ${rc}")
endif()

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${PREFIX} XDG_STATE_HOME=${PREFIX}/state
          ${emulator} ${PREFIX}/bin/vesmora --trace i2c get 0 0x50 0x00
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "0xff\n" OR NOT err MATCHES "trace: i2c_writeread path=/dev/i2c0 addr=0x50")
  message(FATAL_ERROR "installed tool: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
endif()

set(alone ${PREFIX}-tools-alone)
file(REMOVE_RECURSE ${alone})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${alone} --component tools
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tools-only install failed: ${rc}")
endif()
if(EXISTS ${alone}/include/vesmora.h)
  message(FATAL_ERROR "the tools component must not carry the development files")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${alone} XDG_STATE_HOME=${alone}/state
          ${emulator} ${alone}/bin/vesmora i2c get 0 0x50 0x00
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "0xff\n")
  message(FATAL_ERROR "tools-only installed tool: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
endif()
