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
