# Cross build for 32-bit Windows in MSVC mode, with clang-cl and lld-link (Debian: clang, clang-tools,
# lld, llvm and libwine-dev), run under wine (Debian: wine and wine32:i386); clang-cl.cmake says what
# it builds with:
#   cmake -S . -B build/windows-msvc -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/i686-pc-windows-msvc.cmake -DTAVROLIN_BUILD_PROGRAM=OFF
set(CMAKE_SYSTEM_PROCESSOR x86)
set(TAVROLIN_MSVC_TRIPLET i686-pc-windows-msvc)
set(TAVROLIN_MSVC_MACHINE i386)
set(TAVROLIN_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/clang-cl.cmake)
