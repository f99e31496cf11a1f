# Installs the build into a staging root as a firmware build would
# (DESTDIR=<stage>, prefix /usr), checks that the default install holds
# exactly the library's files, then builds and runs the consumer from the
# stage twice: CMake with find_package(vesmora), and a plain Makefile with
# pkg-config (PKG_CONFIG_SYSROOT_DIR and PKG_CONFIG_LIBDIR set to the stage).
# Then installs each component (COMPONENTS) into a root of its own: no file
# in two of them, nothing but libvesmora's files in the public library
# directory; and with all of them in the stage, builds the example host
# (EXAMPLE_DIR) on the simulated board both ways, and runs it.
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR EXAMPLE_DIR COMPONENTS LIBDIR INCLUDEDIR VERSION GENERATOR
        C_COMPILER)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "install_consume.cmake needs -D${var}=...")
  endif()
endforeach()
string(REPLACE "|" ";" emulator "${EMULATOR}")
string(REPLACE "|" ";" components "${COMPONENTS}")

set(stage ${WORK_DIR}/stage)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message("${out}")
    message(FATAL_ERROR "${what} failed (${status})")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# ---- One default install into the stage ----------------------------------------
run("cmake --install" ${CMAKE_COMMAND} -E env DESTDIR=${stage}
    ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr)

if(BUILD_TYPE)
  string(TOLOWER "${BUILD_TYPE}" config)
else()
  set(config noconfig)
endif()
set(lib usr/${LIBDIR})
set(expected
  usr/${INCLUDEDIR}/vesmora.h
  usr/${INCLUDEDIR}/vesmora/driver_list.h
  usr/${INCLUDEDIR}/vesmora/i2c_driver.h
  usr/${INCLUDEDIR}/vesmora/gpio_driver.h
  usr/${INCLUDEDIR}/vesmora/fan_driver.h
  usr/${INCLUDEDIR}/vesmora/peci_driver.h
  ${lib}/libvesmora.so
  ${lib}/libvesmora.so.1
  ${lib}/libvesmora.so.${VERSION}
  ${lib}/pkgconfig/vesmora.pc
  ${lib}/cmake/vesmora/vesmora-config.cmake
  ${lib}/cmake/vesmora/vesmora-config-version.cmake
  ${lib}/cmake/vesmora/vesmora-targets.cmake
  ${lib}/cmake/vesmora/vesmora-targets-${config}.cmake)
# The driver libraries' development files, for those this build has.
if("tools" IN_LIST components)
  list(APPEND expected ${lib}/pkgconfig/vesmora-sim.pc ${lib}/cmake/vesmora/vesmora-sim.cmake)
endif()
if("linux-drivers" IN_LIST components)
  list(APPEND expected usr/${INCLUDEDIR}/vesmora/vesmora_linux.h
       ${lib}/pkgconfig/vesmora-linux.pc ${lib}/cmake/vesmora/vesmora-linux.cmake)
endif()
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
set(problems)
foreach(file IN LISTS installed)
  if(NOT file IN_LIST expected)
    list(APPEND problems "extra installed file: ${file}")
  endif()
endforeach()
foreach(file IN LISTS expected)
  if(NOT file IN_LIST installed)
    list(APPEND problems "missing installed file: ${file}")
  endif()
endforeach()
# The versioned names: two symlinks down to the one real file, which carries
# the project's version.
set(links libvesmora.so libvesmora.so.1)
set(targets libvesmora.so.1 libvesmora.so.${VERSION})
foreach(link target IN ZIP_LISTS links targets)
  set(path ${stage}/${lib}/${link})
  if(NOT IS_SYMLINK ${path})
    list(APPEND problems "${lib}/${link} should be a symlink to ${target}")
  else()
    file(READ_SYMLINK ${path} points_to)
    if(NOT points_to STREQUAL target)
      list(APPEND problems "${lib}/${link} should be a symlink to ${target}, is '${points_to}'")
    endif()
  endif()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "default install is not exactly the library's files:\n  ${text}")
endif()
list(LENGTH installed count)
message(STATUS "default install: exactly the ${count} expected files")

function(run_consumer program)
  run("running ${program}" ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${stage}/${lib}
      ${emulator} ${program})
  if(NOT run_output MATCHES "consumer: ok")
    message(FATAL_ERROR "${program} printed: ${run_output}")
  endif()
endfunction()
# The example host on the simulated board, whose fresh state's EEPROM reads
# 0xff. Its run path is the board's plugin folder; here the stage's is
# given.
function(run_example program)
  run("running ${program}" ${CMAKE_COMMAND} -E env
      LD_LIBRARY_PATH=${stage}/${lib}:${stage}/${lib}/vesmora
      XDG_STATE_HOME=${WORK_DIR}/state HOME=${WORK_DIR}
      ${emulator} ${program} 0 0x50 0x00)
  if(NOT run_output STREQUAL "0xff\n")
    message(FATAL_ERROR "${program} printed: ${run_output}")
  endif()
endfunction()

# ---- find_package(vesmora) ----------------------------------------------------
set(configure_args -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${stage}/usr)
if(MAKE_PROGRAM)
  list(APPEND configure_args -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM})
endif()
if(TOOLCHAIN_FILE)
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
                             -DVESMORA_TARGET_TRIPLE=${TARGET_TRIPLE})
else()
  list(APPEND configure_args -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
run("configuring the find_package consumer"
    ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake ${configure_args})
run("building the find_package consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/cmake)
run_consumer(${WORK_DIR}/cmake/consumer)
message(STATUS "find_package consumer: built and ran")
set(cmake_configure_args ${configure_args})

# ---- pkg-config from a plain Makefile ----------------------------------------------
find_program(MAKE_COMMAND NAMES make gmake REQUIRED)
file(MAKE_DIRECTORY ${WORK_DIR}/make)
run("building the pkg-config consumer"
    ${CMAKE_COMMAND} -E env
      PKG_CONFIG_SYSROOT_DIR=${stage}
      PKG_CONFIG_LIBDIR=${stage}/${lib}/pkgconfig
    ${MAKE_COMMAND} --no-print-directory -C ${WORK_DIR}/make -f ${CONSUMER_DIR}/Makefile
      SRCDIR=${CONSUMER_DIR} CC=${C_COMPILER})
run_consumer(${WORK_DIR}/make/consumer)
message(STATUS "pkg-config consumer: built and ran")

# ---- Each component on its own -------------------------------------------------------
# Installed one by one into roots of their own; a path (file or link) that
# two components install would be a file of two packages.
set(owner_of)
set(problems)
foreach(component IN LISTS components)
  set(root ${WORK_DIR}/components/${component})
  run("cmake --install --component ${component}" ${CMAKE_COMMAND} -E env DESTDIR=${root}
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --component ${component})
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  if(NOT files)
    list(APPEND problems "component ${component} installs nothing")
  endif()
  foreach(file IN LISTS files)
    string(MAKE_C_IDENTIFIER "${file}" key)
    if(DEFINED owner_${key})
      list(APPEND problems "${file} is in both ${owner_${key}} and ${component}")
    endif()
    set(owner_${key} ${component})
    # The public library directory: libvesmora's own files only, and the
    # unversioned link only as a development file.
    get_filename_component(dir ${file} DIRECTORY)
    get_filename_component(name ${file} NAME)
    if("${dir}" STREQUAL "${lib}" AND name MATCHES "\\.so")
      if(NOT name MATCHES "^libvesmora\\.so")
        list(APPEND problems "${file} (component ${component}) is in the public library directory")
      elseif(name STREQUAL "libvesmora.so" AND NOT component STREQUAL "development")
        list(APPEND problems "${file}, the development link, is in component ${component}")
      endif()
    endif()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "install components:\n  ${text}")
endif()
message(STATUS "components ${components}: no file in two, the public library directory libvesmora's alone")

# ---- The example host, both ways, on the simulated board ---------------------------------
if(NOT "tools" IN_LIST components)
  return()
endif()
foreach(component IN LISTS components)
  run("cmake --install --component ${component}" ${CMAKE_COMMAND} -E env DESTDIR=${stage}
      ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr --component ${component})
endforeach()
run("configuring the example host"
    ${CMAKE_COMMAND} -S ${EXAMPLE_DIR} -B ${WORK_DIR}/example-cmake ${cmake_configure_args})
run("building the example host" ${CMAKE_COMMAND} --build ${WORK_DIR}/example-cmake)
run_example(${WORK_DIR}/example-cmake/vesmora-host-example)
file(MAKE_DIRECTORY ${WORK_DIR}/example-make)
run("building the example host with pkg-config"
    ${CMAKE_COMMAND} -E env
      PKG_CONFIG_SYSROOT_DIR=${stage}
      PKG_CONFIG_LIBDIR=${stage}/${lib}/pkgconfig
    ${MAKE_COMMAND} --no-print-directory -C ${WORK_DIR}/example-make -f ${EXAMPLE_DIR}/Makefile
      SRCDIR=${EXAMPLE_DIR} CC=${C_COMPILER})
run_example(${WORK_DIR}/example-make/vesmora-host-example)
message(STATUS "example host: built with find_package and with pkg-config, ran on the simulated board")
