# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(TAVROLIN_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${TAVROLIN_MINGW_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVROLIN_MINGW_TRIPLET}-g++)
set(CMAKE_RC_COMPILER ${TAVROLIN_MINGW_TRIPLET}-windres)

# Programs carry the GCC, C++ and threads run-times (the POSIX-threads variant of the compiler would
# otherwise need libwinpthread-1.dll): they need no DLL but tavrolin.dll and the system's own.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Headers and libraries from the MinGW sysroot only; programs (Python, wine) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVROLIN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests registered as add_test(COMMAND <target>) run under wine when it is there.
find_program(TAVROLIN_WINE_PROGRAM wine)
if(TAVROLIN_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROLIN_WINE_PROGRAM})
endif()
