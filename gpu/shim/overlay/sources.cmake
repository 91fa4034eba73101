# The overlay: Dear ImGui with the embedded DejaVu Sans of the launcher's font folder.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
target_link_libraries(velmora_gpu PUBLIC PkgConfig::IMGUI)
set(_overlay_font ${VELMORA_FONT_DIR}/DejaVuSans.ttf)
set_source_files_properties(${CMAKE_SOURCE_DIR}/gpu/shim/overlay/overlay_font.S PROPERTIES
  COMPILE_DEFINITIONS OVERLAY_FONT_FILE="${_overlay_font}"
  OBJECT_DEPENDS ${_overlay_font})
