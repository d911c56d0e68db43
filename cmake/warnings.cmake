# Warnings for the project's own targets. Every preset that CI builds, dev among them, inherits the
# hidden preset tested (CMakePresets.json), which makes them errors (CMAKE_COMPILE_WARNING_AS_ERROR); a
# developer whose newer compiler warns of something new keeps them warnings with
# `cmake --preset <name> --compile-no-warning-as-error`. A plain build keeps them warnings.
function(tavrolin_enable_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()
