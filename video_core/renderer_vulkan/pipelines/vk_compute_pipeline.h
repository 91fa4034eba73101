#pragma once

#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_key.h"

namespace Vulkan {

// The Vulkan compute pipeline of one compute shader permutation. A creation that keeps failing
// leaves it without a handle, and dispatches with it are skipped.
class ComputePipeline : public Pipeline {
public:
    // A compute pipeline needs nothing beyond its key to be rebuilt.
    struct SerializationSupport {
        void Serialize(Serialization::Writer&) const {}
        bool Deserialize(Serialization::Reader&) {
            return true;
        }
    };

    ComputePipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
                    const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
                    ComputePipelineKey compute_key, const Shader::Info& info,
                    vk::ShaderModule module, SerializationSupport& sdata, bool preloading);
    ~ComputePipeline() override;

    ComputePipelineKey Key() const {
        return compute_key;
    }

private:
    ComputePipelineKey compute_key;
};

} // namespace Vulkan
