/*
 * Converts surfaces between the guest's tiled layout and a linear one by running compute shaders
 * over buffers. Both directions follow the same path: decide whether a pass is needed, find or
 * build the pipeline specialised for the surface, upload a parameter block to the stream buffer,
 * take a staging range for the linear data and record one dispatch. Detiling reads the guest
 * buffer and writes staging; tiling first downloads the image to staging and then writes the guest
 * buffer. Pipelines are kept in a map guarded by a mutex and live until the manager is destroyed.
 */
#include "video_core/texture_cache/tile_manager.h"

#include <bit>
#include <numeric>

#include <boost/container_hash/hash.hpp>
#include <fmt/format.h>

#include "common/assert.h"
#include "common/logging/log.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/shaders/tiling_macro_128_comp.h"
#include "video_core/texture_cache/shaders/tiling_macro_16_comp.h"
#include "video_core/texture_cache/shaders/tiling_macro_32_comp.h"
#include "video_core/texture_cache/shaders/tiling_macro_64_comp.h"
#include "video_core/texture_cache/shaders/tiling_macro_8_comp.h"
#include "video_core/texture_cache/shaders/tiling_macro_96_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_128_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_16_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_32_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_64_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_8_comp.h"
#include "video_core/texture_cache/shaders/tiling_micro_96_comp.h"

namespace VideoCore {

namespace {

// 268 bytes: three u32 fields and 16 level entries of 16 bytes. It serves both as the upload size
// and as the bound uniform range.
constexpr u64 TilingInfoSize = sizeof(TilingInfo);

// Linear surfaces that need a pass use the micro modules, since macro is false for them. The
// explicit span in each conditional gives the two arrays, which may differ in length, a common
// type.
std::span<const u32> TilingModule(u32 bpp, bool macro) {
    switch (bpp) {
    case 8:
        return macro ? std::span<const u32>{TILING_MACRO_8_COMP} : TILING_MICRO_8_COMP;
    case 16:
        return macro ? std::span<const u32>{TILING_MACRO_16_COMP} : TILING_MICRO_16_COMP;
    case 32:
        return macro ? std::span<const u32>{TILING_MACRO_32_COMP} : TILING_MICRO_32_COMP;
    case 64:
        return macro ? std::span<const u32>{TILING_MACRO_64_COMP} : TILING_MICRO_64_COMP;
    case 96:
        return macro ? std::span<const u32>{TILING_MACRO_96_COMP} : TILING_MICRO_96_COMP;
    case 128:
        return macro ? std::span<const u32>{TILING_MACRO_128_COMP} : TILING_MICRO_128_COMP;
    default:
        UNREACHABLE_MSG("Unsupported tiling pixel width {}", bpp);
    }
}

// Constant id i reads the four bytes at offset 4 * i, so id 12 reads offset 48. Ids are therefore
// the same as indices into the values array in GetTilingPipeline, and both arrays must keep the
// same length and order.
constexpr std::array<vk::SpecializationMapEntry, 14> SpecializationEntries = [] {
    std::array<vk::SpecializationMapEntry, 14> entries{};
    for (u32 i = 0; i < entries.size(); ++i) {
        entries[i] = vk::SpecializationMapEntry{i, 4 * i, 4};
    }
    return entries;
}();

} // namespace

// Reads only fields that the key's equality also compares, so equal keys have equal hashes.
std::size_t TileManager::TilingKey::Hash::operator()(const TilingKey& key) const {
    std::size_t seed = 0;
    boost::hash_combine(seed, key.tile_mode);
    boost::hash_combine(seed, key.bpp);
    boost::hash_combine(seed, key.num_samples);
    boost::hash_combine(seed, key.tiler);
    boost::hash_combine(seed, key.reversed_fields);
    return seed;
}

TileManager::TileManager(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, StreamBuffer& stream_buffer_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      stream_buffer{stream_buffer_} {
    // Tiled data, linear data and parameters, in that order. The types must agree with the binding
    // numbers written in RecordTilingDispatch.
    constexpr std::array types{vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eStorageBuffer,
                               vk::DescriptorType::eUniformBuffer};
    layout = Vulkan::CreatePushDescriptorLayout(instance.GetDevice(), types,
                                                "Failed to create descriptor set layout: ",
                                                "Failed to create pipeline layout: ");
}

// Does not wait for the GPU, so submitted work that uses these pipelines has to be complete by
// now.
TileManager::~TileManager() {
    const vk::Device device = instance.GetDevice();
    for (const auto& [key, pipeline] : pipelines) {
        device.destroyPipeline(pipeline);
    }
    layout.Destroy(device);
}

bool TileManager::IsTiled(const ImageInfo& info) {
    return info.tile_mode != AmdGpu::TileMode::DisplayLinearAligned &&
           info.tile_mode != AmdGpu::TileMode::DisplayLinearGeneral;
}

// Field order matters only for 32-bit elements, the same condition GetTilingPipeline applies when
// it builds its key. A linear 32-bit surface with reversed fields therefore still goes through a
// shader.
bool TileManager::NeedsPass(const ImageInfo& info) {
    return IsTiled(info) || (info.reversed_fields != 0 && info.num_bits == 32);
}

TilingInfo TileManager::MakeTilingInfo(const ImageInfo& info, u32 num_mips) {
    TilingInfo tiling_info{};
    tiling_info.bank_swizzle = info.bank_swizzle;
    // A volume counts its depth levels as slices, other surfaces their array layers.
    tiling_info.num_slices = info.props.is_volume ? info.size.depth : info.resources.layers;
    tiling_info.num_mips = std::min<u32>(num_mips, ImageInfo::MaxLevels);
    for (u32 mip = 0; mip < tiling_info.num_mips; ++mip) {
        // A copy, so converting to blocks below leaves the surface's own layout unchanged.
        MipInfo level = info.mips_layout[mip];
        if (info.props.is_block) {
            // The shaders work on elements, and for block formats an element is a 4 x 4 block.
            // Texels are rounded up to whole blocks: a pitch of 1920 gives 480, 5 gives 2, and 1
            // or even 0 gives 1.
            level.pitch = std::max(level.pitch + 3, 4u) / 4;
            level.height = std::max(level.height + 3, 4u) / 4;
        }
        tiling_info.mips[mip] = level;
    }
    return tiling_info;
}

// Counts 64 elements per workgroup and rounds up: 1000 bytes at 32 bits are 250 elements, hence 4
// groups. Elements must be at least 8 bits wide, or the division is by zero.
u32 TileManager::GroupCount(const ImageInfo& info) {
    const u64 elements = info.guest_size / (info.num_bits / 8);
    return static_cast<u32>((elements + 63) / 64);
}

std::size_t TileManager::PipelineCount() {
    std::scoped_lock lock{pipelines_mutex};
    return pipelines.size();
}

vk::Pipeline TileManager::GetTilingPipeline(const ImageInfo& info, bool tiler) {
    // Reversed fields are set to zero for other widths, so surfaces that differ only in a value
    // without effect share one pipeline.
    const TilingKey key{
        .tile_mode = static_cast<u32>(info.tile_mode),
        .bpp = info.num_bits,
        .num_samples = info.num_samples,
        .tiler = tiler,
        .reversed_fields = info.num_bits == 32 ? info.reversed_fields : u8{0},
    };
    // Held through creation as well as lookup, so a second thread asking for the same key waits
    // and then finds the finished pipeline instead of building a duplicate.
    std::scoped_lock lock{pipelines_mutex};
    if (const auto it = pipelines.find(key); it != pipelines.end()) {
        return it->second;
    }

    const bool linear = !IsTiled(info);
    const bool macro = !linear && AmdGpu::IsMacroTiled(info.array_mode);
    // Indexed by specialization constant id. The slots from 4 to 11 describe macro tiling and stay
    // zero for linear and micro-tiled surfaces.
    std::array<u32, 14> values{};
    values[12] = key.reversed_fields;
    values[13] = linear ? 1 : 0;
    values[0] = info.num_samples;
    // A linear pass keeps the shader's defaults: linear-general has no tile-mode row.
    values[1] = linear ? 1 : static_cast<u32>(AmdGpu::GetMicroTileMode(info.tile_mode));
    values[2] = linear ? 1 : AmdGpu::GetMicroTileThickness(info.array_mode);
    values[3] = tiler ? 1 : 0;
    if (macro) {
        const AmdGpu::MacroTileMode macro_mode =
            AmdGpu::CalculateMacrotileMode(info.tile_mode, info.num_bits, info.num_samples);
        if (macro_mode == AmdGpu::InvalidMacroTileMode) {
            LOG_ERROR(Render_Vulkan,
                      "Surface of tile mode {} with {} bits per element has no macro-tile mode; "
                      "it is not {}",
                      static_cast<u32>(info.tile_mode), info.num_bits,
                      tiler ? "tiled" : "detiled");
            // Nothing is stored for a refused surface, so a later request for it repeats the
            // lookup and logs again. Callers must test for the null handle before they record
            // anything.
            return {};
        }
        const u32 num_banks = AmdGpu::GetNumBanks(macro_mode);
        values[4] = static_cast<u32>(info.array_mode);
        values[5] = static_cast<u32>(AmdGpu::GetPipeConfig(info.tile_mode));
        values[6] = AmdGpu::GetBankWidth(macro_mode);
        values[7] = AmdGpu::GetBankHeight(macro_mode);
        values[8] = num_banks;
        // Base-2 logarithm of the bank count: 16 has a bit width of 5 and gives 4, 8 gives 3. Zero
        // has no logarithm and is passed as all ones.
        values[9] = num_banks == 0 ? 0xFFFFFFFFu : std::bit_width(num_banks) - 1;
        values[10] = AmdGpu::CalculateTileSplit(info.tile_mode, info.array_mode,
                                                AmdGpu::GetMicroTileMode(info.tile_mode),
                                                info.num_bits);
        values[11] = AmdGpu::GetMacrotileAspect(macro_mode);
    }
    // Entries of constants a module lacks are ignored.
    const vk::SpecializationInfo specialization{
        .mapEntryCount = static_cast<u32>(values.size()),
        .pMapEntries = SpecializationEntries.data(),
        .dataSize = values.size() * sizeof(u32),
        .pData = values.data(),
    };

    const std::string name = fmt::format("{}_{} {}", AmdGpu::NameOf(info.tile_mode),
                                         info.num_bits, tiler ? "tiler" : "detiler");
    LOG_INFO(Render_Vulkan, "Creating tiling pipeline {}", name);
    const vk::Pipeline pipeline = Vulkan::CreateComputePipeline(
        instance.GetDevice(), TilingModule(info.num_bits, macro), layout.pipeline_layout,
        &specialization, name, "Detiler pipeline creation failed ");
    // The map owns the pipeline from here on; callers get a plain handle and must not destroy it.
    pipelines.emplace(key, pipeline);
    return pipeline;
}

// The tiled buffer goes to binding 0 and the linear one to binding 1 in both directions. Which of
// them is written depends on the tiler constant built into the pipeline, not on the order here.
void TileManager::RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                                       const vk::DescriptorBufferInfo& linear,
                                       const vk::DescriptorBufferInfo& params, u32 groups) {
    // Everything is captured by value because callers pass temporary buffer infos. The descriptor
    // writes point into these copies, which outlive the push.
    scheduler.Record([pipeline, layout = layout.pipeline_layout, tiled, linear, params,
                      groups](vk::CommandBuffer cmdbuf) {
        const bool full_barriers = Vulkan::Scheduler::FullBarriers();
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
        cmdbuf.bindPipeline(vk::PipelineBindPoint::eCompute, pipeline);
        const std::array writes{
            vk::WriteDescriptorSet{.dstBinding = 0,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &tiled},
            vk::WriteDescriptorSet{.dstBinding = 1,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eStorageBuffer,
                                   .pBufferInfo = &linear},
            vk::WriteDescriptorSet{.dstBinding = 2,
                                   .descriptorCount = 1,
                                   .descriptorType = vk::DescriptorType::eUniformBuffer,
                                   .pBufferInfo = &params},
        };
        cmdbuf.pushDescriptorSetKHR(vk::PipelineBindPoint::eCompute, layout, 0, writes);
        cmdbuf.dispatch(groups, 1, 1);
        if (full_barriers) {
            Vulkan::Scheduler::RecordFullBarrier(cmdbuf);
        }
    });
}

// The least common multiple satisfies both limits at once: with a storage alignment of 16 and
// 12-byte elements the result is 48, whereas an offset of 16 would split an element. The lower
// bound of 1 keeps a zero limit from making the result zero.
u64 TileManager::StagingAlignment(const ImageInfo& info) const {
    const u64 storage = instance.GetProperties().limits.minStorageBufferOffsetAlignment;
    return std::lcm(std::max<u64>(storage, 1), u64{info.num_bits / 8});
}

// Returns the block's offset in the stream buffer, aligned so that it can be bound as a uniform
// buffer.
u64 TileManager::CopyTilingInfo(const TilingInfo& tiling_info) {
    return stream_buffer.Copy(&tiling_info, TilingInfoSize,
                              instance.GetProperties().limits.minUniformBufferOffsetAlignment);
}

std::pair<Buffer*, u64> TileManager::DetileImage(Buffer* buffer, u64 offset,
                                                 const ImageInfo& info) {
    if (!NeedsPass(info)) {
        return {buffer, offset};
    }
    // Fetched before any stream or staging space is requested, so a refused surface uses none.
    const vk::Pipeline pipeline = GetTilingPipeline(info, false);
    if (!pipeline) {
        return {nullptr, 0};
    }
    const u64 params_offset = CopyTilingInfo(MakeTilingInfo(info, info.resources.levels));
    const Vulkan::StagingBufferRef staging = runtime.GetStagingBufferPool().Request(
        info.guest_size, MemoryType::DeviceLocal, StagingAlignment(info), false);
    // Vulkan does not allow a dispatch inside a render pass, so rendering ends before the pass is
    // recorded.
    scheduler.EndRendering();
    runtime.FlushBarriers();
    RecordTilingDispatch(pipeline, {buffer->Handle(), offset, info.guest_size},
                         {staging.buffer->Handle(), staging.offset, info.guest_size},
                         {stream_buffer.Handle(), params_offset, TilingInfoSize},
                         GroupCount(info));
    // Declares the shader's write to the staging range, so that whatever reads the linear data
    // next can be synchronised against it.
    runtime.AccessBuffer(staging.buffer, staging.offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
    return {staging.buffer, staging.offset};
}

// The regions' offsets are shifted in place on both successful paths, so a caller that wants to
// use the regions again must reset them first. A refused surface leaves the regions and the buffer
// untouched.
void TileManager::TileImage(Image& image, std::span<vk::BufferImageCopy> regions, Buffer& buffer,
                            u64 offset) {
    const ImageInfo& info = image.info;
    if (!NeedsPass(info)) {
        for (vk::BufferImageCopy& region : regions) {
            region.bufferOffset += offset;
        }
        runtime.DownloadImage(&image, &buffer, regions);
        return;
    }
    const vk::Pipeline pipeline = GetTilingPipeline(info, true);
    if (!pipeline) {
        return;
    }
    // The region count stands for the level count, so the regions must be one per level starting
    // at level 0: three regions describe levels 0 to 2.
    const u64 params_offset = CopyTilingInfo(MakeTilingInfo(info, static_cast<u32>(regions.size())));
    const Vulkan::StagingBufferRef staging = runtime.GetStagingBufferPool().Request(
        info.guest_size, MemoryType::DeviceLocal, StagingAlignment(info), false);
    for (vk::BufferImageCopy& region : regions) {
        // Offsets arrive relative to the start of the linear data: with staging at 4096, a level
        // at 1024 is copied to 5120.
        region.bufferOffset += staging.offset;
    }
    runtime.DownloadImage(&image, staging.buffer, regions);
    // Has to come between the download and the dispatch, because the shader reads the staging
    // range that the copy has just written.
    runtime.FlushBarriers();
    RecordTilingDispatch(pipeline, {buffer.Handle(), offset, info.guest_size},
                         {staging.buffer->Handle(), staging.offset, info.guest_size},
                         {stream_buffer.Handle(), params_offset, TilingInfoSize},
                         GroupCount(info));
    // Here the guest buffer is the output, so the write is declared on it and not on the staging
    // range.
    runtime.AccessBuffer(&buffer, offset, info.guest_size,
                         vk::PipelineStageFlagBits2::eComputeShader,
                         vk::AccessFlagBits2::eShaderWrite);
}

} // namespace VideoCore
