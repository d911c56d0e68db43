# Warnings for the project's own targets. Every configuration that CI builds inherits the hidden
# preset ci (CMakePresets.json), which makes them errors (CMAKE_COMPILE_WARNING_AS_ERROR); for the
# dev build CI builds ci-dev, so that dev itself keeps them warnings for a developer whose newer
# compiler warns of something new. `cmake --preset <name> --compile-no-warning-as-error` does that
# for the other presets.
function(tavrolin_enable_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()
