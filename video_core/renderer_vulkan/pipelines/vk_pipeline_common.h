#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/container/static_vector.hpp>

#include "common/types.h"
#include "shader_recompiler/frontend/fetch_shader.h"
#include "shader_recompiler/info.h"
#include "shader_recompiler/profile.h"
#include "shader_recompiler/push_data.h"
#include "video_core/renderer_vulkan/device/vk_common.h"

namespace Vulkan {

class DescriptorHeap;
class Instance;
class Scheduler;

vk::ShaderStageFlagBits LogicalStageToStageBit(Shader::SwStage stage);

// What the device says about requiring a subgroup size.
struct SubgroupSizeControl {
    bool supported;          // the subgroupSizeControl feature
    u32 min_size;
    u32 max_size;
    vk::ShaderStageFlags required_stages; // requiredSubgroupSizeStages
};
SubgroupSizeControl SubgroupSizeControlOf(const Instance& instance);

// Whether `stage` gets a required subgroup size of 64: only where the device lets that stage
// require it, since a stage outside requiredSubgroupSizeStages makes the create invalid.
bool RequiresWave64(const SubgroupSizeControl& control, vk::ShaderStageFlagBits stage);

// Pipeline creation after a failure: up to 10 more attempts, 20 ms apart; the first five
// retries pass the pipeline cache, the last five none. Returns the last attempt's result.
constexpr u32 PipelineCreateRetries = 10;
using PipelineCreateAttempt = std::function<vk::Result(vk::PipelineCache cache)>;
using PipelineRetrySleep = std::function<void()>;
void SleepBeforePipelineRetry();
vk::Result CreatePipelineWithRetries(vk::PipelineCache cache, const PipelineCreateAttempt& attempt,
                                     const PipelineRetrySleep& sleep = SleepBeforePipelineRetry);

using DescSetBindings = boost::container::small_vector<vk::DescriptorSetLayoutBinding, 32>;

// The descriptor-set layout bindings of the present stages, numbered as the SPIR-V backend
// numbers them: per stage its buffers, images (one binding per level in per-mip mode), samplers.
DescSetBindings BuildDescSetBindings(std::span<const Shader::Info* const> stages);

// Push descriptors take every binding of a layout below the device's limit.
bool FitsPushDescriptors(u32 descriptor_count, u32 max_push_descriptors);

// Bit b: bindings b and b + 1 each hold one descriptor, of one type for one stage, so a write
// may run on from b into b + 1 (bindings 0 to 63).
u64 JoinableBindings(std::span<const vk::DescriptorSetLayoutBinding> bindings);

using JoinedWrites = boost::container::small_vector<vk::WriteDescriptorSet, 32>;

// The writes with each run of joinable single-descriptor writes, whose descriptor arrays follow
// each other, made one write over consecutive bindings: the same descriptors in fewer writes.
void JoinWrites(std::span<const vk::WriteDescriptorSet> writes, u64 joinable, JoinedWrites& out);

constexpr u32 MaxVertexAttributes = 32;
template <typename T>
using VertexInputList = boost::container::static_vector<T, MaxVertexAttributes>;

// The host format a fetched vertex attribute is read in; undefined when the pair has none.
vk::Format VertexAttributeFormat(const AmdGpu::Buffer& sharp);

// Appends the vertex input of the fetch shader's attributes, read with the vertex stage's V#s:
// the static form (divisors in their own list) or, with the dynamic descriptions, the
// VK_EXT_vertex_input_dynamic_state form. False, appending nothing, when the attributes do not
// fit the lists or one has no host format: the draw is then dropped.
template <typename Attribute, typename Binding>
bool GetVertexInputs(const Shader::Info& vs_info, const Shader::Gcn::FetchShaderData& fetch,
                     VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
                     VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                     VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                     u32 step_rate_1);

// Owns a Vulkan pipeline with its layouts and binds a draw's or dispatch's resources.
class Pipeline {
public:
    Pipeline(const Instance& instance, Scheduler& scheduler, DescriptorHeap& desc_heap,
             const Shader::Profile& profile, vk::PipelineCache pipeline_cache,
             bool is_compute = false);
    virtual ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    vk::Pipeline Handle() const {
        return *pipeline;
    }
    vk::PipelineLayout GetLayout() const {
        return *pipeline_layout;
    }
    vk::DescriptorSetLayout GetDescSetLayout() const {
        return *desc_layout;
    }
    bool UsesPushDescriptors() const {
        return uses_push_descriptors;
    }
    bool IsCompute() const {
        return is_compute;
    }
    const std::array<const Shader::Info*, Shader::MaxStageTypes>& GetStages() const {
        return stages;
    }
    const Shader::Info& GetStage(Shader::SwStage stage) const {
        return *stages[static_cast<u32>(stage)];
    }
    // Points the stages at other infos of the same shaders (a build's copies are replaced by the
    // programs' own infos when it is published).
    void SetStages(const std::array<const Shader::Info*, Shader::MaxStageTypes>& infos) {
        stages = infos;
    }

    // Records the push data and the descriptors. With pooled sets every write's destination
    // set becomes the set taken from the heap, in `set_writes` too.
    void BindResources(std::vector<vk::WriteDescriptorSet>& set_writes,
                       const Shader::PushData& push_data) const;

    // The stages' shader names in logical stage order, comma separated.
    std::string GetDebugString() const;

    // Counts the driver's wave sizes of this pipeline when wave statistics are on.
    void RecordWaveSizes() const;

protected:
    // Replaces the descriptor-set layout with one made from the present stages.
    void BuildDescSetLayout(bool preloading);
    // The pipeline layout: the set layout and the push-data range of the pipeline's stages.
    void BuildPipelineLayout(const std::string& debug_string);
    // Takes over a created pipeline handle.
    void SetHandle(vk::Pipeline handle);

    vk::ShaderStageFlags PushStageFlags() const {
        return is_compute ? vk::ShaderStageFlagBits::eCompute : vk::ShaderStageFlags{0x1F};
    }

    const Instance& instance;
    Scheduler& scheduler;
    DescriptorHeap& desc_heap;
    const Shader::Profile& profile;
    // Destroyed in reverse: set layout, pipeline layout, pipeline.
    vk::UniquePipeline pipeline;
    vk::UniquePipelineLayout pipeline_layout;
    vk::UniqueDescriptorSetLayout desc_layout;
    std::array<const Shader::Info*, Shader::MaxStageTypes> stages{};
    bool uses_push_descriptors = false;
    u64 joinable_bindings = 0;
    bool is_compute;
};

} // namespace Vulkan
