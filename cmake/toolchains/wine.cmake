# The tests run the programs under wine when it is there. The including file sets TAVROLIN_WINE_NAMES,
# the wine loaders, best first, that run its programs. Debian keeps its 64-bit loader off PATH.
find_program(TAVROLIN_WINE_PROGRAM NAMES ${TAVROLIN_WINE_NAMES} PATHS /usr/lib/wine /usr/lib64/wine)
if(TAVROLIN_WINE_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVROLIN_WINE_PROGRAM})
endif()
