# GoogleTest from the sources Debian ships, compiled with this build's own
# compiler and flags: the same way for the workstation, the cross builds and
# the sanitizer builds (an uninstrumented prebuilt gtest would hide its own
# synchronisation from ThreadSanitizer).
if(NOT TARGET gtest)
  set(VESMORA_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources")
  if(NOT EXISTS ${VESMORA_GTEST_SOURCE_DIR}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${VESMORA_GTEST_SOURCE_DIR} "
                        "(Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(${VESMORA_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # Test code needs no speed (see vesmora_quick_compile).
  target_compile_options(gtest PRIVATE -Og -g1)
  target_compile_options(gtest_main PRIVATE -Og -g1)
endif()
include(GoogleTest)
