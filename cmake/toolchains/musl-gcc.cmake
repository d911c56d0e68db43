# A build for the musl C library on this machine with Debian's musl-gcc (musl-tools), a wrapper of gcc
# that compiles and links with musl's headers, start files and libc:
#   cmake -S . -B build/musl -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/musl-gcc.cmake
# Debian has no C++ library for musl, so such a tree builds the library alone, not counter-report (a C++
# program); its tests run the C programs of tests/ against it.
set(CMAKE_C_COMPILER musl-gcc)
set(TAVROLIN_BUILD_PROGRAM OFF CACHE BOOL "Build counter-report, the C++ program")
# Debian's musl-gcc sees musl's headers alone, not the kernel's (linux/, asm/) that a musl system has
# beside them (Alpine's linux-headers), and that the seccomp filter of a test tool needs: a folder of
# links to this machine's kernel headers gives them, and none of glibc's.
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE tavrolin_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(tavrolin_kernel_headers ${CMAKE_BINARY_DIR}/musl-kernel-headers)
file(MAKE_DIRECTORY ${tavrolin_kernel_headers})
foreach(folder IN ITEMS linux asm-generic asm)
  set(target /usr/include/${folder})
  if(folder STREQUAL "asm")
    set(target /usr/include/${tavrolin_multiarch}/asm)
  endif()
  if(EXISTS ${target} AND NOT EXISTS ${tavrolin_kernel_headers}/${folder})
    file(CREATE_LINK ${target} ${tavrolin_kernel_headers}/${folder} SYMBOLIC)
  endif()
endforeach()
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${tavrolin_kernel_headers})
