# Read by cpack for each generator it runs, before it installs anything.
if(CPACK_GENERATOR STREQUAL "DEB")
  if(NOT CPACK_TAVROLIN_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian packages install to /usr: configure the build with "
                        "-DCMAKE_INSTALL_PREFIX=/usr, not ${CPACK_TAVROLIN_INSTALL_PREFIX}")
  endif()
  # Each package's description begins with a summary line of its own, not the project's.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
endif()
