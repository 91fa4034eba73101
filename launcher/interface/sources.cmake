# The launcher's window: Dear ImGui on SDL2 and OpenGL 3, over the launcher's engine.
find_package(OpenGL REQUIRED COMPONENTS OpenGL)
find_package(PNG REQUIRED)
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
file(GLOB _launcher_interface_sources CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/launcher/interface/*.cpp)
list(FILTER _launcher_interface_sources EXCLUDE REGEX "/launcher/interface/main\\.cpp$")
add_library(launcher_interface STATIC ${_launcher_interface_sources})
target_link_libraries(launcher_interface PUBLIC launcher_engine PkgConfig::IMGUI SDL2::SDL2
                      OpenGL::OpenGL PNG::PNG ${CMAKE_DL_LIBS})
# The fonts the window bakes: DejaVu, with CJK glyphs from WenQuanYi Micro Hei when installed.
target_compile_definitions(launcher_interface PRIVATE
  LAUNCHER_FONT_DIR="${VELMORA_FONT_DIR}"
  LAUNCHER_CJK_FONT="/usr/share/fonts/truetype/wqy/wqy-microhei.ttc")

add_executable(TorethOmbrel4Launcher ${CMAKE_SOURCE_DIR}/launcher/interface/main.cpp)
target_link_libraries(TorethOmbrel4Launcher PRIVATE launcher_interface)
set_target_properties(TorethOmbrel4Launcher PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/launcher)
