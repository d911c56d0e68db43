# A program must reach sharedCounter through the binding (the GOT). Compiled the usual way for an
# executable, GCC and Clang give it a copy of the variable of its own (a copy relocation) that never
# sees another process's increments, and the library refuses to start in such a program.
# Used by the project for its own program and, installed beside TavrolinConfig.cmake, for consumers.
include_guard(GLOBAL)
include(CheckCompilerFlag)

# The compilers' own options for this (GCC 12 on x86, Clang) first; otherwise -fPIC, which reaches all
# external data through the GOT in PIE and non-PIE executables alike.
set(TAVROLIN_NO_COPY_RELOCATION_CANDIDATES -mno-direct-extern-access -fno-direct-access-external-data -fPIC)

# Sets out_var to the first candidate that the compiler of lang accepts; configuring stops if none is.
function(tavrolin_no_copy_relocation_option lang out_var)
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(option IN LISTS TAVROLIN_NO_COPY_RELOCATION_CANDIDATES)
    string(MAKE_C_IDENTIFIER "TAVROLIN_${lang}_HAS${option}" accepted)
    check_compiler_flag(${lang} ${option} ${accepted})
    if(${accepted})
      set(${out_var} ${option} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REPLACE ";" ", " tried "${TAVROLIN_NO_COPY_RELOCATION_CANDIDATES}")
  # The leading space keeps CMake from wrapping the message: it stays one line.
  message(FATAL_ERROR " Tavrolin: the ${lang} compiler ${CMAKE_${lang}_COMPILER_ID} ${CMAKE_${lang}_COMPILER_VERSION} "
                      "accepts none of ${tried}, so its programs would hold a private copy of sharedCounter")
endfunction()

# Sets out_var to compile options, one per enabled language among C and C++, that keep programs
# built with them off a private copy of sharedCounter.
function(tavrolin_no_copy_relocation_options out_var)
  get_property(enabled_languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(options "")
  foreach(lang IN ITEMS C CXX)
    if(lang IN_LIST enabled_languages)
      tavrolin_no_copy_relocation_option(${lang} option)
      list(APPEND options "$<$<COMPILE_LANGUAGE:${lang}>:${option}>")
    endif()
  endforeach()
  set(${out_var} "${options}" PARENT_SCOPE)
endfunction()
