# Cross build for 64-bit Arm Linux (Debian arm64) with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# Its tests run under qemu-user (Debian: qemu-user), which finds the Arm C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TAVROLIN_CROSS_TRIPLET aarch64-linux-gnu)
set(TAVROLIN_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
