# Run by cpack once the components are staged, before the Debian packages are made from them: puts
# the library in a package of its own, and gives each package its copyright file, its changelog
# and compressed manual pages, as Debian's policy asks.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

find_program(GZIP gzip REQUIRED)
set(stage ${CPACK_TEMPORARY_DIRECTORY})
set(libdir usr/${CPACK_TAVROLIN_LIBDIR})

# libtavrolin.so.1 and the file it leads to; the .so link stays with the development files.
file(GLOB libraries ${stage}/Tavrolin_Runtime/${libdir}/libtavrolin.so.*)
if(NOT libraries)
  message(FATAL_ERROR "The library is not in the staged component: ${stage}/Tavrolin_Runtime/${libdir}")
endif()
file(MAKE_DIRECTORY ${stage}/Tavrolin_Library/${libdir})
foreach(library IN LISTS libraries)
  get_filename_component(name ${library} NAME)
  file(RENAME ${library} ${stage}/Tavrolin_Library/${libdir}/${name})
endforeach()
# The folders left empty in the program's package.
set(folder ${stage}/Tavrolin_Runtime/${libdir})
while(NOT folder STREQUAL "${stage}/Tavrolin_Runtime/usr")
  file(GLOB left ${folder}/*)
  if(left)
    break()
  endif()
  file(REMOVE_RECURSE ${folder})
  get_filename_component(folder ${folder} DIRECTORY)
endwhile()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(doc ${stage}/${component}/usr/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  foreach(file IN LISTS CPACK_TAVROLIN_DOC_FILES)
    file(COPY ${file} DESTINATION ${doc} FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endforeach()
  file(GLOB_RECURSE pages ${stage}/${component}/usr/${CPACK_TAVROLIN_MANDIR}/*)
  foreach(file IN LISTS pages ITEMS ${doc}/changelog)
    # -n: no name or time stamp in the compressed file, so that a build of one source gives one package.
    execute_process(COMMAND ${GZIP} -9nf ${file} COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endforeach()

# tavrolin.pc gives its consumers -fPIC on purpose, which lintian takes for a leaked build flag:
# compiled without it, a program holds a private copy of sharedCounter, which the library refuses.
set(overrides ${stage}/Tavrolin_Development/usr/share/lintian/overrides)
file(MAKE_DIRECTORY ${overrides})
set(development_package ${CPACK_DEBIAN_TAVROLIN_DEVELOPMENT_PACKAGE_NAME})
file(WRITE ${overrides}/${development_package}
     "# -fPIC keeps a consumer off a private copy of sharedCounter, with every compiler.\n"
     "${development_package}: pkg-config-bad-directive -fPIC [${libdir}/pkgconfig/tavrolin.pc]\n")
file(CHMOD ${overrides}/${development_package} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
