# Packages made by CPack from the install components: on Linux `cpack -G DEB` in a build folder
# configured with -DCMAKE_INSTALL_PREFIX=/usr gives the Debian packages libtavrolin1 (the library),
# libtavrolin-dev (Tavrolin_Development) and counter-report (the program, the rest of
# Tavrolin_Runtime); on Windows `cpack -G ZIP` gives a zip of Tavrolin_Runtime: the program, its DLL
# and how to run them.
set(CPACK_PACKAGE_NAME tavrolin)
set(CPACK_PACKAGE_VENDOR "The Tavrolin developers")
set(TAVROLIN_PACKAGE_CONTACT "The Tavrolin developers <tavrolin@example.org>"
    CACHE STRING "Maintainer of the Debian packages: a name and an e-mail address")
set(CPACK_PACKAGE_CONTACT ${TAVROLIN_PACKAGE_CONTACT})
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
          DESTINATION . COMPONENT Tavrolin_Runtime)
  set(CPACK_GENERATOR ZIP)
  # One zip of the Tavrolin_Runtime component alone: what a user needs to run the program.
  set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Tavrolin_Runtime;/")
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
# For the scripts in cmake/packaging, which run inside cpack: the folders relative to the prefix.
# Each package's copyright file (LICENSE in Debian's machine-readable format) and changelog (the
# releases of NEWS) are kept in cmake/packaging/deb.
set(CPACK_TAVROLIN_DOC_FILES ${CMAKE_CURRENT_LIST_DIR}/packaging/deb/copyright
                             ${CMAKE_CURRENT_LIST_DIR}/packaging/deb/changelog)
set(CPACK_TAVROLIN_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH CPACK_TAVROLIN_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH CPACK_TAVROLIN_MANDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_MANDIR})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# Tavrolin_Library is no install component of its own: cmake/packaging/prepare-deb.cmake moves the
# library out of Tavrolin_Runtime into it, because Debian ships a shared library in a package of its
# own.
set(CPACK_COMPONENTS_ALL Tavrolin_Library Tavrolin_Runtime Tavrolin_Development)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/packaging/generator-options.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/prepare-deb.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/packaging/finish-deb.cmake)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SOURCE tavrolin)
# dpkg-shlibdeps finds the C library's packages; the dependency on libtavrolin1 is written below.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_TAVROLIN_LIBRARY_PACKAGE_NAME libtavrolin1)
set(CPACK_DEBIAN_TAVROLIN_LIBRARY_PACKAGE_SECTION libs)
# A shlibs file in libtavrolin1, for the packages that others build against it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
string(CONCAT CPACK_DEBIAN_TAVROLIN_LIBRARY_DESCRIPTION
       "Tavrolin counter library\n"
       "A counter shared by the processes of one user that have the library loaded\n"
       "(with separate counters by the scope named in TAVROLIN_SCOPE), and a counter\n"
       "of each process's own.\n"
       "\n"
       "This package holds the shared library libtavrolin.so.1.")

set(CPACK_DEBIAN_TAVROLIN_DEVELOPMENT_PACKAGE_NAME libtavrolin-dev)
set(CPACK_DEBIAN_TAVROLIN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TAVROLIN_DEVELOPMENT_PACKAGE_DEPENDS "libtavrolin1 (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_TAVROLIN_DEVELOPMENT_DESCRIPTION
       "Tavrolin counter library - development files\n"
       "A counter shared by the processes of one user that have the library loaded,\n"
       "and a counter of each process's own.\n"
       "\n"
       "This package holds the header, the CMake package Tavrolin, the pkg-config\n"
       "file tavrolin.pc and the manual page tavrolin(3).")

set(CPACK_DEBIAN_TAVROLIN_RUNTIME_PACKAGE_NAME counter-report)
set(CPACK_DEBIAN_TAVROLIN_RUNTIME_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TAVROLIN_RUNTIME_PACKAGE_DEPENDS "libtavrolin1 (>= ${PROJECT_VERSION})")
# dpkg-shlibdeps must find libtavrolin.so.1, which lies in the staging folder of libtavrolin1; it
# runs in the package's own staging folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ../Tavrolin_Library/usr/${CPACK_TAVROLIN_LIBDIR})
string(CONCAT CPACK_DEBIAN_TAVROLIN_RUNTIME_DESCRIPTION
       "report the counters of the Tavrolin library\n"
       "counter-report prints the shared and the non-shared counter of the Tavrolin\n"
       "library in a fixed order, then waits at a prompt, so that a second run shows\n"
       "the shared counter going on from where the first left it.")

include(CPack)
