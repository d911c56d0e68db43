# Cross build for 64-bit little-endian POWER Linux (Debian ppc64el) with Debian's cross compiler
# (g++-powerpc64le-linux-gnu):
#   cmake -S . -B build/ppc64el -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/powerpc64le-linux-gnu.cmake
# Its tests run under qemu-user (qemu-ppc64le), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)

set(TAVROLIN_CROSS_TRIPLET powerpc64le-linux-gnu)
set(TAVROLIN_QEMU_NAME qemu-ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
