# The Vulkan smoke tool calls the loader directly.
target_link_libraries(ombrel4_runtime PUBLIC Vulkan::Vulkan)
