# Packages made by CPack from the install components: on Linux `cpack -G DEB` in a build folder
# configured with -DCMAKE_INSTALL_PREFIX=/usr gives the Debian packages libtavrolin1 (the library),
# libtavrolin-dev (Development) and counter-report (the program, the rest of Runtime); on Windows
# `cpack -G ZIP` gives a zip of Runtime: the program, its DLL and how to run them.
set(CPACK_PACKAGE_NAME tavrolin)
set(CPACK_PACKAGE_VENDOR "The Tavrolin developers")
set(CPACK_PACKAGE_CONTACT "The Tavrolin developers <tavrolin@example.org>"
    CACHE STRING "Maintainer of the Debian packages: a name and an e-mail address")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Packages are made in the build folder, not next to the sources.
set(CPACK_SOURCE_GENERATOR "")

if(WIN32)
  # The texts with Windows line ends, so that every editor there shows them as written.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/packaging/README-windows.txt ${PROJECT_BINARY_DIR}/packaging/README-windows.txt
                 @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README-windows.txt ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt
          DESTINATION . COMPONENT Runtime)
  set(CPACK_GENERATOR ZIP)
  # One zip of the Runtime component alone: what a user needs to run the program.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Runtime;/")
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# For the scripts in cmake/packaging, which run inside cpack: the folders relative to the prefix.
set(CPACK_TAVROLIN_DOC_FILES ${PROJECT_BINARY_DIR}/packaging/copyright ${PROJECT_BINARY_DIR}/packaging/changelog)
set(CPACK_TAVROLIN_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH CPACK_TAVROLIN_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH CPACK_TAVROLIN_MANDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_MANDIR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Library is no install component of its own: cmake/packaging/prepare-deb.cmake moves the library
# out of Runtime into it, because Debian ships a shared library in a package of its own.
set(CPACK_COMPONENTS_ALL Library Runtime Development)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/generator-options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/prepare-deb.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/finish-deb.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavrolin)
# dpkg-shlibdeps finds the C library's packages; the dependency on libtavrolin1 is written below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libtavrolin1)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# A shlibs file in libtavrolin1, for the packages that others build against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_LIBRARY_DESCRIPTION
       "Tavrolin counter library\n"
       "A counter shared by the processes of one user that have the library loaded\n"
       "(with separate counters by the scope named in TAVROLIN_SCOPE), and a counter\n"
       "of each process's own.\n"
       "\n"
       "This package holds the shared library libtavrolin.so.1.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavrolin-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libtavrolin1 (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
       "Tavrolin counter library - development files\n"
       "A counter shared by the processes of one user that have the library loaded,\n"
       "and a counter of each process's own.\n"
       "\n"
       "This package holds the header, the CMake package Tavrolin, the pkg-config\n"
       "file tavrolin.pc and the manual page tavrolin(3).")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME counter-report)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libtavrolin1 (>= ${PROJECT_VERSION})")
# dpkg-shlibdeps must find libtavrolin.so.1, which lies in the staging folder of libtavrolin1; it
# runs in the package's own staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../Library/usr/${CPACK_TAVROLIN_LIBDIR})
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
       "report the counters of the Tavrolin library\n"
       "counter-report prints the shared and the non-shared counter of the Tavrolin\n"
       "library in a fixed order, then waits at a prompt, so that a second run shows\n"
       "the shared counter going on from where the first left it.")

# The copyright file of each package, in Debian's machine-readable format, from LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license_text)
if(NOT license_text MATCHES "Copyright \\(c\\) ([^\n]+)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) ...\" followed by the terms")
endif()
set(copyright_holders ${CMAKE_MATCH_1})
string(STRIP "${CMAKE_MATCH_2}" license_terms)
string(REGEX REPLACE "\n\n" "\n.\n" license_terms "${license_terms}")
string(REGEX REPLACE "\n" "\n " license_terms " ${license_terms}")
file(
  WRITE ${PROJECT_BINARY_DIR}/packaging/copyright
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
  "Upstream-Name: Tavrolin\n"
  "\n"
  "Files: *\n"
  "Copyright: ${copyright_holders}\n"
  "License: Expat\n"
  "${license_terms}\n")

# The changelog of each package: one entry for this version, dated on its release date.
if(NOT TAVROLIN_RELEASE_DATE MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
  message(FATAL_ERROR "TAVROLIN_RELEASE_DATE is not a date of the form YYYY-MM-DD: ${TAVROLIN_RELEASE_DATE}")
endif()
set(day_text ${CMAKE_MATCH_3})
math(EXPR year "${CMAKE_MATCH_1}")
math(EXPR month "${CMAKE_MATCH_2}")
math(EXPR day "${CMAKE_MATCH_3}")
# The day of the week from the days since 1970-01-01, a Thursday, counted in years that begin in March.
set(march_year ${year})
if(month LESS_EQUAL 2)
  math(EXPR march_year "${year} - 1")
endif()
math(EXPR march_month "(${month} + 9) % 12")
math(EXPR leap_days "${march_year} / 4 - ${march_year} / 100 + ${march_year} / 400")
math(EXPR days "${march_year} * 365 + ${leap_days} + (153 * ${march_month} + 2) / 5 + ${day} - 1 - 719468")
math(EXPR weekday "(${days} + 4) % 7")
set(weekday_names Sun Mon Tue Wed Thu Fri Sat)
list(GET weekday_names ${weekday} weekday_name)
math(EXPR month_index "${month} - 1")
set(month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(GET month_names ${month_index} month_name)
file(
  WRITE ${PROJECT_BINARY_DIR}/packaging/changelog
  "tavrolin (${PROJECT_VERSION}) unstable; urgency=medium\n"
  "\n"
  "  * Tavrolin ${PROJECT_VERSION}: counter-report and the Tavrolin counter library.\n"
  "\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${weekday_name}, ${day_text} ${month_name} ${year} 00:00:00 +0000\n")

include(CPack)
