#pragma once

#include <array>
#include <mutex>
#include <span>
#include <utility>

#include <tsl/robin_map.h>

#include "common/types.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_shader_util.h"
#include "video_core/texture_cache/image_info.h"

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class Image;
class StreamBuffer;

// The tiling shaders' parameter block (scalar layout).
struct TilingInfo {
    u32 bank_swizzle;
    u32 num_slices;
    u32 num_mips;
    std::array<MipInfo, 16> mips;
};
static_assert(sizeof(TilingInfo) == 268);

// Moves guest surfaces between the GCN tiled layout and a linear layout with compute shaders.
class TileManager {
public:
    struct TilingKey {
        u32 tile_mode;
        u32 bpp;
        u32 num_samples;
        bool tiler;
        u8 reversed_fields;

        bool operator==(const TilingKey&) const = default;

        struct Hash {
            std::size_t operator()(const TilingKey& key) const;
        };
    };

    TileManager(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                Vulkan::Runtime& runtime, StreamBuffer& stream_buffer);
    ~TileManager();
    TileManager(const TileManager&) = delete;
    TileManager& operator=(const TileManager&) = delete;

    // Null for a surface refused with a logged error (no macro-tile row for its element size).
    vk::Pipeline GetTilingPipeline(const ImageInfo& info, bool tiler);
    void RecordTilingDispatch(vk::Pipeline pipeline, const vk::DescriptorBufferInfo& tiled,
                              const vk::DescriptorBufferInfo& linear,
                              const vk::DescriptorBufferInfo& params, u32 groups);
    // The buffer and offset holding the surface linearly in its host format: the input itself
    // for a linear surface of the guest's own layout, a fresh staging range otherwise; a null
    // buffer when the surface is refused.
    std::pair<Buffer*, u64> DetileImage(Buffer* buffer, u64 offset, const ImageInfo& info);
    // Writes the levels the regions name (in mip order, offsets relative to the linear data,
    // changed in place) into buffer at offset in the surface's guest layout.
    void TileImage(Image& image, std::span<vk::BufferImageCopy> regions, Buffer& buffer,
                   u64 offset);

    static bool IsTiled(const ImageInfo& info);
    // Whether the surface passes through a compute pass between guest and host: tiled, or with
    // fields the host holds in another order.
    static bool NeedsPass(const ImageInfo& info);
    // The parameter block of the first num_mips levels.
    static TilingInfo MakeTilingInfo(const ImageInfo& info, u32 num_mips);
    // Workgroups that cover every element of the surface.
    static u32 GroupCount(const ImageInfo& info);

    std::size_t PipelineCount();

private:
    u64 CopyTilingInfo(const TilingInfo& tiling_info);
    // Staging offsets must bind as storage buffers and copy whole elements (12-byte ones too).
    u64 StagingAlignment(const ImageInfo& info) const;

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    StreamBuffer& stream_buffer;
    Vulkan::PushDescriptorLayout layout;
    // DetileImage runs under the cache mutex, TileImage on the buffer cache's thread.
    std::mutex pipelines_mutex;
    tsl::robin_map<TilingKey, vk::Pipeline, TilingKey::Hash> pipelines;
};

} // namespace VideoCore
