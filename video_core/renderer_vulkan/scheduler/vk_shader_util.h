#pragma once

#include <span>
#include <string_view>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

// A shader module from SPIR-V words, owned by the caller; a failure ends the process.
vk::ShaderModule CompileSPV(std::span<const u32> code, vk::Device device);

// The layouts of a compute shader whose descriptors are pushed: binding i holds one descriptor of
// types[i] for the compute stage; no push constants. A failure ends the process with the given
// message followed by the result's name.
struct PushDescriptorLayout {
    vk::DescriptorSetLayout set_layout{};
    vk::PipelineLayout pipeline_layout{};

    void Destroy(vk::Device device);
};
PushDescriptorLayout CreatePushDescriptorLayout(vk::Device device,
                                                std::span<const vk::DescriptorType> types,
                                                std::string_view set_layout_failure,
                                                std::string_view pipeline_layout_failure);

// A compute pipeline of the SPIR-V words on the layout; its shader module lives only for the call
// and carries module_name. A failure ends the process as above.
vk::Pipeline CreateComputePipeline(vk::Device device, std::span<const u32> code,
                                   vk::PipelineLayout layout,
                                   const vk::SpecializationInfo* specialization,
                                   std::string_view module_name, std::string_view failure);

} // namespace Vulkan
