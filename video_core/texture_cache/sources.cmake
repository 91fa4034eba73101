# The tile manager's compute shaders: one source body, one file per element size and kind.
set(_tiling_dir ${CMAKE_SOURCE_DIR}/video_core/texture_cache/shaders)
set(_tiling_shaders)
foreach(_kind micro macro)
  foreach(_bits 8 16 32 64 96 128)
    list(APPEND _tiling_shaders ${_tiling_dir}/tiling_${_kind}_${_bits}.comp)
  endforeach()
endforeach()
set(VELMORA_SPIRV_VAL_FLAGS --scalar-block-layout)
set(VELMORA_SHADER_DEPENDS ${_tiling_dir}/tiling.glsl)
velmora_embed_shaders(velmora_gpu ${CMAKE_BINARY_DIR}/generated/video_core/texture_cache/shaders
  ${_tiling_shaders})
unset(VELMORA_SPIRV_VAL_FLAGS)
unset(VELMORA_SHADER_DEPENDS)
