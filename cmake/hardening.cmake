# How the project's programs and libraries are hardened on Linux, in one place. tavrolin_harden(target)
# makes a program a position-independent executable, and gives programs and libraries full RELRO with
# immediate binding, a non-executable stack, no text relocations, stack protection, _FORTIFY_SOURCE=2
# where the build optimises, and packed relative relocations where the toolchain supports them.

# Packed relative relocations (DT_RELR) need a linker that packs them and a C library whose loader
# reads them: a linker that cannot only warns and ignores the option, so the check links a PIE with
# relative relocations and reads the result.
function(tavrolin_check_packed_relocations)
  if(DEFINED CACHE{TAVROLIN_HAVE_PACKED_RELOCATIONS})
    return()
  endif()
  set(folder ${PROJECT_BINARY_DIR}/CMakeFiles/tavrolin-packed-relocations)
  file(WRITE ${folder}/probe.c "static int a, b;\nint *const table[] = {&a, &b};\n"
                               "int main(void) { return *table[0] + *table[1]; }\n")
  set(supported OFF)
  set(reason "the linker cannot link with -z pack-relative-relocs")
  try_compile(
    linked ${folder}/build
    SOURCES ${folder}/probe.c
    COMPILE_DEFINITIONS -fPIE
    LINK_OPTIONS -pie LINKER:-z,pack-relative-relocs
    COPY_FILE ${folder}/probe)
  if(linked)
    set(reason "no readelf to read the result")
    if(CMAKE_READELF)
      execute_process(COMMAND ${CMAKE_READELF} -dW ${folder}/probe OUTPUT_VARIABLE dynamic)
      execute_process(COMMAND ${CMAKE_READELF} -VW ${folder}/probe OUTPUT_VARIABLE versions)
      if(NOT dynamic MATCHES "\\(RELR\\)")
        set(reason "the linker ignores -z pack-relative-relocs")
      elseif(NOT versions MATCHES "GLIBC_ABI_DT_RELR")
        set(reason "the C library does not say its loader reads them (GLIBC_ABI_DT_RELR)")
      else()
        set(supported ON)
        set(reason "the linker packs them and the C library reads them")
      endif()
    endif()
  endif()
  message(STATUS "Packed relative relocations: ${supported} (${reason})")
  set(TAVROLIN_HAVE_PACKED_RELOCATIONS ${supported} CACHE INTERNAL "DT_RELR: linker and C library support")
endfunction()

# _FORTIFY_SOURCE only works where the code is optimised, and a distribution's own definition (in
# its CFLAGS, or built into its compiler) stays as it is rather than being redefined.
function(tavrolin_fortify_definitions result)
  include(CheckSourceCompiles)
  set(CMAKE_REQUIRED_FLAGS -O2)
  set(CMAKE_REQUIRED_QUIET ON)
  set(definitions)
  # The project's own languages, as far as the build enables them (C++ only with the program); not
  # the resource compiler that a Windows toolchain enables.
  get_property(enabled GLOBAL PROPERTY ENABLED_LANGUAGES)
  set(languages)
  foreach(language IN ITEMS C CXX)
    if(language IN_LIST enabled)
      list(APPEND languages ${language})
    endif()
  endforeach()
  foreach(language IN LISTS languages)
    check_source_compiles(${language} "#ifdef _FORTIFY_SOURCE\n#error predefined\n#endif\nint main(void) { return 0; }"
                          TAVROLIN_${language}_LEAVES_FORTIFY_UNDEFINED)
    if(NOT TAVROLIN_${language}_LEAVES_FORTIFY_UNDEFINED OR CMAKE_${language}_FLAGS MATCHES "_FORTIFY_SOURCE")
      continue()
    endif()
    if(CMAKE_CONFIGURATION_TYPES)
      set(configurations ${CMAKE_CONFIGURATION_TYPES})
    else()
      set(configurations "${CMAKE_BUILD_TYPE}")
    endif()
    foreach(configuration IN LISTS configurations)
      string(TOUPPER "${configuration}" upper)
      set(flags "${CMAKE_${language}_FLAGS} ${CMAKE_${language}_FLAGS_${upper}}")
      if(flags MATCHES "_FORTIFY_SOURCE")
        continue()
      endif()
      # The last -O option decides.
      string(REGEX MATCHALL "(^| )-O[^ ]*" levels "${flags}")
      list(POP_BACK levels level)
      if(NOT level OR level MATCHES "-O0$")
        continue()
      endif()
      if(CMAKE_CONFIGURATION_TYPES)
        list(APPEND definitions
             "$<$<AND:$<CONFIG:${configuration}>,$<COMPILE_LANGUAGE:${language}>>:_FORTIFY_SOURCE=2>")
      else()
        list(APPEND definitions "$<$<COMPILE_LANGUAGE:${language}>:_FORTIFY_SOURCE=2>")
      endif()
    endforeach()
  endforeach()
  set(${result} "${definitions}" PARENT_SCOPE)
endfunction()

if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  include(CheckPIESupported)
  get_property(languages GLOBAL PROPERTY ENABLED_LANGUAGES)
  list(REMOVE_ITEM languages NONE)
  check_pie_supported(LANGUAGES ${languages})
  tavrolin_check_packed_relocations()
  tavrolin_fortify_definitions(tavrolin_fortify)
endif()

# What the build's own flags already choose is left to them, as a distribution's _FORTIFY_SOURCE is:
# -no-pie in CMAKE_EXE_LINKER_FLAGS, -fstack-protector* or -fno-stack-protector in CMAKE_<LANG>_FLAGS,
# -z relro/norelro, -z now/lazy and -z (no)pack-relative-relocs in the linker flags. Sets chosen to
# TRUE where this file adds the property itself.
function(tavrolin_choose property)
  set(compile_flags "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}")
  set(link_flags "${CMAKE_EXE_LINKER_FLAGS} ${CMAKE_SHARED_LINKER_FLAGS} ${CMAKE_MODULE_LINKER_FLAGS}")
  set(patterns pie "(^| )-no-pie( |$)" stack-protector "(^| )-f(no-)?stack-protector" relro "-z[, ]*(no)?relro"
               now "-z[, ]*(now|lazy)( |,|$)" relr "-z[, ]*(no)?pack-relative-relocs")
  list(FIND patterns ${property} at)
  math(EXPR at "${at} + 1")
  list(GET patterns ${at} pattern)
  set(flags "${link_flags}")
  if(property STREQUAL "stack-protector")
    set(flags "${compile_flags}")
  endif()
  if(flags MATCHES "${pattern}")
    set(chosen FALSE PARENT_SCOPE)
  else()
    set(chosen TRUE PARENT_SCOPE)
  endif()
endfunction()

# Stack protection, and _FORTIFY_SOURCE where the build optimises: the compile-time hardening that the
# GNU-style compilers share on Linux and with MinGW-w64.
function(tavrolin_protect_stack_and_fortify target)
  tavrolin_choose(stack-protector)
  if(chosen)
    target_compile_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  target_compile_definitions(${target} PRIVATE ${tavrolin_fortify})
endfunction()

function(tavrolin_harden target)
  if(WIN32)
    tavrolin_harden_windows(${target})
    return()
  endif()
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  tavrolin_choose(pie)
  if(type STREQUAL "EXECUTABLE")
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ${chosen})
  endif()
  # An object library holds a program's code: compiled as for a PIE, not -fPIC as CMake would.
  if(type STREQUAL "OBJECT_LIBRARY" AND chosen)
    target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:C>:${CMAKE_C_COMPILE_OPTIONS_PIE}>"
                                             "$<$<COMPILE_LANGUAGE:CXX>:${CMAKE_CXX_COMPILE_OPTIONS_PIE}>")
  endif()
  tavrolin_protect_stack_and_fortify(${target})
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    return()
  endif()

  set(options noexecstack)
  foreach(property IN ITEMS relr relro now)
    tavrolin_choose(${property})
    if(chosen AND (TAVROLIN_HAVE_PACKED_RELOCATIONS OR NOT property STREQUAL "relr"))
      list(APPEND options ${property})
    endif()
  endforeach()
  list(TRANSFORM options REPLACE "^relr$" "pack-relative-relocs")
  foreach(option IN LISTS options)
    target_link_options(${target} PRIVATE LINKER:-z,${option})
  endforeach()
  # A text relocation is a link error, not a writable code page.
  target_link_options(${target} PRIVATE LINKER:-z,text)
endfunction()

include(${CMAKE_CURRENT_LIST_DIR}/hardening-windows.cmake)
