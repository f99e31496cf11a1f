# libvesmora's export list, read once at configure time by the C compiler
# itself, as the driver list is (cmake/VesmoraDrivers.cmake):
# drivers/export_list.h expanded with an X that keeps each entry's kind and
# name. What CMake writes from it (the linker's export map, the binary
# checks' expectations, the list for the package step) is what the compiler
# sees.
set(vesmora_export_list_file ${PROJECT_SOURCE_DIR}/drivers/export_list.h)
vesmora_list_words(vesmora_export_list_words export_list.h [=[
#define VESMORA_EXPORT_WORDS(kind, name) kind name
vesmora_exports VESMORA_EXPORTS(VESMORA_EXPORT_WORDS)
]=])
# The words in order: the marker, then kind and name of each export.
list(POP_FRONT vesmora_export_list_words marker)
if(NOT marker STREQUAL "vesmora_exports")
  message(FATAL_ERROR "${vesmora_export_list_file}: VESMORA_EXPORTS did not expand")
endif()
set(vesmora_export_names)
set(vesmora_export_lines)
set(kind)
foreach(word IN LISTS vesmora_export_list_words)
  if(NOT kind)
    if(NOT word MATCHES "^(operation|function|object)$")
      message(FATAL_ERROR "${vesmora_export_list_file}: '${word}' is not a kind of export "
                          "(operation, function or object)")
    endif()
    set(kind ${word})
    continue()
  endif()
  if(word IN_LIST vesmora_export_names)
    message(FATAL_ERROR "${vesmora_export_list_file}: ${word} is listed twice")
  endif()
  list(APPEND vesmora_export_names ${word})
  string(APPEND vesmora_export_lines "${kind} ${word}\n")
  set_property(GLOBAL APPEND PROPERTY VESMORA_EXPORTS_${kind} ${word})
  set(kind)
endforeach()
if(NOT vesmora_export_names)
  message(FATAL_ERROR "${vesmora_export_list_file}: VESMORA_EXPORTS lists no export")
endif()
set_property(GLOBAL PROPERTY VESMORA_EXPORTS ${vesmora_export_names})

# The linker's export map (src/CMakeLists.txt links with it). Anonymous, so
# the symbols stay unversioned; everything else stays local.
set(VESMORA_EXPORT_MAP ${PROJECT_BINARY_DIR}/vesmora.map)
set(lines)
foreach(name IN LISTS vesmora_export_names)
  string(APPEND lines "    ${name}" ";" "\n")
endforeach()
file(CONFIGURE OUTPUT ${VESMORA_EXPORT_MAP} CONTENT
"/* libvesmora's export map, written by CMake from drivers/export_list.h. */
{
  global:
${lines}  local: *;
};
")

# For what checks a built library outside CMake (scripts/ci.d/45-packages.sh
# reads the package build's copy): `kind name`, one export a line, in the
# list's order.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/exports.txt CONTENT "${vesmora_export_lines}")
foreach(temporary lines name kind word marker vesmora_export_names vesmora_export_lines
        vesmora_export_list_words)
  unset(${temporary})
endforeach()

# vesmora_exports(<variable> [<kind>...])
#   Sets <variable> to the names of libvesmora's exports of the given kinds
#   (operation, function, object), or of all of them, in the list's order.
function(vesmora_exports variable)
  get_property(all GLOBAL PROPERTY VESMORA_EXPORTS)
  if(ARGC EQUAL 1)
    set(${variable} ${all} PARENT_SCOPE)
    return()
  endif()
  set(wanted)
  foreach(kind IN LISTS ARGN)
    if(NOT kind MATCHES "^(operation|function|object)$")
      message(FATAL_ERROR "vesmora_exports: no kind of export '${kind}'")
    endif()
    get_property(of_kind GLOBAL PROPERTY VESMORA_EXPORTS_${kind})
    list(APPEND wanted ${of_kind})
  endforeach()
  set(names)
  foreach(name IN LISTS all)
    if(name IN_LIST wanted)
      list(APPEND names ${name})
    endif()
  endforeach()
  set(${variable} ${names} PARENT_SCOPE)
endfunction()
