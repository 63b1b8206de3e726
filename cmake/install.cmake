# `cmake --install` puts the public headers, the library, harbor_inspect and
# the package files that let a program outside this tree use harbor through
# find_package(harbor) (target harbor::harbor) or pkg-config (harbor.pc).
include(CMakePackageConfigHelpers)

set(HARBOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/harbor)

install(TARGETS harbor EXPORT harborTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The inspection tool; built against a shared library, it finds the one
# installed beside it.
if(BUILD_SHARED_LIBS)
  set_target_properties(harbor_inspect PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
install(TARGETS harbor_inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/harbor DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(EXPORT harborTargets NAMESPACE harbor:: DESTINATION ${HARBOR_CMAKE_DIR})

configure_package_config_file(cmake/harborConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/harborConfig.cmake INSTALL_DESTINATION ${HARBOR_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/harborConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/harborConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/harborConfigVersion.cmake
        DESTINATION ${HARBOR_CMAKE_DIR})

# A static library needs its consumers to link zlib too; a shared one links it
# itself. The prefix is found from the .pc file's own place, so the installed
# tree can move (and `cmake --install --prefix` works).
if(BUILD_SHARED_LIBS)
  set(HARBOR_PC_REQUIRES "")
  set(HARBOR_PC_REQUIRES_PRIVATE "zlib")
else()
  set(HARBOR_PC_REQUIRES "zlib")
  set(HARBOR_PC_REQUIRES_PRIVATE "")
endif()
file(RELATIVE_PATH HARBOR_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" HARBOR_PC_TO_PREFIX "${HARBOR_PC_TO_PREFIX}")
configure_file(cmake/harbor.pc.in ${CMAKE_CURRENT_BINARY_DIR}/harbor.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/harbor.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
