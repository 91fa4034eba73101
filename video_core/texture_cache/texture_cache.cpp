#include "video_core/texture_cache/texture_cache.h"

#include "gpu/shim/runtime_imports.h"
#include "video_core/renderer_vulkan/vk_instance.h"
#include "video_core/renderer_vulkan/vk_runtime.h"

namespace VideoCore {

namespace {

constexpr u64 UpdateFastPathOff = 1ull << 30;
constexpr u32 UpToDateMask = MaybeCpuDirty | CpuDirty | GpuDirty | Registered | Aliased;
static_assert(UpToDateMask == 0x147);

// Written under the cache mutex; read without it on the binding threads.
template <typename T>
T Relaxed(const T& value) {
    return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

} // namespace

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Runtime& runtime_)
    : instance{instance_}, runtime{runtime_} {}

TextureCache::~TextureCache() = default;

bool TextureCache::IsUpToDate(Common::SlotId image_id) const {
    const Image& image = slot_images[image_id];
    return (Relaxed(image.flags) & UpToDateMask) == Registered &&
           !pending_backing_writes.load(std::memory_order_relaxed) &&
           Relaxed(image.watched_begin) == image.guest_begin &&
           Relaxed(image.watched_end) == image.guest_end &&
           Relaxed(image.gc_tick) == gc_tick.load(std::memory_order_relaxed);
}

void TextureCache::UpdateImage(Common::SlotId image_id) {
    if ((VelmoraRuntime::DisabledOptimizations() & UpdateFastPathOff) == 0 &&
        IsUpToDate(image_id)) {
        return;
    }
    std::scoped_lock lock{mutex};
    ApplyBackingWrites();
    TrackImage(image_id);
    Image& image = slot_images[image_id];
    TouchImage(image);
    RefreshImage(image);
    SynchronizeAlias(image_id);
}

Common::SlotId TextureCache::InsertImage(const ImageInfo& info) {
    return slot_images.insert(instance, runtime, slot_image_views, info);
}

void TextureCache::RegisterImage(Common::SlotId image_id) {
    slot_images[image_id].flags |= Registered;
    registration_generation.fetch_add(1, std::memory_order_relaxed);
}

void TextureCache::NoteBackingWrite() {
    pending_backing_writes.store(true, std::memory_order_relaxed);
}

void TextureCache::ApplyBackingWrites() {
    pending_backing_writes.store(false, std::memory_order_relaxed);
}

void TextureCache::TrackImage(Common::SlotId image_id) {
    Image& image = slot_images[image_id];
    image.watched_begin = image.guest_begin;
    image.watched_end = image.guest_end;
}

void TextureCache::TouchImage(const Image& image) {
    const_cast<Image&>(image).gc_tick = gc_tick.load(std::memory_order_relaxed);
}

void TextureCache::RefreshImage(Image& image) {
    image.flags &= ~(MaybeCpuDirty | CpuDirty | GpuDirty);
}

void TextureCache::SynchronizeAlias(Common::SlotId) {}

void TextureCache::RunGarbageCollector() {
    gc_tick.fetch_add(1, std::memory_order_relaxed);
}

} // namespace VideoCore
