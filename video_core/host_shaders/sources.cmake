# Built-in shaders, compiled to SPIR-V word arrays at build time.
set(_host_shaders ${CMAKE_BINARY_DIR}/generated/video_core/host_shaders)
velmora_embed_shaders(velmora_gpu ${_host_shaders}
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/fs_tri.vert
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/buffer_multi_copy.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/fault_buffer_process.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/color_to_ms_depth.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/color_to_ms_depth_fallback.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/ms_image_blit_msaa.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/ms_image_blit.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/depth_resample.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/depth_stencil_resample.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/depth_stencil_bits.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/post_process.frag
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/overlay_imgui.vert
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/overlay_imgui.frag)
# FSR 1 in a compute form (half precision) and a fragment form (single precision), each in an
# EASU and an RCAS variant.
set(VELMORA_SHADER_DEPENDS ${CMAKE_SOURCE_DIR}/video_core/host_shaders/rcas.glsl
    ${CMAKE_SOURCE_DIR}/video_core/host_shaders/fsr.glsl)
foreach(_variant EASU RCAS)
  velmora_embed_shader_variant(velmora_gpu ${_host_shaders}
    ${CMAKE_SOURCE_DIR}/video_core/host_shaders/fsr.comp ${_variant} ${_variant})
  velmora_embed_shader_variant(velmora_gpu ${_host_shaders}
    ${CMAKE_SOURCE_DIR}/video_core/host_shaders/fsr.frag ${_variant} ${_variant})
endforeach()
# Camera motion and its debug view share the reprojection.
set(VELMORA_SHADER_DEPENDS ${CMAKE_SOURCE_DIR}/video_core/host_shaders/camera_motion.glsl)
velmora_embed_shaders(velmora_gpu ${_host_shaders}
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/camera_motion.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/camera_motion_debug.comp)
# The temporal upscaler's passes; the sharpening shares the RCAS filter with fsr.comp.
set(VELMORA_SHADER_DEPENDS ${CMAKE_SOURCE_DIR}/video_core/host_shaders/rcas.glsl
    ${CMAKE_SOURCE_DIR}/video_core/host_shaders/taa_sharpen.glsl)
velmora_embed_shaders(velmora_gpu ${_host_shaders}
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/taa.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/taa_sharpen.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/taa_sharpen_ldr.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/upscale_merge.comp
  ${CMAKE_SOURCE_DIR}/video_core/host_shaders/upscale_reactive.comp)
unset(VELMORA_SHADER_DEPENDS)
