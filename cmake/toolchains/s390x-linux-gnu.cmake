# Cross build for 64-bit IBM Z Linux, big-endian (Debian s390x) with Debian's cross compiler
# (g++-s390x-linux-gnu):
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/s390x-linux-gnu.cmake
# Its tests run under qemu-user (qemu-s390x), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)

set(TAVROLIN_CROSS_TRIPLET s390x-linux-gnu)
set(TAVROLIN_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
