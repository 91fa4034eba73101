/*
 * Turns the resources a shader names into Vulkan descriptors and bound buffers for the draw or
 * dispatch being recorded. BindResources first lets three recognisers replace a compute dispatch
 * with an image operation, then walks the pipeline's stages, filling one shared BindingState with
 * buffer, image and sampler writes; a false result means nothing is left to run. Texture work may
 * move to a helper thread, and two memo layers, per image and per texture set, skip cache lookups
 * while the cache's registration generation stands still. Vertex and index buffers are resolved
 * into the same state first and emitted as commands in a second step. Dynamic state is gathered
 * from the registers and committed last.
 */
#include "video_core/renderer_vulkan/draw/vk_rasterizer_binding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_set>

#include <xxhash.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_frame_capture.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_checkpoint.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/draw/vk_constant_ring.h"
#include "video_core/renderer_vulkan/draw/vk_dynamic_state.h"
#include "video_core/renderer_vulkan/draw/vk_pass_diag.h"
#include "video_core/renderer_vulkan/draw/vk_rasterizer.h"
#include "video_core/renderer_vulkan/draw/vk_resource_binding.h"
#include "video_core/renderer_vulkan/draw/vk_stats_window.h"
#include "video_core/renderer_vulkan/pipelines/lighting_test.h"
#include "video_core/renderer_vulkan/pipelines/vk_compute_pipeline.h"
#include "video_core/renderer_vulkan/pipelines/vk_graphics_pipeline.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_camera_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_object_motion.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/renderer_vulkan/upscaling/vk_temporal_upscaler.h"

namespace Vulkan {

namespace {

using VideoCore::ImageId;
using VideoCore::TextureCache;
using ImageDesc = TextureCache::ImageDesc;

// runtime_disabled_optimizations bits read here.
constexpr u64 ImageMemoOff = u64{1} << 5;
// Each of these bits turns an optimisation off when it is set, so a zero mask runs every fast
// path. Disabled() asks for the mask at each use.
constexpr u64 MemoisedBindingOff = u64{1} << 10;
constexpr u64 PreparedStagesOff = u64{1} << 12;
constexpr u64 EarlyVertexResolveOff = u64{1} << 35;
constexpr u64 TextureSetsOff = u64{1} << 45;
constexpr u64 SceneProxiesOff = u64{1} << 48;
constexpr u64 RecordDataPrefetchOff = u64{1} << 32;
constexpr u64 SceneBiasOff = u64{1} << 57;

// Registers read here.
constexpr u32 TaBcBaseAddr = 0xA020;
constexpr u32 TaBcBaseAddrHi = 0xA021;
constexpr u32 PaClUcp0X = 0xA16F;
constexpr u32 PaClClipCntl = 0xA204;
// Six planes of four words, matching the six enable bits tested with 0x3F where the planes are
// bound: 24 * 4 = 96 bytes are copied.
constexpr u32 NumClipPlaneWords = 24;

// The low four binding bits, dropped together when an image has to be looked up again in the
// second pass of BindTextures.
constexpr u8 BindingBitsMask = 0xF;

template <typename List>
bool Full(const List& list) {
    // Descriptor writes keep pointers to the last element of these lists, so a list must not grow
    // past its capacity and move its elements. Each push is therefore preceded by this test, and a
    // full list raises state.overflow instead.
    return list.size() == list.capacity();
}

// Whether the upscaler will swap this sampled image for its own: such a binding is never reused.
bool SampledRedirectArmed(const TemporalUpscaler* upscaler, ImageId image) {
    return upscaler != nullptr && upscaler->enabled && upscaler->sampled_redirect_armed &&
           upscaler->sampled_redirect_image == image;
}

// The compute registers of the queue whose dispatch is being recorded.
const AmdGpu::ComputeProgram& ComputeProgramOf(const AmdGpu::Corvane& corvane) {
    const s32 queue = corvane.current_queue;
    // A negative queue means that no dispatch is current, and indexing the queues with it would
    // read outside the array.
    ASSERT(queue >= 0 && static_cast<u32>(queue) < AmdGpu::Corvane::NumQueues);
    return corvane.queues[queue].compute_regs;
}

bool Disabled(u64 bit) {
    return (VelmoraRuntime::DisabledOptimizations() & bit) != 0;
}

// VELMORA_WARN_META_TEXTURE: on when set, whatever its value.
bool WarnMetaTexture() {
    static const bool warn = Common::Switches::Flag("VELMORA_WARN_META_TEXTURE");
    return warn;
}

void Count(RenderTrace::Counter counter) {
    RenderTrace::Count(counter, 1);
}

void Anomaly(RenderTrace::Anomaly anomaly, const std::string& detail, bool capture) {
    RenderTrace::RecordAnomaly(anomaly, detail.c_str(), capture);
}

// Once per guest image: such a texture is refused at every draw that binds it.
void WarnImageless(const VideoCore::Image& image) {
    static std::mutex mutex;
    static std::unordered_set<VAddr> warned; // guarded by mutex
    const VideoCore::ImageInfo& info = image.info;
    {
        std::scoped_lock lock{mutex};
        // insert reports false for an address seen before, so the lock covers just the set and the
        // log call runs outside it.
        if (!warned.insert(info.guest_address).second) {
            return;
        }
    }
    LOG_WARNING(Render_Vulkan,
                "Texture at {:#x} ({}x{}x{}, {} layers) has no Vulkan image: bound as a null "
                "image",
                info.guest_address, info.size.width, info.size.height, info.size.depth,
                info.resources.layers);
}

} // Anonymous namespace

// Packs the resource's share of the memo key: a written array image gives 1 | 4 = 5. The mip mode
// is left out on purpose of the key's use: the memoised request is built without it, and
// BindTextures applies a per-level or constant-level change to a copy. A new resource field that
// MakeImageDesc depends on has to be added here, or two resources would share one entry.
u32 ImageKeyFlags(const Shader::ImageResource& resource) {
    return (resource.is_written != 0 ? 1u : 0u) | (resource.is_depth != 0 ? 2u : 0u) |
           (resource.is_array != 0 ? 4u : 0u) | (resource.sampling_flag != 0 ? 8u : 0u);
}

// Builds the cache request from the T# and the resource alone, with no register or cache state.
// That is what lets CachedImageDescEntry keep the result for as long as the same T# and key flags
// come back.
ImageDesc MakeImageDesc(const AmdGpu::Image& image, const Shader::ImageResource& resource) {
    ImageDesc desc{};
    desc.info = VideoCore::ImageInfo{image, resource};
    desc.view_info = VideoCore::ImageViewInfo{image, resource};
    desc.type = resource.is_written != 0 ? TextureCache::BindingType::Storage
                                         : TextureCache::BindingType::Texture;
    desc.flag = resource.sampling_flag != 0;
    return desc;
}

// True when a depth image was found for a request that is not depth and whose view format cannot
// be taken from a depth image either. A request in a depth-compatible format passes, although it
// was not declared as depth.
bool DepthImageMisfits(const VideoCore::ImageInfo& image, const ImageDesc& request) {
    return image.props.is_depth && !request.info.props.is_depth &&
           !VideoCore::IsDepthCompatibleFormat(request.view_info.format);
}

BindingState* NewBindingState() {
    return new BindingState;
}

// Pairs with the plain new in NewBindingState; a state obtained in another way must not be given
// to this deleter.
void BindingStateDeleter::operator()(BindingState* state) const {
    delete state;
}

// Registers captured for the draw win over the live register file, which may already hold the
// values of later commands. Code that runs while recording should read through this and
// RecordingComputeProgram, so that all parts of one draw see the same values.
const AmdGpu::Regs& Rasterizer::RecordingRegs() const {
    return stage_regs != nullptr ? *stage_regs : corvane->reg_file;
}

const AmdGpu::ComputeProgram& Rasterizer::RecordingComputeProgram() const {
    return stage_cs != nullptr ? *stage_cs : ComputeProgramOf(*corvane);
}

namespace {

// The emulated shared memory of a dispatch, zeroed.
vk::DescriptorBufferInfo BindSharedMemory(VideoCore::BufferCache& buffer_cache, Runtime& runtime,
                                          const AmdGpu::ComputeProgram& program, u64 alignment) {
    // The field counts blocks of 512 bytes per thread group. With a field of 4 and a dispatch of
    // 8x8x1 groups, each group has 2048 bytes and the buffer takes 64 * 2048 = 131072 bytes. The
    // product is widened to 64 bits first, as three 32-bit dimensions can overflow.
    const u64 lds_bytes = u64{(program.settings2 >> 15) & 0x1FF} * 512;
    const u64 size = u64{program.dim_x} * program.dim_y * program.dim_z * lds_bytes;
    // No shared memory or an empty dispatch: a null buffer, for which Vulkan wants offset 0 and
    // the whole size.
    if (size == 0) {
        return {.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
    }
    auto& stream = buffer_cache.GetStreamBuffer();
    if (size <= stream.SizeBytes()) {
        // Mapped stream memory still holds what earlier users wrote, so it is cleared by the CPU
        // before Commit. A null pointer falls through to the staging pool below.
        const auto [pointer, offset] = stream.Map(size, alignment, true);
        if (pointer != nullptr) {
            std::memset(pointer, 0, size);
            stream.Commit();
            return {stream.Handle(), offset, size};
        }
    }
    // Larger than the stream buffer, or it could not be had: a buffer of its own, handed back
    // at once and reused only after the GPU passed this tick.
    auto& pool = runtime.GetStagingBufferPool();
    const StagingBufferRef ref =
        pool.Request(size, VideoCore::MemoryType::HostUncached, alignment, true);
    // A buffer the CPU can reach is cleared directly; otherwise the clear is recorded as a GPU
    // fill ahead of the dispatch.
    if (ref.mapped_data != nullptr) {
        std::memset(ref.mapped_data, 0, size);
    } else {
        runtime.FillBuffer(ref.buffer, ref.offset, size, 0);
    }
    pool.FreeDeferred(ref);
    return {ref.buffer->Handle(), ref.offset, size};
}

} // Anonymous namespace

// Returns true when the descriptors are ready and the draw or dispatch should be recorded. False
// has two meanings: a recogniser has already done the dispatch's work, or the resources exceeded
// the binding capacity. In both cases the caller must not go on with the draw.
bool Rasterizer::BindResources(const Pipeline* pipeline) {
    // These run before the binding state is reset and refuse graphics pipelines at once. They are
    // tried in this order, and the first to accept ends the call, so at most one image operation
    // stands in for the dispatch.
    if (IsComputeImageCopy(pipeline) || IsComputeMetaClear(pipeline) ||
        IsComputeImageClear(pipeline)) {
        return false;
    }
    BindingState& state = *binding;
    state.binding_index = 0;
    state.set_writes.clear();
    // The previous draw's recording has consumed them.
    state.buffer_bindings.clear();
    state.buffer_infos.clear();
    state.image_infos.clear();
    state.overflow = false;
    scene_mip_bias = 0.0f;
    // The IsCompute test has to come first, because the cast below is valid for graphics pipelines
    // alone.
    if (!pipeline->IsCompute() && !Disabled(SceneBiasOff) && temporal_upscaler) {
        // A pass writing five or more colour outputs renders the scene's G-buffer.
        const auto& key = static_cast<const GraphicsPipeline*>(pipeline)->GetGraphicsKey();
        // Counts enabled outputs in the low eight bits: a mask of 0x1F has five and gets the bias,
        // 0x0F has four and keeps 0. BindSamplers later adds the bias to every sampler that does
        // not compare.
        if (std::popcount(key.ps_color_mask & 0xFF) >= 5) {
            scene_mip_bias = temporal_upscaler->SceneMipBias();
            static f32 reported = 0.0f;
            if (scene_mip_bias != reported) {
                reported = scene_mip_bias;
                std::printf("Upscaler: scene texture LOD bias %.2f\n", scene_mip_bias);
            }
        }
    }

    ReportHelperStats();
    // The head of the push data is filled before the stages run, since PushUd and the buffer
    // offsets add to the same block stage by stage.
    FillPushHead(RecordingRegs(), state.push_data);
    Shader::Backend::Bindings bindings{};
    bool reads_memory = false;
    const Shader::Info* last_info = nullptr;
    if (!HelperEligible(pipeline)) {
        ++helper_tasks.serial_draws;
        for (const Shader::Info* info : pipeline->GetStages()) {
            if (info == nullptr) {
                continue;
            }
            last_info = info;
            // Makes room for the whole stage up front, as the binders store by index and do not
            // append. Three buffers, two images and one sampler add six slots; an image with
            // several levels still takes one slot, because its levels form one descriptor array.
            state.set_writes.resize(state.set_writes.size() + info->buffers.size() +
                                    info->images.size() + info->samplers.size());
            info->PushUd(bindings, state.push_data);
            const PreparedStage* stage = FindPreparedStage(current_prepared, *info);
            BindBuffers(*info, stage, bindings, state.push_data, state.binding_index);
            BindTextures(*info, stage, bindings, state.binding_index, barriers_pending, false);
            reads_memory |= info->uses_dma;
            // The stage that overflowed stays in last_info for the error below. The remaining
            // stages are skipped, as their writes would be thrown away with the draw.
            if (state.overflow) {
                break;
            }
        }
    } else {
        reads_memory = BindWithHelper(pipeline, bindings, last_info);
    }
    if (state.overflow) {
        LOG_ERROR(Render_Vulkan,
                  "Draw refused: its resources exceed the binding capacity (stage {:#x})",
                  last_info != nullptr ? last_info->pgm_hash : 0);
        return false;
    }
    // A shader that follows raw guest addresses names no buffers to bind, so the buffers it may
    // reach are brought up to date as a whole, and the fault buffer is marked for later handling.
    // This happens once per draw, however many stages read memory.
    if (reads_memory) {
        buffer_cache->SynchronizeDmaBuffers();
        fault_buffer_pending = true;
    }
    return true;
}

// Splits the binding in two: this thread binds the buffers of each stage while the helper binds
// the textures. Returns whether some stage reads memory by address; overflow is reported through
// the binding state, and last_info names the stage bound last.
bool Rasterizer::BindWithHelper(const Pipeline* pipeline, Shader::Backend::Bindings& bindings,
                                const Shader::Info*& last_info) {
    BindingState& state = *binding;
    HelperTasks& helper = helper_tasks;
    helper.task_count = 0;
    helper.bound_count.store(0, std::memory_order_relaxed);
    // The helper collects its barrier flag here and not in barriers_pending, which this thread
    // updates at the same time from the buffer side. The two are merged after the join.
    helper.barriers = false;
    // Each stage owns a block of binding numbers and writes: buffers, images, samplers.
    std::array<HelperTasks::Task, HelperTasks::MaxTasks> buffer_tasks{};
    bool reads_memory = false;
    for (const Shader::Info* info : pipeline->GetStages()) {
        if (info == nullptr) {
            continue;
        }
        const u32 num_buffers = static_cast<u32>(info->buffers.size());
        const u32 total = num_buffers + static_cast<u32>(info->images.size() +
                                                         info->samplers.size());
        // All resizing has to finish before Submit: both threads then store into set_writes at
        // separate indices, and a later resize could move the array under the helper.
        state.set_writes.resize(state.set_writes.size() + total);
        info->PushUd(bindings, state.push_data);
        const PreparedStage* stage = FindPreparedStage(current_prepared, *info);
        const u32 n = helper.task_count++;
        buffer_tasks[n] = {info, stage, bindings, state.binding_index};
        // Textures start after the stage's buffers. For a first stage with three buffers, two
        // images and one sampler, buffers take numbers 0 to 2 and textures 3 to 5; the next stage
        // starts at 6, with buffer index 3. The sum counts one binding number per image resource,
        // so it agrees with BindTextures just for images that take a single descriptor.
        Shader::Backend::Bindings texture_bindings = bindings;
        texture_bindings.unified += num_buffers;
        texture_bindings.buffer += num_buffers;
        helper.tasks[n] = {info, stage, texture_bindings, state.binding_index + num_buffers};
        bindings.unified += total;
        bindings.buffer += num_buffers;
        state.binding_index += total;
        reads_memory |= info->uses_dma;
    }
    // From here until the join, image_infos and the texture lists belong to the helper, and
    // buffer_infos and the push data to this thread.
    bind_helper.Submit(&Rasterizer::RunTextureTask, this);
    for (u32 i = 0; i < helper.task_count; ++i) {
        HelperTasks::Task& task = buffer_tasks[i];
        last_info = task.info;
        BindBuffers(*task.info, task.stage, task.bindings, state.push_data, task.write_index);
    }
    // The draw's vertex and index buffers too, while the helper works.
    if (last_draw.open && !Disabled(EarlyVertexResolveOff) &&
        ResolveVertexBuffers(*last_draw.pipeline, last_draw.prepared)) {
        if (last_draw.indexed) {
            ResolveIndexBuffer(last_draw.index_offset);
        }
        last_draw.early_resolved.store(true, std::memory_order_release);
    }
    // Nothing the helper writes may be read before this: not its barrier flag, not its count of
    // finished stages, nor the image infos the leftover stages append to.
    bind_helper.Join();
    barriers_pending |= helper.barriers;
    const u32 bound = helper.bound_count.load(std::memory_order_relaxed);
    // Sorts the draw for the statistics: all stages done by the helper, some of them, or none. A
    // draw whose textures were all refused counts as serial even though a task was submitted.
    if (bound == helper.task_count) {
        ++helper.parallel_draws;
    } else if (bound != 0) {
        ++helper.partly_draws;
    } else {
        ++helper.serial_draws;
    }
    // Takes up the stages the helper refused, starting where it stopped. With three stages and a
    // count of 1, stages 1 and 2 are bound here. They may now search the cache and record copies,
    // which the helper avoids.
    for (u32 i = bound; i < helper.task_count && !state.overflow; ++i) {
        HelperTasks::Task& task = helper.tasks[i];
        last_info = task.info;
        u32 write_index = task.write_index;
        BindTextures(*task.info, task.stage, task.bindings, write_index, barriers_pending, false);
    }
    return reads_memory;
}

bool Rasterizer::HelperEligible(const Pipeline* pipeline) const {
    return HelperStagesEligible(pipeline->GetStages(), pipeline->IsCompute(),
                                bind_helper.Enabled(), VelmoraRuntime::DisabledOptimizations());
}

void Rasterizer::RunTextureTask(void* rasterizer) {
    Rasterizer& self = *static_cast<Rasterizer*>(rasterizer);
    HelperTasks& helper = self.helper_tasks;
    for (u32 i = 0; i < helper.task_count; ++i) {
        HelperTasks::Task& task = helper.tasks[i];
        // Stops at the first stage that needs the recording thread and does not skip ahead. The
        // count then describes an unbroken run of finished stages from the first one, which is
        // what the caller relies on to continue.
        if (!self.TexturesBindableOnHelper(*task.info, task.stage)) {
            return;
        }
        // Local copies, because BindTextures advances both. The task itself keeps its starting
        // numbers.
        Shader::Backend::Bindings bindings = task.bindings;
        u32 write_index = task.write_index;
        self.BindTextures(*task.info, task.stage, bindings, write_index, helper.barriers, true);
        helper.bound_count.store(i + 1, std::memory_order_relaxed);
    }
}

void Rasterizer::JoinBindHelper(void* rasterizer) {
    static_cast<Rasterizer*>(rasterizer)->bind_helper.Join();
}

void Rasterizer::ReportHelperStats() {
    static const bool stats = Common::Switches::IsSet("VELMORA_FRAME_STATS");
    HelperTasks& helper = helper_tasks;
    const u64 sum = helper.parallel_draws + helper.partly_draws + helper.serial_draws;
    // Looks at the time window once per 1024 binds to keep the check cheap. The sum is also 0
    // before the first bind and right after a report, and then the window decides whether to
    // print.
    if (!stats || static_cast<u32>(sum) % 1024 != 0) {
        return;
    }
    static StatsWindow window;
    if (!window.Due()) {
        return;
    }
    // At least 1, so a window made up of serial draws does not divide by zero.
    const double forks =
        static_cast<double>(std::max<u64>(helper.parallel_draws + helper.partly_draws, 1));
    std::printf("Texture helper: %llu binds in parallel, %llu partly, %llu serial; per fork %.0f "
                "cycles helper task, %.0f cycles GPU thread wait\n",
                static_cast<unsigned long long>(helper.parallel_draws),
                static_cast<unsigned long long>(helper.partly_draws),
                static_cast<unsigned long long>(helper.serial_draws),
                static_cast<double>(bind_helper.TakeTaskCycles()) / forks,
                static_cast<double>(bind_helper.WaitCycles()) / forks);
    // The task cycles were taken by the call above, but the wait cycles were just read, so they
    // are cleared here together with the counters. Otherwise the next report would mix two
    // windows.
    bind_helper.ResetWaitCycles();
    helper.parallel_draws = 0;
    helper.partly_draws = 0;
    helper.serial_draws = 0;
}

// Hands a possible camera block to the motion tracker. It is called for each guest buffer of a
// G-buffer pass, and the exact size is the first filter; telling the real block from others of
// that size is left to OnConstants.
void Rasterizer::OfferSceneConstants(VAddr address, u64 size, const u8* ring_copy) {
    if (!gbuffer_pass || size != CameraMotion::ConstantsBytes) {
        return;
    }
    // Read through a copy: the block may lie over unmapped pages, which read as zeros and
    // fail the signature.
    std::array<f32, CameraMotion::ConstantsBytes / 4> block{};
    // The ring copy is what the descriptor will point at, so it takes precedence over guest
    // memory, which may have changed since it was made.
    if (ring_copy != nullptr) {
        std::memcpy(block.data(), ring_copy, sizeof(block));
    } else if (address != 0 && address < (u64{1} << 40)) {
        Core::MemoryManager::Instance()->CopySparseMemory(
            address, reinterpret_cast<u8*>(block.data()), sizeof(block));
    } else {
        return;
    }
    camera_motion->OnConstants(block.data());
}

void Rasterizer::BindBuffers(const Shader::Info& info, const PreparedStage* stage,
                             Shader::Backend::Bindings& bindings, Shader::PushData& push,
                             u32& binding_index) {
    BindingState& state = *binding;
    const u64 alignment = instance->GetProperties().limits.minStorageBufferOffsetAlignment;
    // Appends one storage buffer and steps three counters together: the write slot, the unified
    // binding number and the buffer number. The shader's numbering depends on each resource
    // passing through here once, even when there is nothing to bind.
    const auto add_descriptor = [&](const vk::DescriptorBufferInfo& buffer_info) {
        state.buffer_infos.push_back(buffer_info);
        state.set_writes[binding_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eStorageBuffer,
            .pBufferInfo = &state.buffer_infos.back(),
        };
        ++bindings.buffer;
    };
    const bool capture_records =
        FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle;
    for (u32 i = 0; i < info.buffers.size(); ++i) {
        const Shader::BufferResource& resource = info.buffers[i];
        if (Full(state.buffer_infos)) {
            state.overflow = true;
            return;
        }
        // The copy the draw pipe made when the draw was posted.
        const RingBinding* ring = ring_view_count != 0 ? FindRingBinding(info, i) : nullptr;
        if (ring != nullptr) {
            if (capture_records) {
                FrameCapture::Buffer(info.pgm_hash, i, ring->address,
                                     constant_ring->Mapped(ring->offset), ring->size);
            }
            if (resource.buffer_kind == Shader::BufferType::Guest) {
                OfferSceneConstants(ring->address, ring->size,
                                    constant_ring->Mapped(ring->offset));
            }
            // The descriptor starts exactly at the copy, so the shader has no leftover bytes to
            // skip. Guest buffers below may need such an adjustment.
            push.AddOffset(bindings.buffer, 0);
            add_descriptor({constant_ring->GetBuffer().Handle(), ring->offset, ring->size});
            continue;
        }
        // The null descriptor that remains when a case below breaks early. Vulkan asks for offset
        // 0 and the whole size with a null buffer.
        vk::DescriptorBufferInfo buffer_info{.buffer = {}, .offset = 0, .range = VK_WHOLE_SIZE};
        switch (resource.buffer_kind) {
        case Shader::BufferType::Guest: {
            const AmdGpu::Buffer vsharp = stage != nullptr
                                              ? stage->buffers[i]
                                              : AmdGpu::Buffer::FromWords(resource.GetSharp(info));
            const VAddr address = vsharp.base_address();
            const u64 size = BufferSizeOf(vsharp);
            OfferSceneConstants(address, size, nullptr);
            if (capture_records && gbuffer_pass && info.stage == Shader::HwStage::Vertex &&
                address != 0) {
                std::array<float, 4> first{};
                Core::MemoryManager::Instance()->CopySparseMemory(
                    address, reinterpret_cast<u8*>(first.data()), sizeof(first));
                std::array<char, 192> note{};
                std::snprintf(note.data(), note.size(),
                              "\n  gb vs %08x slot %u at %#llx size %u stride %u: %g %g %g %g",
                              static_cast<u32>(info.pgm_hash), bindings.buffer,
                              static_cast<unsigned long long>(address), static_cast<u32>(size),
                              vsharp.stride(), first[0], first[1], first[2], first[3]);
                FrameCapture::Note(note.data());
            }
            // An empty V# is legal for a shader that does not use the slot. Leaving the switch,
            // not the loop, still adds the null descriptor and keeps later binding numbers right.
            if (address == 0 || size == 0) {
                break;
            }
            // The guest may declare more than is mapped. The clamped size is what gets looked up
            // and bound, and a result of 0 ends as a null descriptor.
            u64 clamped = Core::MemoryManager::Instance()->ClampRangeSize(address, size);
            if (clamped != size) {
                LOG_ERROR(Render, "Clamped size from {} to {} for stage {:#x}", size, clamped,
                          info.pgm_hash);
            }
            if (capture_records) {
                FrameCapture::Buffer(info.pgm_hash, bindings.buffer, address,
                                     reinterpret_cast<const void*>(address), size);
            }
            if (clamped == 0) {
                break;
            }
            // ObtainBuffer takes a 32-bit size, so larger ranges are cut to 4 GiB minus 1 and do
            // not wrap to a small number.
            clamped = std::min<u64>(clamped, ~u32{0});
            const bool written = resource.is_written != 0;
            const auto [buffer, offset] = buffer_cache->ObtainBuffer(
                address, static_cast<u32>(clamped), written, resource.is_formatted != 0);
            if (buffer == nullptr) {
                LOG_WARNING(Render_Vulkan, "Buffer {:#x} of {} bytes in shader {:#x} is not bound",
                            address, clamped, info.pgm_hash);
                break;
            }
            if (Full(state.buffer_bindings)) {
                state.overflow = true;
                return;
            }
            // Vulkan demands an offset that is a multiple of the device's storage alignment. With
            // an alignment of 64, an offset of 200 cannot be bound but 192 can, which leaves 8
            // bytes for the shader to skip; that remainder travels in the push data. The check
            // below expects it to be a whole number of dwords.
            const StorageWindow window = AlignStorageBinding(offset, clamped, alignment);
            if (window.adjust % 4 != 0) {
                LOG_WARNING(Render_Vulkan, "Buffer binding in shader {:#x} isn't dword aligned",
                            info.pgm_hash);
            }
            push.AddOffset(bindings.buffer, window.adjust);
            buffer_info = vk::DescriptorBufferInfo{buffer->Handle(), window.offset, window.range};
            state.buffer_bindings.push_back(
                {buffer, offset, static_cast<u32>(clamped), written});
            // The shader will change guest memory that cached images may have been made from. They
            // are told now, so that a later use does not take their old contents for current.
            if (written) {
                texture_cache->InvalidateMemoryFromGPU(address, clamped);
            }
            // Collects whether an earlier access has to be waited for. It is an OR, so one
            // resource that needs a barrier is enough and a later one cannot clear the flag.
            barriers_pending |= runtime->IsBufferAccessed(buffer, offset, clamped, written);
            break;
        }
        case Shader::BufferType::Flatbuf: {
            const std::span<const u32> data = info.ActiveFlatBuf();
            if (data.empty()) {
                break;
            }
            const u64 bytes = data.size_bytes();
            if (capture_records) {
                FrameCapture::Buffer(info.pgm_hash, bindings.buffer, 0, data.data(), bytes);
            }
            auto& stream = buffer_cache->GetStreamBuffer();
            // The data is copied into the stream buffer for this draw, so the stage's own array
            // may change once this returns. The copy is placed at the storage alignment and needs
            // no push offset.
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), stream.Copy(data.data(), bytes, alignment), bytes};
            break;
        }
        case Shader::BufferType::BdaPagetable: {
            const VideoCore::Buffer* table = buffer_cache->GetPageTableBuffer();
            if (table != nullptr) {
                buffer_info = vk::DescriptorBufferInfo{table->Handle(), 0, table->SizeBytes()};
            }
            break;
        }
        case Shader::BufferType::FaultBuffer: {
            if (auto* faults = buffer_cache->GetFaultManager()) {
                const VideoCore::Buffer& fault_buffer = faults->GetFaultBuffer();
                buffer_info = vk::DescriptorBufferInfo{fault_buffer.Handle(), 0, fault_buffer.SizeBytes()};
            }
            break;
        }
        case Shader::BufferType::GdsBuffer: {
            const VideoCore::Buffer& gds = buffer_cache->GetGdsBuffer();
            buffer_info = vk::DescriptorBufferInfo{gds.Handle(), 0, gds.SizeBytes()};
            barriers_pending |= runtime->IsBufferAccessed(&gds, 0, gds.SizeBytes(), false);
            break;
        }
        case Shader::BufferType::SharedMemory:
            buffer_info = BindSharedMemory(*buffer_cache, *runtime, RecordingComputeProgram(), alignment);
            break;
        case Shader::BufferType::ClipPlanes: {
            const AmdGpu::Regs& regs = RecordingRegs();
            // With none of the six enable bits set, the null descriptor stays and no stream memory
            // is spent. If a single plane is enabled, all six are copied, so the shader can index
            // them by plane number.
            if ((regs[PaClClipCntl] & 0x3F) == 0) {
                break;
            }
            auto& stream = buffer_cache->GetStreamBuffer();
            const u64 bytes = NumClipPlaneWords * sizeof(u32);
            buffer_info = vk::DescriptorBufferInfo{stream.Handle(), stream.Copy(&regs.reg_array[PaClUcp0X], bytes, alignment),
                           bytes};
            break;
        }
        default:
            UNREACHABLE_MSG("Unexpected buffer type {}", static_cast<u32>(resource.buffer_kind));
        }
        add_descriptor(buffer_info);
    }
}

// Binds the samplers of a stage right behind its images, with binding numbers carrying on from
// BindTextures. It shares image_infos with the images, so the same capacity limit covers both.
void Rasterizer::BindSamplers(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& binding_index) {
    BindingState& state = *binding;
    const AmdGpu::Regs& regs = RecordingRegs();
    const AmdGpu::BorderColorBuffer border{u64{regs[TaBcBaseAddr]} |
                                           (u64{regs[TaBcBaseAddrHi]} << 32)};
    for (size_t i = 0; i < info.samplers.size(); ++i) {
        const Shader::SamplerResource& resource = info.samplers[i];
        if (Full(state.image_infos)) {
            state.overflow = true;
            return;
        }
        const AmdGpu::Sampler sampler =
            stage != nullptr ? stage->samplers[i] : AmdGpu::Sampler{resource.GetSharp(info)};
        const bool compare = resource.depth_flag != 0;
        f32 image_min_lod = 0.0f;
        // first_image counts from 1 and 0 means that no image is paired: a value of 3 refers to
        // images[2]. The image's own minimum LOD is then given to the sampler, as the sampler is
        // created with it.
        if (resource.first_image != 0 && resource.first_image <= info.images.size()) {
            const u32 image = resource.first_image - 1u;
            image_min_lod = VideoCore::ImageMinLod(
                stage != nullptr ? stage->images[image]
                                 : AmdGpu::Image{info.images[image].GetSharp(info)});
        }
        // Comparison samplers get no LOD bias, so that depth lookups such as shadow tests are not
        // shifted to another level by upscaling.
        const vk::Sampler handle = texture_cache->GetSampler(
            sampler, border, compare, compare ? 0.0f : scene_mip_bias, image_min_lod);
        // A sampler entry carries no view, and Vulkan ignores the layout for this descriptor type.
        state.image_infos.push_back({handle, {}, vk::ImageLayout::eGeneral});
        state.set_writes[binding_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified++,
            .dstArrayElement = 0,
            .descriptorCount = 1,
            .descriptorType = vk::DescriptorType::eSampler,
            .pImageInfo = &state.image_infos.back(),
        };
    }
}

// A two-way memo from T# to ready cache request. On a hit the entry also keeps its last found
// image and view memo; on a miss an entry is reset for the new T#. The reference is valid for the
// current bind call, after which the entry may be given to another T#.
ImageDescCacheEntry& Rasterizer::CachedImageDescEntry(
    const AmdGpu::Image& image, const Shader::ImageResource& resource, u64 hash) {
    BindingState& state = *binding;
    const u32 key_flags = ImageKeyFlags(resource);
    auto& bucket = state.image_desc_entries[hash % BindingState::MemoBuckets];
    const bool memo_on = !Disabled(ImageMemoOff);
    // Compares the whole T# and the flags and not the hash, so two images that land in the same
    // bucket cannot be confused.
    const auto matches = [&](const ImageDescCacheEntry& entry) {
        return entry.key_flags == key_flags && entry.tsharp == image;
    };
    ImageDescCacheEntry* entry = nullptr;
    if (memo_on) {
        entry = matches(bucket[0]) ? &bucket[0] : matches(bucket[1]) ? &bucket[1] : nullptr;
    }
    if (entry == nullptr) {
        // Prefers the entry used longest ago; on equal stamps the first one goes. An entry whose
        // bind_generation is the current one has a lookup pointing into it, so overwriting it
        // would change a binding already chosen in this call, and the other way is tried.
        const u32 victim = bucket[0].stamp > bucket[1].stamp ? 1 : 0;
        if (bucket[victim].bind_generation != state.texture_bind_generation) {
            entry = &bucket[victim];
        } else if (bucket[victim ^ 1].bind_generation != state.texture_bind_generation) {
            entry = &bucket[victim ^ 1];
        } else {
            // Both were handed out by this call; the scratch entry lasts for the call.
            entry = &state.texture_scratch.emplace_back();
        }
    }
    entry->stamp = ++state.image_desc_serial;
    // Catches the hit found above. With the memo off this is skipped, and the request is rebuilt
    // at each call.
    if (memo_on && matches(*entry)) {
        return *entry;
    }
    entry->request = MakeImageDesc(image, resource);
    entry->tsharp = image;
    entry->key_flags = key_flags;
    // No registration generation is expected to equal this value, so the first use has to search
    // the cache. The view memo belongs to the previous image and goes with it.
    entry->found_generation = ~0ull;
    entry->view_memo = {};
    return *entry;
}

namespace {

// A stencil image linked to its depth image is served by that image while the link holds.
ImageId FollowDepthLink(TextureCache& cache, ImageId image_id, bool& redirected) {
    VideoCore::Image& image = cache.GetImage(image_id);
    if (image.owner_depth_slot == ~0u) {
        return image_id;
    }
    // A slot alone is not proof: it may have been freed and taken by another image. The link holds
    // when the slot is live, its uid is the remembered one and the image is still registered.
    const ImageId linked{image.owner_depth_slot};
    if (cache.IsImageLive(linked)) {
        VideoCore::Image& depth = cache.GetImage(linked);
        if (depth.uid == image.owner_depth_uid && (depth.flags & VideoCore::Registered) != 0) {
            cache.TouchImage(depth);
            redirected = true;
            return linked;
        }
    }
    // The link is broken, so it is removed and later calls return at the first test. The caller
    // gets the stencil image itself.
    image.owner_depth_slot = ~0u;
    image.owner_depth_uid = 0;
    return image_id;
}

// A stencil view answers integers only: a stencil plane read as UNORM is read from a copy of the
// stencil in the plane's own 8-bit image.
bool StencilReadAsUnorm(const VideoCore::Image& depth, const VideoCore::Image& plane,
                        const ImageDesc& request) {
    // The copy needs matching shapes, hence the many tests: one sample on both sides, a depth
    // image that has a stencil aspect, and a plane with a Vulkan image of 8 uncompressed bits per
    // texel.
    return request.view_info.format == vk::Format::eR8Unorm &&
           (depth.aspects & vk::ImageAspectFlagBits::eStencil) && depth.info.num_samples == 1 &&
           !plane.info.props.is_depth && plane.HasImage() && plane.info.num_samples == 1 &&
           plane.info.num_bits == 8 && !plane.info.props.is_block;
}

void ReportDepthAsColor(const Shader::Info& info, const VideoCore::Image& found,
                                    const VideoCore::Image& used, const ImageDesc& request,
                                    bool redirected) {
    Count(RenderTrace::Counter::DepthSub);
    Anomaly(RenderTrace::Anomaly::DepthAsColor,
            fmt::format("want {} {}x{} at {:#x} got {} {}x{} at {:#x} redir={}",
                        FormatName(request.view_info.format), request.info.size.width,
                        request.info.size.height, request.info.guest_address,
                        FormatName(used.info.pixel_format), used.info.size.width,
                        used.info.size.height, used.info.guest_address, redirected),
            true);
    static std::atomic<u32> logged{0};
    // The counter and the anomaly record see each case, but the log stops after 16 lines, since a
    // misfit usually repeats every frame.
    if (logged.fetch_add(1, std::memory_order_relaxed) < 16) {
        LOG_WARNING(Render_Vulkan,
                    "[{}] texture {} {}x{} levels {} at {:#x} (stage {:#x}) resolved to the depth "
                    "image {:#x} {} {}x{} levels {}; FindImage returned {:#x} {} {}x{}; {}",
                    GpuCheckpoint::WallClock(), FormatName(request.view_info.format),
                    request.info.size.width, request.info.size.height,
                    request.info.resources.levels, request.info.guest_address, info.pgm_hash,
                    used.info.guest_address, FormatName(used.info.pixel_format),
                    used.info.size.width, used.info.size.height, used.info.resources.levels,
                    found.info.guest_address, FormatName(found.info.pixel_format),
                    found.info.size.width, found.info.size.height,
                    redirected ? "redirected through the stencil/depth link" : "no redirect");
    }
}

// Searches again with the exact-format flag set and returns the new image even when it does not
// fit either; that case is counted and recorded as an anomaly, and the draw goes on. The request
// may be adjusted by the search, so the caller must keep using the same object.
ImageId RetryExactFormat(TextureCache& cache, ImageDesc& request, const VideoCore::Image& misfit) {
    const ImageId retried = cache.FindImage(request, true);
    VideoCore::Image& image = cache.GetImage(retried);
    cache.TouchImage(image);
    const bool still_bad = DepthImageMisfits(image.info, request);
    Count(RenderTrace::Counter::FormatRetry);
    if (still_bad) {
        Count(RenderTrace::Counter::StillNotFit);
    }
    Anomaly(RenderTrace::Anomaly::FormatRetry,
            fmt::format("want {} {}x{} at {:#x} -> {} {}x{} still_bad={}",
                        FormatName(request.view_info.format), request.info.size.width,
                        request.info.size.height, request.info.guest_address,
                        FormatName(image.info.pixel_format), image.info.size.width,
                        image.info.size.height, still_bad),
            still_bad);
    static std::atomic<u32> logged{0};
    if (logged.fetch_add(1, std::memory_order_relaxed) < 16) {
        LOG_WARNING(Render_Vulkan,
                    "[{}] texture {} {}x{} levels {} at {:#x}: image {:#x} {} {}x{} levels {} "
                    "cannot serve it; looked up again, now {:#x} {} {}x{} levels {}{}",
                    GpuCheckpoint::WallClock(), FormatName(request.view_info.format),
                    request.info.size.width, request.info.size.height,
                    request.info.resources.levels, request.info.guest_address,
                    misfit.info.guest_address, FormatName(misfit.info.pixel_format),
                    misfit.info.size.width, misfit.info.size.height, misfit.info.resources.levels,
                    image.info.guest_address, FormatName(image.info.pixel_format),
                    image.info.size.width, image.info.size.height, image.info.resources.levels,
                    still_bad ? " (still does not fit)" : "");
    }
    return retried;
}

// An image bound again by a resource that writes it, or a render target written as storage,
// takes the general layout for both uses.
void MarkBound(VideoCore::Image& image, bool written) {
    if ((image.binding_bits & (VideoCore::BoundAsTexture | VideoCore::BoundAsTarget)) != 0 &&
        written) {
        image.binding_bits |= VideoCore::ForceGeneral;
    }
    image.binding_bits |= VideoCore::BoundAsTexture;
}

} // Anonymous namespace

// Decides whether BindTextures can handle this stage on the helper without searching the cache,
// uploading, making views of new images or recording copies. One image that fails sends the whole
// stage back to the recording thread. Nothing is bound here, so a refusal needs no undoing.
bool Rasterizer::TexturesBindableOnHelper(const Shader::Info& info, const PreparedStage* stage) {
    const u64 generation = texture_cache->RegistrationGeneration();
    for (size_t i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        // Writing images changes layouts and binding bits that other bindings depend on, so such
        // stages stay on the recording thread.
        if (resource.is_written != 0) {
            return false;
        }
        const AmdGpu::Image tsharp =
            stage != nullptr ? stage->images[i] : AmdGpu::Image{resource.GetSharp(info)};
        // Ends up as a null descriptor, which needs no cache.
        if (tsharp.IsNull() || !tsharp.IsValid()) {
            continue;
        }
        const u64 hash =
            stage != nullptr ? stage->image_hashes[i] : ImageDescHash(tsharp, resource);
        const ImageDescCacheEntry& entry = CachedImageDescEntry(tsharp, resource, hash);
        // An entry that was just created or recycled holds the reset generation and fails here
        // too. So if three images compete for the two ways of one bucket, the stage is refused and
        // the helper does not bind from a lost entry.
        if (entry.found_generation != generation) {
            return false;
        }
        texture_cache->TouchImage(texture_cache->GetImage(entry.image));
        bool redirected = false;
        const ImageId image_id = FollowDepthLink(*texture_cache, entry.image, redirected);
        const VideoCore::Image& image = texture_cache->GetImage(image_id);
        // The stencil copy is recorded where the draw is.
        if (redirected &&
            StencilReadAsUnorm(image, texture_cache->GetImage(entry.image), entry.request)) {
            return false;
        }
        // Either state would make the binder look the image up again or refresh its contents,
        // which belongs to the recording thread.
        if ((image.binding_bits & VideoCore::NeedsRebind) != 0 ||
            !texture_cache->IsUpToDate(image_id)) {
            return false;
        }
        // Scene proxies are bound where they can be made.
        if (image.scene_proxy && !Disabled(SceneProxiesOff)) {
            return false;
        }
        // The upscaler swaps the view of this image while binding, so the swap is left to the
        // recording thread.
        if (SampledRedirectArmed(temporal_upscaler.get(), image_id)) {
            return false;
        }
    }
    return true;
}

// Proxies stand in for scene images only while the scene is rasterised at a size other than
// 1920x1080; at that size the native image is used.
bool Rasterizer::ProxiesPossible() const {
    return scene_targets && !Disabled(SceneProxiesOff) &&
           scene_targets->raster_size != SceneResolution::Size{1920, 1080};
}

void Rasterizer::TraceNativeRead(const Shader::Info& info, const Shader::ImageResource& resource,
                                 const VideoCore::Image& image, u32 levels) const {
    if (!scene_debug || !image.scene_proxy) {
        return;
    }
    std::printf("Scene native read: %s %016llx %s %ux%u needs_native %d written %d bindings %u "
                "mip_fallback %d\n",
                info.l_stage == Shader::SwStage::Compute ? "cs" : "gfx",
                static_cast<unsigned long long>(info.pgm_hash),
                FormatName(image.info.pixel_format).c_str(), image.info.size.width,
                image.info.size.height, resource.sampling_flag != 0 ? 1 : 0,
                resource.is_written != 0 ? 1 : 0, levels, static_cast<int>(resource.mip_mode));
}

// Binds all images of a stage from an earlier recording of the same set. True means handled, but
// the caller must still look at state.overflow. False with a null set means that this stage cannot
// use sets; false with a set hands back a slot the slow path should record into.
bool Rasterizer::BindTexturesFromSet(const Shader::Info& info, const u64* image_hashes,
                                     bool& barriers, TextureSet*& set) {
    set = nullptr;
    const size_t count = info.images.size();
    // A running frame capture also turns this off, because sampled images are reported to it in
    // the slow path.
    if (image_hashes == nullptr || count == 0 || count > TextureSet::MaxImages ||
        Disabled(TextureSetsOff) ||
        FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle) {
        return false;
    }
    // A set stores one plain view per image, so written images and per-level or fixed-level
    // resources cannot be described by it.
    for (const Shader::ImageResource& resource : info.images) {
        if (resource.is_written != 0 || resource.mip_mode != 0) {
            return false;
        }
    }
    BindingState& state = *binding;
    const size_t hash_bytes = count * sizeof(u64);
    // The stage's address seeds the hash, so equal textures used by two stages get different keys.
    // The lowest bit is forced to 1, which makes 0 free to mark a discarded slot.
    const u64 key = XXH3_64bits_withSeed(image_hashes, hash_bytes,
                                         reinterpret_cast<u64>(&info)) |
                    1;
    TextureSet& slot = state.texture_sets[key % BindingState::NumTextureSets];
    set = &slot;
    const u64 generation = texture_cache->RegistrationGeneration();
    const u64 scene_generation = scene_targets ? scene_targets->Generation() : 0;
    // The key is a hash, so the stage, the count and the image hashes are compared as well. The
    // two generations catch images registered or removed in the cache and changes to the scene
    // targets. A slot that was claimed but not completed has count 0 and cannot match, since an
    // empty stage has already returned.
    if (slot.key != key || slot.info != &info || slot.count != count ||
        slot.generation != generation || slot.scene_generation != scene_generation ||
        std::memcmp(slot.image_hashes.data(), image_hashes, hash_bytes) != 0) {
        ++texture_set_stats[1];
        // Index 0 counts hits and 1 all misses. The rest split the misses: 2 for another key in
        // the slot, 3 for a changed registration generation, 5 for the same key and generation
        // with something else different, and 4, further down, for a set that matched but whose
        // images no longer qualify.
        ++texture_set_stats[slot.key != key              ? 2
                            : slot.generation == generation ? 5
                                                            : 3];
        // Claims the slot for the new set but leaves it invalid. BindTextures completes it by
        // writing the generation and the count after all records are in place.
        slot.key = key;
        slot.info = &info;
        slot.count = 0;
        slot.generation = ~0ull;
        std::memcpy(slot.image_hashes.data(), image_hashes, hash_bytes);
        return false;
    }
    const bool proxies_off = Disabled(SceneProxiesOff);
    // All images are checked before the first is bound. A failure halfway can then fall back to
    // the slow path with the binding state still untouched.
    for (u32 k = 0; k < count; ++k) {
        const TextureSet::Record& record = slot.records[k];
        if (!record.image) {
            continue;
        }
        // A stencil image linked to its depth image after the set was recorded is served by
        // the depth image now.
        bool redirected = false;
        if (FollowDepthLink(*texture_cache, record.image, redirected) != record.image) {
            ++texture_set_stats[1];
            ++texture_set_stats[4];
            slot.generation = ~0ull;
            return false;
        }
        VideoCore::Image& image = texture_cache->GetImage(record.image);
        texture_cache->TouchImage(image);
        // Works both ways: a recorded proxy must still be allowed and current for its level range,
        // and a recorded native view is outdated once its image has a proxy to offer.
        const bool proxy_stale =
            record.proxy ? proxies_off || !scene_targets ||
                               !scene_targets->ProxyCurrent(image, record.range.base.level,
                                                            record.range.extent.levels)
                         : !proxies_off && image.scene_proxy;
        // The recorded view belongs to one backing, so a replaced backing invalidates it. An image
        // that is also a render target needs another layout, and one that is out of date needs a
        // refresh; neither can come from the record. Wiping the generation makes the next lookup
        // miss as well, unless the slow path records the set anew.
        if (image.current_backing != record.backing ||
            (image.binding_bits & (VideoCore::BoundAsTarget | VideoCore::NeedsRebind)) != 0 ||
            !texture_cache->IsUpToDate(record.image) || proxy_stale ||
            SampledRedirectArmed(temporal_upscaler.get(), record.image)) {
            ++texture_set_stats[1];
            ++texture_set_stats[4];
            slot.generation = ~0ull;
            return false;
        }
    }

    ++texture_set_stats[0];
    // On a hit there is nothing to record, so the caller must not receive the slot.
    set = nullptr;
    for (u32 k = 0; k < count; ++k) {
        const TextureSet::Record& record = slot.records[k];
        if (Full(state.image_infos) || (record.image && Full(state.bound_images))) {
            state.overflow = true;
            return true;
        }
        if (!record.image) {
            state.image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            continue;
        }
        VideoCore::Image& image = texture_cache->GetImage(record.image);
        // The hit skips the cache search, so the image's use by this tick and its place among
        // recently used images are noted here.
        image.gpu_tick = scheduler->CurrentTick();
        texture_cache->TouchImage(image);
        image.binding_bits |= VideoCore::BoundAsTexture;
        state.bound_images.push_back(record.image);
        image.role_bits |= VideoCore::UsedAsTexture;
        if (record.proxy) {
            state.image_infos.push_back(
                {{}, record.view, scene_targets->PrepareSample(image, record.range.base.level)});
            ++scene_proxy_samples;
            continue;
        }
        const vk::ImageLayout layout = image.info.props.is_depth
                                           ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                                           : vk::ImageLayout::eShaderReadOnlyOptimal;
        // The view can be reused, but the layout cannot be assumed: the image may have been
        // rendered to since the set was recorded.
        barriers |= runtime->Transit(&image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                     vk::AccessFlagBits2::eShaderRead, record.range);
        state.image_infos.push_back({{}, record.view, layout});
    }
    return true;
}

// Two passes over the stage's images. The first finds an image for every binding and marks how it
// is used; the second chooses layouts and views. They cannot be merged, because the right layout
// depends on all uses of an image, and a later lookup can force an earlier image to be looked up
// again.
void Rasterizer::BindTextures(const Shader::Info& info, const PreparedStage* stage,
                              Shader::Backend::Bindings& bindings, u32& binding_index,
                              bool& barriers, bool on_helper) {
    BindingState& state = *binding;
    const size_t start = state.image_infos.size();
    // Without a prepared stage the T#s are read here, once, for the set and the lookups. With
    // the helper on they are not: its draws rely on the request memo, which a set hit skips.
    std::array<AmdGpu::Image, TextureSet::MaxImages> read_sharps;
    std::array<u64, TextureSet::MaxImages> read_hashes;
    const AmdGpu::Image* sharps = stage != nullptr ? stage->images : nullptr;
    const u64* hashes = stage != nullptr ? stage->image_hashes : nullptr;
    if (stage == nullptr && !on_helper && !bind_helper.Enabled() &&
        info.images.size() <= TextureSet::MaxImages) {
        for (size_t i = 0; i < info.images.size(); ++i) {
            const Shader::ImageResource& resource = info.images[i];
            read_sharps[i] = AmdGpu::Image{resource.GetSharp(info)};
            read_hashes[i] = ImageDescHash(read_sharps[i], resource);
        }
        sharps = read_sharps.data();
        hashes = read_hashes.data();
    }
    TextureSet* set = nullptr;
    if (!on_helper && BindTexturesFromSet(info, hashes, barriers, set)) {
        if (state.overflow) {
            return;
        }
        // One write with one descriptor per image is enough, since sets hold no per-level
        // resources.
        for (size_t r = 0; r < info.images.size(); ++r) {
            state.set_writes[binding_index++] = vk::WriteDescriptorSet{
                .dstSet = {},
                .dstBinding = bindings.unified++,
                .dstArrayElement = 0,
                .descriptorCount = 1,
                .descriptorType = vk::DescriptorType::eSampledImage,
                .pImageInfo = &state.image_infos[start + r],
            };
        }
        BindSamplers(info, stage, bindings, binding_index);
        return;
    }
    // A set is recorded only when every binding is a plain sampled one.
    bool recordable = set != nullptr;
    const auto discard_set = [&] {
        if (set != nullptr) {
            // Keys are odd, so 0 cannot match and the slot is recorded anew when the set comes
            // back.
            set->key = 0;
        }
    };
    state.new_image_descs.clear();
    state.texture_lookups.clear();
    state.texture_views.clear();
    state.texture_scratch.clear();
    // Releases the memo entries that the previous call had pinned with its own generation. The
    // lists cleared above point into one another and into those entries, so they have to be
    // emptied together with this step.
    ++state.texture_bind_generation;
    boost::container::static_vector<u32, BindingState::MaxImages> counts;
    const bool proxies_possible = !on_helper && ProxiesPossible();

    // Queues a binding with an empty image id; the second pass turns it into a null descriptor.
    // Going through the lists keeps the image infos in step with counts.
    const auto add_null = [&](bool written) {
        if (Full(state.texture_lookups) || Full(state.new_image_descs)) {
            state.overflow = true;
            discard_set();
            return false;
        }
        ImageDesc& request = state.new_image_descs.emplace_back();
        request.flag = true;
        state.texture_lookups.push_back({ImageId{}, &request, written, false});
        state.texture_views.push_back(nullptr);
        return true;
    };

    // First pass: one lookup per binding.
    for (size_t i = 0; i < info.images.size(); ++i) {
        const Shader::ImageResource& resource = info.images[i];
        const AmdGpu::Image tsharp =
            sharps != nullptr ? sharps[i] : AmdGpu::Image{resource.GetSharp(info)};
        const bool written = resource.is_written != 0;
        // The T# stores the address in units of 256 bytes: 0x1234 stands for guest address
        // 0x123400.
        const VAddr address = tsharp.base_address() << 8;
        if (WarnMetaTexture() && texture_cache->FindMeta(address)) {
            LOG_WARNING(Render_Vulkan, "Unexpected metadata read by a shader (texture)");
        }
        const u32 levels = ImageBindingCount(tsharp, resource.mip_mode);
        const bool null = tsharp.IsNull();
        const bool valid = !null && tsharp.IsValid();
        // A per-level resource whose last level lies below its base binds null descriptors.
        const bool no_levels = resource.mip_mode == 1 && tsharp.last_level() < tsharp.base_level();
        if (!valid || no_levels) {
            if (!null && !valid) {
                const u32 dfmt = static_cast<u32>(tsharp.GetDataFmt());
                const u32 nfmt = static_cast<u32>(tsharp.GetNumberFmt());
                LOG_WARNING(Render_Vulkan,
                            "Rejecting invalid T# address={:#x}, pitch={}, width={}, "
                            "data_format={}, num_format={}",
                            address, tsharp.pitch_field(), tsharp.width_field(), dfmt, nfmt);
                Count(RenderTrace::Counter::InvalidTsharp);
                Anomaly(RenderTrace::Anomaly::InvalidTsharp,
                        fmt::format("addr={:#x} w={} pitch={} dfmt={} nfmt={}", address,
                                    tsharp.width_field(), tsharp.pitch_field(), dfmt, nfmt),
                        false);
            }
            // The shader declares an array of this many descriptors, so an unusable T# needs as
            // many null entries, not one.
            for (u32 j = 0; j < levels; ++j) {
                if (!add_null(written)) {
                    return;
                }
            }
            counts.push_back(levels);
            continue;
        }
        // Only a plain sampled read through a single descriptor may be served by a scene proxy.
        // The final choice is made in the second pass, once all uses of the image are known.
        const bool scene_candidate = proxies_possible && levels == 1 &&
                                     resource.sampling_flag == 0 && !written &&
                                     resource.mip_mode == 0;
        const u64 hash = hashes != nullptr ? hashes[i] : ImageDescHash(tsharp, resource);
        ImageDescCacheEntry& entry = CachedImageDescEntry(tsharp, resource, hash);
        for (u32 j = 0; j < levels; ++j) {
            if (Full(state.texture_lookups) || Full(state.new_image_descs)) {
                state.overflow = true;
                discard_set();
                return;
            }
            // The image found last time is taken as it is while no image has been registered or
            // removed since. Resources that pick a level change the request, so they search each
            // time.
            const bool memoised = resource.mip_mode == 0 &&
                                  entry.found_generation == texture_cache->RegistrationGeneration() &&
                                  !Disabled(MemoisedBindingOff);
            ImageId found_id;
            ImageDesc* request;
            if (memoised) {
                // Pins the entry: the lookup below points at its found_request and view memo, and
                // CachedImageDescEntry must not recycle it during this call.
                entry.bind_generation = state.texture_bind_generation;
                found_id = entry.image;
                request = &entry.found_request;
                state.texture_views.push_back(&entry);
                VideoCore::Image& image = texture_cache->GetImage(found_id);
                image.gpu_tick = scheduler->CurrentTick();
                texture_cache->TouchImage(image);
            } else {
                request = &state.new_image_descs.emplace_back(entry.request);
                state.texture_views.push_back(nullptr);
                // Applied to the copy, so the memoised request keeps the full level range. With a
                // base level of 2, mode 2 and a constant level of 1 give level 3 alone; mode 1
                // with three levels gives the single-level views 2, 3 and 4.
                if (resource.mip_mode == 2) {
                    request->view_info.range.base.level += resource.constant_mip_level;
                    request->view_info.range.extent.levels = 1;
                } else if (resource.mip_mode == 1) {
                    request->view_info.range.base.level += j;
                    request->view_info.range.extent.levels = 1;
                }
                // The result is memoised only if the search itself registered or removed nothing,
                // because otherwise it might be outdated at once. An entry pinned earlier in this
                // call is also left alone, as a lookup still points into it.
                const u64 generation = texture_cache->RegistrationGeneration();
                found_id = texture_cache->FindImage(*request, false);
                if (resource.mip_mode == 0 &&
                    texture_cache->RegistrationGeneration() == generation &&
                    entry.bind_generation != state.texture_bind_generation) {
                    entry.found_generation = generation;
                    entry.image = found_id;
                    entry.found_request = *request;
                    entry.view_memo = {};
                }
                texture_cache->TouchImage(texture_cache->GetImage(found_id));
            }
            bool redirected = false;
            ImageId image_id = FollowDepthLink(*texture_cache, found_id, redirected);
            const VideoCore::Image& found = texture_cache->GetImage(found_id);
            if (DepthImageMisfits(texture_cache->GetImage(image_id).info, *request)) {
                const VideoCore::Image& used = texture_cache->GetImage(image_id);
                ReportDepthAsColor(info, found, used, *request, redirected);
                if (!memoised) {
                    image_id = RetryExactFormat(*texture_cache, *request, used);
                    // Without this the misfit stored a moment ago would be used again at the next
                    // bind, with no search.
                    entry.found_generation = ~0ull;
                }
            }
            if (redirected && !written &&
                StencilReadAsUnorm(texture_cache->GetImage(image_id), found, *request)) {
                // The stencil contents go into the plane's own image, which is then bound in place
                // of the depth image. The copy has to be made at each bind, so the set must not be
                // recorded.
                runtime->CopyStencilToColor(&texture_cache->GetImage(image_id),
                                            &texture_cache->GetImage(found_id));
                image_id = found_id;
                recordable = false;
            }
            if (!scene_candidate) {
                TraceNativeRead(info, resource, texture_cache->GetImage(image_id), levels);
            }
            state.texture_lookups.push_back({image_id, request, written, scene_candidate});
            // Done for all bindings before a layout is picked, so that an image read in one slot
            // and written in a later one gets the general layout in both.
            MarkBound(texture_cache->GetImage(image_id), written);
        }
        counts.push_back(levels);
    }

    // Second pass: views, layouts and descriptors.
    for (size_t k = 0; k < state.texture_lookups.size(); ++k) {
        BindingState::TextureLookup& lookup = state.texture_lookups[k];
        if (Full(state.image_infos) || Full(state.bound_images)) {
            state.overflow = true;
            discard_set();
            return;
        }
        if (!lookup.image) {
            state.image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            if (recordable && k < TextureSet::MaxImages) {
                set->records[k] = {};
            }
            continue;
        }
        VideoCore::Image* image = &texture_cache->GetImage(lookup.image);
        texture_cache->TouchImage(*image);
        // The image was replaced after its lookup in the first pass. The stale binding bits are
        // cleared, and the request is copied before the new search because the old one may live in
        // a memo entry that other bindings share. The view memo is dropped for the same reason.
        if ((image->binding_bits & VideoCore::NeedsRebind) != 0) {
            image->binding_bits &= ~BindingBitsMask;
            if (Full(state.new_image_descs)) {
                state.overflow = true;
                discard_set();
                return;
            }
            lookup.request = &state.new_image_descs.emplace_back(*lookup.request);
            lookup.image = texture_cache->FindImage(*lookup.request, false);
            state.texture_views[k] = nullptr;
            recordable = false;
            image = &texture_cache->GetImage(lookup.image);
        }
        state.bound_images.push_back(lookup.image);
        texture_cache->TouchImage(*image);
        if (!image->HasImage()) {
            // Larger than the device allows: no Vulkan image to view.
            WarnImageless(*image);
            state.image_infos.push_back({{}, {}, vk::ImageLayout::eGeneral});
            recordable = false;
            continue;
        }
        auto* memo = state.texture_views[k] ? &state.texture_views[k]->view_memo : nullptr;
        const VideoCore::ImageView& view =
            texture_cache->FindTexture(lookup.image, *lookup.request, memo, !on_helper);
        const bool storage = lookup.request->type == TextureCache::BindingType::Storage;
        const bool is_depth = image->info.props.is_depth;
        vk::ImageLayout layout;
        // Plain means that the image is neither a target of the current pass nor forced to the
        // general layout. Proxies, recorded sets and the read-only layouts of color images depend
        // on it.
        const bool plain = (image->binding_bits &
                            (VideoCore::BoundAsTarget | VideoCore::ForceGeneral)) == 0;
        if (lookup.scene_candidate && !storage && plain &&
            !SampledRedirectArmed(temporal_upscaler.get(), lookup.image)) {
            // An empty result is normal and leads on to the native image below.
            if (const auto proxy = scene_targets->SampleProxy(*image, lookup.request->view_info)) {
                image->role_bits |= VideoCore::UsedAsTexture;
                state.image_infos.push_back({{}, proxy->view, proxy->layout});
                if (recordable && k < TextureSet::MaxImages) {
                    set->records[k] = {lookup.image, proxy->view, image->current_backing,
                                       lookup.request->view_info.range, true};
                }
                ++scene_proxy_samples;
                continue;
            }
        }
        if (recordable && k < TextureSet::MaxImages) {
            set->records[k] = {lookup.image, view.image_view, image->current_backing,
                               lookup.request->view_info.range, false};
        }
        recordable = recordable && plain && !storage;
        if (!plain && !is_depth) {
            // An image that is both target and texture uses the feedback loop layout where the
            // device has it. If it is also forced to general, because a shader writes it as
            // storage, or the device lacks the layout, the general layout serves all uses. No
            // range is given here, unlike below, so the transition is not limited to the sampled
            // levels.
            if ((image->binding_bits & (VideoCore::BoundAsTarget | VideoCore::ForceGeneral)) ==
                    VideoCore::BoundAsTarget &&
                instance->IsAttachmentFeedbackLoopSupported()) {
                layout = vk::ImageLayout::eAttachmentFeedbackLoopOptimalEXT;
                barriers |= runtime->Transit(image, layout,
                                             vk::PipelineStageFlagBits2::eAllGraphics,
                                             vk::AccessFlagBits2::eShaderRead);
            } else {
                layout = vk::ImageLayout::eGeneral;
                barriers |= runtime->Transit(image, layout,
                                             vk::PipelineStageFlagBits2::eAllCommands,
                                             vk::AccessFlagBits2::eShaderRead |
                                                 vk::AccessFlagBits2::eShaderWrite);
            }
        } else if (storage) {
            layout = vk::ImageLayout::eGeneral;
            barriers |= runtime->Transit(
                image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                vk::AccessFlagBits2::eShaderRead | vk::AccessFlagBits2::eShaderWrite,
                lookup.request->view_info.range);
        } else {
            layout = is_depth ? vk::ImageLayout::eDepthStencilReadOnlyOptimal
                              : vk::ImageLayout::eShaderReadOnlyOptimal;
            barriers |= runtime->Transit(image, layout, vk::PipelineStageFlagBits2::eAllCommands,
                                         vk::AccessFlagBits2::eShaderRead,
                                         lookup.request->view_info.range);
        }
        image->role_bits |= storage ? VideoCore::UsedAsStorage : VideoCore::UsedAsTexture;
        vk::ImageView view_handle = view.image_view;
        if (temporal_upscaler && temporal_upscaler->enabled) {
            // May replace the view and the layout with those of the upscaler's own image. It
            // therefore comes after the native transition and before the descriptor is stored.
            temporal_upscaler->RedirectSampled(lookup.image, view.info, view_handle, layout);
        }
        state.image_infos.push_back({{}, view_handle, layout});
        if (FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle) {
            const VideoCore::SubresourceRange& range = view.info.range;
            FrameCapture::Sampled(image->info, lookup.storage, range.base.level,
                                  range.extent.levels, range.base.layer, range.extent.layers);
        }
    }

    // The generations are taken at the end, since lookups in this call may have registered images.
    // Filling them in together with the count is what makes the slot valid for the next bind.
    if (recordable && state.texture_lookups.size() == info.images.size()) {
        set->generation = texture_cache->RegistrationGeneration();
        set->scene_generation = scene_targets ? scene_targets->Generation() : 0;
        set->count = static_cast<u32>(info.images.size());
    } else {
        discard_set();
    }

    // One write per resource: a per-level resource is one array of its levels.
    size_t at = start;
    for (size_t r = 0; r < counts.size(); ++r) {
        const bool written = info.images[r].is_written != 0;
        // Example: with start 4 and counts 1, 3, 1, the writes point at image infos 4, 5 and 8.
        // The binding number also advances by the count, so after a three-level resource the next
        // one is three numbers further on.
        state.set_writes[binding_index++] = vk::WriteDescriptorSet{
            .dstSet = {},
            .dstBinding = bindings.unified,
            .dstArrayElement = 0,
            .descriptorCount = counts[r],
            .descriptorType =
                written ? vk::DescriptorType::eStorageImage : vk::DescriptorType::eSampledImage,
            .pImageInfo = &state.image_infos[at],
        };
        at += counts[r];
        bindings.unified += counts[r];
    }
    BindSamplers(info, stage, bindings, binding_index);
}

// Compute dispatches performed on cached images instead of being run.

namespace {

// The compute stage of a dispatch the image recognisers consider: 64 threads
// per group, two buffers and no image.
const Shader::Info* TwoBufferStage(const Pipeline* pipeline,
                                   const AmdGpu::ComputeProgram& program) {
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    // The low half of the register holds the thread count in x; the other bits are ignored.
    if ((program.num_thread_x & 0xFFFF) != 64 || info.buffers.size() != 2 ||
        !info.images.empty()) {
        return nullptr;
    }
    return &info;
}

} // Anonymous namespace

// Recognises a shader that copies one formatted buffer to another over memory that backs two
// cached images, and performs it as an image copy. True means that the copy is recorded and the
// dispatch must be dropped. The tests run from cheap to costly, with the cache searches last.
bool Rasterizer::IsComputeImageCopy(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const AmdGpu::ComputeProgram& program = RecordingComputeProgram();
    const Shader::Info* stage = TwoBufferStage(pipeline, program);
    if (stage == nullptr) {
        return false;
    }
    const Shader::Info& info = *stage;
    const Shader::BufferResource& first = info.buffers[0];
    const Shader::BufferResource& second = info.buffers[1];
    // Both must be typed buffers, and exactly one of them written; two writers or two readers are
    // no copy.
    if (first.is_formatted == 0 || second.is_formatted == 0 ||
        (first.is_written != 0) == (second.is_written != 0)) {
        return false;
    }
    const auto sharp0 = AmdGpu::Buffer::FromWords(first.GetSharp(info));
    const auto sharp1 = AmdGpu::Buffer::FromWords(second.GetSharp(info));
    const u64 size = BufferSizeOf(sharp0);
    // The dispatch has to cover the buffer exactly. With 64 threads per group, 256 bytes per group
    // mean 4 bytes per thread: a buffer of 8294400 bytes needs 32400 groups in x.
    if (size != BufferSizeOf(sharp1) || program.dim_x != size / 256) {
        return false;
    }
    const ImageId id0 = texture_cache->FindImageFromRange(sharp0.base_address(), size, true);
    const ImageId id1 = texture_cache->FindImageFromRange(sharp1.base_address(), size, false);
    if (!id0 || !id1) {
        return false;
    }
    VideoCore::Image& image0 = texture_cache->GetImage(id0);
    VideoCore::Image& image1 = texture_cache->GetImage(id1);
    texture_cache->TouchImage(image0);
    texture_cache->TouchImage(image1);
    // Both images must fill the whole range and share pitch and texel size. Otherwise copying
    // linear memory and copying texels would give different results.
    if (image0.info.guest_size != size || image1.info.guest_size != size ||
        image0.info.pitch != image1.info.pitch || image0.info.num_bits != image1.info.num_bits) {
        return false;
    }
    const bool first_read = first.is_written == 0;
    runtime->CopyColorAndDepth(first_read ? &image0 : &image1, first_read ? &image1 : &image0);
    return true;
}

// Recognises a dispatch that writes nothing but metadata surfaces and drops it, noting the clear
// in the metadata table instead. A dispatch that also reads a known metadata surface is not a
// clear and runs as usual.
bool Rasterizer::IsComputeMetaClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const Shader::Info& info = pipeline->GetStage(Shader::SwStage::Compute);
    auto& metas = texture_cache->MetaTable();
    bool any_written = false;
    TextureCache::MetaDataInfo* first_meta = nullptr;
    for (const Shader::BufferResource& resource : info.buffers) {
        if (resource.buffer_kind != Shader::BufferType::Guest) {
            continue;
        }
        const VAddr address = AmdGpu::Buffer::FromWords(resource.GetSharp(info)).base_address();
        const auto it = metas.find(address);
        if (resource.is_written == 0) {
            if (it != metas.end()) {
                return false;
            }
            continue;
        }
        any_written = true;
        // Skipped only when everything the dispatch writes is a metadata surface.
        if (it == metas.end()) {
            return false;
        }
        if (first_meta == nullptr) {
            first_meta = &it.value();
        }
    }
    if (!any_written || info.has_bitwise_xor) {
        return false;
    }
    // first_meta cannot be null here: any_written is set, and a written buffer without a table
    // entry has already returned.
    first_meta->clear_mask = ~0u;
    LOG_TRACE(Render_Vulkan, "Metadata update skipped");
    return true;
}

// Recognises a shader that fills a typed buffer with one 16-byte value over the memory of a cached
// color image, and clears the image instead. The order is fixed: buffer 0 is the value, untyped
// and read; buffer 1 is the target, typed and written.
bool Rasterizer::IsComputeImageClear(const Pipeline* pipeline) {
    if (!pipeline->IsCompute()) {
        return false;
    }
    const AmdGpu::ComputeProgram& program = RecordingComputeProgram();
    const Shader::Info* stage = TwoBufferStage(pipeline, program);
    if (stage == nullptr) {
        return false;
    }
    const Shader::Info& info = *stage;
    const Shader::BufferResource& value_buffer = info.buffers[0];
    const Shader::BufferResource& target_buffer = info.buffers[1];
    if (value_buffer.is_formatted != 0 || value_buffer.is_written != 0 ||
        target_buffer.is_formatted == 0 || target_buffer.is_written == 0) {
        return false;
    }
    const auto value_sharp = AmdGpu::Buffer::FromWords(value_buffer.GetSharp(info));
    const auto target_sharp = AmdGpu::Buffer::FromWords(target_buffer.GetSharp(info));
    u32 data_format = target_sharp.data_format();
    // Formats 7 and 8 are looked up as 6 and 9; all others pass through unchanged. The resulting
    // bit count is used both for the size test and to match the image.
    data_format = data_format == 7 ? 6 : data_format == 8 ? 9 : data_format;
    const u32 bits = AmdGpu::NumBitsPerBlock(static_cast<AmdGpu::DataFormat>(data_format));
    // Each group fills 128 elements. At 32 bits and 16200 groups in x that is 4 * 16200 * 128 =
    // 8294400 bytes, which must equal the target's size. A format without a bit count gives 0 and
    // is refused.
    const u64 size = u64{bits / 8} * program.dim_x * 128;
    if (BufferSizeOf(value_sharp) != 16 || BufferSizeOf(target_sharp) != size || size == 0) {
        return false;
    }
    // The clear value must be what the CPU wrote: a GPU-written value is not known yet.
    if (buffer_cache->IsRegionGpuModified(value_sharp.base_address(), 16)) {
        return false;
    }
    const ImageId id = texture_cache->FindImageFromRange(target_sharp.base_address(), size, false);
    if (!id) {
        return false;
    }
    VideoCore::Image& image = texture_cache->GetImage(id);
    texture_cache->TouchImage(image);
    if (image.info.guest_size != size || image.info.num_bits != bits || image.info.props.is_depth) {
        return false;
    }
    vk::ClearValue clear{};
    // Copies the raw 16 bytes into the color union, with no conversion to the image's format.
    Core::MemoryManager::Instance()->CopySparseMemory(
        value_sharp.base_address(), reinterpret_cast<u8*>(&clear.color), sizeof(clear.color));
    const VideoCore::SubresourceRange range{
        .base = {.level = 0, .layer = 0},
        .extent = {.levels = image.info.resources.levels, .layers = image.info.resources.layers},
    };
    runtime->ClearImage(&image, range, clear);
    return true;
}

// Vertex and index buffers.

bool Rasterizer::ResolveVertexBuffers(const GraphicsPipeline& pipeline,
                                      const PreparedDraw* prepared) {
    BindingState& state = *binding;
    state.num_vertex_bindings = 0;
    state.vertex_buffers.clear();
    state.vertex_offsets.clear();
    state.vertex_sizes.clear();
    state.vertex_strides.clear();
    state.vertex_attributes.clear();
    state.vertex_binding_descs.clear();
    const AmdGpu::Regs& regs = RecordingRegs();
    VertexInputList<vk::VertexInputBindingDivisorDescriptionEXT> divisors;
    VertexInputList<AmdGpu::Buffer> guest_buffers;
    const auto& fetch = pipeline.GetFetchShader();
    // Inputs prepared ahead are trusted only when the draw's preparation has finished, their
    // attribute count fits this pipeline's fetch shader, and the device takes vertex input as
    // dynamic state. If one condition fails, everything is derived from the fetch shader again.
    const PreparedVertexInputs* inputs =
        prepared != nullptr && prepared->Status() == PreparedDraw::Ready &&
                prepared->vertex_inputs.valid && instance->IsVertexInputDynamicStateSupported() &&
                fetch.has_value() &&
                prepared->vertex_inputs.num_attributes == fetch->attributes.size() &&
                !Disabled(PreparedStagesOff)
            ? &prepared->vertex_inputs
            : nullptr;
    if (inputs != nullptr) {
        ASSERT(inputs->num_attributes <= guest_buffers.capacity() &&
               inputs->num_ranges <= VertexRanges{}.capacity());
        state.vertex_attributes.assign(inputs->attributes,
                                       inputs->attributes + inputs->num_attributes);
        state.vertex_binding_descs.assign(inputs->bindings,
                                          inputs->bindings + inputs->num_attributes);
        guest_buffers.assign(inputs->buffers, inputs->buffers + inputs->num_attributes);
    } else if (!pipeline.GetVertexInputs(state.vertex_attributes, state.vertex_binding_descs,
                                         divisors, guest_buffers,
                                         regs[AmdGpu::Regs::VgtInstanceStepRate0],
                                         regs[AmdGpu::Regs::VgtInstanceStepRate1])) {
        return false;
    }
    // A draw without vertex buffers is fine. The binding count is already 0, so no buffers will be
    // bound.
    if (state.vertex_binding_descs.empty()) {
        return true;
    }
    if (motion_draw && !guest_buffers.empty()) {
        // Identifies the object by its vertex buffer descriptions, so the same mesh gets the same
        // key in the next frame as long as they do not change.
        motion_key = inputs != nullptr ? inputs->hash
                                       : XXH3_64bits(guest_buffers.data(),
                                                     guest_buffers.size() * sizeof(AmdGpu::Buffer));
    }
    VertexRanges ranges;
    if (inputs != nullptr) {
        for (u32 i = 0; i < inputs->num_ranges; ++i) {
            ranges.push_back({.begin = inputs->ranges[i].begin, .end = inputs->ranges[i].end});
        }
    } else {
        MergeVertexRanges({guest_buffers.data(), guest_buffers.size()}, ranges);
    }
    u32 next_range = 0;
    for (VertexRange& range : ranges) {
        // Keeps the part of the range that is mapped and fits a 32-bit size. A range with nothing
        // mapped is left without a buffer, and its bindings turn into null buffers below.
        range.size = std::min<u64>(
            Core::MemoryManager::Instance()->ClampRangeSize(range.begin, range.end - range.begin),
            ~u32{0});
        if (range.size == 0) {
            continue;
        }
        const auto [buffer, offset] =
            buffer_cache->ObtainBuffer(range.begin, static_cast<u32>(range.size), false, false);
        range.buffer = buffer;
        range.offset = offset;
        if (buffer != nullptr) {
            barriers_pending |= runtime->IsBufferAccessed(buffer, offset, range.size, false);
        }
    }
    const bool capture_notes =
        gbuffer_pass && FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle;
    for (const AmdGpu::Buffer& guest : guest_buffers) {
        const u64 size = BufferSizeOf(guest);
        const VAddr base = guest.base_address();
        if (capture_notes) {
            std::array<char, 96> note{};
            std::snprintf(note.data(), note.size(), "\n  gb vb at %#llx size %u stride %u",
                          static_cast<unsigned long long>(base), static_cast<u32>(size),
                          guest.stride());
            FrameCapture::Note(note.data());
        }
        vk::Buffer handle{};
        u64 offset = 0;
        u64 bound_size = size;
        if (base != 0 && size != 0) {
            const VertexRange* range = nullptr;
            if (inputs == nullptr) {
                range = FindVertexRange(ranges, base);
            } else if (const u32 index = inputs->range_index[next_range++];
                       index < ranges.size()) {
                range = &ranges[index];
            }
            ASSERT(range != nullptr);
            bound_size = VertexBindingSize(*range, base, size);
            if (range->buffer != nullptr && bound_size != 0) {
                handle = range->buffer->Handle();
                // Rebases the guest address to the cached buffer: a range that begins at 0x1000
                // and sits at offset 0x400 puts a binding at 0x1020 at offset 0x420.
                offset = base - range->begin + range->offset;
            }
        }
        state.vertex_buffers.push_back(handle);
        state.vertex_offsets.push_back(offset);
        // A null buffer takes the whole size, as Vulkan asks of it.
        state.vertex_sizes.push_back(handle ? bound_size : VK_WHOLE_SIZE);
        state.vertex_strides.push_back(guest.stride());
    }
    state.num_vertex_bindings = static_cast<u32>(guest_buffers.size());
    return true;
}

// Stores the index buffer of a direct draw without recording anything. The state is cleared first,
// so on each early return a null handle remains and EmitIndexBuffer binds nothing, not the
// previous draw's buffer.
void Rasterizer::ResolveIndexBuffer(u32 index_offset) {
    BindingState& state = *binding;
    const IndexBufferRange range = ResolveIndexRange(RecordingRegs(), index_offset);
    state.index_type = range.type;
    state.index_buffer = vk::Buffer{};
    state.index_offset = 0;
    const u64 size = std::min<u64>(range.size, ~u32{0});
    if (range.address == 0 || size == 0) {
        return;
    }
    const auto [buffer, offset] =
        buffer_cache->ObtainBuffer(range.address, static_cast<u32>(size), false, false);
    if (buffer == nullptr) {
        LOG_WARNING(Render_Vulkan, "Index buffer {:#x} of {} bytes is not bound", range.address,
                    size);
        return;
    }
    barriers_pending |= runtime->IsBufferAccessed(buffer, offset, size, false);
    state.index_buffer = buffer->Handle();
    state.index_offset = offset;
}

void Rasterizer::EmitVertexBuffers() {
    BindingState& state = *binding;
    const u32 count = state.num_vertex_bindings;
    const u64 descs = state.vertex_binding_descs.size();
    const u64 attribs = state.vertex_attributes.size();
    // 32 bytes per element covers the worst case: each binding and attribute description takes 32
    // bytes, and so do a buffer's handle, offset, size and stride at 8 bytes each. Three buffers,
    // three bindings and five attributes reserve 11 * 32 + 128 = 480 bytes; the 128 are slack.
    scheduler->ReserveRecordData((count + descs + attribs) * 32 + 128);
    const bool deferred = scheduler->DefersRecording();
    // When recording is deferred, the lambdas below run after this function has returned, and the
    // next draw may by then have overwritten the binding state. The arrays are therefore copied
    // into memory owned by the scheduler. If commands are recorded at once, the original pointer
    // will do.
    const auto stash = [&]<typename T>(const T* data, u64 elements) -> const T* {
        if (!deferred || elements == 0) {
            return data;
        }
        auto* copy = static_cast<T*>(scheduler->TakeRecordData(sizeof(T) * elements));
        std::memcpy(static_cast<void*>(copy), data, sizeof(T) * elements);
        if (!Disabled(RecordDataPrefetchOff)) {
            // Warms two neighbouring cache lines ahead of the copy, where later record data is
            // likely to go. It is a hint and does not affect the result.
            __builtin_prefetch(reinterpret_cast<const u8*>(copy + elements) + 384);
            __builtin_prefetch(reinterpret_cast<const u8*>(copy + elements) + 448);
        }
        return copy;
    };
    const bool dynamic_input = instance->IsVertexInputDynamicStateSupported();
    // The input description is set even when there are no buffers to bind, as dynamic state from
    // an earlier draw would otherwise stay in force.
    if (dynamic_input) {
        const auto* bindings = stash(state.vertex_binding_descs.data(), descs);
        const auto* attributes = stash(state.vertex_attributes.data(), attribs);
        scheduler->Record([bindings, descs, attributes, attribs](vk::CommandBuffer cmdbuf) {
            cmdbuf.setVertexInputEXT(static_cast<u32>(descs), bindings, static_cast<u32>(attribs),
                                     attributes);
        });
    }
    if (count == 0) {
        return;
    }
    const auto* buffers = stash(state.vertex_buffers.data(), count);
    const auto* offsets = stash(state.vertex_offsets.data(), count);
    if (dynamic_input) {
        // The strides are already part of the vertex input set above, so the simple bind call is
        // enough here.
        scheduler->Record([count, buffers, offsets](vk::CommandBuffer cmdbuf) {
            cmdbuf.bindVertexBuffers(0, count, buffers, offsets);
        });
        return;
    }
    const auto* sizes = stash(state.vertex_sizes.data(), count);
    const auto* strides = stash(state.vertex_strides.data(), count);
    // Without dynamic vertex input the strides come with the buffers, which needs the extended
    // call.
    scheduler->Record([count, buffers, offsets, sizes, strides](vk::CommandBuffer cmdbuf) {
        cmdbuf.bindVertexBuffers2(0, count, buffers, offsets, sizes, strides);
    });
}

void Rasterizer::EmitIndexBuffer() {
    const BindingState& state = *binding;
    // The values are captured by copy, so a deferred command does not read the binding state of a
    // later draw. A null handle records a command that does nothing.
    scheduler->Record([buffer = state.index_buffer, offset = state.index_offset,
                       type = state.index_type](vk::CommandBuffer cmdbuf) {
        if (buffer) {
            cmdbuf.bindIndexBuffer(buffer, offset, type);
        }
    });
}

bool Rasterizer::BindVertexBuffers(const GraphicsPipeline& pipeline, const PreparedDraw* prepared) {
    if (!ResolveVertexBuffers(pipeline, prepared)) {
        return false;
    }
    EmitVertexBuffers();
    return true;
}

void Rasterizer::BindIndexBuffer(u32 index_offset) {
    ResolveIndexBuffer(index_offset);
    EmitIndexBuffer();
}

// Unlike BindIndexBuffer it reports failure: false means that no index buffer could be bound and
// the indirect draw has nothing to read. On success the bind command has already been recorded.
bool Rasterizer::BindIndirectIndexBuffer() {
    BindingState& state = *binding;
    const IndexBufferRange range = ResolveIndirectIndexRange(RecordingRegs());
    state.index_type = range.type;
    state.index_buffer = vk::Buffer{};
    state.index_offset = 0;
    const u64 size = std::min<u64>(range.size, ~u32{0});
    if (range.address == 0 || size == 0) {
        return false;
    }
    auto [buffer, offset] =
        buffer_cache->ObtainBuffer(range.address, static_cast<u32>(size), false, false);
    if (buffer == nullptr) {
        return false;
    }
    // Lavapipe reads the indices of an indexed indirect draw from the start of the bound
    // buffer, whatever its bind offset: such a draw gets a copy at offset 0 of a buffer of its
    // own, reused only after the GPU passed this tick.
    if (offset != 0 && instance->GetDriverID() == vk::DriverId::eMesaLlvmpipe) {
        StagingBufferPool& pool = runtime->GetStagingBufferPool();
        const StagingBufferRef copy =
            pool.Request(size, VideoCore::MemoryType::DeviceLocal, 0, true);
        const vk::BufferCopy region{.srcOffset = offset, .dstOffset = 0, .size = size};
        runtime->CopyBuffer(buffer, copy.buffer, std::span{&region, 1});
        pool.FreeDeferred(copy);
        buffer = copy.buffer;
        offset = 0;
    }
    // Checks the buffer that will really be bound, which is the copy if one was made above.
    barriers_pending |= runtime->IsBufferAccessed(buffer, offset, size, false);
    state.index_buffer = buffer->Handle();
    state.index_offset = offset;
    EmitIndexBuffer();
    return true;
}

// Dynamic state.

void Rasterizer::UpdateDynamicState(const GraphicsPipeline& pipeline, bool indexed) {
    UpdateViewportScissorState();
    UpdateDepthStencilState();
    UpdatePrimitiveState(indexed);
    UpdateRasterizationState();
    UpdateColorBlendingState(pipeline);
    DynamicState& state = scheduler->GetDynamicState();
    TellDroppedState(RecordingRegs(), state, DynamicState::HasDepthBounds(*instance));
    state.CommitWith(DynamicState::HasDepthBounds(*instance),
                     DynamicState::HasColorWriteMask(*instance),
                     DynamicState::HasFeedbackLoopState(*instance),
                     [this]() -> Scheduler& { return *scheduler; });
}

void Rasterizer::UpdateViewportScissorState() {
    const auto& limits = instance->GetProperties().limits;
    // The scale and jitter of the current pass are applied here to the guest's viewport and
    // scissor, so the guest's registers stay unscaled. Device limits are passed along for
    // clamping.
    ApplyViewportScissor(RecordingRegs(),
                         {.scale_x = render_scale[0],
                          .scale_y = render_scale[1],
                          .jitter_x = render_offset[0],
                          .jitter_y = render_offset[1],
                          .depth_range_unrestricted = instance->IsDepthRangeUnrestrictedSupported(),
                          .max_viewport_width = limits.maxViewportDimensions[0],
                          .max_viewport_height = limits.maxViewportDimensions[1]},
                         scheduler->GetDynamicState());
    const DynamicState& state = scheduler->GetDynamicState();
    if (FrameCapture::state.load(std::memory_order_relaxed) != FrameCapture::Idle &&
        state.num_viewports != 0) {
        const vk::Viewport& viewport = state.viewports[0];
        // With no scissor set, an empty rectangle is reported, so the capture does not read an
        // unset array element.
        const vk::Rect2D scissor = state.num_scissors != 0 ? state.scissors[0] : vk::Rect2D{};
        const bool clip_disable = ((RecordingRegs()[AmdGpu::Regs::PaClClipCntl] >> 16) & 1) != 0;
        FrameCapture::Viewport(viewport.x, viewport.y, viewport.width, viewport.height,
                               viewport.minDepth, viewport.maxDepth, scissor.offset.x,
                               scissor.offset.y, scissor.extent.width, scissor.extent.height,
                               render_scale[0], render_scale[1], clip_disable);
    }
}

void Rasterizer::UpdateDepthStencilState() {
    ApplyDepthStencil(RecordingRegs(), LightingTest::Current().bias != 0,
                      scheduler->GetDynamicState());
}

void Rasterizer::UpdatePrimitiveState(bool indexed) {
    const auto& restart = instance->GetListRestartFeatures();
    // Having the extension is not enough: Vulkan reports restart for lists and for patch lists as
    // separate features, and each is passed on by itself.
    ApplyPrimitive(RecordingRegs(), indexed,
                   {.list_restart = instance->IsListRestartSupported() &&
                                    restart.primitiveTopologyListRestart != VK_FALSE,
                    .patch_list_restart = instance->IsListRestartSupported() &&
                                          restart.primitiveTopologyPatchListRestart != VK_FALSE},
                   scheduler->GetDynamicState());
}

void Rasterizer::UpdateRasterizationState() {
    ApplyRasterization(RecordingRegs(), scheduler->GetDynamicState());
}

void Rasterizer::UpdateColorBlendingState(const GraphicsPipeline& pipeline) {
    std::array<vk::ColorComponentFlags, 8> masks{};
    const auto& key_masks = pipeline.GetGraphicsKey().write_masks;
    for (size_t i = 0; i < masks.size(); ++i) {
        // The write masks come from the pipeline key and not from the registers, so the dynamic
        // state agrees with the pipeline that is bound. All eight targets are filled, whether or
        // not the pass uses them.
        masks[i] = vk::ColorComponentFlags{key_masks[i]};
    }
    ApplyColorBlending(RecordingRegs(), masks, feedback_loop, scheduler->GetDynamicState());
}

} // namespace Vulkan
