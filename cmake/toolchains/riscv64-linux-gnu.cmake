# Cross build for 64-bit RISC-V Linux (Debian riscv64) with Debian's cross compiler
# (g++-riscv64-linux-gnu):
#   cmake -S . -B build/riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/riscv64-linux-gnu.cmake
# Its tests run under qemu-user (qemu-riscv64), which finds the target's C library under the sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR riscv64)

set(TAVROLIN_CROSS_TRIPLET riscv64-linux-gnu)
set(TAVROLIN_QEMU_NAME qemu-riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
