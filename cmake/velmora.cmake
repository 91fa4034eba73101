# Helpers shared by the build files.

# velmora_glob_sources(<out-var> <root>...): every C, C++ and assembly source below the roots.
function(velmora_glob_sources out)
  set(patterns)
  foreach(root ${ARGN})
    list(APPEND patterns ${CMAKE_SOURCE_DIR}/${root}/*.cpp ${CMAKE_SOURCE_DIR}/${root}/*.c
                         ${CMAKE_SOURCE_DIR}/${root}/*.S)
  endforeach()
  file(GLOB_RECURSE found CONFIGURE_DEPENDS ${patterns})
  list(FILTER found EXCLUDE REGEX "/gpu/shim/library\\.cpp$")
  # Built on its own (velmora_sha256) for the programs that link neither library.
  list(FILTER found EXCLUDE REGEX "/common/sha256\\.cpp$")
  list(FILTER found EXCLUDE REGEX "/common/regular_file\\.cpp$")
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Includes every <root>/**/sources.cmake, in path order. They may add generated sources to
# velmora_gpu or ombrel4_runtime.
macro(velmora_include_source_fragments)
  set(_fragments)
  foreach(root ${ARGN})
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/sources.cmake)
    list(APPEND _fragments ${_found})
  endforeach()
  list(SORT _fragments)
  foreach(fragment ${_fragments})
    include(${fragment})
  endforeach()
endmacro()
