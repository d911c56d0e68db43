# TAVROLIN_STATIC_CXX_RUNTIME: counter-report with the C++ run-time (libstdc++, libgcc) linked in, by
# default where the compiler can (GCC, Clang with a GNU-style driver; clang-cl links like MSVC, which
# takes no such option). A distribution that ships the run-time as a shared
# library of its own may turn it off.
# Whether whoever configured the build first chose how the C++ run-time is linked, rather than taking
# the default: the hardening test expects the default unless it was chosen.
if(NOT DEFINED CACHE{TAVROLIN_CXX_RUNTIME_CHOSEN})
  if(DEFINED CACHE{TAVROLIN_STATIC_CXX_RUNTIME})
    set(TAVROLIN_CXX_RUNTIME_CHOSEN ON CACHE INTERNAL "TAVROLIN_STATIC_CXX_RUNTIME given at the first configure")
  else()
    set(TAVROLIN_CXX_RUNTIME_CHOSEN OFF CACHE INTERNAL "TAVROLIN_STATIC_CXX_RUNTIME given at the first configure")
  endif()
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "^(GNU|Clang)$" AND NOT MSVC)
  set(tavrolin_static_cxx_runtime_default ON)
else()
  set(tavrolin_static_cxx_runtime_default OFF)
endif()
option(TAVROLIN_STATIC_CXX_RUNTIME "Link the C++ run-time (libstdc++, libgcc) into counter-report"
       ${tavrolin_static_cxx_runtime_default})

# Links the C++ run-time into a program as TAVROLIN_STATIC_CXX_RUNTIME says. Linked in, start-up skips
# loading and binding libstdc++, and on Windows the program needs no DLL but tavrolin.dll and the
# system's own.
function(tavrolin_link_cxx_runtime target)
  if(TAVROLIN_STATIC_CXX_RUNTIME)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
