# KELVANE as an installable library. `cmake --install BUILD --prefix P` puts
#   P/lib/libkelvane_core.a                 the library (target Kelvane::kelvane)
#   P/include/kelvane/*.h                   the public headers (kelvane/kelvane.h)
#   P/include/kelvane/internal/...          the internal headers those include
#   P/bin/kelvane, P/bin/kelvane_desktop    the programs
#   P/share/kelvane/skills_catalog          the skill catalog (found by the
#                                           programs as ../share/kelvane)
#   P/lib/cmake/Kelvane/                    the package: find_package(Kelvane CONFIG)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KELVANE_INTERNAL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/kelvane/internal)
set_property(TARGET kelvane_core PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/src>"
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>"
  "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>"
  "$<INSTALL_INTERFACE:${KELVANE_INTERNAL_INCLUDEDIR}>")
set_target_properties(kelvane_core PROPERTIES EXPORT_NAME kelvane)
# A sanitized library needs its consumers to link the sanitizer runtimes.
if(KELVANE_SANITIZE)
  target_link_options(kelvane_core INTERFACE -fsanitize=address,undefined)
endif()
if(KELVANE_TSAN)
  target_link_options(kelvane_core INTERFACE -fsanitize=thread)
endif()

install(TARGETS kelvane_core EXPORT KelvaneTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kelvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET kelvane_desktop)
  install(TARGETS kelvane_desktop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/kelvane DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/skills/catalog/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvane/skills_catalog
  FILES_MATCHING PATTERN "*.md" PATTERN "*.json")

# Only the internal headers the public ones reach are installed: the
# compiler lists them at install time.
install(CODE "
  set(KELVANE_CXX \"${CMAKE_CXX_COMPILER}\")
  set(KELVANE_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(KELVANE_INTERNAL_INCLUDEDIR \"${KELVANE_INTERNAL_INCLUDEDIR}\")
")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/KelvaneInstallHeaders.cmake)

install(EXPORT KelvaneTargets NAMESPACE Kelvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KelvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KelvaneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KelvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KelvaneConfig.cmake ${CMAKE_BINARY_DIR}/KelvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)

# The test that installs into a temporary prefix and builds a consumer
# against it needs to know how this tree was configured.
if(TARGET agent_tests)
  target_compile_definitions(agent_tests PRIVATE
    KELVANE_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KELVANE_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    KELVANE_CXX_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER}"
    KELVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
