/*
 * Derives Vulkan descriptor layouts, pipeline layouts and vertex input from recompiled shader
 * infos, and records the push data and descriptors of a draw or dispatch. The stage infos have to
 * be set before BuildDescSetLayout, which also decides between push descriptors and pooled sets
 * and computes the mask of joinable bindings. BuildPipelineLayout then needs that set layout, and
 * BindResources needs the results of both. The free functions hold the decisions as plain
 * computations on their arguments, so the Pipeline methods mostly connect them to the device, the
 * scheduler and the descriptor heap.
 */
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_common.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/assert.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/pipelines/vk_compile_faults.h"
#include "video_core/renderer_vulkan/pipelines/vk_pipeline_cache.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

namespace Vulkan {

vk::ShaderStageFlagBits LogicalStageToStageBit(Shader::SwStage stage) {
    switch (stage) {
    case Shader::SwStage::Fragment:
        return vk::ShaderStageFlagBits::eFragment;
    case Shader::SwStage::TessellationControl:
        return vk::ShaderStageFlagBits::eTessellationControl;
    case Shader::SwStage::TessellationEval:
        return vk::ShaderStageFlagBits::eTessellationEvaluation;
    case Shader::SwStage::Vertex:
        return vk::ShaderStageFlagBits::eVertex;
    case Shader::SwStage::Geometry:
        return vk::ShaderStageFlagBits::eGeometry;
    case Shader::SwStage::Compute:
        return vk::ShaderStageFlagBits::eCompute;
    }
    UNREACHABLE_MSG("Unknown logical stage {}", static_cast<u32>(stage));
}

// The sizes and stages are filled in even when the feature is off, so a reader has to check
// supported first, as RequiresWave64 does.
SubgroupSizeControl SubgroupSizeControlOf(const Instance& instance) {
    const auto& props = instance.GetVk13Properties();
    return {
        .supported = instance.GetVk13Features().subgroupSizeControl == VK_TRUE,
        .min_size = props.minSubgroupSize,
        .max_size = props.maxSubgroupSize,
        .required_stages = props.requiredSubgroupSizeStages,
    };
}

// The range has to contain 64 and the stage has to be listed. With sizes 32 to 64 and compute as
// the only listed stage, compute gives true and fragment false; with sizes 8 to 32 both give
// false.
bool RequiresWave64(const SubgroupSizeControl& control, vk::ShaderStageFlagBits stage) {
    constexpr u32 Wave = 64;
    return control.supported && control.min_size <= Wave && control.max_size >= Wave &&
           (control.required_stages & stage) == stage;
}

void SleepBeforePipelineRetry() {
    std::this_thread::sleep_for(std::chrono::milliseconds{20});
}

// Anything other than eSuccess counts as a failure, including Vulkan's positive status codes. At
// worst this makes 11 attempts with 10 sleeps between them, which with the default sleep blocks
// the calling thread for at least 200 ms.
vk::Result CreatePipelineWithRetries(vk::PipelineCache cache, const PipelineCreateAttempt& attempt,
                                     const PipelineRetrySleep& sleep) {
    const auto try_once = [&](vk::PipelineCache attempt_cache) {
        // The hook may be empty, so it is tested before the call. A faked failure takes the place
        // of the real attempt and uses up one try; a faked success lets the real attempt run.
        if (const auto& fault = InjectedFaults().create) {
            if (const vk::Result faked = fault(); faked != vk::Result::eSuccess) {
                return faked;
            }
        }
        return attempt(attempt_cache);
    };
    vk::Result result = try_once(cache);
    for (u32 retry = 1; retry <= PipelineCreateRetries && result != vk::Result::eSuccess;
         ++retry) {
        sleep();
        // With 10 retries the division gives 5, so retry 5 still passes the cache and retry 6 is
        // the first with a null handle, which tells Vulkan to create without a cache.
        result = try_once(retry <= PipelineCreateRetries / 2 ? cache : vk::PipelineCache{});
    }
    return result;
}

// One counter runs through the stages without a reset, because they share a single descriptor set.
// If the first stage has two buffers and a sampler it takes bindings 0, 1 and 2, and the next
// present stage starts at 3. Null stages take no numbers.
DescSetBindings BuildDescSetBindings(std::span<const Shader::Info* const> stages) {
    DescSetBindings bindings;
    u32 binding = 0;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const vk::ShaderStageFlags stage_bit = LogicalStageToStageBit(info->l_stage);
        const auto add = [&](vk::DescriptorType type, u32 count) {
            bindings.push_back({
                .binding = binding,
                .descriptorType = type,
                .descriptorCount = count,
                .stageFlags = stage_bit,
            });
            // Stepping by the count leaves a gap after an array: an image with 4 descriptors at
            // binding 5 is followed by binding 9. The total in BuildDescSetLayout depends on this.
            binding += count;
        };
        for (size_t i = 0; i < info->buffers.size(); ++i) {
            add(vk::DescriptorType::eStorageBuffer, 1);
        }
        for (const Shader::ImageResource& image : info->images) {
            // The level count comes from the image descriptor as it reads now, so in per-mip mode
            // the layout depends on guest data as well as on the shader.
            const AmdGpu::Image sharp{image.GetSharp(*info)};
            add(image.is_written ? vk::DescriptorType::eStorageImage
                                 : vk::DescriptorType::eSampledImage,
                image.mip_mode == 1 ? sharp.LevelsFromBase() : 1);
        }
        for (size_t i = 0; i < info->samplers.size(); ++i) {
            add(vk::DescriptorType::eSampler, 1);
        }
    }
    return bindings;
}

// The comparison is strict: with a limit of 32, a layout of 31 descriptors is pushed and one of 32
// uses a pooled set.
bool FitsPushDescriptors(u32 descriptor_count, u32 max_push_descriptors) {
    return descriptor_count < max_push_descriptors;
}

// Only neighbours in the span are compared, so the bindings must come in ascending order, as
// BuildDescSetBindings emits them. Three buffers at 0 to 2 and a sampler at 3, all of one stage,
// give the mask 0b011: bit 2 stays clear because the type changes.
u64 JoinableBindings(std::span<const vk::DescriptorSetLayoutBinding> bindings) {
    u64 joinable = 0;
    for (size_t i = 0; i + 1 < bindings.size(); ++i) {
        const vk::DescriptorSetLayoutBinding& first = bindings[i];
        const vk::DescriptorSetLayoutBinding& next = bindings[i + 1];
        // Vulkan lets a write run over into the next binding only when type, stage flags and
        // immutable samplers agree. The limit makes 62 and 63 the last pair with a bit and keeps
        // the shift below 64.
        if (first.binding < 63 && next.binding == first.binding + 1 &&
            first.descriptorCount == 1 && next.descriptorCount == 1 &&
            first.descriptorType == next.descriptorType && first.stageFlags == next.stageFlags &&
            first.pImmutableSamplers == nullptr && next.pImmutableSamplers == nullptr) {
            joinable |= u64{1} << first.binding;
        }
    }
    return joinable;
}

// Works in one pass and extends the last output write where it can, so only writes that are
// adjacent in the input are joined. With the mask 0b011, buffer writes to bindings 0, 1 and 2 with
// adjacent infos become one write at binding 0 with a count of 3. The output holds shallow copies
// that still point at the input's arrays.
void JoinWrites(std::span<const vk::WriteDescriptorSet> writes, u64 joinable, JoinedWrites& out) {
    const auto single = [](const vk::WriteDescriptorSet& write) {
        return write.descriptorCount == 1 && write.dstArrayElement == 0 && write.pNext == nullptr;
    };
    // Vulkan reads a write's descriptors from one contiguous array, so the next element has to sit
    // directly behind the run. A null pointer matches only another null.
    const auto follows = [](const auto* run, const auto* next, u32 count) {
        return run == nullptr ? next == nullptr : next == run + count;
    };
    out.clear();
    bool open = false; // the last write is a run of single-descriptor writes
    for (const vk::WriteDescriptorSet& write : writes) {
        if (open && single(write)) {
            vk::WriteDescriptorSet& run = out.back();
            // Each binding in a run holds one descriptor, so the count also measures how many
            // bindings the run covers.
            const u32 last = run.dstBinding + run.descriptorCount - 1;
            if (last < 63 && ((joinable >> last) & 1) != 0 && write.dstBinding == last + 1 &&
                write.dstSet == run.dstSet && write.descriptorType == run.descriptorType &&
                follows(run.pImageInfo, write.pImageInfo, run.descriptorCount) &&
                follows(run.pBufferInfo, write.pBufferInfo, run.descriptorCount) &&
                follows(run.pTexelBufferView, write.pTexelBufferView, run.descriptorCount)) {
                ++run.descriptorCount;
                continue;
            }
        }
        out.push_back(write);
        // An array write, a nonzero array element or a pNext chain closes the run, and the
        // following write starts afresh.
        open = single(write);
    }
}

// Remaps the guest's data and number format to a pair that Vulkan can express, then looks it up.
// Scaled formats are fetched as plain integers, so any conversion to float is left to the reader
// of the attribute.
vk::Format VertexAttributeFormat(const AmdGpu::Buffer& sharp) {
    using AmdGpu::DataFormat;
    using AmdGpu::NumberFormat;
    // A packed word is fetched as raw bits, whatever format its descriptor names.
    if (sharp.IsPackedVertexWord()) {
        return vk::Format::eR32Uint;
    }
    auto data_format = static_cast<DataFormat>(sharp.data_format());
    if (data_format == DataFormat::Format11_11_10) {
        data_format = DataFormat::Format10_11_11;
    } else if (data_format == DataFormat::Format10_10_10_2) {
        data_format = DataFormat::Format2_10_10_10;
    }
    const bool is_32bit = data_format == DataFormat::Format32 ||
                          data_format == DataFormat::Format32_32 ||
                          data_format == DataFormat::Format32_32_32 ||
                          data_format == DataFormat::Format32_32_32_32;
    NumberFormat num_format{};
    switch (static_cast<NumberFormat>(sharp.num_format())) {
    case NumberFormat::Unorm:
        // Vulkan has no 32-bit normalized formats, so Format32_32 with Unorm is looked up as
        // Format32_32 with Uint and the shader receives the raw integers.
        num_format = is_32bit ? NumberFormat::Uint : NumberFormat::Unorm;
        break;
    case NumberFormat::Snorm:
        num_format = NumberFormat::Snorm;
        break;
    case NumberFormat::Uscaled:
    case NumberFormat::Uint:
        num_format = NumberFormat::Uint;
        break;
    case NumberFormat::Sscaled:
    case NumberFormat::Sint:
    case NumberFormat::SnormNz:
        num_format = NumberFormat::Sint;
        break;
    default: // Float: the field has three bits
        // There is no 8-bit float vertex format in Vulkan, so a single 8-bit component falls back
        // to Uint.
        num_format = data_format == DataFormat::Format8 ? NumberFormat::Uint : NumberFormat::Float;
        break;
    }
    return CorvaneToVK::TrySurfaceFormat(data_format, num_format);
}

namespace {

// Kinds 1 and 2 pick one of the two step rates and other kinds advance once per instance. Kind 0
// means per vertex to GetVertexInputs, where the 1 returned here has no effect.
u32 InstanceDivisor(u8 instance_kind, u32 step_rate_0, u32 step_rate_1) {
    switch (instance_kind) {
    case 1:
        return step_rate_0;
    case 2:
        return step_rate_1;
    default:
        return 1;
    }
}

} // namespace

// Runs in two passes: the first reads and checks every attribute into local lists, the second
// appends. Nothing in the second pass can be refused, which is what keeps the caller's lists
// unchanged on failure.
template <typename Attribute, typename Binding>
bool GetVertexInputs(const Shader::Info& vs_info, const Shader::Gcn::FetchShaderData& fetch,
                     VertexInputList<Attribute>& attributes, VertexInputList<Binding>& bindings,
                     VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>& divisors,
                     VertexInputList<AmdGpu::Buffer>& guest_buffers, u32 step_rate_0,
                     u32 step_rate_1) {
    constexpr bool Dynamic = std::is_same_v<Attribute, vk::VertexInputAttributeDescription2EXT>;
    const size_t count = fetch.attributes.size();
    // The lists have a fixed capacity and may already hold entries, so the fullest one decides.
    // With 30 of 32 attributes present the room is 2 and a fetch of 3 is rejected. The check also
    // guarantees that the local lists can hold all attributes.
    const size_t room = std::min({attributes.capacity() - attributes.size(),
                                  bindings.capacity() - bindings.size(),
                                  divisors.capacity() - divisors.size(),
                                  guest_buffers.capacity() - guest_buffers.size()});
    if (count > room) {
        return false;
    }
    VertexInputList<AmdGpu::Buffer> sharps;
    VertexInputList<vk::Format> formats;
    for (const Shader::Gcn::VertexAttribute& attribute : fetch.attributes) {
        sharps.push_back(attribute.GetSharp(vs_info));
        formats.push_back(VertexAttributeFormat(sharps.back()));
        if (formats.back() == vk::Format::eUndefined) {
            return false;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const Shader::Gcn::VertexAttribute& attribute = fetch.attributes[i];
        const u32 index = attribute.attribute_index;
        const bool per_instance = attribute.index_vgpr != 0;
        const u32 divisor = InstanceDivisor(attribute.index_vgpr, step_rate_0, step_rate_1);
        // Appending the element first keeps the sType default that the dynamic structures carry;
        // only the remaining members are assigned.
        Attribute& description = attributes.emplace_back();
        description.location = index;
        // Each attribute gets a binding of its own with the same number as its location, so the
        // offset stays 0. The guest buffers are appended in the same order as the bindings, and
        // callers can pair them by position.
        description.binding = index;
        description.format = formats[i];
        description.offset = 0;
        Binding& binding = bindings.emplace_back();
        binding.binding = index;
        binding.stride = sharps[i].stride();
        binding.inputRate =
            per_instance ? vk::VertexInputRate::eInstance : vk::VertexInputRate::eVertex;
        if constexpr (Dynamic) {
            // The dynamic structure carries its divisor inline, and per-vertex bindings have to
            // state 1. The static form has no such member, so only per-instance bindings add an
            // entry to the divisor list.
            binding.divisor = per_instance ? divisor : 1;
        } else if (per_instance) {
            divisors.push_back({.binding = index, .divisor = divisor});
        }
        guest_buffers.push_back(sharps[i]);
    }
    return true;
}

// The template body is in this source file, so a new attribute and binding pair needs its own
// instantiation here to link.
template bool GetVertexInputs(const Shader::Info&, const Shader::Gcn::FetchShaderData&,
                              VertexInputList<vk::VertexInputAttributeDescription>&,
                              VertexInputList<vk::VertexInputBindingDescription>&,
                              VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
                              VertexInputList<AmdGpu::Buffer>&, u32, u32);
template bool GetVertexInputs(const Shader::Info&, const Shader::Gcn::FetchShaderData&,
                              VertexInputList<vk::VertexInputAttributeDescription2EXT>&,
                              VertexInputList<vk::VertexInputBindingDescription2EXT>&,
                              VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT>&,
                              VertexInputList<AmdGpu::Buffer>&, u32, u32);

// Creates no Vulkan object: the handles stay null until the build methods and SetHandle run. The
// references are kept, so the objects behind them have to outlive the pipeline.
Pipeline::Pipeline(const Instance& instance_, Scheduler& scheduler_, DescriptorHeap& desc_heap_,
                   const Shader::Profile& profile_, vk::PipelineCache, bool is_compute_)
    : instance{instance_}, scheduler{scheduler_}, desc_heap{desc_heap_}, profile{profile_},
      is_compute{is_compute_} {}

Pipeline::~Pipeline() = default;

void Pipeline::BuildDescSetLayout(bool) {
    const DescSetBindings bindings = BuildDescSetBindings(stages);
    // The last binding has the highest number, so its end is the descriptor total, array elements
    // included: a last binding 7 with 4 descriptors gives 11. Without bindings the total is 0 and
    // an empty layout is still created.
    const u32 total = bindings.empty() ? 0 : bindings.back().binding + bindings.back().descriptorCount;
    uses_push_descriptors =
        FitsPushDescriptors(total, instance.GetPushDescriptorProperties().maxPushDescriptors);
    joinable_bindings = JoinableBindings({bindings.data(), bindings.size()});
    // The flag has to agree with uses_push_descriptors: Vulkan does not allocate pooled sets from
    // a push-descriptor layout, nor accept pushes through a layout without the flag.
    const vk::DescriptorSetLayoutCreateInfo create_info{
        .flags = uses_push_descriptors
                     ? vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR
                     : vk::DescriptorSetLayoutCreateFlags{},
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    };
    auto [result, layout] = instance.GetDevice().createDescriptorSetLayoutUnique(create_info);
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create {} descriptor set layout: {}",
               is_compute ? "compute" : "graphics", vk::to_string(result));
    desc_layout = std::move(layout);
}

// Dereferences desc_layout, so BuildDescSetLayout has to come first.
void Pipeline::BuildPipelineLayout(const std::string& debug_string) {
    const vk::Device device = instance.GetDevice();
    // BindResources pushes with the same PushStageFlags and the same size. Vulkan requires the
    // push to name the stages of the range it overlaps, so both places have to change together.
    const vk::PushConstantRange push_range{
        .stageFlags = PushStageFlags(),
        .offset = 0,
        .size = sizeof(Shader::PushData),
    };
    const vk::DescriptorSetLayout set_layout = *desc_layout;
    auto [result, layout] = device.createPipelineLayoutUnique({
        .setLayoutCount = 1,
        .pSetLayouts = &set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    const char* kind = is_compute ? "compute" : "graphics";
    ASSERT_MSG(result == vk::Result::eSuccess, "Failed to create {} pipeline layout: {}", kind,
               vk::to_string(result));
    pipeline_layout = std::move(layout);
    SetObjectName(device, *pipeline_layout, "{} PipelineLayout {}",
                  is_compute ? "Compute" : "Graphics", debug_string);
}

// The unique handle destroys the pipeline through this device later, so the caller must not
// destroy it too. Any handle held before is destroyed by the assignment.
void Pipeline::SetHandle(vk::Pipeline handle) {
    pipeline = vk::UniquePipeline{handle, vk::ObjectDestroy<vk::Device, VULKAN_HPP_DEFAULT_DISPATCHER_TYPE>{
                                              instance.GetDevice()}};
}

void Pipeline::BindResources(std::vector<vk::WriteDescriptorSet>& set_writes,
                             const Shader::PushData& push_data) const {
    const vk::PipelineLayout layout = *pipeline_layout;
    const vk::ShaderStageFlags stage_flags = PushStageFlags();
    // The push data is captured by value because the command may run after the caller's copy is
    // gone. It is recorded before the early return, since a shader without descriptors can still
    // read it.
    scheduler.Record([layout, stage_flags, push_data](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushConstants(layout, stage_flags, 0u, sizeof(push_data), &push_data);
    });
    if (set_writes.empty()) {
        return;
    }
    const auto bind_point =
        is_compute ? vk::PipelineBindPoint::eCompute : vk::PipelineBindPoint::eGraphics;
    if (!uses_push_descriptors) {
        const vk::DescriptorSet set = desc_heap.Commit(*desc_layout);
        // The set is written at once on this thread, so the caller's descriptor arrays are needed
        // only until the update returns. The recorded command carries just the set handle.
        for (vk::WriteDescriptorSet& write : set_writes) {
            write.dstSet = set;
        }
        instance.GetDevice().updateDescriptorSets(set_writes, {});
        scheduler.Record([bind_point, layout, set](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindDescriptorSets(bind_point, layout, 0, set, {});
        });
        return;
    }
    // The driver copies every write it is given.
    JoinedWrites joined;
    // For pushed writes Vulkan ignores dstSet, but JoinWrites still compares it, so writes with
    // differing values there would stay separate.
    JoinWrites(set_writes, joinable_bindings, joined);
    const vk::WriteDescriptorSet* writes = joined.data();
    const u32 count = static_cast<u32>(joined.size());
    // Without deferral the writes still point into the local list and the caller's arrays, which
    // relies on Record running the command before it returns.
    if (scheduler.DefersRecording()) {
        // The deferred command outlives this function: the writes and their arrays go into the
        // chunk, all in the one the command lands in.
        u64 bytes = 64 * (u64{count} + 1);
        // Two writes of three descriptors each reserve 64 * 3 + 2 * (32 + 56 * 3) = 592 bytes. The
        // sum has to cover everything taken below, so a further copied array would have to be
        // counted here.
        for (const vk::WriteDescriptorSet& write : joined) {
            bytes += 32 + 56 * u64{write.descriptorCount};
        }
        scheduler.ReserveRecordData(bytes);
        auto* copies = static_cast<vk::WriteDescriptorSet*>(
            scheduler.TakeRecordData(sizeof(vk::WriteDescriptorSet) * count));
        // This copies the structures with pointers that still lead to the caller's arrays; the
        // loop below then redirects each non-null pointer to a copy in the chunk.
        std::memcpy(static_cast<void*>(copies), writes, sizeof(vk::WriteDescriptorSet) * count);
        const auto copy_array = [this](auto*& pointer, u32 elements) {
            using T = std::remove_const_t<std::remove_pointer_t<std::remove_reference_t<decltype(
                pointer)>>>;
            // Null pointers stay null. A non-null one must have descriptorCount readable elements,
            // which holds for joined runs because JoinWrites extends them only over adjacent
            // elements.
            if (pointer == nullptr || elements == 0) {
                return;
            }
            auto* copy = static_cast<T*>(scheduler.TakeRecordData(sizeof(T) * elements));
            std::memcpy(static_cast<void*>(copy), pointer, sizeof(T) * elements);
            pointer = copy;
        };
        for (u32 i = 0; i < count; ++i) {
            vk::WriteDescriptorSet& write = copies[i];
            copy_array(write.pBufferInfo, write.descriptorCount);
            copy_array(write.pImageInfo, write.descriptorCount);
            copy_array(write.pTexelBufferView, write.descriptorCount);
        }
        writes = copies;
    }
    scheduler.Record([bind_point, layout, writes, count](vk::CommandBuffer cmdbuf) {
        cmdbuf.pushDescriptorSetKHR(bind_point, layout, 0, count, writes);
    });
}

// Missing stages leave no empty entry: names A and B with a null stage between them give "A,B".
// Without stages the text is empty.
std::string Pipeline::GetDebugString() const {
    std::string text;
    for (const Shader::Info* info : stages) {
        if (info == nullptr) {
            continue;
        }
        const std::string name = PipelineCache::GetShaderName(info->stage, info->pgm_hash);
        text = text.empty() ? name : fmt::format("{},{}", text, name);
    }
    return text;
}

} // namespace Vulkan
