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
  # Built on their own and linked by the libraries and programs that use them.
  list(FILTER found EXCLUDE REGEX "/common/sha256\\.cpp$")
  list(FILTER found EXCLUDE REGEX "/common/regular_file\\.cpp$")
  list(FILTER found EXCLUDE REGEX "/common/atomic_file\\.cpp$")
  list(FILTER found EXCLUDE REGEX "/common/settings_text\\.cpp$")
  list(FILTER found EXCLUDE REGEX "/common/guest_range\\.cpp$")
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

# velmora_embed_shaders(<target> <out-dir> <glsl-source>...): compiles each GLSL source to SPIR-V
# as a header <out-dir>/<name>.h holding `const uint32_t NAME[]` (file name upper-cased, '.' to
# '_': fs_tri.vert -> FS_TRI_VERT) and adds the headers to the target. Every module is checked
# with spirv-val. A caller may set VELMORA_SPIRV_VAL_FLAGS (e.g. --scalar-block-layout for shaders
# that use that layout) and VELMORA_SHADER_DEPENDS (files the sources include).
find_program(VELMORA_SPIRV_VAL spirv-val REQUIRED)

function(_velmora_embed_shader out_dir source base defines out_header)
  get_filename_component(file ${source} NAME)
  string(TOUPPER ${base} symbol)
  set(header ${out_dir}/${base}.h)
  set(spv ${out_dir}/${base}.spv)
  set(define_args)
  foreach(define ${defines})
    list(APPEND define_args -D${define})
  endforeach()
  add_custom_command(
    OUTPUT ${header}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND Vulkan::glslangValidator --quiet -V --target-env vulkan1.3 ${define_args}
            -o ${spv} ${source}
    COMMAND ${VELMORA_SPIRV_VAL} --target-env vulkan1.3 ${VELMORA_SPIRV_VAL_FLAGS} ${spv}
    COMMAND Vulkan::glslangValidator --quiet -V --target-env vulkan1.3 ${define_args}
            --vn ${symbol} -o ${header} ${source}
    DEPENDS ${source} ${VELMORA_SHADER_DEPENDS}
    COMMENT "Compiling shader ${file} ${defines}"
    VERBATIM)
  set(${out_header} ${header} PARENT_SCOPE)
endfunction()

function(velmora_embed_shaders target out_dir)
  set(headers)
  foreach(source ${ARGN})
    get_filename_component(file ${source} NAME)
    string(REPLACE "." "_" base ${file})
    _velmora_embed_shader(${out_dir} ${source} ${base} "" header)
    list(APPEND headers ${header})
  endforeach()
  target_sources(${target} PRIVATE ${headers})
endfunction()

# velmora_embed_shader_variant(<target> <out-dir> <glsl-source> <variant> <define>...): one
# variant of a source, compiled with the defines, as <name>_<variant>.h holding NAME_VARIANT
# (fsr.comp, EASU -> FSR_COMP_EASU).
function(velmora_embed_shader_variant target out_dir source variant)
  get_filename_component(file ${source} NAME)
  string(REPLACE "." "_" base ${file})
  string(TOLOWER ${variant} suffix)
  _velmora_embed_shader(${out_dir} ${source} ${base}_${suffix} "${ARGN}" header)
  target_sources(${target} PRIVATE ${header})
endfunction()
