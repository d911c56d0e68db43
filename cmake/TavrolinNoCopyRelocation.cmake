# A program must reach sharedCounter through the binding (the GOT). Compiled the usual way for an
# executable, GCC and Clang give it a copy of the variable of its own (a copy relocation) that never
# sees another process's increments, and the library refuses to start in such a program.
# Used by the project for its own program and, installed beside TavrolinConfig.cmake, for consumers.
include_guard(GLOBAL)
include(CheckCompilerFlag)

# Sets out_var to the first option that the compiler of lang accepts; configuring stops if none is.
# The compilers' own options for this (GCC 12 on x86, Clang) first; otherwise -fPIC, which reaches all
# external data through the GOT in PIE and non-PIE executables alike.
function(tavrolin_no_copy_relocation_option lang out_var)
  set(candidates -mno-direct-extern-access -fno-direct-access-external-data -fPIC)
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(option IN LISTS candidates)
    string(MAKE_C_IDENTIFIER "TAVROLIN_${lang}_HAS${option}" accepted)
    check_compiler_flag(${lang} ${option} ${accepted})
    if(${accepted})
      set(${out_var} ${option} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  string(REPLACE ";" ", " tried "${candidates}")
  # The leading space keeps CMake from wrapping the message: it stays one line.
  message(FATAL_ERROR " Tavrolin: the ${lang} compiler ${CMAKE_${lang}_COMPILER_ID} ${CMAKE_${lang}_COMPILER_VERSION} "
                      "accepts none of ${tried}, so its programs would hold a private copy of sharedCounter")
endfunction()

# The enabled languages whose code can include tavrolin.h and so reach sharedCounter.
function(tavrolin_languages_reaching_the_variable out_var)
  get_property(enabled GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(languages "")
  foreach(lang IN ITEMS C CXX OBJC OBJCXX CUDA HIP)
    if(lang IN_LIST enabled)
      list(APPEND languages ${lang})
    endif()
  endforeach()
  set(${out_var} "${languages}" PARENT_SCOPE)
endfunction()

# Sets out_var to compile options, one per enabled language that can reach sharedCounter, that keep
# programs built with them off a private copy of it.
function(tavrolin_no_copy_relocation_options out_var)
  tavrolin_languages_reaching_the_variable(languages)
  set(options "")
  foreach(lang IN LISTS languages)
    tavrolin_no_copy_relocation_option(${lang} option)
    list(APPEND options "$<$<COMPILE_LANGUAGE:${lang}>:${option}>")
  endforeach()
  set(${out_var} "${options}" PARENT_SCOPE)
endfunction()

# Gives target, for its consumers, the option of each language enabled so far that it has not been
# given yet; the target's property TAVROLIN_NO_COPY_RELOCATION_LANGUAGES lists those it has.
function(tavrolin_give_no_copy_relocation_options target)
  tavrolin_languages_reaching_the_variable(languages)
  get_target_property(given ${target} TAVROLIN_NO_COPY_RELOCATION_LANGUAGES)
  if(NOT given)
    set(given "")
  endif()
  foreach(lang IN LISTS languages)
    if(NOT lang IN_LIST given)
      tavrolin_no_copy_relocation_option(${lang} option)
      set_property(TARGET ${target} APPEND PROPERTY INTERFACE_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:${lang}>:${option}>")
      list(APPEND given ${lang})
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY TAVROLIN_NO_COPY_RELOCATION_LANGUAGES "${given}")
endfunction()
