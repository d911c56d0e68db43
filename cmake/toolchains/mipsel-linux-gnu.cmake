# Cross build for 32-bit little-endian MIPS Linux, o32 ABI (Debian mipsel) with Debian's cross
# compiler (g++-mipsel-linux-gnu):
#   cmake -S . -B build/mipsel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mipsel-linux-gnu.cmake
# Its tests run under qemu-user (qemu-mipsel), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

set(TAVROLIN_CROSS_TRIPLET mipsel-linux-gnu)
set(TAVROLIN_QEMU_NAME qemu-mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
