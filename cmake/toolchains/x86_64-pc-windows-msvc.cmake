# Cross build for 64-bit Windows in MSVC mode, with clang-cl and lld-link (Debian: clang, clang-tools,
# lld, llvm and libwine-dev), run under 64-bit wine (Debian: wine and wine64); clang-cl.cmake says
# what it builds with:
#   cmake -S . -B build/windows64-msvc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/x86_64-pc-windows-msvc.cmake -DTAVROLIN_BUILD_PROGRAM=OFF
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(TAVROLIN_MSVC_TRIPLET x86_64-pc-windows-msvc)
set(TAVROLIN_MSVC_MACHINE i386:x86-64)
set(TAVROLIN_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
