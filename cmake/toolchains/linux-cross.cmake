# What the Linux cross toolchains share: Debian's <triplet>-gcc and -g++, headers and libraries from
# the triplet's sysroot only, programs (Python, qemu) from the build machine.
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
