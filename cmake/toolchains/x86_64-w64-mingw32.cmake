# Cross build for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64), run under 64-bit
# wine (Debian: wine and wine64):
#   cmake -S . -B build/windows64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-w64-mingw32.cmake
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TAVROLIN_MINGW_TRIPLET x86_64-w64-mingw32)
set(TAVROLIN_MINGW_PACKAGE_ARCHITECTURE x86-64)
set(TAVROLIN_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
