# How a program of this project gets its driver libraries.
#
# vesmora_link_with_drivers(<target> <driver library>...)
#   Links <target> against libvesmora with the given driver libraries
#   ahead of it, as a host loads them: first on the link line, and so first
#   among the program's NEEDED entries. An INTERFACE library that groups
#   driver libraries is replaced by its members, which CMake would
#   otherwise place after the direct ones. The toolchain links with
#   --as-needed by default, which would drop a driver library that no object
#   to its left refers to (only libvesmora does); the program is linked with
#   --no-as-needed so that each one stays.
function(vesmora_link_with_drivers target)
  set(drivers)
  foreach(driver IN LISTS ARGN)
    if(TARGET ${driver})
      get_target_property(type ${driver} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(members ${driver} INTERFACE_LINK_LIBRARIES)
        list(APPEND drivers ${members})
        continue()
      endif()
    endif()
    list(APPEND drivers ${driver})
  endforeach()
  target_link_libraries(${target} PRIVATE ${drivers} vesmora)
  target_link_options(${target} PRIVATE LINKER:--no-as-needed)
endfunction()

# vesmora_driver_functions(<variable> <library>)
#   Sets <variable> to the names of the driver functions of one library (i2c,
#   gpio, fan or peci) in drivers/driver_list.h, in the list's order, for
#   what CMake itself writes from the list (export maps, checks).
function(vesmora_driver_functions variable library)
  set(list_file ${PROJECT_SOURCE_DIR}/drivers/driver_list.h)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(READ ${list_file} text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX MATCHALL "X\\([ \t\r\n\\\\]*${library}[ \t\r\n\\\\]*,[^,]+,[ \t\r\n\\\\]*[a-z0-9_]+"
         entries "${text}")
  set(names)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*,[ \t\r\n\\\\]*([a-z0-9_]+)$" "\\1" name "${entry}")
    list(APPEND names ${name})
  endforeach()
  if(NOT names)
    message(FATAL_ERROR "${list_file}: no driver function of library '${library}'")
  endif()
  set(${variable} ${names} PARENT_SCOPE)
endfunction()
