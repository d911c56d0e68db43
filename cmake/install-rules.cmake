include(CMakePackageConfigHelpers)

# Components: Runtime (the program, the library and its SONAME link, its man page) and Development
# (the header, the .so link, the import library, the packages for CMake and pkg-config, the man
# pages of the library).
install(
  TARGETS tavrolin
  EXPORT TavrolinTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(TARGETS counter-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(NOT WIN32)
  install(FILES ${TAVROLIN_MAN_DIR}/man1/counter-report.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
  list(TRANSFORM TAVROLIN_MAN3_PAGES PREPEND ${TAVROLIN_MAN_DIR}/man3/ OUTPUT_VARIABLE man3_files)
  install(FILES ${man3_files} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT Development)
endif()

set(TAVROLIN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tavrolin)
install(EXPORT TavrolinTargets NAMESPACE Tavrolin:: DESTINATION ${TAVROLIN_CMAKE_DIR} COMPONENT Development)
configure_package_config_file(cmake/TavrolinConfig.cmake.in ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake
                              INSTALL_DESTINATION ${TAVROLIN_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TavrolinConfig.cmake ${PROJECT_BINARY_DIR}/TavrolinConfigVersion.cmake
        DESTINATION ${TAVROLIN_CMAKE_DIR} COMPONENT Development)

# The .pc file finds its prefix from where it lies, so the installed tree can be moved.
file(RELATIVE_PATH TAVROLIN_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
# The flag that keeps a consumer from taking its own copy of sharedCounter, which the library refuses
# at load: Tavrolin::tavrolin adds it for the consumer's compiler; the .pc file can only name the one
# for the compiler of this build.
set(TAVROLIN_PC_CFLAGS "")
if(CMAKE_C_COMPILER_ID STREQUAL "GNU" AND CMAKE_C_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set(TAVROLIN_PC_CFLAGS " -mno-direct-extern-access")
elseif(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  set(TAVROLIN_PC_CFLAGS " -fno-direct-access-external-data")
endif()
configure_file(cmake/tavrolin.pc.in ${PROJECT_BINARY_DIR}/tavrolin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrolin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
