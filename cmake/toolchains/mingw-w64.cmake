# What the MinGW-w64 toolchain files share. The including file sets TAVROLIN_MINGW_TRIPLET, and
# TAVROLIN_WINE_NAMES: the wine loaders, best first, that run that file's programs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TAVROLIN_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVROLIN_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TAVROLIN_MINGW_TRIPLET}-windres)

# Every program and DLL may be loaded at a random address (with its base relocations) and runs with
# data execution prevention; 64-bit ones take the whole 64-bit address space for that.
set(TAVROLIN_PE_HARDENING "-Wl,--dynamicbase -Wl,--nxcompat")
if(TAVROLIN_MINGW_TRIPLET MATCHES "^x86_64-")
  string(APPEND TAVROLIN_PE_HARDENING " -Wl,--high-entropy-va")
endif()
# Programs carry the GCC, C++ and threads run-times (the POSIX-threads variant of the compiler would
# otherwise need libwinpthread-1.dll): they need no DLL but tavrolin.dll and the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static ${TAVROLIN_PE_HARDENING}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${TAVROLIN_PE_HARDENING}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${TAVROLIN_PE_HARDENING}")

# Headers and libraries from the MinGW sysroot only; programs (Python, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVROLIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The tests run the programs under wine when it is there. Debian keeps its 64-bit loader off PATH.
find_program(TAVROLIN_WINE_PROGRAM NAMES ${TAVROLIN_WINE_NAMES} PATHS /usr/lib/wine /usr/lib64/wine)
if(TAVROLIN_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROLIN_WINE_PROGRAM})
endif()
