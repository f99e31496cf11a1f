# The project has one version, project() in the top-level CMakeLists.txt:
# the library's file name and the CMake and pkg-config packages take it from
# there. The Debian changelog's newest entry names the packages' version, and
# its upstream part (without epoch or Debian revision) must be that same
# version, or the packages would carry a library of another version.
#
#   cmake -DCHANGELOG=debian/changelog -DVERSION=<project version> -P changelog_version.cmake
cmake_minimum_required(VERSION 3.25)
foreach(var CHANGELOG VERSION)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "changelog_version.cmake needs -D${var}=...")
  endif()
endforeach()
file(STRINGS ${CHANGELOG} first LIMIT_COUNT 1)
# "libvesmora (1.0.0-1) unstable; urgency=medium", an epoch "1:" optional.
if(NOT first MATCHES "^[a-z0-9.+-]+ \\(([0-9]+:)?([^ ()]+)-[^ ()-]+\\) ")
  message(FATAL_ERROR "${CHANGELOG}: its first line is not an entry with a Debian revision: ${first}")
endif()
set(upstream ${CMAKE_MATCH_2})
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG}: the newest entry is of version ${upstream}, the project's "
                      "(project() in CMakeLists.txt) is ${VERSION}: add an entry for ${VERSION}-1")
endif()
message(STATUS "${CHANGELOG}: the newest entry is of the project's version, ${VERSION}")
