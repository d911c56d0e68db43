# What the clang-cl toolchain files share: MSVC-style files (the MSVC ABI, PE images linked by
# lld-link) built as MSVC builds them, on wine's MSVC-compatible headers (Debian: clang, clang-tools,
# lld, llvm and libwine-dev). The including file sets TAVROLIN_MSVC_TRIPLET, TAVROLIN_MSVC_MACHINE
# (llvm-dlltool's name for it) and TAVROLIN_WINE_NAMES.
#
# Debian has no Microsoft C run-time. The files link the Universal CRT, which Windows 10 and wine
# have, through an import library of ucrtbase.dll, and a stand-in for the start-up part of the MSVC
# run-time (msvc-runtime/: entry points, the /GS cookie, the load configuration); configuring makes
# both, and an import library of kernel32.dll, in <build>/msvc-runtime. Nor is there an
# MSVC-compatible C++ standard library: configure with -DTAVROLIN_BUILD_PROGRAM=OFF.
set(CMAKE_SYSTEM_NAME Windows)

find_program(TAVROLIN_CLANG_CL NAMES clang-cl clang-cl-19 clang-cl-18 clang-cl-17 clang-cl-16 clang-cl-15 clang-cl-14)
foreach(tool lld-link llvm-lib llvm-dlltool llvm-rc llvm-mt)
  string(TOUPPER "TAVROLIN_${tool}" variable)
  string(REPLACE "-" "_" variable ${variable})
  find_program(${variable} NAMES ${tool})
endforeach()
set(wine_headers /usr/include/wine/wine)
if(NOT TAVROLIN_CLANG_CL OR NOT TAVROLIN_LLD_LINK OR NOT TAVROLIN_LLVM_LIB OR NOT TAVROLIN_LLVM_DLLTOOL)
  message(FATAL_ERROR "clang-cl, lld-link, llvm-lib or llvm-dlltool was not found (Debian: install clang-tools, lld and llvm)")
endif()
if(NOT EXISTS ${wine_headers}/msvcrt/stdio.h OR NOT EXISTS ${wine_headers}/windows/windows.h)
  message(FATAL_ERROR "wine's MSVC-compatible headers were not found in ${wine_headers} (Debian: install libwine-dev)")
endif()

set(CMAKE_C_COMPILER ${TAVROLIN_CLANG_CL})
set(CMAKE_CXX_COMPILER ${TAVROLIN_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET ${TAVROLIN_MSVC_TRIPLET})
set(CMAKE_CXX_COMPILER_TARGET ${TAVROLIN_MSVC_TRIPLET})
set(CMAKE_LINKER ${TAVROLIN_LLD_LINK})
set(CMAKE_AR ${TAVROLIN_LLVM_LIB})
set(CMAKE_RC_COMPILER ${TAVROLIN_LLVM_RC})
set(CMAKE_MT ${TAVROLIN_LLVM_MT})

# The objects name no default libraries (/Zl): the linker takes the ones below instead of Microsoft's.
set(compile_flags "-imsvc ${wine_headers}/msvcrt -imsvc ${wine_headers}/windows /Zl")
set(CMAKE_C_FLAGS_INIT "${compile_flags}")
set(CMAKE_CXX_FLAGS_INIT "${compile_flags}")
set(runtime_folder ${CMAKE_BINARY_DIR}/msvc-runtime)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "/libpath:${runtime_folder}")
endforeach()
foreach(language C CXX)
  set(CMAKE_${language}_STANDARD_LIBRARIES "msvc-startup.lib ucrtbase.lib kernel32.lib"
      CACHE STRING "Libraries linked by default with all ${language} applications")
endforeach()
# The compiler checks compile only: there is no program to link before the libraries are made.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

get_property(in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT in_try_compile)
  set(sources ${CMAKE_CURRENT_LIST_DIR}/msvc-runtime)
  file(MAKE_DIRECTORY ${runtime_folder})
  function(tavrolin_run_tool)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${runtime_folder} RESULT_VARIABLE failed OUTPUT_VARIABLE output
                    ERROR_VARIABLE output)
    if(failed)
      string(JOIN " " command ${ARGN})
      message(FATAL_ERROR "making ${runtime_folder} failed: ${command}\n${output}")
    endif()
  endfunction()
  set(objects)
  foreach(source load_config dll_startup dll_main exe_startup)
    # /guard:cf: the stand-in's own functions take part in Control Flow Guard as the files' do.
    tavrolin_run_tool(${TAVROLIN_CLANG_CL} --target=${TAVROLIN_MSVC_TRIPLET} -imsvc ${wine_headers}/msvcrt -imsvc
                      ${wine_headers}/windows /nologo /W4 /WX /O2 /GS- /guard:cf /Zl /c /Fo${source}.obj --
                      ${sources}/${source}.c)
    list(APPEND objects ${source}.obj)
  endforeach()
  tavrolin_run_tool(${TAVROLIN_LLVM_LIB} /nologo /out:msvc-startup.lib ${objects})
  # 64-bit names carry no argument size (stdcall is 32-bit only); -k leaves it out of the DLL's names.
  file(READ ${sources}/kernel32.def kernel32)
  if(TAVROLIN_MSVC_MACHINE STREQUAL "i386")
    set(kill_at -k)
  else()
    string(REGEX REPLACE "@[0-9]+\n" "\n" kernel32 "${kernel32}")
    set(kill_at)
  endif()
  file(WRITE ${runtime_folder}/kernel32.def "${kernel32}")
  tavrolin_run_tool(${TAVROLIN_LLVM_DLLTOOL} -m ${TAVROLIN_MSVC_MACHINE} ${kill_at} -d kernel32.def -l kernel32.lib)
  tavrolin_run_tool(${TAVROLIN_LLVM_DLLTOOL} -m ${TAVROLIN_MSVC_MACHINE} -d ${sources}/ucrtbase.def -l ucrtbase.lib)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/wine.cmake)
