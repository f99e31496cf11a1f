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

# vesmora_list_words(<variable> <header> <expansions>)
#   Sets <variable> to the words of one of drivers/'s X-macro lists as the C
#   compiler itself expands them: a scratch source that includes
#   drivers/<header> and then holds <expansions> (markers and the list's
#   macro with an X of its own), preprocessed with -E -P, split into words.
#   A change to the header configures the build again.
function(vesmora_list_words variable header expansions)
  set(file ${PROJECT_SOURCE_DIR}/drivers/${header})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  get_filename_component(stem ${header} NAME_WE)
  set(source ${PROJECT_BINARY_DIR}/CMakeFiles/vesmora_${stem}.c)
  file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${header}\"\n${expansions}")
  execute_process(
    COMMAND ${CMAKE_C_COMPILER} -E -P -I${PROJECT_SOURCE_DIR}/drivers ${source}
    OUTPUT_VARIABLE output
    ERROR_VARIABLE error
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${file} does not preprocess:\n${error}")
  endif()
  string(REGEX MATCHALL "[A-Za-z0-9_]+" words "${output}")
  set(${variable} ${words} PARENT_SCOPE)
endfunction()

# The driver list, read once at configure time by the C compiler itself:
# drivers/driver_list.h expanded with an X that keeps each entry's library
# and name, and one that keeps each family. No second reader of the header
# exists, so what CMake writes from the list (export maps, the tool's export
# list, the binary checks' expectations, the loops over the families) is
# what the compiler sees.
set(vesmora_driver_list_file ${PROJECT_SOURCE_DIR}/drivers/driver_list.h)
vesmora_list_words(vesmora_driver_list_words driver_list.h [=[
#define VESMORA_FAMILY(family) family
#define VESMORA_FUNCTION(library, return_type, name, parameters, arguments, shape) library name
vesmora_families VESMORA_DRIVER_FAMILIES(VESMORA_FAMILY)
vesmora_functions VESMORA_DRIVER_FUNCTIONS(VESMORA_FUNCTION)
]=])
# The words in order: the marker, the families, the marker, then library and
# name of each function.
set(vesmora_families)
set(vesmora_functions)
set(part)
set(library)
foreach(word IN LISTS vesmora_driver_list_words)
  if(word STREQUAL "vesmora_families" OR word STREQUAL "vesmora_functions")
    set(part ${word})
  elseif(part STREQUAL "vesmora_families")
    list(APPEND vesmora_families ${word})
  elseif(part STREQUAL "vesmora_functions" AND NOT library)
    set(library ${word})
  elseif(part STREQUAL "vesmora_functions")
    if(NOT library IN_LIST vesmora_families)
      message(FATAL_ERROR "${vesmora_driver_list_file}: ${word} is in library '${library}', "
                          "which VESMORA_DRIVER_FAMILIES does not list")
    endif()
    list(APPEND vesmora_functions ${word})
    set_property(GLOBAL APPEND PROPERTY VESMORA_DRIVER_FUNCTIONS_${library} ${word})
    set(library)
  endif()
endforeach()
foreach(family IN LISTS vesmora_families)
  get_property(names GLOBAL PROPERTY VESMORA_DRIVER_FUNCTIONS_${family})
  if(NOT names)
    message(FATAL_ERROR "${vesmora_driver_list_file}: no driver function of family '${family}' "
                        "in VESMORA_DRIVER_FUNCTIONS")
  endif()
endforeach()
set_property(GLOBAL PROPERTY VESMORA_DRIVER_FAMILIES ${vesmora_families})
set_property(GLOBAL PROPERTY VESMORA_DRIVER_FUNCTIONS ${vesmora_functions})
# For what checks a built library outside CMake (scripts/ci.d/45-packages.sh
# reads the package build's copy): the driver functions, one a line.
list(JOIN vesmora_functions "\n" names)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/driver-functions.txt CONTENT "${names}\n")
foreach(temporary names part library word family vesmora_families vesmora_functions
        vesmora_driver_list_words)
  unset(${temporary})
endforeach()

# vesmora_driver_families(<variable>)
#   Sets <variable> to the driver families of VESMORA_DRIVER_FAMILIES (i2c,
#   gpio, fan, peci), in the list's order: one driver library each.
function(vesmora_driver_families variable)
  get_property(families GLOBAL PROPERTY VESMORA_DRIVER_FAMILIES)
  set(${variable} ${families} PARENT_SCOPE)
endfunction()

# vesmora_driver_functions(<variable> [<family>])
#   Sets <variable> to the names of the driver functions of one family, or of
#   all of them, in the list's order.
function(vesmora_driver_functions variable)
  if(ARGC GREATER 1)
    get_property(names GLOBAL PROPERTY VESMORA_DRIVER_FUNCTIONS_${ARGV1})
    if(NOT names)
      message(FATAL_ERROR "${vesmora_driver_list_file}: no driver family '${ARGV1}'")
    endif()
  else()
    get_property(names GLOBAL PROPERTY VESMORA_DRIVER_FUNCTIONS)
  endif()
  set(${variable} ${names} PARENT_SCOPE)
endfunction()
