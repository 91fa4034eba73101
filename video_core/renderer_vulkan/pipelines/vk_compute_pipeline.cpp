/*
 * Builds one compute pipeline: it records the shader's info, builds the layouts, then creates the
 * pipeline with retries. Any failure that remains is logged and counted instead of thrown, so the
 * object exists without a handle.
 */
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"

#include <string>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"

namespace Vulkan {

ComputePipeline::ComputePipeline(const Instance& instance_, Scheduler& scheduler_,
                                 DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                 vk::PipelineCache pipeline_cache, ComputePipelineKey compute_key_,
                                 const Shader::Info& info, vk::ShaderModule module,
                                 SerializationSupport&, bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache, true},
      compute_key{compute_key_} {
    // Compute is the one stage filled in here, and it is set before the debug string and the
    // layouts are made.
    stages[static_cast<u32>(Shader::SwStage::Compute)] = &info;
    const std::string debug_string = GetDebugString();
    const vk::Device device = instance.GetDevice();

    // The create info points at this struct when wave64 is required, so it has to live until
    // creation has finished.
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };
    const bool wave64 =
        RequiresWave64(SubgroupSizeControlOf(instance), vk::ShaderStageFlagBits::eCompute);

    BuildDescSetLayout(preloading);

    // Has to come before create_info, which copies the layout handle out of pipeline_layout.
    BuildPipelineLayout(debug_string);

    const vk::ComputePipelineCreateInfo create_info{
        .stage =
            {
                .pNext = wave64 ? &subgroup_size : nullptr,
                .stage = vk::ShaderStageFlagBits::eCompute,
                .module = module,
                .pName = "main",
            },
        .layout = *pipeline_layout,
    };
    vk::Pipeline handle{};
    const vk::Result result =
        CreatePipelineWithRetries(pipeline_cache, [&](vk::PipelineCache cache) {
            // Each attempt starts from a null handle, so one destroyed after an earlier failure
            // cannot be seen again.
            handle = vk::Pipeline{};
            const vk::Result r =
                device.createComputePipelines(cache, 1, &create_info, nullptr, &handle);
            // The handle is dropped here because the next attempt would overwrite it and leak the
            // pipeline.
            if (r != vk::Result::eSuccess && handle) {
                device.destroyPipeline(handle);
                handle = vk::Pipeline{};
            }
            return r;
        });
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to create compute pipeline {}: {} (skipping dispatch)",
                  debug_string, vk::to_string(result));
        RenderTrace::Count(RenderTrace::Counter::CsPipeFail, 1);
        RenderTrace::RecordAnomaly(
            RenderTrace::Anomaly::CsCreateFail,
            fmt::format("{} res={}", debug_string, vk::to_string(result)).c_str(), true);
        // Leaves before SetHandle, naming and RecordWaveSizes, which apply to a created pipeline.
        return;
    }
    // Must precede the naming below, which reads the handle through pipeline.
    SetHandle(handle);
    SetObjectName(device, *pipeline, "Compute Pipeline {}", debug_string);
    RecordWaveSizes();
}

ComputePipeline::~ComputePipeline() = default;

} // namespace Vulkan
