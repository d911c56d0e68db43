# Cross build for 32-bit Arm Linux, soft floating point, ARMv5TE (Debian armel) with Debian's cross
# compiler (g++-arm-linux-gnueabi):
#   cmake -S . -B build/armel -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabi.cmake
# Its tests run under qemu-user (qemu-arm), which finds the target's C library under the sysroot.
# ARMv5 has no ldrex/strex: the compiler's atomics are calls into libgcc, which uses the kernel's
# compare-and-swap helper (docs/platforms.md, "armel").
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(TAVROLIN_CROSS_TRIPLET arm-linux-gnueabi)
set(TAVROLIN_QEMU_NAME qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
