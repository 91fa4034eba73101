#pragma once

#include <array>
#include <optional>
#include <vector>

#include "common/serdes_fwd.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/runtime_info.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

// The Vulkan graphics pipeline of one graphics key. Nearly all per-draw guest state is dynamic.
// A creation that keeps failing leaves it without a handle, and draws with it are skipped. A
// colour target whose format the device cannot attach is an undefined attachment: a draw binds
// no view there.
class GraphicsPipeline : public Pipeline {
public:
    // What construction derives from guest memory or generates, so that a stored pipeline is
    // rebuilt without guest memory.
    struct SerializationSupport {
        VertexInputList<vk::VertexInputAttributeDescription> vertex_attributes;
        VertexInputList<vk::VertexInputBindingDescription> vertex_bindings;
        VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
        vk::PipelineMultisampleStateCreateInfo multisampling;
        std::vector<u32> tcs;
        std::vector<u32> tes;
        std::vector<u32> fs;

        // The pipeline store's image; pNext and pSampleMask are never stored.
        void Serialize(Serialization::Writer& writer) const;
        bool Deserialize(Serialization::Reader& reader);
    };

    using StageInfos = std::array<const Shader::Info*, Shader::MaxStageTypes>;
    using RuntimeInfos = std::array<Shader::RuntimeInfo, Shader::MaxStageTypes>;
    using StageModules = std::array<vk::ShaderModule, Shader::MaxStageTypes>;

    // Only given keys that pass FindBadKeyField.
    GraphicsPipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                     const Shader::Profile& profile, const GraphicsPipelineKey& key,
                     vk::PipelineCache pipeline_cache, const StageInfos& infos,
                     const RuntimeInfos& runtime_infos,
                     std::optional<Shader::Gcn::FetchShaderData> fetch_shader,
                     const StageModules& modules, SerializationSupport& sdata, bool preloading);
    ~GraphicsPipeline() override;

    const GraphicsPipelineKey& GetGraphicsKey() const {
        return key;
    }
    const std::optional<Shader::Gcn::FetchShaderData>& GetFetchShader() const {
        return fetch_shader;
    }
    // The second pass that squares what a scaled MIN/MAX blend wrote; null when not needed.
    vk::Pipeline GetSquaringPipeline() const {
        return *squaring_pipeline;
    }

    // The vertex input of the fetch shader for this draw; false drops the draw.
    template <typename Attribute, typename Binding>
    bool GetVertexInputs(VertexInputList<Attribute>& attributes,
                         VertexInputList<Binding>& bindings,
                         VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                         VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                         u32 step_rate_1) const;

private:
    GraphicsPipelineKey key;
    std::optional<Shader::Gcn::FetchShaderData> fetch_shader;
    vk::UniquePipeline squaring_pipeline;
};

} // namespace Vulkan
