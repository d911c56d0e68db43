include(CMakePackageConfigHelpers)

# Components, named for the project so that they stay apart from a parent project's own:
# Tavrolin_Runtime (the program, the library and its SONAME link, its man page) and
# Tavrolin_Development (the header, the .so link, the import library, the packages for CMake and
# pkg-config, the man pages of the library).
install(
  TARGETS tavrolin
  EXPORT TavrolinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tavrolin_Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Tavrolin_Runtime NAMELINK_COMPONENT Tavrolin_Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Tavrolin_Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Tavrolin_Development)
# On Linux the installed program is a copy linked with the RUNPATH of the install layout.
if(TARGET counter-report-installed)
  install(TARGETS counter-report-installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tavrolin_Runtime)
elseif(TARGET counter-report)
  install(TARGETS counter-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tavrolin_Runtime)
endif()
if(NOT WIN32)
  if(TARGET counter-report)
    install(FILES ${TAVROLIN_MAN_DIR}/man1/counter-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT Tavrolin_Runtime)
  endif()
  list(TRANSFORM TAVROLIN_MAN3_PAGES PREPEND ${TAVROLIN_MAN_DIR}/man3/ OUTPUT_VARIABLE man3_files)
  install(FILES ${man3_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Tavrolin_Development)
endif()

set(TAVROLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrolin)
install(EXPORT TavrolinTargets NAMESPACE Tavrolin:: DESTINATION ${TAVROLIN_CMAKE_DIR} COMPONENT Tavrolin_Development)
configure_package_config_file(cmake/TavrolinConfig.cmake.in ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake
                              INSTALL_DESTINATION ${TAVROLIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake ${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
        DESTINATION ${TAVROLIN_CMAKE_DIR} COMPONENT Tavrolin_Development)

install(FILES ${PROJECT_SOURCE_DIR}/cmake/TavrolinNoCopyRelocation.cmake DESTINATION ${TAVROLIN_CMAKE_DIR}
        COMPONENT Tavrolin_Development)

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
install(FILES ${PROJECT_BINARY_DIR}/tavrolin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Tavrolin_Development)
