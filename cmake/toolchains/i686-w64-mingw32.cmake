# Cross build for 32-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-i686), run under wine (Debian:
# wine and wine32:i386):
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TAVROLIN_MINGW_TRIPLET i686-w64-mingw32)
set(TAVROLIN_MINGW_PACKAGE_ARCHITECTURE i686)
set(TAVROLIN_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
