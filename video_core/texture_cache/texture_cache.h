#pragma once

#include <atomic>
#include <mutex>

#include <tsl/robin_map.h>

#include "common/slot_vector.h"
#include "common/types.h"
#include "video_core/texture_cache/image.h"
#include "video_core/texture_cache/image_view.h"

namespace Vulkan {
class Instance;
class Runtime;
} // namespace Vulkan

namespace VideoCore {

// The cache of guest images. Its lookup, upload, invalidation and collection are still to come:
// the steps that bring an image up to date only keep the bookkeeping they own.
class TextureCache {
public:
    enum class MetaType : u32 {
        CMask = 0,
        FMask = 1,
        HTile = 2,
    };

    TextureCache(const Vulkan::Instance& instance, Vulkan::Runtime& runtime);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // Brings the image up to date before a use; returns at once, without the lock, when it is.
    void UpdateImage(Common::SlotId image_id);
    // Whether UpdateImage would return at once.
    bool IsUpToDate(Common::SlotId image_id) const;

    Common::SlotId InsertImage(const ImageInfo& info);
    // Enters the image in the cache's tables.
    void RegisterImage(Common::SlotId image_id);
    // A host write into guest backing memory is pending.
    void NoteBackingWrite();
    void ApplyBackingWrites();
    void TrackImage(Common::SlotId image_id);
    void TouchImage(const Image& image);
    void RefreshImage(Image& image);
    void SynchronizeAlias(Common::SlotId image_id);
    void RunGarbageCollector();

    Image& GetImage(Common::SlotId id) {
        return slot_images[id];
    }
    ImageView& GetImageView(Common::SlotId id) {
        return slot_image_views[id];
    }
    u64 GcTick() const {
        return gc_tick.load(std::memory_order_relaxed);
    }
    u64 RegistrationGeneration() const {
        return registration_generation.load(std::memory_order_relaxed);
    }
    std::mutex& Mutex() {
        return mutex;
    }

private:
    const Vulkan::Instance& instance;
    Vulkan::Runtime& runtime;
    Common::SlotVector<ImageView> slot_image_views{2048};
    Common::SlotVector<Image> slot_images;
    // Lookup, registration, invalidation and collection; the fast path of UpdateImage reads the
    // values below, which are written under it, without it.
    std::mutex mutex;
    std::atomic<bool> pending_backing_writes{false};
    std::atomic<u64> gc_tick{0};
    std::atomic<u64> registration_generation{0};
    tsl::robin_map<VAddr, MetaType> surface_metas;
};

} // namespace VideoCore
