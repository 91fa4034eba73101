# Stored shader modules are checked with the SPIR-V validator before the driver sees them.
if(NOT TARGET SPIRV-Tools-static)
  find_package(SPIRV-Tools REQUIRED)
endif()
target_link_libraries(velmora_gpu PUBLIC SPIRV-Tools-static)
