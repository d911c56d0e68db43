include(CMakePackageConfigHelpers)

install(
  TARGETS tavrolin
  EXPORT TavrolinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET counter-report-installed)
  install(TARGETS counter-report-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  install(TARGETS counter-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/man/counter-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(TAVROLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrolin)
install(EXPORT TavrolinTargets NAMESPACE Tavrolin:: DESTINATION ${TAVROLIN_CMAKE_DIR})
configure_package_config_file(cmake/TavrolinConfig.cmake.in ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake
                              INSTALL_DESTINATION ${TAVROLIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake ${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
        DESTINATION ${TAVROLIN_CMAKE_DIR})

install(FILES ${PROJECT_SOURCE_DIR}/cmake/TavrolinNoCopyRelocation.cmake DESTINATION ${TAVROLIN_CMAKE_DIR})

# The .pc file finds its prefix from where it lies, so the installed tree can be moved; the paths also
# hold for a libdir outside the prefix.
set(TAVROLIN_PC_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH TAVROLIN_PC_TO_PREFIX ${TAVROLIN_PC_DIR} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH TAVROLIN_PREFIX_TO_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH TAVROLIN_PREFIX_TO_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
# The .pc file cannot know its consumer's compiler: -fPIC keeps a program off a private copy of
# sharedCounter with every compiler that builds for Linux.
set(TAVROLIN_PC_CFLAGS "")
if(NOT WIN32)
  set(TAVROLIN_PC_CFLAGS " -fPIC")
endif()
configure_file(cmake/tavrolin.pc.in ${PROJECT_BINARY_DIR}/tavrolin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrolin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
