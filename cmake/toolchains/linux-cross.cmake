# What the Linux cross toolchains share: Debian's <triplet>-gcc and -g++, headers and libraries from
# the triplet's sysroot only, programs (Python, qemu) from the build machine. The including file sets
# TAVROLIN_CROSS_TRIPLET and, where the tests run under qemu-user, TAVROLIN_QEMU_NAME (qemu-aarch64).
set(TAVROLIN_CROSS_SYSROOT /usr/${TAVROLIN_CROSS_TRIPLET})
# Unless the build names its own (another version of the cross compiler, a wrapper).
if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER ${TAVROLIN_CROSS_TRIPLET}-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER ${TAVROLIN_CROSS_TRIPLET}-g++)
endif()

set(CMAKE_FIND_ROOT_PATH ${TAVROLIN_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# A project that uses packages installed outside the sysroot (Tavrolin's own, say) may set it to BOTH.
if(NOT CMAKE_FIND_ROOT_PATH_MODE_PACKAGE)
  set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
endif()

# The tests run the programs under qemu-user when it is there; it finds the target's C library and
# loader under the sysroot. TAVROLIN_QEMU_PAGE_SIZE (65536, say) gives the programs pages of that
# size, as on a kernel built for them.
if(TAVROLIN_QEMU_NAME)
  find_program(TAVROLIN_QEMU_PROGRAM ${TAVROLIN_QEMU_NAME})
  set(TAVROLIN_QEMU_PAGE_SIZE "" CACHE STRING "Page size that qemu-user gives the programs (empty: the host's)")
  if(TAVROLIN_QEMU_PROGRAM)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROLIN_QEMU_PROGRAM} -L ${TAVROLIN_CROSS_SYSROOT})
    if(TAVROLIN_QEMU_PAGE_SIZE)
      list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -p ${TAVROLIN_QEMU_PAGE_SIZE})
    endif()
  endif()
endif()
