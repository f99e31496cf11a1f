# The package files installed with libvesmora (component `library`):
#   ${libdir}/pkgconfig/vesmora.pc
#   ${libdir}/cmake/vesmora/vesmora-config.cmake, -config-version.cmake,
#   vesmora-targets*.cmake (exported target vesmora::vesmora)
include(CMakePackageConfigHelpers)

set(vesmora_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vesmora)
set(vesmora_package_build_dir ${PROJECT_BINARY_DIR}/packaging)

install(EXPORT vesmora-targets
  NAMESPACE vesmora::
  FILE vesmora-targets.cmake
  DESTINATION ${vesmora_cmake_dir}
  COMPONENT library)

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
  COMPONENT library)

# vesmora.pc is written at install time, so that it names the prefix actually
# installed to (cmake --install --prefix included). A relative libdir or
# includedir is written relative to ${prefix}; with DESTDIR staging and
# PKG_CONFIG_SYSROOT_DIR, pkg-config prepends the sysroot to both.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(vesmora_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(vesmora_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(VESMORA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(VESMORA_PC_LIBDIR [[${vesmora_pc_LIBDIR}]])
  set(VESMORA_PC_INCLUDEDIR [[${vesmora_pc_INCLUDEDIR}]])
  set(VESMORA_PC_DESCRIPTION [[${PROJECT_DESCRIPTION}]])
  set(VESMORA_PC_VERSION [[${PROJECT_VERSION}]])
  configure_file([[${CMAKE_CURRENT_LIST_DIR}/vesmora.pc.in]]
                 [[${vesmora_package_build_dir}/vesmora.pc]] @ONLY)
" COMPONENT library)
install(FILES ${vesmora_package_build_dir}/vesmora.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT library)
