/*
 * Turns a graphics key, its guest shader modules and their runtime infos into a Vulkan pipeline,
 * plus a second squaring pipeline when the blend state asks for one. The constructor does nearly
 * all the work: it fills create infos held in locals, generates the helper shaders the guest did
 * not supply, and hands everything to CreateGraphics, which tries the pipeline binary files and
 * then the driver. The serialization data flows both ways: a normal build writes it, a preloading
 * build reads it in place of draw state. A failed creation does not throw; it leaves the object
 * without a handle. GetVertexInputs later serves draws from the stored fetch shader.
 */
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"

#include <chrono>
#include <mutex>
#include <set>
#include <string>

#include <boost/container/static_vector.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "common/elf_info.h"
#include "common/logging/log.h"
#include "common/path_util.h"
#include "common/singleton.h"
#include "shader_recompiler/backend/spirv/emit_spirv_quad_rect.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"
#include "video_core/renderer_vulkan/pipelines/vk_color_blend.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_binary.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_counters.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan {

namespace {

// Raw values of the key's prim_type. These two types are drawn as patches through tessellation
// stages, generated below when the guest has none of its own.
constexpr u32 PrimRectList = 0x11;
constexpr u32 PrimQuadList = 0x13;

// A colour format the device cannot attach is warned about once per format.
void WarnUnattachableFormat(vk::Format format) {
    static std::mutex mutex;
    static std::set<vk::Format> warned; // guarded by mutex
    std::scoped_lock lock{mutex};
    // insert().second is true only for the first insertion of a format, so a game that creates
    // hundreds of pipelines with one bad format logs a single line.
    if (warned.insert(format).second) {
        LOG_WARNING(Render_Vulkan, "color buffer format {} does not support COLOR_ATTACHMENT_BIT",
                    vk::to_string(format));
    }
}

// Only a device with a global key can use the folder, so only then is the game record read.
std::filesystem::path PipelineBinaryFolder(const Instance& instance) {
    if (instance.GetPipelineBinaryKey().key_size == 0) {
        return {};
    }
    const std::string_view serial = Common::Singleton<Common::ElfInfo>::Instance()->GameSerial();
    // With an empty serial the path would collapse to the cache directory plus
    // "pipeline-binaries", one folder for all games without a serial. An empty path makes the
    // cached creation skip its files and create on the pipeline cache alone.
    if (serial.empty()) {
        return {};
    }
    return Common::FS::GetUserPath(Common::FS::PathType::CacheDir) / serial / "pipeline-binaries";
}

// The binary cache first, then plain retries; a handle of a failed attempt is destroyed.
vk::Result CreateGraphics(const Instance& instance, vk::PipelineCache cache,
                          const vk::GraphicsPipelineCreateInfo& info, const GraphicsPipelineKey& key,
                          const std::filesystem::path& folder, vk::Pipeline& handle) {
    const vk::Device device = instance.GetDevice();
    // Captured by reference, so it outlives a single attempt: the binary files are consulted on
    // the first try only, and each later try goes straight to the driver with whatever cache the
    // retry helper passes in.
    bool first = true;
    return CreatePipelineWithRetries(cache, [&](vk::PipelineCache attempt_cache) {
        vk::Result result;
        // Cleared on each attempt so that the check below sees only what this attempt produced,
        // not a value left by an earlier one or by the caller.
        handle = vk::Pipeline{};
        if (first) {
            first = false;
            std::tie(result, handle) = CreateCachedGraphicsPipeline(
                device, attempt_cache, info, key, instance.GetPipelineBinaryKey(), folder);
        } else {
            result = device.createGraphicsPipelines(attempt_cache, 1, &info, nullptr, &handle);
        }
        // Resetting the handle after destroying it keeps a dangling handle from reaching the
        // caller, which gets either success with a pipeline or an error with a null handle.
        if (result != vk::Result::eSuccess && handle) {
            device.destroyPipeline(handle);
            handle = vk::Pipeline{};
        }
        return result;
    });
}

} // namespace

// The order of steps matters: the create infos point at one another and at local arrays, so these
// locals must stay in scope until the last CreateGraphics call returns. With `preloading` set,
// sdata must already hold the stored state, because the vertex input, multisampling and generated
// shaders are then taken from it and not derived from the runtime infos.
GraphicsPipeline::GraphicsPipeline(const Instance& instance_, Scheduler& scheduler_,
                                   DescriptorHeap& desc_heap_, const Shader::Profile& profile_,
                                   const GraphicsPipelineKey& key_,
                                   vk::PipelineCache pipeline_cache, const StageInfos& infos,
                                   const RuntimeInfos& runtime_infos,
                                   std::optional<Shader::Gcn::FetchShaderData> fetch_shader_,
                                   const StageModules& modules, SerializationSupport& sdata,
                                   bool preloading)
    : Pipeline{instance_, scheduler_, desc_heap_, profile_, pipeline_cache},
      key{key_}, fetch_shader{std::move(fetch_shader_)} {
    const auto start = std::chrono::steady_clock::now();
    stages = infos;
    const vk::Device device = instance.GetDevice();
    const u32 prim_type = key.raster.prim_type;
    const bool emulated_prims = prim_type == PrimRectList || prim_type == PrimQuadList;
    const auto stage_at = [&](Shader::SwStage stage) { return static_cast<u32>(stage); };
    const Shader::RuntimeInfo& fs_runtime = runtime_infos[stage_at(Shader::SwStage::Fragment)];
    const Shader::RuntimeInfo& vs_runtime = runtime_infos[stage_at(Shader::SwStage::Vertex)];

    BuildDescSetLayout(preloading);
    const std::string debug_string = GetDebugString();

    // The layout has to exist before create_info is filled, since that dereferences
    // pipeline_layout.
    BuildPipelineLayout(debug_string);

    const bool dynamic_vertex_input = instance.IsVertexInputDynamicStateSupported();
    const Shader::Info* vs_info = stages[stage_at(Shader::SwStage::Vertex)];
    // Vertex input is baked in only when the device cannot set it dynamically. The lists go into
    // sdata so that a later preload needs no guest memory. guest_buffers is filled because the
    // call requires it and is dropped here; a draw asks for its own through the member
    // GetVertexInputs.
    if (!preloading && !dynamic_vertex_input && fetch_shader && vs_info != nullptr) {
        VertexInputList<AmdGpu::Buffer> guest_buffers;
        Vulkan::GetVertexInputs(*vs_info, *fetch_shader, sdata.vertex_attributes,
                                sdata.vertex_bindings, sdata.divisors, guest_buffers,
                                vs_runtime.vs_sw_info.step_rate_0,
                                vs_runtime.vs_sw_info.step_rate_1);
    }
    const vk::PipelineVertexInputDivisorStateCreateInfoEXT divisor_state{
        .vertexBindingDivisorCount = static_cast<u32>(sdata.divisors.size()),
        .pVertexBindingDivisors = sdata.divisors.data(),
    };
    // The divisor struct is chained only when it has entries, because Vulkan requires its binding
    // count to be above zero.
    const vk::PipelineVertexInputStateCreateInfo vertex_input{
        .pNext = sdata.divisors.empty() ? nullptr : &divisor_state,
        .vertexBindingDescriptionCount = static_cast<u32>(sdata.vertex_bindings.size()),
        .pVertexBindingDescriptions = sdata.vertex_bindings.data(),
        .vertexAttributeDescriptionCount = static_cast<u32>(sdata.vertex_attributes.size()),
        .pVertexAttributeDescriptions = sdata.vertex_attributes.data(),
    };

    // Primitive restart is a dynamic state, so the false here is a placeholder and each draw has
    // to set the real value.
    const vk::PipelineInputAssemblyStateCreateInfo input_assembly{
        .topology =
            CorvaneToVK::PrimitiveType(static_cast<AmdGpu::PrimitiveType>(prim_type)),
        .primitiveRestartEnable = false,
    };
    // Must match the input patch size of the control shader chosen below: 3 points for a rect
    // list, 4 for a quad list. Other types take the guest's own count, which Vulkan ignores when
    // the pipeline has no tessellation stages.
    const vk::PipelineTessellationStateCreateInfo tessellation{
        .patchControlPoints = prim_type == PrimRectList   ? 3u
                              : prim_type == PrimQuadList ? 4u
                                                          : key.patch_control_points,
    };

    const bool depth_clip_ext = instance.IsDepthClipEnableSupported();
    // In plain Vulkan, enabling depth clamp also turns depth clipping off. So if the guest wants
    // both and the depth clip extension is absent, clamp is dropped and clipping kept: clamp=1,
    // clip=1, no extension gives false, while clamp=1, clip=0 gives true. With the extension the
    // two are independent and clamp follows the key. Cull mode, front face, depth bias enable and
    // line width are dynamic, so their values here have no effect.
    vk::PipelineRasterizationStateCreateInfo rasterization{
        .depthClampEnable = key.depth.depth_clamp_enable &&
                            (!key.raster.depth_clip_enable || depth_clip_ext),
        .rasterizerDiscardEnable = false,
        .polygonMode = CorvaneToVK::PolygonMode(
            static_cast<AmdGpu::PolygonMode>(key.raster.polygon_mode)),
        .cullMode = vk::CullModeFlagBits::eNone,
        .frontFace = vk::FrontFace::eCounterClockwise,
        .depthBiasEnable = false,
        .lineWidth = 1.0f,
    };
    vk::PipelineRasterizationProvokingVertexStateCreateInfoEXT provoking_vertex{
        .provokingVertexMode = key.raster.provoking_vtx_last
                                   ? vk::ProvokingVertexModeEXT::eLastVertex
                                   : vk::ProvokingVertexModeEXT::eFirstVertex,
    };
    vk::PipelineRasterizationDepthClipStateCreateInfoEXT depth_clip{
        .depthClipEnable = key.raster.depth_clip_enable,
    };
    {
        // `next` points at the pNext slot at the end of the chain. With both features the chain is
        // rasterization, provoking_vertex, depth_clip; with only depth clip, depth_clip hangs
        // directly off rasterization. A further struct would need `next` advanced past depth_clip
        // as well.
        const void** next = &rasterization.pNext;
        if (instance.IsProvokingVertexSupported()) {
            *next = &provoking_vertex;
            next = &provoking_vertex.pNext;
        }
        if (depth_clip_ext) {
            *next = &depth_clip;
        }
    }

    // Sample shading depends on the fragment runtime info of a draw, which a preload does not
    // have, so the whole state is kept in sdata and reused. The supported counts are the
    // intersection of the colour, depth and stencil limits, so the chosen count works for all
    // three kinds of attachment.
    if (!preloading) {
        const auto& limits = instance.GetProperties().limits;
        const vk::SampleCountFlags supported = limits.framebufferColorSampleCounts &
                                               limits.framebufferDepthSampleCounts &
                                               limits.framebufferStencilSampleCounts;
        const bool per_sample_inputs = (fs_runtime.fs_info.addr_flags & 0x11) != 0;
        sdata.multisampling = vk::PipelineMultisampleStateCreateInfo{
            .rasterizationSamples = CorvaneToVK::NumSamples(key.num_samples, supported),
            .sampleShadingEnable = !LightingTest::Current().shading && per_sample_inputs,
            .minSampleShading = 0.0f,
            .pSampleMask = nullptr,
            .alphaToCoverageEnable = key.alpha_to_coverage != 0,
            .alphaToOneEnable = false,
        };
    }
    // A stored state carries no pointers of this run.
    sdata.multisampling.pNext = nullptr;
    sdata.multisampling.pSampleMask = nullptr;
    // The key stores the samples that are off, so zero means a full mask and the pointer can stay
    // null, which Vulkan reads as all samples on. For example, sample_mask_off = 0x2 gives
    // 0xFFFFFFFD, which disables sample 1 only. The pointer goes into a local copy, so sdata stays
    // free of addresses.
    const vk::SampleMask sample_mask = ~u32{key.sample_mask_off};
    vk::PipelineMultisampleStateCreateInfo multisampling = sdata.multisampling;
    multisampling.pSampleMask = key.sample_mask_off != 0 ? &sample_mask : nullptr;

    // Viewport and scissor counts stay zero, as Vulkan demands when the with-count dynamic states
    // are used. Only the clip-space choice is static: negativeOneToOne selects a depth range of -1
    // to 1, and clip_space_dx selects 0 to 1.
    vk::PipelineViewportStateCreateInfo viewport{};
    const vk::PipelineViewportDepthClipControlCreateInfoEXT clip_control{
        .negativeOneToOne = !key.raster.clip_space_dx,
    };
    if (instance.IsDepthClipControlSupported()) {
        viewport.pNext = &clip_control;
    }

    // The capacity is exact: 18 entries here, up to 2 for depth bounds, 1 for the colour write
    // mask and 1 for vertex input make 22. Adding another state means raising it. Each state
    // listed must be set on the command buffer before a draw, since its static value is ignored.
    boost::container::static_vector<vk::DynamicState, 22> dynamic_states{
        vk::DynamicState::eViewportWithCount,      vk::DynamicState::eScissorWithCount,
        vk::DynamicState::eBlendConstants,         vk::DynamicState::eDepthTestEnable,
        vk::DynamicState::eDepthWriteEnable,       vk::DynamicState::eDepthCompareOp,
        vk::DynamicState::eDepthBiasEnable,        vk::DynamicState::eDepthBias,
        vk::DynamicState::eStencilTestEnable,      vk::DynamicState::eStencilReference,
        vk::DynamicState::eStencilCompareMask,     vk::DynamicState::eStencilWriteMask,
        vk::DynamicState::eStencilOp,              vk::DynamicState::eCullMode,
        vk::DynamicState::eFrontFace,              vk::DynamicState::eRasterizerDiscardEnable,
        vk::DynamicState::eLineWidth,              vk::DynamicState::ePrimitiveRestartEnable,
    };
    const bool depth_bounds = instance.GetFeatures().depthBounds;
    if (depth_bounds) {
        dynamic_states.push_back(vk::DynamicState::eDepthBoundsTestEnable);
        dynamic_states.push_back(vk::DynamicState::eDepthBounds);
    }
    const bool dynamic_write_mask =
        instance.IsExtendedDynamicState3Supported() &&
        instance.GetDynamicState3Features().extendedDynamicState3ColorWriteMask;
    if (dynamic_write_mask) {
        dynamic_states.push_back(vk::DynamicState::eColorWriteMaskEXT);
    }
    // Either the whole vertex input is dynamic, or formats and bindings are fixed and only the
    // strides come from the draw. Without any bindings there is no stride to set.
    if (dynamic_vertex_input) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputEXT);
    } else if (!sdata.vertex_bindings.empty()) {
        dynamic_states.push_back(vk::DynamicState::eVertexInputBindingStride);
    }
    const vk::PipelineDynamicStateCreateInfo dynamic_info{
        .dynamicStateCount = static_cast<u32>(dynamic_states.size()),
        .pDynamicStates = dynamic_states.data(),
    };

    // Stages: vertex, geometry, tess control, tess eval, fragment.
    boost::container::static_vector<vk::ShaderModule, 3> aux_modules;
    // Builds a helper module from `words`: a normal build generates them into sdata, where they
    // can be stored, and a preload compiles what was stored. The modules are collected in
    // aux_modules because this constructor owns them, unlike those passed in `modules`, which it
    // never destroys. Three slots cover the control, evaluation and fragment helpers.
    const auto aux_module = [&](std::vector<u32>& words, auto&& generate) {
        if (!preloading) {
            words = generate();
        }
        aux_modules.push_back(CompileSPV(words, device));
        return aux_modules.back();
    };
    const Shader::HwFragmentRuntimeInfo& fs_hw = fs_runtime.fs_info;
    boost::container::static_vector<vk::PipelineShaderStageCreateInfo, 6> shader_stages;
    const vk::PipelineShaderStageRequiredSubgroupSizeCreateInfo subgroup_size{
        .requiredSubgroupSize = 64,
    };
    const SubgroupSizeControl subgroup_control = SubgroupSizeControlOf(instance);
    const auto add_stage = [&](vk::ShaderStageFlagBits stage, vk::ShaderModule module) {
        shader_stages.push_back({
            .pNext = RequiresWave64(subgroup_control, stage) ? &subgroup_size : nullptr,
            .stage = stage,
            .module = module,
            .pName = "main",
        });
    };
    const auto present = [&](Shader::SwStage stage) {
        return stages[stage_at(stage)] != nullptr;
    };
    // A preloaded pipeline has no runtime infos of a draw: its stored words decide.
    const auto wants_aux = [&](const std::vector<u32>& words, bool needed) {
        return preloading ? !words.empty() : needed;
    };
    using namespace Shader::Backend::SPIRV;
    if (present(Shader::SwStage::Vertex)) {
        add_stage(vk::ShaderStageFlagBits::eVertex, modules[stage_at(Shader::SwStage::Vertex)]);
    }
    if (present(Shader::SwStage::Geometry)) {
        add_stage(vk::ShaderStageFlagBits::eGeometry,
                  modules[stage_at(Shader::SwStage::Geometry)]);
    }
    if (present(Shader::SwStage::TessellationControl)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  modules[stage_at(Shader::SwStage::TessellationControl)]);
    } else if (wants_aux(sdata.tcs, emulated_prims)) {
        const auto type =
            prim_type == PrimRectList ? AuxShaderType::RectListTCS : AuxShaderType::QuadListTCS;
        add_stage(vk::ShaderStageFlagBits::eTessellationControl,
                  aux_module(sdata.tcs, [&] { return EmitAuxilaryTessShader(type, fs_hw); }));
    }
    if (present(Shader::SwStage::TessellationEval)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  modules[stage_at(Shader::SwStage::TessellationEval)]);
    } else if (wants_aux(sdata.tes, emulated_prims)) {
        add_stage(vk::ShaderStageFlagBits::eTessellationEvaluation,
                  aux_module(sdata.tes, [&] {
                      return EmitAuxilaryTessShader(AuxShaderType::PassthroughTES, fs_hw);
                  }));
    }
    if (present(Shader::SwStage::Fragment)) {
        add_stage(vk::ShaderStageFlagBits::eFragment,
                  modules[stage_at(Shader::SwStage::Fragment)]);
    } else if (wants_aux(sdata.fs, fs_hw.clip_distance_emulation != 0)) {
        add_stage(vk::ShaderStageFlagBits::eFragment, aux_module(sdata.fs, [&] {
                      return EmitDiscardFragmentShader(vs_runtime.vs_info.outputs);
                  }));
    }

    // Attachments. A colour format the device cannot attach is left undefined, so the draw
    // writes nothing there instead of making an invalid pipeline.
    std::array<vk::Format, 8> color_formats{};
    // Capped at 8 so that a larger count in the key cannot run past color_formats and
    // color_samples.
    const u32 num_colors = std::min<u32>(key.num_color_attachments, 8);
    for (u32 i = 0; i < num_colors; ++i) {
        const ColorTargetFormat& entry = key.color_formats[i];
        const vk::Format format = instance.GetSupportedFormat(
            CorvaneToVK::SurfaceFormat(static_cast<AmdGpu::DataFormat>(entry.data_format),
                                       static_cast<AmdGpu::NumberFormat>(entry.num_format)),
            vk::FormatFeatureFlagBits2::eColorAttachment);
        // The format is tested after GetSupportedFormat has had its chance to choose one. An
        // unsupported target keeps its index: if only target 1 of three fails, the list is {A,
        // undefined, C}, and shader outputs still line up with their targets.
        if (!instance.IsFormatSupported(format, vk::FormatFeatureFlagBits2::eColorAttachment)) {
            WarnUnattachableFormat(format);
            color_formats[i] = vk::Format::eUndefined;
            continue;
        }
        color_formats[i] = format;
    }
    const vk::Format depth_format = instance.GetSupportedFormat(
        CorvaneToVK::DepthFormat(
            static_cast<AmdGpu::DepthBuffer::ZFormat>(key.depth.z_format),
            static_cast<AmdGpu::DepthBuffer::StencilFormat>(key.depth.stencil_format)),
        vk::FormatFeatureFlagBits2::eDepthStencilAttachment);
    // Depth and stencil share one Vulkan format, and each aspect is declared only if the key has
    // it. A key with a depth format and stencil_format 0 gives depth_format for depth and
    // undefined for stencil.
    vk::PipelineRenderingCreateInfo rendering{
        .viewMask = 0,
        .colorAttachmentCount = num_colors,
        .pColorAttachmentFormats = color_formats.data(),
        .depthAttachmentFormat = key.depth.z_format != 0 ? depth_format : vk::Format::eUndefined,
        .stencilAttachmentFormat =
            key.depth.stencil_format != 0 ? depth_format : vk::Format::eUndefined,
    };
    std::array<vk::SampleCountFlagBits, 8> color_samples{};
    const vk::AttachmentSampleCountInfoAMD sample_counts{
        .colorAttachmentCount = num_colors,
        .pColorAttachmentSamples = color_samples.data(),
        .depthStencilAttachmentSamples = CorvaneToVK::NumSamples(
            key.depth_samples, instance.GetProperties().limits.framebufferDepthSampleCounts &
                                   instance.GetProperties().limits.framebufferStencilSampleCounts),
    };
    // sample_counts already points at color_samples, so filling the array now is in time for the
    // creation call. A key value of 0 becomes one sample, because zero is not a valid sample
    // count. Without mixed-sample support the struct is not chained and rasterizationSamples
    // applies to all attachments.
    if (instance.IsMixedDepthSamplesSupported()) {
        for (u32 i = 0; i < color_samples.size(); ++i) {
            color_samples[i] =
                key.color_samples[i] == 0
                    ? vk::SampleCountFlagBits::e1
                    : CorvaneToVK::NumSamples(
                          key.color_samples[i],
                          instance.GetProperties().limits.framebufferColorSampleCounts);
        }
        rendering.pNext = &sample_counts;
    }

    const ColorBlendSetup blend =
        BuildColorBlend(key, dynamic_write_mask, instance.GetFeatures().logicOp);
    for (const ScaledMinMaxWarning& w : blend.warnings) {
        LOG_WARNING(Render_Vulkan,
                    "Scaled MIN/MAX blend on attachment {} has no Vulkan equivalent (format {}, "
                    "color {}/{}/{}, alpha {}/{}/{})",
                    w.attachment, w.num_format, w.color_src, w.color_func, w.color_dst,
                    w.alpha_src, w.alpha_func, w.alpha_dst);
    }
    const vk::PipelineColorBlendStateCreateInfo color_blending{
        .logicOpEnable = blend.logic_op_enable,
        .logicOp = blend.logic_op,
        .attachmentCount = blend.count,
        .pAttachments = blend.main.data(),
        .blendConstants = std::array{1.0f, 1.0f, 1.0f, 1.0f},
    };

    // Leaving the state out needs every depth and stencil state dynamic, depth bounds
    // included, which takes the depthBounds feature.
    const vk::PipelineDepthStencilStateCreateInfo depth_stencil{};
    const bool all_depth_dynamic = instance.IsExtendedDynamicState3Supported() && depth_bounds;

    vk::GraphicsPipelineCreateInfo create_info{
        .pNext = &rendering,
        .stageCount = static_cast<u32>(shader_stages.size()),
        .pStages = shader_stages.data(),
        .pVertexInputState = dynamic_vertex_input ? nullptr : &vertex_input,
        .pInputAssemblyState = &input_assembly,
        .pTessellationState = &tessellation,
        .pViewportState = &viewport,
        .pRasterizationState = &rasterization,
        .pMultisampleState = &multisampling,
        .pDepthStencilState = all_depth_dynamic ? nullptr : &depth_stencil,
        .pColorBlendState = &color_blending,
        .pDynamicState = &dynamic_info,
        .layout = *pipeline_layout,
    };

    const std::filesystem::path folder = PipelineBinaryFolder(instance);
    vk::Pipeline handle{};
    const vk::Result result =
        CreateGraphics(instance, pipeline_cache, create_info, key, folder, handle);
    // Failure is logged and recorded but not thrown, so control still reaches the clean-up of the
    // helper modules at the end. No handle is set and neither build counter moves.
    if (result != vk::Result::eSuccess) {
        LOG_ERROR(Render_Vulkan, "Failed to create graphics pipeline {}: {} (skipping draw)",
                  debug_string, vk::to_string(result));
        RenderTrace::Count(RenderTrace::Counter::GfxPipeFail, 1);
        RenderTrace::RecordAnomaly(
            RenderTrace::Anomaly::GfxCreateFail,
            fmt::format("{} res={} mrt={:#x} samples={} z={} st={}", debug_string,
                        vk::to_string(result), key.ps_color_mask, key.num_samples,
                        u32{key.depth.z_format}, u32{key.depth.stencil_format})
                .c_str(),
            true);
    } else {
        // The handle must be stored first, because the naming call below dereferences `pipeline`.
        SetHandle(handle);
        SetObjectName(device, *pipeline, "Graphics Pipeline {}", debug_string);
        RecordWaveSizes();
        // The squaring pipeline is a shallow copy of the create info with only the blend state
        // replaced, so it shares the stages and every other state with the main one. Logic ops are
        // turned off because Vulkan disables blending while they are enabled. If this creation
        // fails, the main pipeline stays usable and GetSquaringPipeline returns null.
        if (blend.needs_squaring) {
            vk::PipelineColorBlendStateCreateInfo squaring_blend = color_blending;
            squaring_blend.logicOpEnable = false;
            squaring_blend.pAttachments = blend.squaring.data();
            vk::GraphicsPipelineCreateInfo squaring_info = create_info;
            squaring_info.pColorBlendState = &squaring_blend;
            vk::Pipeline squaring{};
            const vk::Result squaring_result =
                CreateGraphics(instance, pipeline_cache, squaring_info, key, folder, squaring);
            if (squaring_result == vk::Result::eSuccess) {
                squaring_pipeline = vk::UniquePipeline{
                    squaring,
                    vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{device}};
                SetObjectName(device, *squaring_pipeline, "Graphics Pipeline {} squaring pass",
                              debug_string);
            } else {
                LOG_ERROR(Render_Vulkan, "Failed to create the squaring pipeline {}: {}",
                          debug_string, vk::to_string(squaring_result));
                RenderTrace::RecordAnomaly(
                    RenderTrace::Anomaly::SquareFail,
                    fmt::format("{} res={}", debug_string, vk::to_string(squaring_result)).c_str(),
                    false);
            }
        }
        // The time runs from the start of the constructor, so it includes layouts, generated
        // shaders and the squaring pipeline. Both counters change together, and only on success,
        // so total divided by count is the mean build time.
        g_velmoraport_pipeline_total_ns += static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::steady_clock::now() - start)
                .count());
        ++g_velmoraport_pipelines_built;
    }

    // Modules may be destroyed once creation has returned, but not before the squaring pipeline is
    // made, since its create info refers to the same stages.
    for (const vk::ShaderModule module : aux_modules) {
        device.destroyShaderModule(module);
    }
}

GraphicsPipeline::~GraphicsPipeline() = default;

// Without a fetch shader or vertex stage there is nothing to fetch: the result is true, the draw
// goes on and the caller's lists are left as they were. The call is qualified with Vulkan::
// because the member's own name hides the free function.
template <typename Attribute, typename Binding>
bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
    VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0, u32 step_rate_1) const {
    const Shader::Info* vs_info = stages[static_cast<u32>(Shader::SwStage::Vertex)];
    if (!fetch_shader || vs_info == nullptr) {
        return true;
    }
    return Vulkan::GetVertexInputs(*vs_info, *fetch_shader, attributes, bindings, divisors,
                                   guest_buffers, step_rate_0, step_rate_1);
}

// The template body lives in this source file, so each attribute and binding pair used elsewhere
// must be instantiated here or linking fails. This pair describes input baked into a pipeline; the
// 2EXT pair is the form vkCmdSetVertexInputEXT takes.
template bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<vk::VertexInputAttributeDescription>&,
    VertexInputList<vk::VertexInputBindingDescription>&,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
    VertexInputList<AmdGpu::Buffer>&, u32, u32) const;
template bool GraphicsPipeline::GetVertexInputs(
    VertexInputList<vk::VertexInputAttributeDescription2EXT>&,
    VertexInputList<vk::VertexInputBindingDescription2EXT>&,
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
    VertexInputList<AmdGpu::Buffer>&, u32, u32) const;

} // namespace Vulkan
