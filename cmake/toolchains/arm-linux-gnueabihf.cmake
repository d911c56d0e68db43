# Cross build for 32-bit Arm Linux, hardware floating point (Debian armhf) with Debian's cross compiler
# (g++-arm-linux-gnueabihf):
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
# Its tests run under qemu-user (qemu-arm), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TAVROLIN_CROSS_TRIPLET arm-linux-gnueabihf)
set(TAVROLIN_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
