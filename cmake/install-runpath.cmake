# TAVROLIN_INSTALL_RUNPATH: the RUNPATH of the installed program. None where the install libdir is
# a folder that the target's loader searches by itself (the /usr layouts): a RUNPATH there only
# makes the loader look for each of the program's libraries in it first, in vain for all but one,
# and Debian's policy wants none for a library in a system folder. Elsewhere the program finds the
# library relative to itself, in any layout (lib, lib64, an absolute libdir), wherever it is moved.

# The folders the loader searches by default: on Debian and its kin (a multiarch triplet) the
# triplet's folders and /lib, /usr/lib; with glibc on a 64-bit system without multiarch, /lib64 and
# /usr/lib64; otherwise /lib and /usr/lib (32-bit glibc, musl's default path).
function(tavrolin_default_loader_dirs out_var)
  set(dirs /lib /usr/lib)
  if(CMAKE_LIBRARY_ARCHITECTURE)
    list(PREPEND dirs /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    include(CheckSymbolExists)
    check_symbol_exists(__GLIBC__ limits.h TAVROLIN_TARGET_HAS_GLIBC)
    if(TAVROLIN_TARGET_HAS_GLIBC)
      set(dirs /lib64 /usr/lib64)
    endif()
  endif()
  set(${out_var} ${dirs} PARENT_SCOPE)
endfunction()

set(TAVROLIN_INSTALL_RUNPATH "")
if(NOT WIN32)
  tavrolin_default_loader_dirs(tavrolin_loader_dirs)
  set(TAVROLIN_LOADER_DIRS "${tavrolin_loader_dirs}"
      CACHE STRING "Folders the target's loader searches by itself: an install libdir among them gets no RUNPATH")
  mark_as_advanced(TAVROLIN_LOADER_DIRS)
  cmake_path(SET tavrolin_libdir NORMALIZE "${CMAKE_INSTALL_FULL_LIBDIR}")
  string(REGEX REPLACE "(.)/$" "\\1" tavrolin_libdir "${tavrolin_libdir}")
  if(NOT tavrolin_libdir IN_LIST TAVROLIN_LOADER_DIRS)
    file(RELATIVE_PATH tavrolin_bindir_to_libdir ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    if(tavrolin_bindir_to_libdir STREQUAL "")
      set(TAVROLIN_INSTALL_RUNPATH "$ORIGIN")
    else()
      set(TAVROLIN_INSTALL_RUNPATH "$ORIGIN/${tavrolin_bindir_to_libdir}")
    endif()
  endif()
  if(TAVROLIN_INSTALL_RUNPATH)
    message(STATUS "RUNPATH of the installed program: ${TAVROLIN_INSTALL_RUNPATH}")
  else()
    message(STATUS "RUNPATH of the installed program: none, the loader searches ${tavrolin_libdir} itself")
  endif()
endif()
