# Warnings for the project's own targets. Every configuration that CI builds inherits the hidden
# preset ci (CMakePresets.json), which makes them errors (CMAKE_COMPILE_WARNING_AS_ERROR): CI runs
# ci-dev for the dev build, so that dev itself leaves them warnings for a developer whose newer
# compiler warns of something new. With the other presets, `cmake --preset <name>
# --compile-no-warning-as-error` does the same.
function(tavrolin_enable_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()
