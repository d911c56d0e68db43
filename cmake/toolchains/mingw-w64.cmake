# What the MinGW-w64 toolchain files share. The including file sets TAVROLIN_MINGW_TRIPLET,
# TAVROLIN_WINE_NAMES (the wine loaders, best first, that run that file's programs) and, for Clang
# with lld in place of GCC and GNU ld, TAVROLIN_MINGW_CLANG.
set(CMAKE_SYSTEM_NAME Windows)

if(TAVROLIN_MINGW_CLANG)
  # Clang in mingw mode, with the headers, C run-time and GCC libraries (libstdc++, libgcc, libssp)
  # of Debian's MinGW-w64 GCC, which Clang does not find by itself: it keeps them in its own folder.
  execute_process(
    COMMAND ${TAVROLIN_MINGW_TRIPLET}-gcc -print-libgcc-file-name
    OUTPUT_VARIABLE libgcc
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${libgcc}")
    message(FATAL_ERROR "${TAVROLIN_MINGW_TRIPLET}-gcc was not found; Clang builds with its libraries "
                        "(Debian: install g++-mingw-w64-${TAVROLIN_MINGW_PACKAGE_ARCHITECTURE})")
  endif()
  get_filename_component(gcc_folder ${libgcc} DIRECTORY)
  set(CMAKE_C_COMPILER clang)
  set(CMAKE_CXX_COMPILER clang++)
  set(CMAKE_C_COMPILER_TARGET ${TAVROLIN_MINGW_TRIPLET})
  set(CMAKE_CXX_COMPILER_TARGET ${TAVROLIN_MINGW_TRIPLET})
  set(CMAKE_SYSROOT /usr/${TAVROLIN_MINGW_TRIPLET})
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${gcc_folder}/include/c++ ${gcc_folder}/include/c++/${TAVROLIN_MINGW_TRIPLET}
                                             ${gcc_folder}/include/c++/backward)
  set(mingw_linker_flags "-fuse-ld=lld -B${gcc_folder} -L${gcc_folder}")
else()
  set(CMAKE_C_COMPILER ${TAVROLIN_MINGW_TRIPLET}-gcc)
  set(CMAKE_CXX_COMPILER ${TAVROLIN_MINGW_TRIPLET}-g++)
  set(mingw_linker_flags "")
endif()
set(CMAKE_RC_COMPILER ${TAVROLIN_MINGW_TRIPLET}-windres)

# Programs carry the GCC, C++ and threads run-times (the POSIX-threads variant of the compiler would
# otherwise need libwinpthread-1.dll): they need no DLL but tavrolin.dll and the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${mingw_linker_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${mingw_linker_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${mingw_linker_flags}")

# Headers and libraries from the MinGW sysroot only; programs (Python, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVROLIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
