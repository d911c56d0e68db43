# Cross build for 64-bit little-endian MIPS Linux, n64 ABI (Debian mips64el) with Debian's cross
# compiler (g++-mips64el-linux-gnuabi64):
#   cmake -S . -B build/mips64el -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips64el-linux-gnuabi64.cmake
# Its tests run under qemu-user (qemu-mips64el), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips64el)

set(TAVROLIN_CROSS_TRIPLET mips64el-linux-gnuabi64)
set(TAVROLIN_QEMU_NAME qemu-mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
