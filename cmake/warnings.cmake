# Warnings for the project's own targets; CI turns them into errors (CMAKE_COMPILE_WARNING_AS_ERROR).
function(tavrolin_enable_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()
