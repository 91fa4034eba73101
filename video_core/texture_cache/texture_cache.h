#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <tsl/robin_map.h>

#include "common/lru_cache.h"
#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/multi_level_page_table.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"
#include "video_core/texture_cache/readback_queue.h"
#include "video_core/texture_cache/sampler.h"
#include "video_core/texture_cache/tile_manager.h"

namespace AmdGpu {
class Corvane;
}

namespace Vulkan {
class Instance;
class Runtime;
class Scheduler;
} // namespace Vulkan

namespace VideoCore {

class Buffer;
class BufferCache;
class PageManager;

using ImageId = Common::SlotId;

// Colour formats whose requests may use an image of the other depth kind.
bool IsDepthCompatibleFormat(vk::Format format);

// The device figures the cache's budgets come from.
struct CacheBudgetInputs {
    bool memory_budget = false; // VK_EXT_memory_budget enabled
    s64 usable_memory = 0;      // the instance's usable device-memory estimate
    u32 driver_id = 0;
    u64 max_sampler_allocations = 0;
};
CacheBudgetInputs BudgetInputsOf(const Vulkan::Instance& instance);

struct CacheThresholds {
    u64 trigger = 0;
    u64 pressure = 0;
    u64 critical = 0;
    u64 sampler_low = 0;      // 3/4 of the sampler allocation limit
    u64 sampler_high = 0;     // 7/8
    u64 sampler_critical = 0; // 15/16
};
CacheThresholds ComputeThresholds(const CacheBudgetInputs& inputs);

// Owner of every cached guest image and view: finds them by guest address, keeps them watched
// for CPU writes and merges images that overlap.
class TextureCache {
public:
    enum class BindingType : u32 {
        Texture = 0,
        Storage = 1,
        RenderTarget = 2,
        DepthTarget = 3,
        VideoOut = 4,
    };

    enum class MetaType : u32 {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };

    struct MetaDataInfo {
        MetaType type = MetaType::CMask;
        u32 clear_mask = ~0u; // one bit per array slice, modulo 32
    };
    static_assert(sizeof(MetaDataInfo) == 8);

    struct AliasState {
        u64 writer_uid = 0;
        u64 pending_writer_uid = 0;
        u32 writer_slot = ~0u;
        u32 pending_writer_slot = ~0u;
        u32 count = 0;
    };

    // A lookup request; FindImage may write the view's base level and layer back.
    struct ImageDesc {
        ImageInfo info;
        ImageViewInfo view_info;
        BindingType type = BindingType::Texture;
        bool flag = false;
    };

    // The last view FindTexture returned for one binding; empty: image and view all ones.
    struct ViewMemo {
        ImageId image{};
        const Image::BackingImage* backing = nullptr;
        Common::SlotId view{};
    };

    struct OverlapResult {
        ImageId image{};
        s32 mip = -1;
        s32 slice = -1;
    };

    struct PartialViewStat {
        u64 address = 0;
        u32 requested_format = 0;
        u32 cached_format = 0;
        u32 cached_width = 0;
        u32 cached_height = 0;
        u32 min_height = 0;
        u32 max_height = 0;
        u32 count = 0;
        u32 binding = 0;
    };
    static_assert(sizeof(PartialViewStat) == 40);

    struct CreateStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 count = 0;
        u32 format = 0;
        u32 binding = 0;
        const char* reason = nullptr;
        u64 prev_address = 0;
        u32 prev_width = 0;
        u32 prev_height = 0;
        u32 cached_count = 0;
        u32 prev_format = 0;
        u32 pitch = 0;
        u32 tile_mode = 0;
        u32 prev_pitch = 0;
        u32 prev_tile_mode = 0;
        u8 flag = 0;
    };

    struct MemoEntry {
        u64 address = 0;
        u64 size = 0;
        u32 width = 0;
        u32 height = 0;
        u32 depth = 0;
        u32 format = 0;
        u64 type = 0;
        u8 exact_format = 0;
        u32 binding = 0;
        u8 flag = 1;
        u32 levels = 0;
        u32 layers = 0;
        u64 generation = ~0ull;
        u32 image_id = ~0u;
        s32 view_mip = -1;
        s32 view_slice = -1;
    };
    static_assert(sizeof(MemoEntry) == 88);
    static constexpr std::size_t NumMemoEntries = 1024;

    // 1 MiB pages over the 40-bit guest address space.
    struct PageTableTraits {
        using Entry = boost::container::small_vector<ImageId, 16>;
        static constexpr u64 PageBits = 20;
        static constexpr u64 FirstLevelBits = 10;
        static constexpr u64 SecondLevelBits = 10;
        static constexpr std::size_t BlocksPerChunk = 1024;
    };
    using PageTable = MultiLevelPageTable<PageTableTraits>;
    static constexpr u64 AddressLimit = u64{1} << 40;

    // The cache mutex: a plain mutex that knows its holder, so that work the scheduler runs on
    // the holding thread (deferred destruction) does not wait for itself.
    class CacheMutex {
    public:
        void lock() {
            mutex.lock();
            owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        void unlock() {
            owner.store(std::thread::id{}, std::memory_order_relaxed);
            mutex.unlock();
        }
        bool try_lock() {
            if (!mutex.try_lock()) {
                return false;
            }
            owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
            return true;
        }
        bool HeldByThisThread() const {
            return owner.load(std::memory_order_relaxed) == std::this_thread::get_id();
        }

    private:
        std::mutex mutex;
        std::atomic<std::thread::id> owner{};
    };

    // One image's bytes recorded into held staging memory, to be written to guest memory.
    struct PendingDownload {
        VAddr address = 0;
        u64 size = 0;
        Vulkan::StagingBufferRef staging{};
    };

    struct ReadbackImageStat {
        u64 address = 0;
        u32 width = 0;
        u32 height = 0;
        u32 bits = 0;
        u32 copies = 0;
        u32 cpu_accesses = 0;
        u32 format = 0;
    };

    // The device's memory figures the collector reads; tests give their own.
    struct DeviceMemory {
        bool budget_extension = false; // VK_EXT_memory_budget enabled
        bool integrated = false;
        std::function<u64()> usage;      // device-local heaps in use
        std::function<u64()> budget_now; // device-local heaps' current budget
    };

    // Where write-watcher changes go instead of the page manager (tests count them).
    using WatcherHook = void (*)(void* context, VAddr address, u64 size, bool track);

    // Uploads from guest memory come through the buffer cache, which must exist already.
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Corvane* command_processor,
                 BufferCache& buffer_cache, PageManager& page_manager);
    // Without a buffer cache nothing is ever uploaded: a refresh only settles the flags.
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Corvane* command_processor,
                 PageManager* page_manager);
    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Corvane* command_processor,
                 PageManager* page_manager, const CacheBudgetInputs& budget_inputs);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Lookup. FindImage takes the cache mutex; the other two expect the caller to keep them
    // apart from lookups and collection.
    ImageId FindImage(ImageDesc& desc, bool exact_fmt = false);
    void TouchImage(Image& image);
    ImageId FindImageFromRange(VAddr address, u64 size, bool gpu_modified_only = false);
    // Notes a role the image is used in (ImageRoleBits), under the cache mutex.
    void MarkRole(Image& image, u8 role) {
        SetFlags(image, 0, role);
    }

    // The view through which a shader or a pass uses the image FindImage gave for the request;
    // images about to be written are marked. None may be called with the cache mutex held.
    ImageView& FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo,
                           bool update = true);
    ImageView& FindRenderTarget(ImageId image_id, const ImageDesc& desc);
    // The image's view for the description; views are made under the cache mutex (taken here
    // unless this thread holds it), as any thread may bind.
    ImageView& FindImageView(Image& image, const ImageViewInfo& view_info, bool fit_samples);
    ImageView& FindDepthTarget(ImageId image_id, const ImageDesc& desc);

    // The sampler for an S# (takes the sampler mutex); never null. image_min_lod is
    // ImageMinLod of the T# sampled through it; a custom border colour is read at each call.
    vk::Sampler GetSampler(const AmdGpu::Sampler& sampler,
                           AmdGpu::BorderColorBuffer border_color_base, bool compare,
                           f32 lod_bias, f32 image_min_lod = 0.0f);

    // Brings the image up to date before a use; returns at once, without the lock, when it is.
    void UpdateImage(ImageId image_id);
    // Whether UpdateImage would return at once.
    bool IsUpToDate(ImageId image_id) const;

    // Registration and watching (cache mutex held by the caller).
    ImageId InsertImage(const ImageInfo& info);
    void RegisterImage(ImageId image_id);
    void UnregisterImage(ImageId image_id);
    void TrackImage(ImageId image_id);
    void TrackImageHead(ImageId image_id);
    void TrackImageTail(ImageId image_id);
    void UntrackImage(ImageId image_id);
    void UntrackImageHead(ImageId image_id);
    void UntrackImageTail(ImageId image_id);
    void MarkAsMaybeDirty(ImageId image_id, Image& image);
    void FreeImage(ImageId image_id);
    void DeleteImage(ImageId image_id);

    // Guest memory changes (take the cache mutex).
    void InvalidateMemory(VAddr address, u64 size);
    void InvalidateMemoryFromGPU(VAddr address, u64 size);
    void UnmapMemory(VAddr address, u64 size);
    // A host write into guest backing memory; takes only the backing-write mutex.
    void NoteBackingWrite(VAddr address, u64 size);
    void ApplyBackingWrites();

    // Overlap resolution (cache mutex held).
    OverlapResult ResolveOverlap(const ImageInfo& info, BindingType binding, ImageId cache_id,
                                 ImageId merged_id, bool request_flag);
    ImageId ResolveDepthOverlap(const ImageInfo& info, BindingType binding, ImageId cache_id);
    ImageId ExpandImage(const ImageInfo& info, ImageId cache_id);
    void NotePartialView(const ImageInfo& requested, const ImageInfo& cached,
                         BindingType binding);
    // The error report of an equal-address overlap that no rule resolves.
    static std::string UnresolvableOverlapReport(const Image& cached, const ImageInfo& requested,
                                                 ImageId merged_id, BindingType binding,
                                                 u64 current_tick);

    void RefreshImage(Image& image);

    // Alias coherence: images at one guest address take the newest writer's contents.
    // PublishAliasWrite takes the cache mutex itself; the others expect it held.
    void PublishAliasWrite(ImageId image_id);
    void SynchronizeAlias(ImageId image_id);
    bool CommitAliasWriter(AliasState& state);
    void CopyAlias(ImageId src_id, ImageId dst_id, const vk::Extent3D& extent);
    void InvalidateAlias(Image& image);
    void RunGarbageCollector();

    // Readbacks and downloads. ResolveReadbacks waits for queued readbacks over the range (on
    // the command-processor thread unless gpu_thread) and answers whether there were any.
    bool ResolveReadbacks(VAddr address, u64 size, bool gpu_thread, ReadbackSource source);
    void CancelReadbacks(VAddr address, u64 size);
    // Writes the GPU-modified images of the download set back to guest memory, at once or
    // through the readback queue. Command-processor thread.
    void ProcessDownloadImages();
    std::optional<PendingDownload> RecordImageDownload(ImageId image_id);
    void DownloadImageMemory(ImageId image_id, bool sync);

    // Collection: images by age under the memory thresholds, samplers under the device's limit.
    void GarbageCollectImages();
    void GarbageCollectSamplers();
    void SetDeviceMemory(DeviceMemory memory) {
        device_memory = std::move(memory);
    }
    // The sampler thresholds of a device that allows max_allocations samplers.
    void SetSamplerLimit(u64 max_allocations);
    u64 NumSamplers() {
        std::scoped_lock lock{sampler_mutex};
        return samplers.size();
    }

    // Diagnostics: the image-creation report (every 5 s at most) and a raw dump of level 0.
    void ReportImageCreates();
    void DiagDumpImage(ImageId image_id, const char* tag);
    // The metadata surface registered at exactly address.
    std::optional<MetaType> FindMeta(VAddr address) const;
    // Writes the levels the regions name into buffer at offset in the guest's layout (the
    // regions' offsets are changed in place).
    void TileImage(Image& image, std::span<vk::BufferImageCopy> regions, Buffer& buffer,
                   u64 offset);
    // Null without a buffer cache.
    TileManager* GetTileManager() {
        return tile_manager.get();
    }

    Image& GetImage(ImageId id) {
        return slot_images[id];
    }
    ImageView& GetImageView(Common::SlotId id) {
        return slot_image_views[id];
    }
    bool IsImageLive(ImageId id) const {
        return slot_images.is_stored(id);
    }
    u64 GcTick() const {
        return gc_tick.load(std::memory_order_relaxed);
    }
    u64 RegistrationGeneration() const {
        return registration_generation.load(std::memory_order_relaxed);
    }
    CacheMutex& Mutex() {
        return mutex;
    }
    bool InDownloadSet(ImageId id) {
        std::scoped_lock lock{download_mutex};
        return download_images.contains(id);
    }
    u64 UsedMemory() const {
        return used_memory;
    }
    const CacheThresholds& Thresholds() const {
        return thresholds;
    }
    bool DeferredReadback() const {
        return deferred_readback;
    }
    bool StaleReadback() const {
        return stale_readback;
    }
    bool ReadbackLinear() const {
        return readback_linear;
    }
    Common::LeastRecentlyUsedCache<ImageId, u64>& ImageLru() {
        return image_lru;
    }
    // The ids listed for a 1 MiB page; null when its block was never made.
    const PageTableTraits::Entry* PageImages(u64 page) const {
        return page_table.Find(page);
    }
    const tsl::robin_map<VAddr, AliasState>& AliasTable() const {
        return alias_table;
    }
    tsl::robin_map<VAddr, MetaDataInfo>& MetaTable() {
        return surface_metas;
    }
    const std::array<PartialViewStat, 16>& PartialViews() const {
        return partial_views;
    }
    u64 PartialViewNotes() const {
        return partial_view_notes;
    }
    const std::array<CreateStat, 16>& CreateStats() const {
        return create_stats;
    }
    u64 ImageCreates() const {
        return image_creates;
    }
    // For inspection while no other thread uses the cache.
    const ReadbackQueue& Readbacks() const {
        return readback_queue;
    }
    ReadbackSourceStats& ReadbackStats() {
        return readback_source_stats;
    }
    u64 EvictedImages() const {
        return evicted_images;
    }
    u64 WrittenBackImages() const {
        return written_back_images;
    }
    void SetWatcherHook(WatcherHook hook, void* context) {
        watcher_hook = hook;
        watcher_context = context;
    }

private:
    using ImageList = boost::container::small_vector<ImageId, 16>;

    TextureCache(const Vulkan::Instance& instance, Vulkan::Scheduler& scheduler,
                 Vulkan::Runtime& runtime, AmdGpu::Corvane* command_processor,
                 BufferCache* buffer_cache, PageManager* page_manager,
                 const CacheBudgetInputs& budget_inputs);

    // Registered images whose guest range passes test, each once, in page order.
    template <typename Test>
    ImageList GatherImages(VAddr begin, VAddr end, Test&& test);
    // Registered images whose guest bytes overlap [begin, end).
    ImageList GatherOverlapping(VAddr begin, VAddr end);
    void Watch(VAddr address, u64 size, bool track);
    bool InUse(const Image& image) const;
    void DropImage(ImageId image_id);
    ImageId CreateImage(const ImageInfo& info);
    void RecordCreate(const ImageDesc& desc, const char* reason, const CreateStat& previous);
    void DestroyImage(ImageId image_id);
    // Whether (slot, uid) still names a live image.
    bool IsLiveReference(u32 slot, u64 uid) const;
    void AddToDownloadSet(ImageId image_id);
    // Page watchers of a queued readback: read watchers, or write watchers with stale readback.
    void WatchReadback(VAddr address, u64 size, bool track);
    // Readback mutex held.
    void RetireReadbacks();
    void RunResolve(VAddr address, u64 size, ReadbackSource source);
    void PrintReadbackProfile();
    void CountReadbackCopy(const Image& image);
    using DownloadRegions = std::vector<vk::BufferImageCopy>;
    // Guest layout of every level: the download's regions (offsets relative to the image's
    // guest address), the bytes written back and the staging bytes the copy needs.
    bool DescribeDownload(const Image& image, DownloadRegions& regions, u64& size,
                          u64& staging_size) const;
    // Records the copy of the regions into the staging range in the image's guest layout.
    void RecordDownloadCopy(Image& image, DownloadRegions& regions,
                            const Vulkan::StagingBufferRef& staging);
    // Invalidates the staging range, writes it into guest memory and releases it when held.
    void WriteBack(const PendingDownload& download, bool held);
    // One eviction step of a collection pass.
    struct EvictionPass {
        u32 remaining;
        bool pressured;
        bool critical;
    };
    void EvictImage(ImageId image_id, EvictionPass& pass);
    void SetFlags(Image& image, ImageFlags flags, u8 usage);
    void NoteTargetMeta(VAddr address, MetaType type, u32 clear_mask);
    // The registered image standing for the depth target's separate stencil memory, made when
    // there is none, touched and linked to the depth image.
    void LinkStencil(ImageId depth_id, const ImageInfo& request);

    // Destruction handed to the scheduler reaches the cache through this while it lives.
    struct DeferredTarget {
        std::mutex mutex;
        TextureCache* cache = nullptr;
    };

    const Vulkan::Instance& instance;
    Vulkan::Scheduler& scheduler;
    Vulkan::Runtime& runtime;
    AmdGpu::Corvane* command_processor;
    PageManager* page_manager;
    BufferCache* buffer_cache;
    std::unique_ptr<TileManager> tile_manager;
    Common::SlotVector<Image> slot_images{2048};
    Common::SlotVector<ImageView> slot_image_views{2048};
    std::unordered_set<ImageId> download_images; // guarded by download_mutex
    u64 used_memory = 0;
    u64 evicted_images = 0;
    u64 written_back_images = 0;
    std::chrono::steady_clock::time_point last_eviction_report;
    CacheThresholds thresholds;
    u64 sampler_count = 0;
    tsl::robin_map<u64, Sampler> samplers; // guarded by sampler_mutex
    std::atomic<u64> gc_tick{0};
    Common::LeastRecentlyUsedCache<ImageId, u64> image_lru;
    Common::LeastRecentlyUsedCache<u64, u64> sampler_lru; // guarded by sampler_mutex
    bool readback_linear = false;
    bool deferred_readback = false;
    bool stale_readback = false;
    std::array<CreateStat, 16> create_stats{};
    u64 image_creates = 0;
    std::chrono::steady_clock::time_point last_create_report;
    std::array<PartialViewStat, 16> partial_views{};
    u64 partial_view_notes = 0;
    std::chrono::steady_clock::time_point last_readback_report;
    PageTable page_table;
    // Images, views, the page table, the LRU, the alias and metadata tables and the memo; the
    // fast path of UpdateImage reads the image fields it checks without it.
    CacheMutex mutex;
    std::mutex backing_write_mutex;
    std::vector<std::pair<VAddr, u64>> pending_backing_writes; // guarded by backing_write_mutex
    std::atomic<bool> has_backing_writes{false};
    tsl::robin_map<VAddr, AliasState> alias_table;
    std::atomic<u64> alias_write_counter{0};
    std::vector<MemoEntry> lookup_memo;
    std::atomic<u64> registration_generation{0};
    std::mutex sampler_mutex;
    std::mutex download_mutex;
    // The readback queue, its counters and the per-image table; taken before download_mutex.
    std::mutex readback_mutex;
    ReadbackQueue readback_queue;
    ReadbackSourceStats readback_source_stats;
    std::array<ReadbackImageStat, 16> readback_images{};
    DeviceMemory device_memory;
    tsl::robin_map<VAddr, MetaDataInfo> surface_metas;
    std::shared_ptr<DeferredTarget> deferred_target;
    WatcherHook watcher_hook = nullptr;
    void* watcher_context = nullptr;
};

} // namespace VideoCore
