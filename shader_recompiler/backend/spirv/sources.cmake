# The builder's per-instruction methods are generated from the SPIR-V grammar that spirv-headers
# installs next to spirv.hpp11.
find_path(VELMORA_SPIRV_GRAMMAR_DIR spirv.core.grammar.json
          PATHS /usr/include/spirv/unified1 ${SPIRV-Headers_DIR}/../../../include/spirv/unified1
          NO_DEFAULT_PATH REQUIRED)
set(_spirv_gen_dir ${CMAKE_BINARY_DIR}/generated/shader_recompiler/backend/spirv)
add_custom_command(
  OUTPUT ${_spirv_gen_dir}/module_builder_ops.inc ${_spirv_gen_dir}/module_builder_ops.cpp
  COMMAND Python3::Interpreter ${CMAKE_SOURCE_DIR}/tools/gen_spirv_builder.py
          ${VELMORA_SPIRV_GRAMMAR_DIR} ${_spirv_gen_dir}/module_builder_ops.inc
          ${_spirv_gen_dir}/module_builder_ops.cpp
  DEPENDS ${CMAKE_SOURCE_DIR}/tools/gen_spirv_builder.py
          ${VELMORA_SPIRV_GRAMMAR_DIR}/spirv.core.grammar.json
  COMMENT "Generating the SPIR-V builder's instruction methods")
target_sources(velmora_gpu PRIVATE ${_spirv_gen_dir}/module_builder_ops.inc
               ${_spirv_gen_dir}/module_builder_ops.cpp)

# Emitted modules can be checked with the SPIR-V validator before Vulkan sees them.
find_package(SPIRV-Tools REQUIRED)
target_link_libraries(velmora_gpu PUBLIC SPIRV-Tools-static)
