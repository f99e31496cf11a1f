# The tool as installed: the default install carries the library only; the
# tools component adds bin/vesmora, the simulated board and trace libraries
# (in the plugin folder, lib/vesmora; the tool carries the trace itself, the
# library is for other hosts) and the manual page, and the installed tool,
# which has no run path, finds them and libvesmora itself (the Linux driver
# libraries too, from the linux-drivers component). The tools and library
# components alone, in a prefix of their own, give a working tool
# too. `man -l` renders the installed page, which names the folders the
# tool finds its libraries in.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DEMULATOR=... -DLINUX_DRIVERS=ON|OFF -P installed_tool.cmake
file(REMOVE_RECURSE ${PREFIX})

execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "default install failed: ${rc}")
endif()
if(EXISTS ${PREFIX}/bin/vesmora OR EXISTS ${PREFIX}/lib/vesmora/libvesmora_sim.so)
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

# The manual page: installed, and man renders it without a warning.
set(page ${PREFIX}/share/man/man1/vesmora.1)
if(NOT EXISTS ${page})
  message(FATAL_ERROR "the tools component must install ${page}")
endif()
# Its FILES names the folders that the installed tool finds the libraries
# in, from bin/: libvesmora, then the plugins.
file(STRINGS ${page} folders REGEX "^\\.IR [^ ]+ \" and \" [^ ]+$")
string(REPLACE "\\&" "" folders "${folders}")
string(REPLACE "\\-" "-" folders "${folders}")
string(REGEX MATCH "^\\.IR ([^ ]+) \" and \" ([^ ]+)$" named "${folders}")
if(NOT named OR NOT EXISTS ${PREFIX}/bin/${CMAKE_MATCH_1}/libvesmora.so.1
   OR NOT EXISTS ${PREFIX}/bin/${CMAKE_MATCH_2}/libvesmora_sim.so)
  message(FATAL_ERROR "${page} names the library folders \"${folders}\", which do not hold the libraries")
endif()
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANWIDTH=80 LC_ALL=C.UTF-8 ${MAN} --warnings -l ${page}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "" OR NOT out MATCHES "vesmora i2c detect \\[OPTIONS\\] \\[BUS\\]"
     OR NOT out MATCHES "EXIT STATUS" OR NOT out MATCHES "XDG_STATE_HOME/vesmora/state.json")
    message(FATAL_ERROR "man -l ${page}: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
else()
  message(STATUS "man is not installed: the page is not rendered")
endif()

# --drivers linux finds the Linux driver libraries beside the tool (a fake,
# empty tree as their root: GPIO fails, as on a board without chips).
if(LINUX_DRIVERS)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component linux-drivers
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "linux-drivers install failed: ${rc}")
  endif()
  file(MAKE_DIRECTORY ${PREFIX}/fake-root)
  file(WRITE ${PREFIX}/fake-root/linux-drivers.conf "")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env VESMORA_LINUX_ROOT=${PREFIX}/fake-root
            VESMORA_LINUX_CONFIG=${PREFIX}/fake-root/linux-drivers.conf
            ${emulator} ${PREFIX}/bin/vesmora --drivers linux gpio get 0
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 1 OR NOT err MATCHES "get_gpio_data returned -1")
    message(FATAL_ERROR "installed tool, --drivers linux: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
  endif()
endif()

# The run time alone: the tools and the library component, without the
# development files.
set(alone ${PREFIX}-tools-alone)
file(REMOVE_RECURSE ${alone})
foreach(component tools library)
  execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${alone} --component ${component}
                  RESULT_VARIABLE rc OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${component} install failed: ${rc}")
  endif()
endforeach()
if(EXISTS ${alone}/include/vesmora.h OR EXISTS ${alone}/lib/libvesmora.so)
  message(FATAL_ERROR "the tools and library components must not carry the development files")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env HOME=${alone} XDG_STATE_HOME=${alone}/state
          ${emulator} ${alone}/bin/vesmora i2c get 0 0x50 0x00
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "0xff\n")
  message(FATAL_ERROR "tools and library installed alone: exit ${rc}\nstdout: ${out}\nstderr: ${err}")
endif()
