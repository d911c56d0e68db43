# How the project's programs and DLLs are hardened on Windows; tavrolin_harden(target) calls
# tavrolin_harden_windows(target) there. Each may be loaded at a random address (it keeps its base
# relocations for that), anywhere in the 64-bit address space on 64-bit, and runs with data execution
# prevention. With MinGW-w64 (GCC or Clang) functions with buffers are stack-protected (libssp linked
# in) and _FORTIFY_SOURCE=2 is defined where the build optimises; GNU ld and lld in mingw mode make no
# SafeSEH table, so a 32-bit file says that it has no SEH handlers (--no-seh). With MSVC and clang-cl:
# /GS, Control Flow Guard and, on 32-bit, SafeSEH.

if(WIN32 AND NOT MSVC)
  tavrolin_fortify_definitions(tavrolin_fortify)
endif()

function(tavrolin_harden_windows target)
  get_target_property(type ${target} TYPE)
  if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    set(linked ON)
  else()
    set(linked OFF)
  endif()
  if(MSVC)
    target_compile_options(${target} PRIVATE /GS /guard:cf)
    if(linked)
      target_link_options(${target} PRIVATE /DYNAMICBASE /NXCOMPAT /guard:cf)
      if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        target_link_options(${target} PRIVATE /HIGHENTROPYVA)
      else()
        target_link_options(${target} PRIVATE /SAFESEH)
      endif()
    endif()
    return()
  endif()

  tavrolin_protect_stack_and_fortify(${target})
  if(NOT linked)
    return()
  endif()
  # The stack protector's and fortified functions come from libssp: linked in, as libgcc is, so that
  # the file needs no DLL of the compiler's.
  tavrolin_choose(stack-protector)
  if(chosen)
    target_link_options(${target} PRIVATE -fstack-protector-strong)
  endif()
  target_link_options(${target} PRIVATE -static LINKER:--dynamicbase LINKER:--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    target_link_options(${target} PRIVATE LINKER:--high-entropy-va)
  else()
    target_link_options(${target} PRIVATE LINKER:--no-seh)
  endif()
endfunction()
