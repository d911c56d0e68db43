# A build for the musl C library on this machine with Debian's musl-gcc (musl-tools), a wrapper of gcc
# that compiles and links with musl's headers, start files and libc:
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-gcc.cmake
# Debian has no C++ library for musl, so such a tree builds the library alone, not counter-report (a C++
# program); its tests run the C programs of tests/ against it.
set(CMAKE_C_COMPILER musl-gcc)
set(TAVROLIN_BUILD_PROGRAM OFF CACHE BOOL "Build counter-report (C++); off: the library alone")
