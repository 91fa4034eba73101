#include "tests/video_core/texture_cache/cache/cache_fixture.h"

#include <sys/mman.h>

#include <cstring>

#include "gpu/shim/base/runtime_imports.h"
#include "video_core/page_manager.h"

extern "C" {
// Default visibility keeps the symbol exported even when the build hides symbols. The fixture sets
// it back to 0 for each test.
__attribute__((visibility("default"))) uint64_t runtime_disabled_optimizations = 0;
}

namespace CacheTest {

GuestArena::GuestArena() {
    void* const p = mmap(reinterpret_cast<void*>(Base), Size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // Compared with Base and not just MAP_FAILED, because a kernel that does not know
    // MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
    if (p != reinterpret_cast<void*>(Base)) {
        ADD_FAILURE() << "guest arena not mapped at its address";
        std::abort();
    }
}

GuestArena::~GuestArena() {
    munmap(reinterpret_cast<void*>(Base), Size);
}

// context must be the WatcherCounts given to SetWatcherHook, and size must not be 0. With 4 KiB
// pages, 0x20 bytes at 0x1ff0 touch pages 1 and 2.
void WatcherCounts::Hook(void* context, VAddr address, u64 size, bool track) {
    auto& self = *static_cast<WatcherCounts*>(context);
    std::scoped_lock lock{self.mutex};
    const u64 first = address >> VideoCore::kPageBits;
    const u64 last = (address + size - 1) >> VideoCore::kPageBits;
    for (u64 page = first; page <= last; ++page) {
        int& count = self.counts[page];
        count += track ? 1 : -1;
        if (count < 0) {
            // Noted for good, since a later add would bring the count back to 0 and hide the extra
            // removal.
            ++self.negative;
        }
    }
}

int WatcherCounts::At(u64 page) const {
    std::scoped_lock lock{mutex};
    const auto it = counts.find(page);
    return it == counts.end() ? 0 : it->second;
}

std::map<u64, int> WatcherCounts::NonZero() const {
    std::scoped_lock lock{mutex};
    std::map<u64, int> result;
    for (const auto& [page, count] : counts) {
        // Pages whose watchers were all removed stay in counts at 0 and are left out; negative
        // counts are returned.
        if (count != 0) {
            result.emplace(page, count);
        }
    }
    return result;
}

ImageInfo LinearInfo(VAddr address, u32 width, u32 height, vk::Format format, u32 levels,
                     u32 layers) {
    ImageInfo info;
    info.pixel_format = format;
    info.type = AmdGpu::ImageType::Color2D;
    info.size = {width, height, 1};
    info.resources = {levels, layers};
    info.num_bits = 32;
    info.pitch = width;
    info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
    info.array_mode = AmdGpu::ArrayMode::LinearAligned;
    info.guest_address = address;
    if (format == vk::Format::eD32Sfloat || format == vk::Format::eD16Unorm) {
        info.props.is_depth = 1;
    }
    // Comes last, once the fields above are set; a caller that changes the pitch must call it
    // again.
    info.UpdateSize();
    return info;
}

ImageInfo RangeInfo(VAddr address, u32 size) {
    ImageInfo info;
    info.guest_address = address;
    info.guest_size = size;
    info.size = {size, 1, 1};
    return info;
}

TextureCache::ImageDesc Request(const ImageInfo& info, TextureCache::BindingType binding) {
    TextureCache::ImageDesc desc;
    desc.info = info;
    desc.view_info.type = info.type;
    // A RangeInfo description sets no format, so its view keeps the default one.
    if (info.pixel_format != vk::Format::eUndefined) {
        desc.view_info.format = info.pixel_format;
    }
    desc.type = binding;
    desc.flag = true;
    return desc;
}

CacheFixture::CacheFixture() {
    VelmoraRuntime::Rebind();
    runtime_disabled_optimizations = 0;
    // The cache keeps a pointer to watchers, which is declared before it and so destroyed after
    // it.
    cache.SetWatcherHook(&WatcherCounts::Hook, &watchers);
}

void CacheFixture::TearDown() {
    // Barriers are flushed before Finish so that they go out with the last work; the deferred
    // destructions run once the GPU is done.
    runtime.FlushBarriers();
    scheduler.Finish();
    scheduler.PopPendingOperations();
}

ImageId CacheFixture::Register(const ImageInfo& info) {
    std::scoped_lock lock{cache.Mutex()};
    const ImageId id = cache.InsertImage(info);
    cache.RegisterImage(id);
    return id;
}

void CacheFixture::Free(ImageId id) {
    std::scoped_lock lock{cache.Mutex()};
    cache.FreeImage(id);
}

void CacheFixture::RetireDeletions() {
    // Without the wait, destructions whose tick the GPU has not passed would stay queued.
    scheduler.Finish();
    scheduler.PopPendingOperations();
}

} // namespace CacheTest
