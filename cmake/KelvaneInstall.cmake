# KELVANE as an installable library. `cmake --install BUILD --prefix P` puts
#   P/lib/libkelvane_core.a                 the library (target Kelvane::kelvane)
#   P/include/kelvane/*.h                   the public headers (kelvane/kelvane.h);
#                                           no internal header is installed
#   P/bin/kelvane, P/bin/kelvane_desktop    the programs
#   P/share/kelvane/skills_catalog          the skill catalog (found by the
#                                           programs as ../share/kelvane)
#   P/lib/cmake/Kelvane/                    the package: find_package(Kelvane CONFIG)
#   P/lib/pkgconfig/kelvane.pc              the same for pkg-config
include(CMakePackageConfigHelpers)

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
install(FILES ${CMAKE_BINARY_DIR}/generated/include/kelvane/version.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelvane)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/src/skills/catalog/ DESTINATION ${CMAKE_INSTALL_DATADIR}/kelvane/skills_catalog
  FILES_MATCHING PATTERN "*.md" PATTERN "*.json")

install(EXPORT KelvaneTargets NAMESPACE Kelvane:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/KelvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/KelvaneConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KelvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KelvaneConfig.cmake ${CMAKE_BINARY_DIR}/KelvaneConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kelvane)

# pkg-config: the prefix is found from the file's own place, so the package
# may be installed under any --prefix.
set(KELVANE_PC_REQUIRES_PRIVATE "openssl md4c-html")
if(NOT KELVANE_STATIC_DEPS OR NOT KELVANE_PCRE2_ARCHIVE)
  string(APPEND KELVANE_PC_REQUIRES_PRIVATE " libpcre2-8 libutf8proc sqlite3")
endif()
if(NOT KELVANE_STATIC_DEPS)
  string(APPEND KELVANE_PC_REQUIRES_PRIVATE " spdlog fmt")
endif()
set(KELVANE_PC_LIBS_PRIVATE "")
if(KELVANE_STATIC_DEPS AND KELVANE_PCRE2_ARCHIVE)
  foreach(archive ${KELVANE_PCRE2_ARCHIVE} ${KELVANE_UTF8PROC_ARCHIVE} ${KELVANE_SQLITE3_ARCHIVE} ${KELVANE_Z_ARCHIVE})
    string(APPEND KELVANE_PC_LIBS_PRIVATE " ${archive}")
  endforeach()
  string(APPEND KELVANE_PC_LIBS_PRIVATE " -lm")
endif()
if(KELVANE_SANITIZE)
  string(APPEND KELVANE_PC_LIBS_PRIVATE " -fsanitize=address,undefined")
endif()
string(APPEND KELVANE_PC_LIBS_PRIVATE " -pthread")
foreach(lib ${CMAKE_DL_LIBS})
  string(APPEND KELVANE_PC_LIBS_PRIVATE " -l${lib}")
endforeach()
configure_file(${CMAKE_SOURCE_DIR}/cmake/kelvane.pc.in ${CMAKE_BINARY_DIR}/kelvane.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kelvane.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The test that installs into a temporary prefix and builds a consumer
# against it needs to know how this tree was configured.
if(TARGET agent_tests)
  target_compile_definitions(agent_tests PRIVATE
    KELVANE_CMAKE_COMMAND="${CMAKE_COMMAND}"
    KELVANE_CXX_COMPILER="${CMAKE_CXX_COMPILER}"
    KELVANE_CXX_LAUNCHER="${CMAKE_CXX_COMPILER_LAUNCHER}"
    KELVANE_BUILD_DIR="${CMAKE_BINARY_DIR}")
endif()
