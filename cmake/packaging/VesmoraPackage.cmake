# The development files installed with libvesmora (component `development`):
#   ${libdir}/pkgconfig/vesmora.pc
#   ${libdir}/cmake/vesmora/vesmora-config.cmake, -config-version.cmake,
#   vesmora-targets*.cmake (exported target vesmora::vesmora)
# and, from vesmora_install_driver_package() in sim/ and linux/, a
# pkg-config module and a CMake component for each set of driver
# libraries that a host may link at build time.
include(CMakePackageConfigHelpers)

set(vesmora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vesmora)
set(vesmora_package_build_dir ${PROJECT_BINARY_DIR}/packaging)

install(EXPORT vesmora-targets
  NAMESPACE vesmora::
  FILE vesmora-targets.cmake
  DESTINATION ${vesmora_cmake_dir}
  COMPONENT development)

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/vesmora-config.cmake.in
  ${vesmora_package_build_dir}/vesmora-config.cmake
  INSTALL_DESTINATION ${vesmora_cmake_dir})
# Same major version; the helper also refuses a package built for another
# pointer size, so a workstation build never picks up the ARM library.
write_basic_package_version_file(
  ${vesmora_package_build_dir}/vesmora-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${vesmora_package_build_dir}/vesmora-config.cmake
  ${vesmora_package_build_dir}/vesmora-config-version.cmake
  DESTINATION ${vesmora_cmake_dir}
  COMPONENT development)

# The .pc files and the driver components are written at install time, so
# that they name the prefix actually installed to (cmake --install --prefix
# included). A relative directory is written relative to ${prefix}; with
# DESTDIR staging and PKG_CONFIG_SYSROOT_DIR, pkg-config prepends the
# sysroot to each directory variable. A run path is the board's own path,
# never the sysroot's: written as it is, not through a variable.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vesmora_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vesmora_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${VESMORA_INSTALL_PLUGINDIR}")
  set(vesmora_pc_PLUGINDIR "${VESMORA_INSTALL_PLUGINDIR}")
  set(vesmora_run_path_code "set(VESMORA_RUN_PATH [[${VESMORA_INSTALL_PLUGINDIR}]])")
else()
  set(vesmora_pc_PLUGINDIR "\${prefix}/${VESMORA_INSTALL_PLUGINDIR}")
  set(vesmora_run_path_code "set(VESMORA_RUN_PATH \"\${CMAKE_INSTALL_PREFIX}/${VESMORA_INSTALL_PLUGINDIR}\")")
endif()

# vesmora_install_pc(<name> <description> <libs>)
#   Installs ${libdir}/pkgconfig/<name>.pc: Cflags -I${includedir}, Libs
#   <libs>, which may use ${libdir} and ${plugindir}, and @VESMORA_RUN_PATH@
#   for the plugin folder as installed.
function(vesmora_install_pc name description libs)
  set(pc ${vesmora_package_build_dir}/${name}.pc)
  install(CODE "
    ${vesmora_run_path_code}
    set(VESMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(VESMORA_PC_LIBDIR [[${vesmora_pc_LIBDIR}]])
    set(VESMORA_PC_INCLUDEDIR [[${vesmora_pc_INCLUDEDIR}]])
    set(VESMORA_PC_PLUGINDIR [[${vesmora_pc_PLUGINDIR}]])
    set(VESMORA_PC_NAME [[${name}]])
    set(VESMORA_PC_DESCRIPTION [[${description}]])
    set(VESMORA_PC_VERSION [[${PROJECT_VERSION}]])
    string(CONFIGURE [[${libs}]] VESMORA_PC_LIBS @ONLY)
    configure_file([[${PROJECT_SOURCE_DIR}/cmake/packaging/vesmora.pc.in]] [[${pc}]] @ONLY)
  " COMPONENT development)
  install(FILES ${pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()

vesmora_install_pc(vesmora "${PROJECT_DESCRIPTION}" "-L\${libdir} -lvesmora")

# vesmora_install_driver_package(<component> <description> <provided by> <library target>...)
#   For driver libraries installed in the plugin folder: the pkg-config
#   module vesmora-<component> and the CMake component <component>
#   (find_package(vesmora COMPONENTS <component>), target
#   vesmora::<component>). Both link libvesmora first and the driver
#   libraries after it, so that a linker with --as-needed (Yocto's and
#   Debian's toolchains default to it) keeps them for the driver functions
#   that libvesmora leaves undefined, and both give the program a run path
#   to the plugin folder, where the loader does not look by itself.
#   <provided by> names what installs the libraries, for the message of a
#   find_package that does not find them.
function(vesmora_install_driver_package component description provided_by)
  set(libs "-L\${libdir} -lvesmora -L\${plugindir} -Wl,-rpath,@VESMORA_RUN_PATH@")
  set(names)
  foreach(target IN LISTS ARGN)
    string(APPEND libs " -l${target}")
    list(APPEND names lib${target}.so)
  endforeach()
  vesmora_install_pc(vesmora-${component} "${description}" "${libs}")

  file(RELATIVE_PATH plugins_from_cmake_dir
       ${CMAKE_INSTALL_PREFIX}/${vesmora_cmake_dir} ${CMAKE_INSTALL_PREFIX}/${VESMORA_INSTALL_PLUGINDIR})
  if(IS_ABSOLUTE "${VESMORA_INSTALL_PLUGINDIR}")
    set(plugins_from_cmake_dir "${VESMORA_INSTALL_PLUGINDIR}")
  else()
    set(plugins_from_cmake_dir "\${CMAKE_CURRENT_LIST_DIR}/${plugins_from_cmake_dir}")
  endif()
  set(file ${vesmora_package_build_dir}/vesmora-${component}.cmake)
  install(CODE "
    ${vesmora_run_path_code}
    set(VESMORA_COMPONENT [[${component}]])
    set(VESMORA_DESCRIPTION [[${description}]])
    set(VESMORA_PROVIDED_BY [[${provided_by}]])
    set(VESMORA_PLUGIN_DIR [[${plugins_from_cmake_dir}]])
    set(VESMORA_LIBRARIES [[${ARGN}]])
    set(VESMORA_LIBRARY_FILES [[${names}]])
    configure_file([[${PROJECT_SOURCE_DIR}/cmake/packaging/vesmora-component.cmake.in]] [[${file}]] @ONLY)
  " COMPONENT development)
  install(FILES ${file} DESTINATION ${vesmora_cmake_dir} COMPONENT development)
endfunction()
