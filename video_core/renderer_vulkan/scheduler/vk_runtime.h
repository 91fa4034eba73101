#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "common/types.h"
#include "video_core/amdgpu/guest/resource.h"
#include "video_core/renderer_vulkan/device/vk_common.h"
#include "video_core/renderer_vulkan/scheduler/vk_barrier_tracker.h"
#include "video_core/renderer_vulkan/scheduler/vk_staging_buffer_pool.h"
#include "video_core/texture_cache/image_view.h"

namespace VideoCore {
class Buffer;
class Image;
class BlitHelper;
struct ImageInfo;
} // namespace VideoCore

namespace Vulkan {

class Instance;
class Scheduler;
class SceneTargets;
class GpuProfiler;

// Bytes from a buffer-image copy region's first block to the end of its last row.
u32 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format format);

vk::ImageType ConvertImageType(AmdGpu::ImageType type);

// Layer counts (source, destination) a copy between the two images can use at a level whose
// 3D depth is depth.
std::pair<u32, u32> SanitizeCopyLayers(const VideoCore::ImageInfo& src,
                                       const VideoCore::ImageInfo& dst, u32 depth);

// Records buffer copies, fills and inline writes through the scheduler and keeps them ordered
// with one batched barrier, recorded only when a new command conflicts with a pending access or
// a caller flushes. Recorded from one thread; the barrier batch and the buffer tracker are also
// reached from the texture-bind helper, so they are guarded.
class Runtime {
public:
    using BarrierHook = void (*)(void* context);

    static constexpr u32 RecentAccessSlots = 512;

    Runtime(const Instance& instance, Scheduler& scheduler);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // A GPU-profiler interval around one transfer, when the profiler watches this runtime's
    // scheduler.
    class TransferMark {
    public:
        TransferMark(const Runtime& runtime, const char* name, const VideoCore::Image& image);
        ~TransferMark();
        TransferMark(const TransferMark&) = delete;
        TransferMark& operator=(const TransferMark&) = delete;

    private:
        GpuProfiler* profiler = nullptr;
        u64 closing_tag = 0;
    };

    // Holds the barrier lock over a run of AccessBuffer and IsBufferAccessed calls from one
    // thread, so that the run takes it once. Nothing that waits for another thread may run
    // inside one; the barrier hook is called with the lock let go.
    class AccessBatch {
    public:
        explicit AccessBatch(const Runtime& runtime);
        ~AccessBatch();
        AccessBatch(const AccessBatch&) = delete;
        AccessBatch& operator=(const AccessBatch&) = delete;

    private:
        const Runtime& runtime;
        const Runtime* outer;
    };

    void TickFrame();

    void CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                    std::span<const vk::BufferCopy> regions);
    void FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value);
    void InlineData(const VideoCore::Buffer* buffer, u64 offset, u32 value);

    // Notes that a command just recorded accesses [offset, offset + size).
    void AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access);
    // Whether the range has a pending write, or with any a pending read too.
    bool IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size, bool any) const;
    void FlushBarriers();

    // Queues the barriers that bring the image (or the range) to the new use; true when any
    // was queued. Records nothing: the caller flushes.
    bool Transit(VideoCore::Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                 vk::AccessFlags2 access,
                 std::optional<VideoCore::SubresourceRange> range = std::nullopt);
    // Makes the image's backing for the sample count current, creating it the first time, and
    // with copy_data draws the old backing's contents into it.
    void SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_data = true);

    void UploadImage(VideoCore::Image* image, const VideoCore::Buffer* src,
                     std::span<const vk::BufferImageCopy> regions);
    void DownloadImage(VideoCore::Image* image, const VideoCore::Buffer* dst,
                       std::span<const vk::BufferImageCopy> regions);
    void ClearImage(VideoCore::Image* image, const VideoCore::SubresourceRange& range,
                    const vk::ClearValue& value);

    // Every level both images have.
    void CopyImage(VideoCore::Image* src, VideoCore::Image* dst);
    // The whole single-level source into one level of dst, from first_layer on.
    void CopyMip(VideoCore::Image* src, VideoCore::Image* dst, u32 level, u32 first_layer);
    // Level 0 through buffer from offset on, reinterpreting the bytes.
    void CopyImageWithBuffer(VideoCore::Image* src, VideoCore::Image* dst,
                             const VideoCore::Buffer* buffer, u64 offset);
    // Level 0 of two images that alias the same guest memory; leaves the flags alone.
    void CopyAliasImage(VideoCore::Image* src, VideoCore::Image* dst, const vk::Extent3D& extent);
    // Colour into depth or depth into colour, or into a multisampled depth target.
    void CopyColorAndDepth(VideoCore::Image* src, VideoCore::Image* dst);
    void CopyDepthStencil(VideoCore::Image* src, VideoCore::Image* dst,
                          const VideoCore::SubresourceRange& range);
    // The stencil plane of src's level 0 into the 8-bit colour image dst, through a buffer.
    void CopyStencilToColor(VideoCore::Image* src, VideoCore::Image* dst);
    void ResolveImage(VideoCore::Image* src, VideoCore::Image* dst,
                      const VideoCore::SubresourceRange& src_range,
                      const VideoCore::SubresourceRange& dst_range);

    // Runs the bind-helper hook: waits for a running helper task unless called on the helper.
    void CallBarrierHook() const;
    void SetBarrierHook(BarrierHook hook, void* context) {
        barrier_hook = hook;
        barrier_hook_context = context;
    }
    // The scene targets register themselves from their constructor and leave from their
    // destructor.
    void SetSceneTargets(SceneTargets* targets) {
        scene_targets = targets;
    }
    // Image layout transitions queued for the next flush.
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32>& ImageBarriers() {
        return image_barriers;
    }

    const Instance& GetInstance() const {
        return instance;
    }
    Scheduler& GetScheduler() const {
        return scheduler;
    }
    StagingBufferPool& GetStagingBufferPool() {
        return staging;
    }
    VideoCore::BlitHelper& GetBlitHelper() {
        return *blit_helper;
    }
    u32 Epoch() const {
        return epoch;
    }

    static constexpr vk::AccessFlags2 WriteAccess{0x2011540};
    static constexpr vk::AccessFlags2 ReadAccess{0x8AAE};
    static u32 RecentAccessSlot(u64 buffer, u64 first, u64 last, Access access);

private:
    struct RecentAccess {
        u64 buffer;
        u64 first;
        u64 last;
        u32 epoch;
        u32 access;
    };

    void FlushLocked();
    void CopyBufferImage(VideoCore::Image* image, const VideoCore::Buffer* buffer,
                         std::span<const vk::BufferImageCopy> regions, bool upload);
    bool QueueBarriers(VideoCore::Image* image, vk::ImageLayout layout,
                       vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                       std::optional<VideoCore::SubresourceRange> range = std::nullopt);
    // Ends rendering and queues the copy layouts; true when a barrier was queued.
    bool PrepareTransfer(VideoCore::Image* src, VideoCore::Image* dst,
                         vk::PipelineStageFlags2 stage = vk::PipelineStageFlagBits2::eCopy);
    // Whether vkCmdCopyImage cannot take the pair: a 1D image and another type, two different
    // depth formats, or depth and colour on a device without maintenance8.
    bool NeedsStaging(const VideoCore::Image* src, const VideoCore::Image* dst) const;
    // The regions through staging memory, one aspect per buffer copy.
    void CopyThroughStaging(VideoCore::Image* src, VideoCore::Image* dst,
                            std::span<const vk::ImageCopy> regions);

    // Lets the scene targets bring the guest image up to date before it is accessed.
    void NativeAccess(VideoCore::Image* image, vk::AccessFlags2 access);
    // The same for a transfer from src to dst.
    void NativeTransfer(VideoCore::Image* src, VideoCore::Image* dst);

    class BarrierLock;
    // Calls the barrier hook with the lock let go.
    void CallBarrierHookUnlocked(BarrierLock& lock) const;
    void Track(const AddressRange& range, Access access, bool use_cache);
    bool Pending(const AddressRange& range, bool any) const;
    bool HasConflict(const AddressRange& range, bool any) const;

    SceneTargets* scene_targets = nullptr;
    BarrierHook barrier_hook = nullptr;
    void* barrier_hook_context = nullptr;
    const Instance& instance;
    Scheduler& scheduler;
    std::unique_ptr<VideoCore::BlitHelper> blit_helper;
    StagingBufferPool staging;
    mutable std::mutex barrier_mutex; // guards what follows
    BarrierTracker tracker;
    boost::container::small_vector<vk::ImageMemoryBarrier2, 32> image_barriers;
    vk::MemoryBarrier2 global_barrier;
    std::array<RecentAccess, RecentAccessSlots> recent_accesses{};
    // The range last inserted for a buffer and kind, by a hash of both: a range that continues
    // it is inserted joined to it, so that an advancing write stays one tracker node.
    static constexpr u32 LastInsertedSlots = 64;
    std::array<RecentAccess, LastInsertedSlots> last_inserted{};
    u32 epoch = 1;
};

} // namespace Vulkan
