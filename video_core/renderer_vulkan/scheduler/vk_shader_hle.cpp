/*
 * Replaces one known guest compute shader, recognised by its hash, with host buffer copies. The
 * guest's list of copy records is read on the CPU, turned into byte ranges, and cut into runs of
 * neighbouring copies whose source and destination each stay within a merge distance. Each run
 * obtains one source and one destination buffer, then goes out either as ordinary copy commands
 * or, when it is large and word-aligned, as a single dispatch of a host compute shader. The
 * pipeline for that dispatch is built on first use and lives until it is released explicitly,
 * while the copy and list vectors are reused from one dispatch to the next.
 */
#include "video_core/renderer_vulkan/scheduler/vk_shader_hle.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "shader_recompiler/info.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/host_shaders/buffer_multi_copy_comp.h"
#include "video_core/renderer_vulkan/device/vk_check.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"

namespace Vulkan {

namespace {

// runtime_disabled_optimizations bit: every group through buffer copy commands.
constexpr u64 kMultiCopyOff = u64{1} << 43;
// A record is three u32 values, 12 bytes: destination element, source element, and element count
// minus one.
constexpr u64 kCopyRecordSize = 3 * sizeof(u32);
// Groups with fewer copies than this use copy commands instead of the compute shader.
constexpr u32 kMinMultiCopies = 8;
// Exclusive end of the accepted guest addresses: a range may end exactly here but not beyond.
constexpr u64 kGuestAddressEnd = u64{1} << 40;

// Plain handles that free nothing when destroyed, so ReleaseMultiCopyPipeline must destroy them.
// The device is kept so that the release needs no Instance.
struct MultiCopyPipeline {
    vk::Device device;
    vk::DescriptorSetLayout set_layout;
    vk::PipelineLayout layout;
    vk::Pipeline pipeline;
};

// Process-wide, used only by the rasterizer's recording thread: the copy vector, the copy
// list read out of guest memory, and the merge distance.
std::vector<vk::BufferCopy> copy_vector;
std::vector<u32> copy_list;

std::mutex pipeline_mutex;
std::unique_ptr<MultiCopyPipeline> multi_copy_pipeline; // guarded by pipeline_mutex

// Shader table of the current MultiCopy call, four u32 per copy. It is cleared on each call but
// keeps its capacity.
thread_local std::vector<u32> copy_table;

// The switch is read on the first call only; changing it later has no effect.
u64 MergeDistance() {
    static const u64 distance =
        CopyMergeDistanceFrom(Common::Switches::Text("VELMORA_COPY_MERGE_KB"));
    return distance;
}

// Builds the pipeline under the lock on the first call and returns the same objects afterwards.
// The global is set only after every object exists. The returned reference outlives the lock and
// stays valid until ReleaseMultiCopyPipeline runs.
const MultiCopyPipeline& GetMultiCopyPipeline(const Instance& instance) {
    std::scoped_lock lock{pipeline_mutex};
    if (multi_copy_pipeline) {
        return *multi_copy_pipeline;
    }
    const vk::Device device = instance.GetDevice();
    auto objects = std::make_unique<MultiCopyPipeline>();
    objects->device = device;
    std::array<vk::DescriptorSetLayoutBinding, 3> bindings{};
    for (u32 i = 0; i < bindings.size(); ++i) {
        bindings[i] = vk::DescriptorSetLayoutBinding{
            .binding = i,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .descriptorCount = 1,
            .stageFlags = vk::ShaderStageFlagBits::eCompute,
        };
    }
    vk::Result result;
    // A push descriptor layout lets MultiCopy write its three buffers straight into the command
    // buffer, with no descriptor pool or set to keep alive until the GPU is done.
    std::tie(result, objects->set_layout) = device.createDescriptorSetLayout({
        .flags = vk::DescriptorSetLayoutCreateFlagBits::ePushDescriptorKHR,
        .bindingCount = static_cast<u32>(bindings.size()),
        .pBindings = bindings.data(),
    });
    Check(result);
    // The single u32 is the number of copies, pushed by MultiCopy.
    const vk::PushConstantRange push_range{
        .stageFlags = vk::ShaderStageFlagBits::eCompute,
        .offset = 0,
        .size = sizeof(u32),
    };
    std::tie(result, objects->layout) = device.createPipelineLayout({
        .setLayoutCount = 1,
        .pSetLayouts = &objects->set_layout,
        .pushConstantRangeCount = 1,
        .pPushConstantRanges = &push_range,
    });
    Check(result);
    const vk::ShaderModule module = CompileSPV(BUFFER_MULTI_COPY_COMP, device);
    std::tie(result, objects->pipeline) = device.createComputePipeline(
        {}, {
                .stage = {.stage = vk::ShaderStageFlagBits::eCompute,
                          .module = module,
                          .pName = "main"},
                .layout = objects->layout,
            });
    Check(result);
    // Vulkan allows a module to be destroyed once the pipelines made from it have been created.
    device.destroyShaderModule(module);
    multi_copy_pipeline = std::move(objects);
    return *multi_copy_pipeline;
}

// The copy records, read through the memory bridge; false when part of the list is not mapped
// guest memory.
bool ReadCopyList(VAddr address, u32 count) {
    // Computed on 64 bits: 0x20000000 records take 0x180000000 bytes, which 32 bits cannot hold.
    const u64 bytes = u64{count} * kCopyRecordSize;
    Core::MemoryManager* const memory = Core::MemoryManager::Instance();
    // A list that is only partly mapped is refused as a whole, before anything is read, so no copy
    // is built from a truncated list.
    if (memory->ClampRangeSize(address, bytes) != bytes) {
        return false;
    }
    copy_list.resize(u64{count} * 3);
    memory->CopySparseMemory(address, reinterpret_cast<u8*>(copy_list.data()), bytes);
    return true;
}

// Smallest range covering all the pieces added, gaps included: adding 50 bytes at 100 and 20 bytes
// at 10 gives first 10, end 150 and size 140. The initial values make the first Add set both ends;
// Size means nothing before that.
struct Span {
    u64 first = ~u64{0};
    u64 end = 0;

    void Add(u64 offset, u64 size) {
        first = std::min(first, offset);
        end = std::max(end, offset + size);
    }
    u64 Size() const {
        return end - first;
    }
};

// Whether a guest range of a group can be served by the buffer cache.
bool Obtainable(VAddr base, const Span& span) {
    // The size limit is there because RecordGroup casts it to u32. The last test catches a sum
    // that wrapped past 64 bits, which would otherwise look like a small address and pass the
    // second one.
    return span.Size() <= 0xFFFFFFFFu && base + span.end <= kGuestAddressEnd &&
           base + span.end >= base;
}

// Takes offsets relative to the guest base addresses and rewrites them in place to be relative to
// the host buffers, so a group can be passed in only once. A range that cannot be served drops the
// whole group.
void RecordGroup(Runtime& runtime, VideoCore::BufferCache& buffer_cache, VAddr src_base,
                 VAddr dst_base, std::span<vk::BufferCopy> group) {
    Span src_span;
    Span dst_span;
    for (const vk::BufferCopy& copy : group) {
        src_span.Add(copy.srcOffset, copy.size);
        dst_span.Add(copy.dstOffset, copy.size);
    }
    if (!Obtainable(src_base, src_span) || !Obtainable(dst_base, dst_span)) {
        LOG_ERROR(Render_Vulkan,
                  "HLE buffer copy outside guest memory: source {:#x}+{:#x}, destination "
                  "{:#x}+{:#x}; skipped",
                  src_base, src_span.end, dst_base, dst_span.end);
        return;
    }
    // One request covers the whole span, so all copies of the group share a single source and a
    // single destination buffer.
    const auto [src, src_offset] = buffer_cache.ObtainBuffer(
        src_base + src_span.first, static_cast<u32>(src_span.Size()), false);
    const auto [dst, dst_offset] = buffer_cache.ObtainBuffer(
        dst_base + dst_span.first, static_cast<u32>(dst_span.Size()), true);
    if (src == nullptr || dst == nullptr) {
        return;
    }
    bool aligned = true;
    for (vk::BufferCopy& copy : group) {
        // Moves the copy from the guest base to the host buffer: with first 0x100 and a buffer
        // offset of 0x2000, a copy at 0x140 lands at 0x2040. If the buffer offset is below first,
        // the unsigned difference wraps and the addition wraps it back.
        copy.srcOffset += src_offset - src_span.first;
        copy.dstOffset += dst_offset - dst_span.first;
        // Checked on the host offsets, since the shader's table stores offsets and sizes as counts
        // of 4-byte words.
        aligned = aligned && copy.srcOffset % 4 == 0 && copy.dstOffset % 4 == 0 &&
                  copy.size % 4 == 0;
    }
    LOG_TRACE(Render_Vulkan, "HLE buffer copy: src_size = {}, dst_size = {}", src_span.Size(),
              dst_span.Size());
    // A binding of the multi-copy shader cannot span more than one storage range.
    const u64 max_range = runtime.GetInstance().GetProperties().limits.maxStorageBufferRange;
    const bool fits = src_span.Size() <= max_range && dst_span.Size() <= max_range;
    if (group.size() < kMinMultiCopies || !aligned || !fits ||
        (VelmoraRuntime::DisabledOptimizations() & kMultiCopyOff) != 0) {
        runtime.CopyBuffer(src, dst, group);
        return;
    }
    MultiCopy(runtime, buffer_cache, src, dst, group);
}

} // namespace

// Converts a decimal KiB setting to bytes: null gives 65536, "128" gives 131072. Text that does
// not start with a number gives 0, and then each copy forms its own group.
u64 CopyMergeDistanceFrom(const char* value) {
    if (value == nullptr) {
        return 65536;
    }
    return std::strtoull(value, nullptr, 10) * 1024;
}

// Turns element records into byte copies, replacing what copies held. With stride 16, the record
// {2, 5, 3} becomes destination 32, source 80 and size 64, because the third value is the count
// minus one. Leftover values that do not fill a record are ignored.
void BuildCopies(std::span<const u32> records, u64 stride, std::vector<vk::BufferCopy>& copies) {
    copies.clear();
    for (std::size_t i = 0; i + 3 <= records.size(); i += 3) {
        // On 64 bits: the products may not fit 32, and a size of 0 is no copy at all.
        const u64 size = stride * (u64{records[i + 2]} + 1);
        if (size == 0) {
            continue;
        }
        copies.push_back(vk::BufferCopy{
            .srcOffset = stride * records[i + 1],
            .dstOffset = stride * records[i],
            .size = size,
        });
    }
}

// Returns the index after the last copy that joins the group beginning at start, which must be a
// valid index. Copies are taken in list order without sorting. With a distance of 65536 and
// 256-byte copies at 0, 60000 and 70000 on both sides, the second makes a span of 60256 and joins,
// the third would make 70256, so the result is start + 2.
std::size_t CopyGroupEnd(std::span<const vk::BufferCopy> copies, std::size_t start,
                         u64 distance) {
    Span src_span;
    Span dst_span;
    src_span.Add(copies[start].srcOffset, copies[start].size);
    dst_span.Add(copies[start].dstOffset, copies[start].size);
    // The first copy is accepted whatever its size, so a copy larger than the distance still gets
    // a group and the caller's loop always advances.
    std::size_t end = start + 1;
    for (; end < copies.size(); ++end) {
        Span src_next = src_span;
        Span dst_next = dst_span;
        src_next.Add(copies[end].srcOffset, copies[end].size);
        dst_next.Add(copies[end].dstOffset, copies[end].size);
        if (src_next.Size() > distance || dst_next.Size() > distance) {
            break;
        }
        src_span = src_next;
        dst_span = dst_next;
    }
    return end;
}

// False means the shader is not the known one and nothing was recorded. True means it was
// recognised, even if the dispatch was then skipped or had no groups.
bool ExecuteShaderHLE(const Shader::Info& info, u32 groups_x, Runtime& runtime,
                      VideoCore::BufferCache& buffer_cache) {
    if (info.pgm_hash != CopyShaderHash) {
        return false;
    }
    ExecuteCopyShaderHLE(info, groups_x, runtime, buffer_cache);
    return true;
}

// Reads one record per workgroup in X, so groups_x is the length of the list. Buffer 0 holds the
// records, buffer 1 is the source and buffer 2 the destination.
void ExecuteCopyShaderHLE(const Shader::Info& info, u32 groups_x, Runtime& runtime,
                          VideoCore::BufferCache& buffer_cache) {
    ASSERT(info.buffers.size() >= 3);
    const auto list = AmdGpu::Buffer::FromWords(info.buffers[0].GetSharp(info));
    const auto src = AmdGpu::Buffer::FromWords(info.buffers[1].GetSharp(info));
    const auto dst = AmdGpu::Buffer::FromWords(info.buffers[2].GetSharp(info));
    // BuildCopies scales source and destination elements by one stride, so the two must agree, and
    // the list must have exactly the record size that ReadCopyList assumes.
    ASSERT(src.stride() == dst.stride() && list.stride() == kCopyRecordSize);
    if (groups_x == 0) {
        return;
    }
    if (!ReadCopyList(list.base_address(), groups_x)) {
        LOG_ERROR(Render_Vulkan,
                  "HLE buffer copy list at {:#x} ({} records) is not mapped guest memory; "
                  "dispatch skipped",
                  list.base_address(), groups_x);
        return;
    }

    BuildCopies(copy_list, src.stride(), copy_vector);

    const u64 distance = MergeDistance();
    // Groups are recorded in list order, each starting where the previous one ended.
    for (std::size_t start = 0; start < copy_vector.size();) {
        const std::size_t end = CopyGroupEnd(copy_vector, start, distance);
        RecordGroup(runtime, buffer_cache, src.base_address(), dst.base_address(),
                    std::span{copy_vector.data() + start, end - start});
        start = end;
    }
}

// Performs all copies in one dispatch. Offsets are relative to the two buffers, and offsets and
// sizes must be multiples of 4; RecordGroup checks this before calling.
void MultiCopy(Runtime& runtime, VideoCore::BufferCache& buffer_cache,
               const VideoCore::Buffer* source, const VideoCore::Buffer* destination,
               std::span<const vk::BufferCopy> copies) {
    const Instance& instance = runtime.GetInstance();
    Scheduler& scheduler = runtime.GetScheduler();
    const u64 alignment = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    Span src_span;
    Span dst_span;
    for (const vk::BufferCopy& copy : copies) {
        src_span.Add(copy.srcOffset, copy.size);
        dst_span.Add(copy.dstOffset, copy.size);
    }
    // A descriptor offset must be a multiple of the device's alignment, so the binding starts at
    // or below the first byte used. With alignment 64 and a first offset of 420 it starts at 384,
    // and the size grows by the 36 bytes in between.
    const u64 src_base = src_span.first / alignment * alignment;
    const u64 src_size = src_span.end - src_base;
    const u64 dst_base = dst_span.first / alignment * alignment;
    const u64 dst_size = dst_span.end - dst_base;
    const MultiCopyPipeline& objects = GetMultiCopyPipeline(instance);

    copy_table.clear();
    for (const vk::BufferCopy& copy : copies) {
        // Each entry is source word, destination word, word count and a zero, counted from the
        // start of the binding: offset 420 with base 384 is word 9.
        copy_table.insert(copy_table.end(), {static_cast<u32>((copy.srcOffset - src_base) / 4),
                                             static_cast<u32>((copy.dstOffset - dst_base) / 4),
                                             static_cast<u32>(copy.size / 4), 0u});
    }
    VideoCore::StreamBuffer& stream = buffer_cache.GetStreamBuffer();
    const u64 table_size = copy_table.size() * sizeof(u32);
    const u64 table_offset = stream.Copy(copy_table.data(), table_size, alignment);

    if (GpuProfiler* const profiler = GpuProfiler::instance_ptr) {
        profiler->Mark(GpuProfiler::CopyShaderLabel, "copy shader HLE: barrier + dispatch");
    }
    // Vulkan does not allow a dispatch inside a rendering pass.
    scheduler.EndRendering();
    // Asked before this dispatch registers its own accesses below, so only earlier uses of the two
    // ranges can cause a flush.
    if (runtime.IsBufferAccessed(source, src_base, src_size, false) ||
        runtime.IsBufferAccessed(destination, dst_base, dst_size, true)) {
        runtime.FlushBarriers();
    }
    const u32 count = static_cast<u32>(copies.size());
    // Captures handles and numbers by value because the scheduler may run the callable later, when
    // copies and the locals here are gone.
    scheduler.Record([pipeline = objects.pipeline, layout = objects.layout,
                      src = source->Handle(), dst = destination->Handle(),
                      table = stream.Handle(), src_base, src_size, dst_base, dst_size,
                      table_offset, table_size, count](vk::CommandBuffer cmdbuf) {
        if (Scheduler::FullBarriers()) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        // The order matches the shader's bindings: 0 source, 1 destination, 2 table. The array has
        // to live until the push call below, since the writes point into it.
        const std::array infos{
            vk::DescriptorBufferInfo{.buffer = src, .offset = src_base, .range = src_size},
            vk::DescriptorBufferInfo{.buffer = dst, .offset = dst_base, .range = dst_size},
            vk::DescriptorBufferInfo{.buffer = table, .offset = table_offset, .range = table_size},
        };
        std::array<vk::WriteDescriptorSet, 3> writes{};
        for (u32 i = 0; i < writes.size(); ++i) {
            writes[i] = vk::WriteDescriptorSet{
                .dstBinding = i,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eStorageBuffer,
                .pBufferInfo = &infos[i],
            };
        }
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.pushConstants(layout, vk::ShaderStageFlagBits::eCompute, 0, sizeof(count), &count);
        // One workgroup per copy; the count is also pushed as the constant.
        cmdbuf.dispatch(count, 1, 1);
        if (Scheduler::FullBarriers()) {
            Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
    // Registers the read and the write so that later accesses to these ranges can be checked
    // against this dispatch.
    runtime.AccessBuffer(source, src_base, src_size, vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderRead);
    runtime.AccessBuffer(destination, dst_base, dst_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

// Does nothing when no pipeline was built; a later MultiCopy would build a new one. Vulkan
// requires that no pending command buffer still uses the pipeline, and references from
// GetMultiCopyPipeline dangle afterwards.
void ReleaseMultiCopyPipeline() {
    std::scoped_lock lock{pipeline_mutex};
    if (!multi_copy_pipeline) {
        return;
    }
    const MultiCopyPipeline& objects = *multi_copy_pipeline;
    objects.device.destroyPipeline(objects.pipeline);
    objects.device.destroyPipelineLayout(objects.layout);
    objects.device.destroyDescriptorSetLayout(objects.set_layout);
    multi_copy_pipeline.reset();
}

} // namespace Vulkan
