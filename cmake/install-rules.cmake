include(CMakePackageConfigHelpers)

install(
  TARGETS tavrolin
  EXPORT TavrolinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS counter-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/man/counter-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(TAVROLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrolin)
install(EXPORT TavrolinTargets NAMESPACE Tavrolin:: DESTINATION ${TAVROLIN_CMAKE_DIR})
configure_package_config_file(cmake/TavrolinConfig.cmake.in ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake
                              INSTALL_DESTINATION ${TAVROLIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake ${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
        DESTINATION ${TAVROLIN_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the installed tree can be moved.
file(RELATIVE_PATH TAVROLIN_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/tavrolin.pc.in ${PROJECT_BINARY_DIR}/tavrolin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrolin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
