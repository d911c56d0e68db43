# Cross build for 32-bit Windows with Clang in mingw mode and lld, as MSYS2's CLANG32 and llvm-mingw
# build, on the headers and libraries of Debian's MinGW-w64 (Debian: clang, lld and
# g++-mingw-w64-i686), run under wine (Debian: wine and wine32:i386):
#   cmake -S . -B build/windows-clang -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-w64-mingw32-clang.cmake
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TAVROLIN_MINGW_TRIPLET i686-w64-mingw32)
set(TAVROLIN_MINGW_PACKAGE_ARCHITECTURE i686)
set(TAVROLIN_MINGW_CLANG ON)
set(TAVROLIN_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
