# What an installed tree offers other builds: the CMake package (imported targets
# ruzovivirevo::<component> from ruz_component, with include directories and dependencies) beside
# the pkg-config files, and the documentation.

# The version macro of the public headers must be the project's version.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/ruzovivirevo/version.h ruz_version_line
     REGEX "^#define RUZOVIVIREVO_VERSION_STRING ")
if(NOT ruz_version_line MATCHES "\"${PROJECT_VERSION}\"")
  message(FATAL_ERROR "include/ruzovivirevo/version.h (${ruz_version_line}) differs from project() VERSION ${PROJECT_VERSION}")
endif()

if(NOT RUZ_FUZZ)
  include(CMakePackageConfigHelpers)
  set(ruz_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/ruzovivirevo)
  install(EXPORT ruzovivirevoTargets NAMESPACE ruzovivirevo:: DESTINATION ${ruz_cmake_dir})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ruzovivirevoConfig.cmake.in
      ${PROJECT_BINARY_DIR}/ruzovivirevoConfig.cmake INSTALL_DESTINATION ${ruz_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/ruzovivirevoConfigVersion.cmake
      COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/ruzovivirevoConfig.cmake
      ${PROJECT_BINARY_DIR}/ruzovivirevoConfigVersion.cmake DESTINATION ${ruz_cmake_dir})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Every page in doc/man, roff as written: nothing to build.
  file(GLOB ruz_man_pages CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/man/*.1)
  install(FILES ${ruz_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
