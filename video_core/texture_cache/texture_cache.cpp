/*
 * Keeps host images for ranges of guest memory and keeps the two in step. FindImage picks, merges
 * or creates an image for a request; the view methods then bring it up to date through UpdateImage
 * and return a view. A page table leads from guest pages to images, page watchers turn CPU writes
 * into dirty flags, and alias states record which of several images at one address was written
 * last. The cache mutex guards this state, apart from a few fields read through atomic references.
 * An image must be untracked and unregistered before DeleteImage, which defers the release of its
 * slot.
 */
#include "video_core/texture_cache/texture_cache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include <fmt/format.h>
#include <vulkan/vulkan_format_traits.hpp>
#include <xxhash.h>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/buffer_cache/buffer_cache.h"
#include "video_core/page_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_render_trace.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/scheduler/vk_wait_diagnostics.h"
#include "video_core/texture_cache/host_compatibility.h"

namespace VideoCore {

namespace {

// Bits of VelmoraRuntime::DisabledOptimizations(), as is ViewMemoOff below: a set bit turns the
// shortcut off, and the code takes the long way to its result.
constexpr u64 MemoOff = 1ull << 7;
constexpr u64 UpdateFastPathOff = 1ull << 30;
constexpr u64 PartialHeightOff = 1ull << 58;
// The flags IsUpToDate looks at, of which just Registered may be set. Aliased is among them
// because an aliased image has to pass through SynchronizeAlias, which the fast path skips.
constexpr u32 UpToDateMask = MaybeCpuDirty | CpuDirty | GpuDirty | Registered | Aliased;
static_assert(UpToDateMask == 0x147);
// CpuDirty means a CPU write touched the image's own bytes, GpuDirty that a GPU write began at its
// address. MaybeCpuDirty means a write touched a page the image shares, and RefreshImage settles
// it by comparing hashes.
constexpr u32 DirtyMask = MaybeCpuDirty | CpuDirty | GpuDirty;

constexpr u64 ViewMemoOff = 1ull << 33;

// Scheduler ticks an image stays in use after a lookup returned it.
constexpr u64 InUseTicks = 33;

constexpr u64 GiB = 1ull << 30;
constexpr u64 MiB = 1ull << 20;
constexpr u64 CachePageBits = TextureCache::PageTableTraits::PageBits;
// Caps the page walk in GatherImages, so that a range reaching past the address space does not
// index beyond the table.
constexpr u64 LastCachePage = TextureCache::PageTable::NumPages - 1;

// Written under the cache mutex; read without it on the binding threads.
template <typename T>
T Relaxed(const T& value) {
    // std::atomic_ref needs a mutable object, so const is cast away although nothing but a load
    // follows.
    return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

// alignment must be a power of two. With 0x1000, 0x1001 becomes 0x2000 and 0x2000 stays as it is.
u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// RegisterImage adds this amount to used_memory and UnregisterImage subtracts it again, so
// guest_size must not change while the image is registered. A size of 1500 counts as 2048.
u64 AccountedSize(const Image& image) {
    return AlignUp(image.info.guest_size, 1024);
}

// The switch is read once, on the first call; later changes to it have no effect.
bool PartialHeightViews() {
    static const bool enabled = Common::Switches::Flag("VELMORA_PARTIAL_HEIGHT_VIEWS", true);
    return enabled;
}

// Judged by the first component alone. Formats without components, such as eUndefined, leave early
// because there is no component 0 to ask about.
bool IsIntegerFormat(vk::Format format) {
    if (vk::componentCount(format) == 0) {
        return false;
    }
    const std::string_view numeric = vk::componentNumericFormat(format, 0);
    return numeric == "UINT" || numeric == "SINT";
}

// Counts the samples of a texel together, so four 32-bit samples compare equal to one 128-bit
// texel when two layouts are matched.
u32 TexelBits(const ImageInfo& info) {
    return info.num_bits * info.guest_samples;
}
// Measures in 4x4 blocks for block-compressed images, so they can be compared with a plain image
// that stores one block per texel: a pitch of 256 becomes 64.
u32 BlockPitch(const ImageInfo& info) {
    return info.props.is_block ? info.pitch >> 2 : info.pitch;
}
u32 BlockHeight(const ImageInfo& info) {
    return info.props.is_block ? info.size.height >> 2 : info.size.height;
}

// (levels, layers) compared levels first.
bool MoreResources(const ImageInfo& lhs, const ImageInfo& rhs) {
    // One more level outweighs any number of layers: (2, 1) counts as more than (1, 6).
    return std::pair{lhs.resources.levels, lhs.resources.layers} >
           std::pair{rhs.resources.levels, rhs.resources.layers};
}

bool SameExtent(const ImageInfo& lhs, const ImageInfo& rhs) {
    return lhs.size.width == rhs.size.width && lhs.size.height == rhs.size.height &&
           lhs.size.depth == rhs.size.depth;
}

// A copy in one direction is enough, as when just the smaller image fits inside the larger one.
bool CanAliasCopy(const ImageInfo& lhs, const ImageInfo& rhs) {
    return GetAliasCopyExtent(lhs, rhs).has_value() || GetAliasCopyExtent(rhs, lhs).has_value();
}

std::string FormatName(vk::Format format) {
    return vk::to_string(format);
}

u64 TypeNumber(AmdGpu::ImageType type) {
    return static_cast<u64>(type);
}

std::string DescribeInfo(const ImageInfo& info) {
    return fmt::format("{}x{}x{} {} pitch={} tile={} array={} swz={} pow2={} lv={} ly={}",
                       info.size.width, info.size.height, info.size.depth,
                       FormatName(info.pixel_format), info.pitch,
                       static_cast<u32>(info.tile_mode), static_cast<u32>(info.array_mode),
                       info.bank_swizzle, info.props.is_pow2 ? 1 : 0, info.resources.levels,
                       info.resources.layers);
}

// No writer and no pending writer; the alias count stays.
void ResetAliasState(TextureCache::AliasState& state) {
    // IsLiveReference rejects slot ~0u, so after this neither reference can lead to an image.
    state.writer_uid = 0;
    state.pending_writer_uid = 0;
    state.writer_slot = ~0u;
    state.pending_writer_slot = ~0u;
}

vk::Extent3D WholeExtent(const ImageInfo& info) {
    return {info.size.width, info.size.height, info.size.depth};
}

// Written by PublishAliasWrite without the cache mutex.
u64 AliasGeneration(const Image& image) {
    return std::atomic_ref<u64>(const_cast<u64&>(image.content_generation))
        .load(std::memory_order_relaxed);
}
// Generation 0 means that no alias write is on record for the contents; published writes get
// higher numbers, and the higher number holds the newer contents.
void SetAliasGeneration(Image& image, u64 generation) {
    std::atomic_ref<u64>(image.content_generation).store(generation, std::memory_order_relaxed);
}

// FindImage uses just the low ten bits of the result as the memo index, so the high bits of the
// key have to be spread down into them.
u64 MurmurFinalize(u64 k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

// Chooses a memo slot and nothing more. Fields overlap in the XOR, the size is cut to 32 bits
// after its shift, and depth, levels and layers are left out, so different requests can share a
// slot. FindImage therefore compares the stored fields before it uses an entry.
u64 MemoKey(const ImageInfo& info, TextureCache::BindingType binding, bool flag, bool exact) {
    const u64 a = info.guest_address;
    const u64 t = static_cast<u32>(info.guest_size << 17);
    const u64 f = static_cast<u32>(info.pixel_format);
    const u64 w = info.size.width;
    const u64 h = info.size.height;
    const u64 b = static_cast<u32>(binding);
    const u64 r = flag ? 1 : 0;
    const u64 x = exact ? 1 : 0;
    return a ^ h ^ (b << 58) ^ (r << 62) ^ ((x << 63) | (w << 24)) ^ ((f << 40) | t);
}

void Count(Vulkan::RenderTrace::Counter counter) {
    Vulkan::RenderTrace::Count(counter, 1);
}

template <typename MakeDetail>
void Anomaly(Vulkan::RenderTrace::Anomaly anomaly, bool capture, MakeDetail&& make_detail) {
    Vulkan::RenderTrace::RecordAnomaly(anomaly, make_detail, capture);
}

std::string DescribeImage(const Image* image) {
    if (!image) {
        return "none";
    }
    const ImageInfo& info = image->info;
    return fmt::format("{:#x} {} {}x{} lv={} ly={}", info.guest_address,
                       FormatName(info.pixel_format), info.size.width, info.size.height,
                       info.resources.levels, info.resources.layers);
}

} // namespace

// Colour formats whose requests may use an image of the other depth kind.
bool IsDepthCompatibleFormat(vk::Format format) {
    switch (format) {
    case vk::Format::eR8Unorm:
    case vk::Format::eR8Uint:
    case vk::Format::eR16Unorm:
    case vk::Format::eR32Uint:
    case vk::Format::eR32Sfloat:
    case vk::Format::eD16Unorm:
    case vk::Format::eD32Sfloat:
    case vk::Format::eS8Uint:
        return true;
    default:
        return false;
    }
}

CacheBudgetInputs BudgetInputsOf(const Vulkan::Instance& instance) {
    return {
        .memory_budget = instance.IsMemoryBudgetSupported(),
        .usable_memory = static_cast<s64>(instance.GetTotalMemoryBudget()),
        .driver_id = static_cast<u32>(instance.GetDriverID()),
        .max_sampler_allocations = instance.GetProperties().limits.maxSamplerAllocationCount,
    };
}

// Derives the limits for cached samplers and device memory. The sampler marks are 3/4, 7/8 and
// 15/16 of the allocation limit: a limit of 4000 gives 3000, 3500 and 3750.
CacheThresholds ComputeThresholds(const CacheBudgetInputs& inputs) {
    constexpr u32 KosmicKrispDriver = 28;
    CacheThresholds t;
    const u64 limit =
        inputs.driver_id == KosmicKrispDriver ? 1024 : inputs.max_sampler_allocations;
    t.sampler_low = 3 * limit / 4;
    t.sampler_high = 7 * limit / 8;
    t.sampler_critical = 15 * limit / 16;
    // Without a memory budget to work from, the marks are fixed: a trigger of 0, pressure at 1.5
    // GiB and critical at 3 GiB.
    if (!inputs.memory_budget) {
        t.trigger = 0;
        t.pressure = 0x60000000;
        t.critical = 0xC0000000;
        return t;
    }
    const s64 b = inputs.usable_memory;
    // m is the budget, capped at 8 GiB. A budget of 12 GiB gives a trigger of (12 - 8) / 2 = 2
    // GiB, pressure at min(7.2, 11) = 7.2 GiB and critical at min(10.4, 11.5) = 10.4 GiB. The
    // arithmetic is signed, so a small budget goes negative and is caught by the lower bounds
    // instead of wrapping.
    const s64 m = std::min<s64>(b, 8 * GiB);
    t.trigger = static_cast<u64>(std::max<s64>((b - m) / 2, 0));
    t.pressure = static_cast<u64>(
        std::max<s64>(std::min<s64>(b - (6 * m) / 10, b - static_cast<s64>(GiB)), 0x60000000));
    t.critical = static_cast<u64>(std::max<s64>(
        std::min<s64>(b - m / 5, b - static_cast<s64>(512 * MiB)), 0xC0000000));
    return t;
}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Corvane* command_processor_,
                           BufferCache& buffer_cache_, PageManager& page_manager_)
    : TextureCache(instance_, scheduler_, runtime_, command_processor_, &buffer_cache_,
                   &page_manager_, BudgetInputsOf(instance_)) {}

// Without a buffer cache there is no tile manager either: RefreshImage then clears the dirty flags
// without an upload, and TileImage must not be called.
TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Corvane* command_processor_,
                           PageManager* page_manager_)
    : TextureCache(instance_, scheduler_, runtime_, command_processor_, nullptr, page_manager_,
                   BudgetInputsOf(instance_)) {}

// Takes the budget figures from the caller instead of asking the instance for them.
TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Corvane* command_processor_,
                           PageManager* page_manager_, const CacheBudgetInputs& budget_inputs)
    : TextureCache(instance_, scheduler_, runtime_, command_processor_, nullptr, page_manager_,
                   budget_inputs) {}

TextureCache::TextureCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                           Vulkan::Runtime& runtime_, AmdGpu::Corvane* command_processor_,
                           BufferCache* buffer_cache_, PageManager* page_manager_,
                           const CacheBudgetInputs& budget_inputs)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      command_processor{command_processor_}, page_manager{page_manager_},
      buffer_cache{buffer_cache_}, lookup_memo(NumMemoEntries),
      deferred_target{std::make_shared<DeferredTarget>()} {
    // The tile manager works with the buffer cache's stream buffer, so it exists just when there
    // is a buffer cache.
    if (buffer_cache) {
        tile_manager = std::make_unique<TileManager>(instance, scheduler, runtime,
                                                     buffer_cache->GetStreamBuffer());
    }
    readback_linear = EmulatorSettingsImpl::IsReadbackLinearImagesEnabled();
    using Common::Switches::Rule;
    deferred_readback = Common::Switches::FlagAs(Rule::One, "VELMORA_DEFERRED_READBACK");
    // Stale readback builds on the deferred queue, so its switch has no effect unless deferred
    // readback is on too.
    stale_readback =
        deferred_readback && Common::Switches::FlagAs(Rule::One, "VELMORA_STALE_READBACK");
    const auto now = std::chrono::steady_clock::now();
    last_eviction_report = now;
    last_create_report = now;
    last_readback_report = now;
    std::printf("GPU: deferred image readback %s (64 copies, 64 MiB pending limit)%s\n",
                deferred_readback ? "enabled" : "disabled",
                stale_readback ? "; CPU reads use the previous frame's copy" : "");
    std::fflush(stdout);
    thresholds = ComputeThresholds(budget_inputs);
    samplers.max_load_factor(0.5f);
    // The callbacks below capture this pointer and not the cache, so the instance has to outlive
    // device_memory.
    const Vulkan::Instance* device = &instance;
    device_memory = {
        .budget_extension = budget_inputs.memory_budget,
        .integrated = instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu,
        .usage = [device] { return device->GetDeviceMemoryUsage(); },
        .budget_now = [device] { return device->GetDeviceMemoryBudgetNow(); },
    };
    // Operations deferred by DeleteImage reach the cache through this shared object alone, which
    // lets them outlive it.
    deferred_target->cache = this;
}

TextureCache::~TextureCache() {
    {
        // The pointer is cleared first and under its mutex: a deferred DestroyImage either
        // finishes before this or finds null and does nothing.
        std::scoped_lock lock{deferred_target->mutex};
        deferred_target->cache = nullptr;
    }
    if (deferred_readback) {
        // The scheduler finishes before the queue is retired, so that the ticks of the pending
        // copies have passed and their bytes can still reach guest memory.
        scheduler.Finish();
        std::scoped_lock lock{readback_mutex};
        RetireReadbacks();
    }
    // No page stays watched for an image that is gone.
    image_lru.ForEachItemBelow(~0ull, [this](ImageId id) {
        Image& image = slot_images[id];
        if (image.watched_begin != 0 && image.watched_end != 0 &&
            image.watched_end != image.watched_begin) {
            Watch(image.watched_begin, image.watched_end - image.watched_begin, false);
        }
        image.watched_begin = 0;
        image.watched_end = 0;
    });
}

// A hook takes the place of the page manager, and with neither the call does nothing. Callers keep
// watched_begin and watched_end equal to the range watched here, because those bounds are what
// gets unwatched later.
void TextureCache::Watch(VAddr address, u64 size, bool track) {
    if (watcher_hook) {
        watcher_hook(watcher_context, address, size, track);
    } else if (page_manager) {
        if (track) {
            page_manager->UpdatePageWatchers<true, false>(address, size);
        } else {
            page_manager->UpdatePageWatchers<false, false>(address, size);
        }
    }
}

// Collects the images listed on the pages of [begin, end) that pass the test. An image spanning
// several pages is listed on each of them, so Picked marks it after the first hit and is cleared
// again before the return. The result holds ids of its own, which lets callers free images while
// they walk it. It writes image flags, so the cache mutex must be held.
template <typename Test>
TextureCache::ImageList TextureCache::GatherImages(VAddr begin, VAddr end, Test&& test) {
    ImageList images;
    if (end <= begin || begin >= AddressLimit) {
        return images;
    }
    // end is exclusive: a range that stops exactly on a page boundary does not visit the page
    // after it.
    const u64 last_page = std::min((end - 1) >> CachePageBits, LastCachePage);
    for (u64 page = begin >> CachePageBits; page <= last_page; ++page) {
        const PageTableTraits::Entry* entry = page_table.Find(page);
        if (!entry) {
            continue;
        }
        for (const ImageId id : *entry) {
            Image& image = slot_images[id];
            if ((image.flags & Picked) != 0 || !test(image)) {
                continue;
            }
            image.flags |= Picked;
            images.push_back(id);
        }
    }
    for (const ImageId id : images) {
        slot_images[id].flags &= ~Picked;
    }
    return images;
}

// Pages are coarser than images, so the byte ranges are compared as well; ranges that merely touch
// do not overlap. An image of size 0 lying exactly at begin fails the second comparison, which is
// why LinkStencil matches by address instead.
TextureCache::ImageList TextureCache::GatherOverlapping(VAddr begin, VAddr end) {
    return GatherImages(begin, end, [&](const Image& image) {
        return image.info.guest_address < end &&
               image.info.guest_address + image.info.guest_size > begin;
    });
}

// At tick 100 an image last used at tick 70 is in use (30 < 33), one last used at 67 is not. The
// first comparison keeps the unsigned subtraction from wrapping.
bool TextureCache::InUse(const Image& image) const {
    const u64 tick = scheduler.CurrentTick();
    return tick >= image.gpu_tick && tick - image.gpu_tick < InUseTicks;
}

// An image still in use stays cached and registered, so callers cannot count on the overlap being
// gone afterwards.
void TextureCache::DropImage(ImageId image_id) {
    if (!InUse(slot_images[image_id])) {
        FreeImage(image_id);
    }
}

// Runs without the cache mutex. It asks for a registered, unaliased image with no dirty flag, no
// queued backing write, a fully watched range and an LRU stamp from the current collection tick.
// Any doubt gives false, which costs no more than the locked path in UpdateImage.
bool TextureCache::IsUpToDate(ImageId image_id) const {
    const Image& image = slot_images[image_id];
    return (Relaxed(image.flags) & UpToDateMask) == Registered &&
           !has_backing_writes.load(std::memory_order_relaxed) &&
           Relaxed(image.watched_begin) == image.guest_begin &&
           Relaxed(image.watched_end) == image.guest_end &&
           Relaxed(image.gc_tick) == gc_tick.load(std::memory_order_relaxed);
}

void TextureCache::UpdateImage(ImageId image_id) {
    if ((VelmoraRuntime::DisabledOptimizations() & UpdateFastPathOff) == 0 &&
        IsUpToDate(image_id)) {
        return;
    }
    std::scoped_lock lock{mutex};
    // The order matters. Queued backing writes may mark this image dirty and unwatch it, so they
    // come first. Watching resumes before RefreshImage reads guest memory, so that a CPU write
    // during the upload is noticed. The alias copy comes last because its contents are to replace
    // what was uploaded.
    ApplyBackingWrites();
    TrackImage(image_id);
    Image& image = slot_images[image_id];
    TouchImage(image);
    RefreshImage(image);
    SynchronizeAlias(image_id);
}

ImageId TextureCache::InsertImage(const ImageInfo& info) {
    return slot_images.insert(instance, runtime, slot_image_views, info);
}

// Registration

void TextureCache::RegisterImage(ImageId image_id) {
    VelmoraStats::images_registered.fetch_add(1, std::memory_order_relaxed);
    Image& image = slot_images[image_id];
    ASSERT_MSG((image.flags & Registered) == 0, "Trying to register an already registered image");
    const VAddr address = image.info.guest_address;
    const u64 size = image.info.guest_size;
    // Written as a subtraction so that address + size cannot wrap. Such an image exists but is
    // never watched or listed, and TouchImage and TrackImage pass over it by testing Registered.
    if (address >= AddressLimit || size > AddressLimit - address) {
        LOG_ERROR(Render_Vulkan,
                  "Image at {:#x} of {:#x} bytes lies beyond the 40-bit guest address space; it "
                  "is not registered",
                  address, size);
        return;
    }
    image.flags |= Registered;
    // Makes the lookup memos from before this point stale; FindImage then checks an entry against
    // its image before using it.
    registration_generation.fetch_add(1, std::memory_order_relaxed);
    used_memory += AccountedSize(image);
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    image.lru_node = image_lru.Insert(image_id, tick);
    image.gc_tick = tick;

    // Each image is listed on the page of its first byte, so this one page holds all possible
    // aliases. The new image joins the page list further down and so does not meet itself here.
    if (const PageTableTraits::Entry* entry = page_table.Find(address >> CachePageBits)) {
        AliasState* state = nullptr;
        bool inserted = false;
        u32 found = 0;
        for (const ImageId other_id : *entry) {
            Image& other = slot_images[other_id];
            if (other_id == image_id || other.info.guest_address != address ||
                !CanAliasCopy(other.info, image.info)) {
                continue;
            }
            // The table row is made at the first partner found, so an address with a single image
            // has none.
            if (!state) {
                auto [it, was_inserted] = alias_table.try_emplace(address);
                state = &it.value();
                inserted = was_inserted;
            }
            other.flags |= Aliased;
            ++found;
            // Leaves the partner with the highest generation as the writer, replacing a reference
            // whose image is gone.
            if (!IsLiveReference(state->writer_slot, state->writer_uid) ||
                AliasGeneration(slot_images[ImageId{state->writer_slot}]) <
                    AliasGeneration(other)) {
                state->writer_slot = other_id.index;
                state->writer_uid = other.uid;
            }
        }
        if (state) {
            image.flags |= Aliased;
            // A new row counts the partners found plus this image: two partners give 3. An
            // existing row already counts them and grows by one.
            state->count = (inserted ? found : state->count) + 1;
        }
    }

    // A size of 0 still takes up one page, so the image can be found and removed again.
    // UnregisterImage has to walk the same pages.
    const u64 last_page = (address + std::max<u64>(size, 1) - 1) >> CachePageBits;
    for (u64 page = address >> CachePageBits; page <= last_page; ++page) {
        page_table[page].push_back(image_id);
    }
}

// Undoes RegisterImage except for the alias row, which DeleteImage settles later with the help of
// the Aliased flag that stays set.
void TextureCache::UnregisterImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ASSERT_MSG((image.flags & Registered) != 0,
               "Trying to unregister an already unregistered image");
    image.flags &= ~Registered;
    registration_generation.fetch_add(1, std::memory_order_relaxed);
    image_lru.Free(image.lru_node);
    used_memory -= AccountedSize(image);

    const VAddr address = image.info.guest_address;
    const u64 last_page =
        (address + std::max<u64>(image.info.guest_size, 1) - 1) >> CachePageBits;
    for (u64 page = address >> CachePageBits; page <= last_page; ++page) {
        PageTableTraits::Entry* entry = page_table.Find(page);
        if (!entry) {
            UNREACHABLE_MSG("Unregistering unregistered page=0x{:x}", page << 12);
        }
        const auto it = std::find(entry->begin(), entry->end(), image_id);
        ASSERT_MSG(it != entry->end(), "Unregistering unregistered image in page=0x{:x}",
                   page << 12);
        // erase keeps the order of the remaining ids, which decides the order in which
        // GatherImages reports candidates.
        entry->erase(it);
    }
}

// Watching

void TextureCache::TrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if ((image.flags & Registered) == 0) {
        return;
    }
    const VAddr begin = image.info.guest_address;
    const VAddr end = begin + image.info.guest_size;
    // Bounds equal to the image's range mean that it is fully watched.
    if (image.watched_begin == begin && image.watched_end == end) {
        return;
    }
    // Part of the range is still watched, after a neighbouring write released the first or last
    // page. Just the missing end is added: an image at 0x1800 watched from 0x2000 gets [0x1800,
    // 0x2000).
    if (image.watched_begin != 0 && image.watched_end != 0) {
        if (begin < image.watched_begin) {
            TrackImageHead(image_id);
        }
        if (image.watched_end < end) {
            TrackImageTail(image_id);
        }
        return;
    }
    image.watched_begin = begin;
    image.watched_end = end;
    Watch(begin, end - begin, true);
}

void TextureCache::TrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr begin = image.info.guest_address;
    if ((image.flags & Registered) == 0 || image.watched_begin == begin) {
        return;
    }
    // Holds for a partly watched image because UntrackImageHead moves watched_begin upwards, past
    // the image's start. An image with no watch at all must go through TrackImage.
    ASSERT(begin < image.watched_begin);
    Watch(begin, image.watched_begin - begin, true);
    image.watched_begin = begin;
}

void TextureCache::TrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if ((image.flags & Registered) == 0 || image.watched_end == end) {
        return;
    }
    ASSERT(image.watched_end != 0 && image.watched_end < end);
    Watch(image.watched_end, end - image.watched_end, true);
    image.watched_end = end;
}

// Bounds of 0 stand for an image that is not watched, so a second call does nothing.
void TextureCache::UntrackImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    if (image.watched_begin == 0 || image.watched_end == 0) {
        return;
    }
    const VAddr begin = image.watched_begin;
    const VAddr end = image.watched_end;
    image.watched_begin = 0;
    image.watched_end = 0;
    // Head and tail releases can leave an empty range, for which there is nothing to unwatch.
    if (end != begin) {
        Watch(begin, end - begin, false);
    }
}

namespace {

// Reads the guest bytes straight through their address, so the whole range must be mapped and
// readable. It covers the stored layout, padding included.
u64 HashGuestRange(const ImageInfo& info) {
    return XXH3_64bits(reinterpret_cast<const void*>(info.guest_address), info.guest_size);
}

} // namespace

// Releases the image's first page after a write to bytes in front of the image, so that further
// writes there do not fault. Nothing happens if the head is already released.
void TextureCache::UntrackImageHead(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr address = image.info.guest_address;
    if (image.watched_begin == 0 || image.watched_end == 0 || address < image.watched_begin) {
        return;
    }
    // The + 1 makes an aligned start release a whole page: with 4 KiB pages, 0x1800 gives 0x2000
    // and 0x2000 gives 0x3000.
    const VAddr boundary = AlignUp(address + 1, kPageSize);
    image.watched_begin = boundary;
    // No page is left to report writes to the image, so its state has to be settled by hash at the
    // next refresh.
    if (image.watched_begin == image.watched_end) {
        // A hash already on record describes the contents the image was last known to match.
        // Taking a new one could hide a change made since then.
        if (image.probe_hash == 0) {
            image.probe_hash = HashGuestRange(image.info);
        }
        image.flags |= MaybeCpuDirty;
        image.watched_begin = 0;
        image.watched_end = 0;
    }
    Watch(address, boundary - address, false);
}

// The counterpart for the last page, after a write to bytes behind the image. An end of 0x5800
// releases [0x5000, 0x5800) with 4 KiB pages.
void TextureCache::UntrackImageTail(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr end = image.info.guest_address + image.info.guest_size;
    if (image.watched_begin == 0 || image.watched_end == 0 || image.watched_end < end) {
        return;
    }
    const VAddr boundary = end & ~(kPageSize - 1);
    image.watched_end = boundary;
    if (image.watched_begin == boundary) {
        if (image.probe_hash == 0) {
            image.probe_hash = HashGuestRange(image.info);
        }
        image.flags |= MaybeCpuDirty;
        image.watched_begin = 0;
        image.watched_end = 0;
    }
    Watch(boundary, end - boundary, false);
}

// The hash is taken before the watch is lifted. RefreshImage compares it with the bytes it finds
// later and skips the upload when they are equal.
void TextureCache::MarkAsMaybeDirty(ImageId image_id, Image& image) {
    if (image.probe_hash == 0) {
        image.probe_hash = HashGuestRange(image.info);
    }
    image.flags |= MaybeCpuDirty;
    UntrackImage(image_id);
}

// Guest memory changes

void TextureCache::InvalidateMemory(VAddr address, u64 size) {
    std::scoped_lock lock{mutex};
    const VAddr end = address + size;
    const VAddr pages_begin = address & ~(kPageSize - 1);
    const VAddr pages_end = AlignUp(end, kPageSize);
    // Watching works by whole pages, so images that share a page with the write without sharing
    // its bytes have to be found too.
    const ImageList images = GatherOverlapping(pages_begin, pages_end);
    for (const ImageId id : images) {
        Image& image = slot_images[id];
        const VAddr image_begin = image.info.guest_address;
        const VAddr image_end = image_begin + image.info.guest_size;
        if (image_begin < end && image_end > address) {
            // Guest memory now holds the newest contents, so neither this image nor an alias of it
            // may count as the latest writer. The watch is dropped until TrackImage restores it.
            InvalidateAlias(image);
            image.flags |= CpuDirty;
            UntrackImage(id);
        } else if (image_end > pages_end) {
            UntrackImageHead(id);
        } else if (image_begin < pages_begin) {
            UntrackImageTail(id);
        } else {
            MarkAsMaybeDirty(id, image);
        }
    }
}

void TextureCache::InvalidateMemoryFromGPU(VAddr address, u64 size) {
    // Pending downloads over the range are settled first, so that older image bytes do not land on
    // top of the GPU's write later on.
    ResolveReadbacks(address, size, true, ReadbackSource::GpuPartialWrite);
    std::scoped_lock lock{mutex};
    const VAddr end = address + size;
    const ImageList images = GatherOverlapping(address, end);
    for (const ImageId id : images) {
        Image& image = slot_images[id];
        // Just images that begin exactly at the written address are marked. Their watch stays,
        // since it concerns CPU writes.
        if (image.info.guest_address == address) {
            InvalidateAlias(image);
            image.flags |= GpuDirty;
        }
    }
}

void TextureCache::UnmapMemory(VAddr address, u64 size) {
    // Canceled rather than resolved: the memory is going away, so the copied bytes no longer have
    // a destination.
    CancelReadbacks(address, size);
    std::scoped_lock lock{mutex};
    const VAddr end = address + size;
    const ImageList images = GatherOverlapping(address, end);
    for (const ImageId id : images) {
        // Applies to images still in use as well, because DeleteImage defers the release of the
        // slot.
        FreeImage(id);
    }
}

// Takes just the small queue mutex, so the writer need not wait for the cache. The raised flag
// makes IsUpToDate fail for all images until the next UpdateImage applies the queue.
void TextureCache::NoteBackingWrite(VAddr address, u64 size) {
    std::scoped_lock lock{backing_write_mutex};
    pending_backing_writes.emplace_back(address, size);
    has_backing_writes.store(true, std::memory_order_relaxed);
}

void TextureCache::ApplyBackingWrites() {
    if (!has_backing_writes.load(std::memory_order_relaxed)) {
        return;
    }
    std::vector<std::pair<VAddr, u64>> writes;
    {
        // The queue is swapped out and its flag cleared under one lock, so a write noted
        // afterwards raises the flag again and is not lost.
        std::scoped_lock lock{backing_write_mutex};
        writes.swap(pending_backing_writes);
        has_backing_writes.store(false, std::memory_order_relaxed);
    }
    for (const auto& [address, size] : writes) {
        const VAddr end = address + size;
        const ImageList images = GatherOverlapping(address, end);
        for (const ImageId id : images) {
            Image& image = slot_images[id];
            // The newest contents of such an image may exist on the host alone, and marking it
            // dirty would let an upload replace them.
            if ((image.flags & (GpuModified | Aliased)) != 0) {
                continue;
            }
            image.flags |= CpuDirty;
            UntrackImage(id);
        }
    }
}

// The order is fixed. Pending readbacks are resolved while the image still stands, before
// DeleteImage cancels what remains, and DeleteImage asserts that the image is neither watched nor
// registered. The cache mutex must be held.
void TextureCache::FreeImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    ResolveReadbacks(image.info.guest_address, image.info.guest_size, true,
                     ReadbackSource::ImageFree);
    UntrackImage(image_id);
    UnregisterImage(image_id);
    DeleteImage(image_id);
}

void TextureCache::DeleteImage(ImageId image_id) {
    Image& image = slot_images[image_id];
    const VAddr address = image.info.guest_address;
    CancelReadbacks(address, image.info.guest_size);
    ASSERT_MSG(image.watched_begin == 0 && image.watched_end == 0, "Image was not untracked");
    ASSERT_MSG((image.flags & Registered) == 0, "Image was not unregistered");

    if ((image.flags & Aliased) != 0) {
        if (const auto it = alias_table.find(address); it != alias_table.end()) {
            AliasState& state = it.value();
            const bool is_writer =
                state.writer_slot == image_id.index && state.writer_uid == image.uid;
            const bool is_pending = state.pending_writer_slot == image_id.index &&
                                    state.pending_writer_uid == image.uid;
            // A reference to this image must not survive it. Resetting drops both references, even
            // if just one of them named this image.
            if (is_writer || is_pending) {
                ResetAliasState(state);
            }
            // count includes this image. From 3 it falls to 2 and the row stays; from 2 a single
            // image would remain, which has no partner, so its Aliased flag and the row go.
            if (state.count > 2) {
                --state.count;
            } else {
                if (const PageTableTraits::Entry* entry =
                        page_table.Find(address >> CachePageBits)) {
                    for (const ImageId other_id : *entry) {
                        Image& other = slot_images[other_id];
                        // Uses the same tests as RegisterImage did when it set the flag.
                        if (other_id != image_id && other.info.guest_address == address &&
                            CanAliasCopy(other.info, image.info)) {
                            other.flags &= ~Aliased;
                        }
                    }
                }
                alias_table.erase(it);
            }
        }
    }

    for (const VAddr meta : {image.info.meta_info.cmask_addr, image.info.meta_info.fmask_addr,
                             image.info.meta_info.htile_addr}) {
        if (meta != 0) {
            surface_metas.erase(meta);
        }
    }
    {
        std::scoped_lock lock{download_mutex};
        download_images.erase(image_id);
    }
    // Work already recorded may still use the image, so its slot goes when the scheduler runs
    // deferred operations. The closure holds the shared target instead of the cache and keeps its
    // mutex locked during the call, so the destructor cannot clear the pointer halfway.
    scheduler.DeferOperation([target = deferred_target, image_id] {
        std::scoped_lock lock{target->mutex};
        if (target->cache) {
            target->cache->DestroyImage(image_id);
        }
    });
}

// Erases the views first: the image holds just their ids, and erasing its slot loses the way to
// them.
void TextureCache::DestroyImage(ImageId image_id) {
    const auto destroy = [&] {
        Image& image = slot_images[image_id];
        for (const Image::BackingImage& backing : image.backing_images) {
            for (const Common::SlotId view_id : backing.view_ids) {
                slot_image_views.erase(view_id);
            }
        }
        slot_images.erase(image_id);
    };
    // The scheduler may run deferred operations on a thread that already holds the cache mutex,
    // which must not be locked a second time.
    if (mutex.HeldByThisThread()) {
        destroy();
    } else {
        std::scoped_lock lock{mutex};
        destroy();
    }
}

// Called when guest memory becomes newer than the image. Generation 0 lets any later alias write
// count as newer, and the address loses its writer even if that was another image.
void TextureCache::InvalidateAlias(Image& image) {
    SetAliasGeneration(image, 0);
    if ((image.flags & Aliased) == 0) {
        return;
    }
    if (const auto it = alias_table.find(image.info.guest_address); it != alias_table.end()) {
        ResetAliasState(it.value());
    }
}

// Slots are reused, so the uid tells whether the slot still holds the image that was meant.
bool TextureCache::IsLiveReference(u32 slot, u64 uid) const {
    const ImageId id{slot};
    return slot != ~0u && slot_images.is_stored(id) && slot_images[id].uid == uid;
}

void TextureCache::PublishAliasWrite(ImageId image_id) {
    Image& image = slot_images[image_id];
    // The stamp is made before the alias test, so an image without partners also carries its write
    // order. RegisterImage needs it to choose a writer when an alias appears later.
    SetAliasGeneration(image, alias_write_counter.fetch_add(1, std::memory_order_relaxed) + 1);
    if ((Relaxed(image.flags) & Aliased) == 0) {
        return;
    }
    std::scoped_lock lock{mutex};
    AliasState& state = alias_table[image.info.guest_address];
    // A recorded writer with which no copy is possible in either direction is of no use to this
    // image, so the state starts afresh.
    if (IsLiveReference(state.writer_slot, state.writer_uid)) {
        const ImageInfo& writer = slot_images[ImageId{state.writer_slot}].info;
        if (!GetAliasCopyExtent(image.info, writer) && !GetAliasCopyExtent(writer, image.info)) {
            ResetAliasState(state);
        }
    }
    state.count = std::max(state.count, 2u);
    // Already pending: the new generation stamped above is all that has to change.
    if (state.pending_writer_slot == image_id.index && state.pending_writer_uid == image.uid) {
        return;
    }
    // The image takes over when its contents can cover the whole writer. Otherwise it becomes
    // pending, so the part of the writer it does not reach survives: a 1920x540 image over a
    // 1920x1080 writer waits for CommitAliasWriter to merge the two.
    bool becomes_writer = true;
    if (IsLiveReference(state.writer_slot, state.writer_uid)) {
        const ImageInfo& writer = slot_images[ImageId{state.writer_slot}].info;
        const auto extent = GetAliasCopyExtent(image.info, writer);
        becomes_writer = extent && *extent == WholeExtent(writer);
    }
    if (becomes_writer) {
        state.writer_slot = image_id.index;
        state.writer_uid = image.uid;
    } else {
        state.pending_writer_slot = image_id.index;
        state.pending_writer_uid = image.uid;
    }
}

// Brings an image up to the newest contents among the aliases at its address. It makes sure there
// is a live writer, merges a pending partial write into it and copies the result here if it is
// newer.
void TextureCache::SynchronizeAlias(ImageId image_id) {
    Image& image = slot_images[image_id];
    if ((image.flags & Aliased) == 0) {
        return;
    }
    const auto it = alias_table.find(image.info.guest_address);
    if (it == alias_table.end()) {
        return;
    }
    AliasState& state = it.value();
    if (IsLiveReference(state.writer_slot, state.writer_uid)) {
        // This image holds the latest partial write itself, so copying the older writer over it
        // would lose that write.
        if (state.pending_writer_slot == image_id.index &&
            state.pending_writer_uid == image.uid) {
            return;
        }
    } else {
        // The writer is gone. A live pending writer takes its place; with neither left there is
        // nothing to copy from.
        if (!IsLiveReference(state.pending_writer_slot, state.pending_writer_uid)) {
            ResetAliasState(state);
            return;
        }
        state.writer_slot = state.pending_writer_slot;
        state.writer_uid = state.pending_writer_uid;
        state.pending_writer_slot = ~0u;
        state.pending_writer_uid = 0;
    }
    if (!CommitAliasWriter(state)) {
        ResetAliasState(state);
        return;
    }
    const ImageId writer_id{state.writer_slot};
    Image& writer = slot_images[writer_id];
    const auto extent = GetAliasCopyExtent(writer.info, image.info);
    // Nothing to do for the writer itself, for an image that is at least as new, or where no copy
    // is possible.
    if (writer_id == image_id || AliasGeneration(writer) <= AliasGeneration(image) || !extent) {
        return;
    }
    CopyAlias(writer_id, image_id, *extent);
    // Taking over the writer's number marks the contents as equal, so the next call does not copy
    // again.
    SetAliasGeneration(image, AliasGeneration(writer));
    const auto back = GetAliasCopyExtent(image.info, writer.info);
    // Hands the role to the larger image. If a 1920x540 writer was copied into a 1920x1080 image,
    // that image now holds the writer's pixels and further ones of its own, so later copies should
    // come from it.
    if (back && *back == WholeExtent(writer.info) && *extent != WholeExtent(image.info)) {
        state.writer_slot = image_id.index;
        state.writer_uid = image.uid;
    }
}

// Merges the pending writer's pixels into the writer and clears the pending entry. False means
// that one of the two is gone or that no copy is possible, and SynchronizeAlias then resets the
// state.
bool TextureCache::CommitAliasWriter(AliasState& state) {
    if (state.pending_writer_slot == ~0u) {
        return true;
    }
    if (!IsLiveReference(state.pending_writer_slot, state.pending_writer_uid) ||
        !IsLiveReference(state.writer_slot, state.writer_uid)) {
        return false;
    }
    const ImageId pending_id{state.pending_writer_slot};
    const ImageId writer_id{state.writer_slot};
    Image& pending = slot_images[pending_id];
    Image& writer = slot_images[writer_id];
    // A pending write that is not newer than the writer has been overtaken, so it is dropped
    // without a copy.
    if (pending_id != writer_id && AliasGeneration(pending) > AliasGeneration(writer)) {
        const auto extent = GetAliasCopyExtent(pending.info, writer.info);
        if (!extent) {
            return false;
        }
        CopyAlias(pending_id, writer_id, *extent);
        SetAliasGeneration(writer, AliasGeneration(pending));
    }
    state.pending_writer_slot = ~0u;
    state.pending_writer_uid = 0;
    return true;
}

void TextureCache::CopyAlias(ImageId src_id, ImageId dst_id, const vk::Extent3D& extent) {
    Image& dst = slot_images[dst_id];
    runtime.CopyAliasImage(&slot_images[src_id], &dst, extent);
    // A dirty flag left in place would make RefreshImage upload guest bytes over the copied
    // contents. GpuModified records that the image now differs from guest memory.
    dst.flags &= ~(MaybeCpuDirty | CpuDirty | GpuDirty | GpuModified);
    dst.flags |= GpuModified;
}

// Lookup

void TextureCache::TouchImage(Image& image) {
    const u64 tick = gc_tick.load(std::memory_order_relaxed);
    // One move in the LRU list per collection tick is enough, which keeps repeated lookups cheap.
    if (image.gc_tick == tick) {
        return;
    }
    // Stored atomically because IsUpToDate reads it without the mutex.
    std::atomic_ref<u64>(image.gc_tick).store(tick, std::memory_order_relaxed);
    // An image has a place in the LRU only while it is registered.
    if ((image.flags & Registered) != 0) {
        image_lru.Touch(image.lru_node, tick);
    }
}

ImageId TextureCache::CreateImage(const ImageInfo& info) {
    const ImageId id = InsertImage(info);
    RegisterImage(id);
    return id;
}

// Keeps a small table of the image creations seen most often, filled when wait diagnostics are on.
// A repeated address, extent, format and binding raises the count of its row.
void TextureCache::RecordCreate(const ImageDesc& desc, const char* reason,
                                const CreateStat& previous) {
    ++image_creates;
    const ImageInfo& info = desc.info;
    const u32 format = static_cast<u32>(info.pixel_format);
    const u32 binding = static_cast<u32>(desc.type);
    auto it = std::find_if(create_stats.begin(), create_stats.end(), [&](const CreateStat& s) {
        return s.count != 0 && s.address == info.guest_address && s.width == info.size.width &&
               s.height == info.size.height && s.format == format && s.binding == binding;
    });
    u32 count = 1;
    if (it != create_stats.end()) {
        count = it->count + 1;
    } else {
        // Unused rows have count 0 and are therefore taken first; once the table is full, the row
        // with the lowest count gives way.
        it = std::min_element(create_stats.begin(), create_stats.end(),
                              [](const CreateStat& a, const CreateStat& b) {
                                  return a.count < b.count;
                              });
    }
    *it = previous;
    // previous carries just the description of the image found earlier, so the fields of the
    // request are written after it.
    it->address = info.guest_address;
    it->width = info.size.width;
    it->height = info.size.height;
    it->count = count;
    it->format = format;
    it->binding = binding;
    it->reason = reason;
    it->pitch = info.pitch;
    it->tile_mode = static_cast<u32>(info.tile_mode);
    it->flag = desc.flag ? 1 : 0;
}

// Returns the image for a request and points desc.view_info at the right mip and layer. It tries
// the memo, then a cached image of the same address, size and extent, then folds the overlapping
// images together through ResolveOverlap, and at last creates an image. The result is registered
// but not yet refreshed; UpdateImage does that. An empty id comes back for a range beyond the
// guest address space.
ImageId TextureCache::FindImage(ImageDesc& desc, bool exact_fmt) {
    const ImageInfo& info = desc.info;
    const VAddr address = info.guest_address;
    const u64 size = info.guest_size;
    ASSERT(address != 0);
    std::scoped_lock lock{mutex};
    if (address >= AddressLimit || size > AddressLimit - address) {
        LOG_ERROR(Render_Vulkan,
                  "Image at {:#x} of {:#x} bytes lies beyond the 40-bit guest address space; it "
                  "is not cached",
                  address, size);
        return {};
    }

    // Level and layer 0 are not written, so the base already in the request stays when the image
    // is used from its start.
    const auto write_view = [&desc](s32 mip, s32 slice) {
        if (mip > 0) {
            desc.view_info.range.base.level = static_cast<u32>(mip);
        }
        if (slice > 0) {
            desc.view_info.range.base.layer = static_cast<u32>(slice);
        }
    };
    const auto use_image = [&](Image& image) {
        image.gpu_tick = scheduler.CurrentTick();
        TouchImage(image);
    };

    // Memo.
    MemoEntry& memo =
        lookup_memo[MurmurFinalize(MemoKey(info, desc.type, desc.flag, exact_fmt)) & 0x3ff];
    const u64 generation = registration_generation.load(std::memory_order_relaxed);
    const ImageId memo_id{memo.image_id};
    // With an equal generation no image has come or gone since the entry was written, so its slot
    // is still valid. After a change, an entry without a mip or layer is accepted again if its
    // image is still registered with the same address, size, extent and format.
    bool trusted = memo.generation == generation;
    if (!trusted && memo.view_mip < 0 && memo.view_slice < 0 && memo_id &&
        slot_images.is_stored(memo_id)) {
        const Image& image = slot_images[memo_id];
        trusted = (image.flags & Registered) != 0 && image.info.guest_address == address &&
                  image.info.guest_size == info.guest_size && SameExtent(image.info, info) &&
                  image.info.pixel_format == info.pixel_format;
    }
    // Every request field is compared, since different requests can share a memo slot. The view
    // type is tested last because it reads the image, which needs a trusted id.
    if (trusted && memo_id && memo.address == address && memo.size == size &&
        memo.width == info.size.width && memo.height == info.size.height &&
        memo.depth == info.size.depth && memo.format == static_cast<u32>(info.pixel_format) &&
        memo.type == TypeNumber(info.type) && memo.exact_format == (exact_fmt ? 1 : 0) &&
        memo.binding == static_cast<u32>(desc.type) && memo.flag == (desc.flag ? 1 : 0) &&
        memo.levels == info.resources.levels && memo.layers == info.resources.layers &&
        (VelmoraRuntime::DisabledOptimizations() & MemoOff) == 0 &&
        IsViewTypeCompatible(desc.view_info.type, slot_images[memo_id].info.type)) {
        use_image(slot_images[memo_id]);
        write_view(memo.view_mip, memo.view_slice);
        return memo_id;
    }

    // Candidates.
    const VAddr end = address + size;
    const ImageList candidates = GatherOverlapping(address, end);

    ImageId image_id{};
    // Looks for an image that fits without any merging. There is no early exit, so of several
    // matches the last one gathered wins. A compatible format is enough unless exact_fmt asks for
    // an equal one.
    for (const ImageId id : candidates) {
        const ImageInfo& cached = slot_images[id].info;
        if (cached.guest_address != address || cached.guest_size != info.guest_size ||
            !SameExtent(cached, info) ||
            !IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format)) {
            continue;
        }
        // With a single texel the image type need not match, as long as the requested view type
        // works on the cached image.
        const bool one_texel =
            info.size.width == 1 && info.size.height == 1 && info.size.depth == 1;
        if (cached.type != info.type &&
            !(one_texel && IsViewTypeCompatible(desc.view_info.type, cached.type))) {
            continue;
        }
        if (exact_fmt && cached.pixel_format != info.pixel_format) {
            continue;
        }
        if (cached.props.is_depth != info.props.is_depth &&
            !IsDepthCompatibleFormat(info.pixel_format)) {
            continue;
        }
        image_id = id;
    }

    const bool diagnostics = Vulkan::WaitDiagnostics::Enabled();
    CreateStat previous{};
    // The reason and the description of the earlier image serve the creation statistics and do not
    // steer the lookup.
    const char* reason = candidates.empty() ? "nothing cached" : "overlap unresolved";
    if (diagnostics && !image_id && !candidates.empty()) {
        // Prefers an image at the same address as the one to report, and otherwise takes the first
        // candidate.
        const auto it = std::find_if(candidates.begin(), candidates.end(), [&](ImageId id) {
            return slot_images[id].info.guest_address == address;
        });
        const ImageInfo& prev = slot_images[it != candidates.end() ? *it : candidates[0]].info;
        previous.prev_address = prev.guest_address;
        previous.prev_width = prev.size.width;
        previous.prev_height = prev.size.height;
        previous.prev_format = static_cast<u32>(prev.pixel_format);
        previous.prev_pitch = prev.pitch;
        previous.prev_tile_mode = static_cast<u32>(prev.tile_mode);
        previous.cached_count = static_cast<u32>(candidates.size());
    }

    s32 view_mip = -1;
    s32 view_slice = -1;
    if (!image_id) {
        ImageId merged{};
        ImageId found_id{};
        s32 found_mip = -1;
        s32 found_slice = -1;
        s32 last_mip = -1;
        s32 last_slice = -1;
        ImageId dropping{};
        for (const ImageId candidate : candidates) {
            // Once candidates have produced a merged image, later ones are compared with that
            // image and not with the request, so the result can keep growing.
            const ImageInfo& request = merged ? slot_images[merged].info : info;
            // The merged image may be replaced below; keep its description by value.
            const ImageInfo request_copy = request;
            const ImageId merged_before = merged;
            const OverlapResult result =
                ResolveOverlap(request_copy, desc.type, candidate, merged, desc.flag);
            const bool previous_had_view = last_mip > 0 || last_slice > 0;
            if (result.image) {
                merged = result.image;
                // A result that just hands back the merged image leaves the view found earlier in
                // place.
                if (!(result.image == merged_before && result.mip < 0 && result.slice < 0)) {
                    view_mip = result.mip;
                    view_slice = result.slice;
                }
                if (result.mip > 0 || result.slice > 0) {
                    found_id = result.image;
                    found_mip = result.mip;
                    found_slice = result.slice;
                }
                last_mip = result.mip;
                last_slice = result.slice;
            } else {
                last_mip = -1;
                last_slice = -1;
            }
            // Remembers the candidate after which a view was no longer reported; it appears in the
            // anomaly text alone.
            if (previous_had_view && last_mip <= 0 && last_slice <= 0) {
                dropping = candidate;
            }
        }
        // The merged image may have changed after a view was found, so the place of the original
        // request is worked out once more against the final image.
        if (merged && IsViewTypeCompatible(info.type, slot_images[merged].info.type)) {
            const s32 mip = info.MipOf(slot_images[merged].info);
            if (mip >= 0) {
                const s32 slice = info.SliceOf(slot_images[merged].info, mip);
                if (slice >= 0) {
                    view_mip = mip;
                    view_slice = slice;
                }
            }
        }
        // The images named in the reports may have been released by now, so each id is checked
        // before it is described.
        const auto image_of = [&](ImageId id) -> const Image* {
            return id && slot_images.is_stored(id) ? &slot_images[id] : nullptr;
        };
        if ((view_mip > 0 || view_slice > 0) && last_mip <= 0 && last_slice <= 0) {
            Count(Vulkan::RenderTrace::Counter::OverlapViewKept);
            Anomaly(Vulkan::RenderTrace::Anomaly::OverlapViewKept, false, [&] {
                return fmt::format("req={:#x} {} {}x{} size={:#x} binding={} view=(m{} s{}) "
                                   "image=({}) old_view=(m{} s{}) dropped_by=({}) cached={}",
                                   address, FormatName(info.pixel_format), info.size.width,
                                   info.size.height, size, static_cast<u32>(desc.type),
                                   view_mip, view_slice, DescribeImage(image_of(merged)),
                                   last_mip, last_slice, DescribeImage(image_of(dropping)),
                                   candidates.size());
            });
        }
        // A view was found on the way but the final image is used from its start; it is counted
        // and recorded for diagnosis.
        if ((found_mip > 0 || found_slice > 0) && view_mip <= 0 && view_slice <= 0) {
            Count(Vulkan::RenderTrace::Counter::OverlapViewLost);
            Anomaly(Vulkan::RenderTrace::Anomaly::OverlapViewLost, true, [&] {
                return fmt::format("req={:#x} {} {}x{} size={:#x} binding={} lost=(m{} s{}) "
                                   "in=({}) final=({}) view=(m{} s{}) cached={}",
                                   address, FormatName(info.pixel_format), info.size.width,
                                   info.size.height, size, static_cast<u32>(desc.type),
                                   found_mip, found_slice, DescribeImage(image_of(found_id)),
                                   DescribeImage(image_of(merged)), view_mip, view_slice,
                                   candidates.size());
            });
        }
        image_id = merged;
    }

    // An image was found, yet it still has to satisfy the request. In each case below that it does
    // not, a new image is made.
    bool create = !image_id;
    if (image_id) {
        Image& found = slot_images[image_id];
        const ImageInfo& cached = found.info;
        if (exact_fmt && cached.pixel_format != info.pixel_format) {
            reason = "exact format";
            create = true;
        } else if (cached.resources.levels < info.resources.levels ||
                   (cached.resources.levels == info.resources.levels &&
                    cached.resources.layers < info.resources.layers)) {
            Count(Vulkan::RenderTrace::Counter::OverlapFail);
            Anomaly(Vulkan::RenderTrace::Anomaly::OverlapFail, false, [&] {
                return fmt::format("addr={:#x} {} {}x{} res=({},{}) vs cached=({},{})", address,
                                   FormatName(info.pixel_format), info.size.width,
                                   info.size.height, info.resources.levels,
                                   info.resources.layers, cached.resources.levels,
                                   cached.resources.layers);
            });
            // The image is too small in levels or layers for the request, so it is freed here, and
            // a new one of the requested size takes its place.
            FreeImage(image_id);
            LOG_WARNING(Render_Vulkan, "Image overlap resolve failed");
            reason = "fewer resources";
            create = true;
        } else if (cached.props.is_depth != info.props.is_depth &&
                   !IsDepthCompatibleFormat(info.pixel_format)) {
            reason = "depth mismatch";
            create = true;
        } else if (!IsViewTypeCompatible(desc.view_info.type, cached.type)) {
            reason = "incompatible view type";
            // If the contents can pass between the two by alias copy, both images stay at the
            // address and SynchronizeAlias keeps them in step. Otherwise the old one goes, unless
            // it is still in use.
            if (!CanAliasCopy(cached, info) && !InUse(found)) {
                FreeImage(image_id);
            }
            create = true;
        }
        if (create) {
            // The new image is made from the request: its view is the request's own.
            view_mip = -1;
            view_slice = -1;
        }
    }
    if (create) {
        image_id = CreateImage(info);
        if (diagnostics) {
            RecordCreate(desc, reason, previous);
        }
    }

    use_image(slot_images[image_id]);
    write_view(view_mip, view_slice);

    // Written last, so the generation includes the registrations made above; a value read earlier
    // would make the entry stale at once.
    memo = MemoEntry{
        .address = address,
        .size = size,
        .width = info.size.width,
        .height = info.size.height,
        .depth = info.size.depth,
        .format = static_cast<u32>(info.pixel_format),
        .type = TypeNumber(info.type),
        .exact_format = static_cast<u8>(exact_fmt ? 1 : 0),
        .binding = static_cast<u32>(desc.type),
        .flag = static_cast<u8>(desc.flag ? 1 : 0),
        .levels = info.resources.levels,
        .layers = info.resources.layers,
        .generation = registration_generation.load(std::memory_order_relaxed),
        .image_id = image_id.index,
        .view_mip = view_mip,
        .view_slice = view_slice,
    };
    return image_id;
}

// Finds the image that begins exactly at address. With gpu_modified_only it must hold GPU results
// and have no dirty flag. The caller must hold the cache mutex, as GatherImages writes flags.
ImageId TextureCache::FindImageFromRange(VAddr address, u64 size, bool gpu_modified_only) {
    const VAddr end = address + size;
    const ImageList candidates = GatherImages(address, end, [&](const Image& image) {
        if (image.info.guest_address != address) {
            return false;
        }
        return !gpu_modified_only || (image.flags & (DirtyMask | GpuModified)) == GpuModified;
    });
    if (candidates.empty()) {
        return {};
    }
    // A single candidate is accepted whatever its size; among several the size has to match
    // exactly.
    if (candidates.size() == 1) {
        return candidates[0];
    }
    for (const ImageId id : candidates) {
        if (slot_images[id].info.guest_size == size) {
            return id;
        }
    }
    LOG_WARNING(Render_Vulkan, "Failed to find exact image match for copy addr={:#x}, size={:#x}",
                address, size);
    return {};
}

// Overlap resolution

TextureCache::OverlapResult TextureCache::ResolveOverlap(const ImageInfo& info,
                                                         BindingType binding, ImageId cache_id,
                                                         ImageId merged_id, bool request_flag) {
    // Decides what one overlapping image means for the request: use it, view a part of it, absorb
    // it into a larger image or drop it. mip and slice of -1 mean no sub-view. Both keep_merged
    // and an empty result leave FindImage's merged image and view as they were. The cached image
    // may be freed on return, so its id must not be used afterwards unless it is the one returned.
    Image& cache_image = slot_images[cache_id];
    const ImageInfo& cached = cache_image.info;
    const OverlapResult keep_merged{merged_id, -1, -1};

    if (cached.guest_address == info.guest_address) {
        const bool texture_binding =
            binding == BindingType::Texture || binding == BindingType::Storage;
        // A texture request in another, integer format over the upper rows of an image with the
        // same layout can use that image directly. For example, 1920x1072 over a cached 1920x1080
        // image with equal pitch, tiling and texel size needs no image of its own.
        if (PartialHeightViews() && texture_binding && request_flag &&
            (VelmoraRuntime::DisabledOptimizations() & PartialHeightOff) == 0 &&
            info.pixel_format != cached.pixel_format && IsIntegerFormat(info.pixel_format) &&
            TexelBits(info) == TexelBits(cached) && info.pitch == cached.pitch &&
            info.tile_mode == cached.tile_mode && info.type == cached.type &&
            info.size.width <= cached.size.width && info.size.height < cached.size.height &&
            info.size.depth == 1 && cached.size.depth == 1 && info.resources.levels == 1 &&
            info.resources.layers == 1 && cached.resources.levels == 1 &&
            cached.resources.layers == 1 && !info.props.is_block && !info.props.is_depth &&
            !cached.props.is_block && !cached.props.is_depth &&
            IsVulkanFormatCompatible(cached.pixel_format, info.pixel_format)) {
            if (Vulkan::WaitDiagnostics::Enabled() && !merged_id) {
                NotePartialView(info, cached, binding);
            }
            return {cache_id, -1, -1};
        }
        // A different pitch, height or texel size means that the memory is laid out anew, so the
        // old contents are of no use to the request.
        if (BlockPitch(info) != BlockPitch(cached) || BlockHeight(info) != BlockHeight(cached) ||
            TexelBits(info) != TexelBits(cached)) {
            DropImage(cache_id);
            return keep_merged;
        }
        // The other branch handles a colour texture whose format cannot read a cached depth image.
        // Where neither side is depth, ResolveDepthOverlap gives an empty id and the tests below
        // go on.
        if (info.props.is_depth || binding != BindingType::Texture || !cached.props.is_depth ||
            IsDepthCompatibleFormat(info.pixel_format)) {
            if (const ImageId depth_id = ResolveDepthOverlap(info, binding, cache_id)) {
                return {depth_id, -1, -1};
            }
        } else {
            DropImage(cache_id);
            return keep_merged;
        }
        // The shapes agree in blocks, so the contents can move into a new block-compressed image.
        if (info.props.is_block && !cached.props.is_block) {
            return {ExpandImage(info, cache_id), -1, -1};
        }
        // A volume and a layered image over the same bytes need different host images, so the
        // contents are copied into one of the requested type.
        if (info.guest_size == cached.guest_size &&
            (info.type == AmdGpu::ImageType::Color3D ||
             cached.type == AmdGpu::ImageType::Color3D)) {
            return {ExpandImage(info, cache_id), -1, -1};
        }
        if (!SameExtent(info, cached)) {
            DropImage(cache_id);
            return keep_merged;
        }
        if (!IsViewTypeCompatible(info.type, cached.type)) {
            Count(Vulkan::RenderTrace::Counter::PoolMismatch);
            const bool safe = !InUse(cache_image);
            const bool alias = CanAliasCopy(cached, info);
            Vulkan::RenderTrace::LogOnce(
                [&] {
                    return fmt::format("pool_type_{}_{}_{}", TypeNumber(info.type),
                                       TypeNumber(cached.type), safe ? 1 : 0);
                },
                "tex.pool_type_mismatch",
                [&] {
                    return fmt::format("addr={:#x} new_type={} old_type={} safe={} alias={} "
                                       "new=({}) old=({})",
                                       info.guest_address, TypeNumber(info.type),
                                       TypeNumber(cached.type), safe ? 1 : 0, alias ? 1 : 0,
                                       DescribeInfo(info), DescribeInfo(cached));
                });
            // Where an alias copy works, the old image stays and shares its contents through the
            // alias state.
            if (!alias) {
                DropImage(cache_id);
            }
            return keep_merged;
        }
        // The two descriptions differ in the pow2 flag alone, for a single level and layer with
        // equal layout, so the cached image can serve both.
        const bool pow2_only = info.props.is_pow2 != cached.props.is_pow2 &&
                               info.tile_mode == cached.tile_mode && SameExtent(info, cached) &&
                               info.pitch == cached.pitch && info.resources.levels == 1 &&
                               info.resources.layers == 1 && cached.resources.levels == 1 &&
                               cached.resources.layers == 1;
        // The cached image can be reused in place when it covers at least the requested bytes. An
        // image merged from earlier candidates is preferred to it, and the format must still allow
        // a view.
        if (info.pixel_format != cached.pixel_format || cached.guest_size >= info.guest_size ||
            pow2_only) {
            const ImageId result = merged_id ? merged_id : cache_id;
            if (IsVulkanFormatCompatible(slot_images[result].info.pixel_format,
                                         info.pixel_format)) {
                return {result, -1, -1};
            }
            return {};
        }
        // Same contents, but the request has more levels or layers: the image is replaced by a
        // larger one that takes over its pixels.
        if (info.type == cached.type && MoreResources(info, cached)) {
            return {ExpandImage(info, cache_id), -1, -1};
        }
        if (info.tile_mode == cached.tile_mode) {
            LOG_ERROR(Render_Vulkan, "{}",
                      UnresolvableOverlapReport(cache_image, info, merged_id, binding,
                                                scheduler.CurrentTick()));
            LOG_ERROR(Render_Vulkan,
                      "Encountered unresolvable image overlap with equal memory address.");
        }
        // Unresolvable or of another tiling: the request gets an image of its own.
        DropImage(cache_id);
        return keep_merged;
    }

    // The cached image begins earlier, so the request may be one of its mips or layers. If so, the
    // image is returned with that position and no copy is made.
    if (cached.guest_address < info.guest_address) {
        if (IsViewTypeCompatible(info.type, cached.type)) {
            const s32 mip = info.MipOf(cached);
            if (mip >= 0) {
                const s32 layer = info.SliceOf(cached, mip);
                if (layer >= 0) {
                    return {cache_id, mip, layer};
                }
            }
        }
        DropImage(cache_id);
        return {};
    }

    // The cached image begins later, so it may be a mip or layer of the request. If it is not, it
    // is unrelated and stays cached.
    const s32 mip = cached.MipOf(info);
    const s32 layer = mip < 0 ? -1 : cached.SliceOf(info, mip);
    if (mip < 0 || layer < 0) {
        return keep_merged;
    }
    // The image is bound as a target right now. It is marked for rebinding, and the merged image
    // inherits the binding mark, so that the binding code can notice that its image was replaced.
    if ((cache_image.binding_bits & BoundAsTarget) != 0) {
        cache_image.binding_bits |= NeedsRebind;
        if (merged_id) {
            Image& merged = slot_images[merged_id];
            TouchImage(merged);
            merged.binding_bits |= BoundAsTarget;
        }
        FreeImage(cache_id);
        return keep_merged;
    }
    // There is no larger image to copy into yet, so this one is left untouched.
    if (!merged_id) {
        return {};
    }
    // Moves the contents into their place in the merged image, and must run before the source is
    // freed.
    runtime.CopyMip(&cache_image, &slot_images[merged_id], static_cast<u32>(mip),
                    static_cast<u32>(layer));
    FreeImage(cache_id);
    return keep_merged;
}

// Settles overlaps in which either side is a depth image. It gives an empty id when neither is,
// the cached id when that image will do, and otherwise a new image with the contents converted
// into it.
ImageId TextureCache::ResolveDepthOverlap(const ImageInfo& info, BindingType binding,
                                          ImageId cache_id) {
    Image& cache_image = slot_images[cache_id];
    const ImageInfo& cached = cache_image.info;
    if (!info.props.is_depth && !cached.props.is_depth) {
        return {};
    }
    // More levels or layers are needed than the cached image has, which forces a rebuild for each
    // binding handled below.
    const bool grow = MoreResources(info, cached);
    bool rebuild = grow;
    // Sampling can read a depth image as it is, so a texture rebuilds just to turn colour into
    // depth. Storage and render targets need a colour image. A depth target needs a depth image
    // with the same stencil part and depth size.
    switch (binding) {
    case BindingType::Texture:
        rebuild = grow || (!cached.props.is_depth && info.props.is_depth);
        break;
    case BindingType::Storage:
        rebuild = grow || cached.props.is_depth;
        break;
    case BindingType::RenderTarget:
        ASSERT(!info.props.is_depth);
        rebuild = grow || cached.props.is_depth;
        break;
    case BindingType::DepthTarget:
        rebuild = !cached.props.is_depth || grow ||
                  info.props.has_stencil != cached.props.has_stencil ||
                  info.num_bits != cached.num_bits;
        break;
    default:
        break;
    }
    if (!rebuild) {
        return cache_id;
    }
    ImageInfo new_info = info;
    // Keeps the larger set of levels and layers, so the contents of the old image have room. The
    // layout and guest size depend on these counts, hence the UpdateSize call afterwards.
    if (MoreResources(cached, info)) {
        new_info.resources = cached.resources;
    }
    new_info.UpdateSize();
    const ImageId new_id = CreateImage(new_info);
    Image& new_image = slot_images[new_id];
    new_image.role_bits = cache_image.role_bits;
    // The contents come from the copy below. A dirty flag would make the next refresh upload guest
    // memory over them.
    new_image.flags &= ~DirtyMask;
    new_image.info.meta_info.htile_clear_mask = 0;
    runtime.CopyColorAndDepth(&cache_image, &new_image);
    FreeImage(cache_id);
    return new_id;
}

// Replaces a cached image with one built from the request and carries its pixels over.
ImageId TextureCache::ExpandImage(const ImageInfo& info, ImageId cache_id) {
    const ImageId new_id = CreateImage(info);
    Image& new_image = slot_images[new_id];
    // Guest memory fills the new image first and the copy then lays the old image's contents on
    // top. In the other order the upload would wipe out what the GPU had drawn.
    RefreshImage(new_image);
    Image& cache_image = slot_images[cache_id];
    runtime.CopyImage(&cache_image, &new_image);
    // A binding still refers to the old image, so it has to be looked up again.
    if ((cache_image.binding_bits & (BoundAsTexture | BoundAsTarget)) != 0) {
        cache_image.binding_bits |= NeedsRebind;
    }
    FreeImage(cache_id);
    TrackImage(new_id);
    return new_id;
}

// Tallies the partial-height reuse above by address, formats, cached height and binding. Heights
// of 1072 and then 1064 give a count of 2 and a range from 1064 to 1072. Once all rows are taken,
// the one with the lowest count is replaced.
void TextureCache::NotePartialView(const ImageInfo& requested, const ImageInfo& cached,
                                   BindingType binding) {
    ++partial_view_notes;
    const u32 requested_format = static_cast<u32>(requested.pixel_format);
    const u32 cached_format = static_cast<u32>(cached.pixel_format);
    const u32 binding_number = static_cast<u32>(binding);
    const u32 height = requested.size.height;
    for (PartialViewStat& stat : partial_views) {
        if (stat.count != 0 && stat.address == requested.guest_address &&
            stat.requested_format == requested_format && stat.cached_format == cached_format &&
            stat.cached_height == cached.size.height && stat.binding == binding_number) {
            ++stat.count;
            stat.min_height = std::min(stat.min_height, height);
            stat.max_height = std::max(stat.max_height, height);
            return;
        }
    }
    PartialViewStat& slot = *std::min_element(
        partial_views.begin(), partial_views.end(),
        [](const PartialViewStat& a, const PartialViewStat& b) { return a.count < b.count; });
    slot = {
        .address = requested.guest_address,
        .requested_format = requested_format,
        .cached_format = cached_format,
        .cached_width = cached.size.width,
        .cached_height = cached.size.height,
        .min_height = height,
        .max_height = height,
        .count = 1,
        .binding = binding_number,
    };
}

std::string TextureCache::UnresolvableOverlapReport(const Image& cached_image,
                                                    const ImageInfo& requested,
                                                    ImageId merged_id, BindingType binding,
                                                    u64 current_tick) {
    const ImageInfo& old_info = cached_image.info;
    const u64 age = current_tick - cached_image.gpu_tick;
    // The inverse of InUse for the tick passed in. If the image's tick lies ahead, age wraps to a
    // huge number, and the first comparison decides.
    const bool safe = !(current_tick >= cached_image.gpu_tick && age < InUseTicks);
    std::string text = "Unresolvable image overlap with equal memory address:\n";
    // Labels padded to one column per section.
    std::size_t width = 16;
    // Captures width by reference, so setting it to 31 further down widens the label column of the
    // comparison section.
    const auto line = [&](std::string_view label, const auto& value) {
        fmt::format_to(std::back_inserter(text), "  {:<{}}{}\n", label, width, value);
    };
    const auto describe = [&](const ImageInfo& i) {
        line("Address:", fmt::format("{:#x}", i.guest_address));
        line("Size:", fmt::format("{:#x} bytes", i.guest_size));
        line("Format:", FormatName(i.pixel_format));
        line("Type:", TypeNumber(i.type));
        line("Width:", i.size.width);
        line("Height:", i.size.height);
        line("Depth:", i.size.depth);
        line("Pitch:", i.pitch);
        line("Mip levels:", i.resources.levels);
        line("Array layers:", i.resources.layers);
        line("Samples:", i.num_samples);
        line("Tile mode:", fmt::format("{:#x}", static_cast<u32>(i.tile_mode)));
        line("Block size:", fmt::format("{} bits", i.num_bits));
        line("Is block-comp:", i.props.is_block ? 1 : 0);
        line("Guest size:", fmt::format("{:#x}", i.guest_size));
    };
    text += "=== OLD IMAGE (cached) ===\n";
    describe(old_info);
    line("Last accessed:", fmt::format("tick {}", cached_image.gpu_tick));
    line("Safe to delete:", safe);
    line("isPow2:", static_cast<bool>(old_info.props.is_pow2));
    line("Alt tile:", old_info.alt_tile);
    text += "\n=== NEW IMAGE (requested) ===\n";
    describe(requested);
    line("isPow2:", static_cast<bool>(requested.props.is_pow2));
    line("Alt tile:", requested.alt_tile);

    // The bytes of the top level without padding, further mips or layers: 1920 x 1080 x 1 at 32
    // bits gives 8294400. The first factor is widened to 64 bits so the product does not overflow
    // 32.
    const u64 expected = u64{requested.size.width} * requested.size.height *
                         requested.size.depth * requested.num_bits / 8;
    const auto ratio = [](u64 numerator, u64 denominator) {
        return denominator == 0 ? 0.0
                                : static_cast<double>(numerator) / static_cast<double>(denominator);
    };
    // Signed, so that a smaller image shows as negative. 8847360 bytes against 8294400 expected
    // print as 552960 bytes (+6.67%).
    const auto diff = [&](u64 guest_size) {
        const s64 difference = static_cast<s64>(guest_size) - static_cast<s64>(expected);
        const double percent =
            expected == 0 ? 0.0 : 100.0 * static_cast<double>(difference) / expected;
        return fmt::format("{} bytes ({:+.2f}%)", difference, percent);
    };
    text += "\n=== COMPARISON ===\n";
    width = 31;
    line("Same format:", old_info.pixel_format == requested.pixel_format);
    line("Same type:", old_info.type == requested.type);
    line("Same tile mode:", old_info.tile_mode == requested.tile_mode);
    line("Same block size:", old_info.num_bits == requested.num_bits);
    line("Same BlockDim:", BlockPitch(old_info) == BlockPitch(requested) &&
                               BlockHeight(old_info) == BlockHeight(requested));
    line("Same pitch:", old_info.pitch == requested.pitch);
    line("Same pow2:", old_info.props.is_pow2 == requested.props.is_pow2);
    line("Same alt tile:", old_info.alt_tile == requested.alt_tile);
    line("Old resources <= new:",
         fmt::format("{} (old: {}, new: {})", !MoreResources(old_info, requested),
                     old_info.resources.levels, requested.resources.levels));
    line("Old size <= new size:", old_info.guest_size <= requested.guest_size);
    line("Expected size (calc):", fmt::format("{} bytes", expected));
    line("Size ratio (new/expected):",
         fmt::format("{:.2f}x", ratio(requested.guest_size, expected)));
    line("Size ratio (new/old):",
         fmt::format("{:.2f}x", ratio(requested.guest_size, old_info.guest_size)));
    line("Old vs expected diff:", diff(old_info.guest_size));
    line("New vs expected diff:", diff(requested.guest_size));
    line("Merged image ID:", merged_id.index);
    line("Binding type:", static_cast<u32>(binding));
    line("Current tick:", current_tick);
    line("Age (ticks since last access):", age);
    // Removes the last line break, as the logger ends the message itself.
    text.pop_back();
    return text;
}

// Views for textures and targets

void TextureCache::AddToDownloadSet(ImageId image_id) {
    std::scoped_lock lock{download_mutex};
    download_images.insert(image_id);
}

// Under the cache mutex: the binding threads set them while others refresh or merge images.
void TextureCache::SetFlags(Image& image, ImageFlags flags, u8 usage) {
    std::scoped_lock lock{mutex};
    image.flags |= flags;
    image.role_bits |= usage;
}

void TextureCache::NoteTargetMeta(VAddr address, MetaType type, u32 clear_mask) {
    // try_emplace keeps an existing record, so binding the same target again does not reset its
    // type or clear mask.
    surface_metas.try_emplace(address, MetaDataInfo{type, clear_mask});
}

ImageView& TextureCache::FindTexture(ImageId image_id, const ImageDesc& desc, ViewMemo* memo,
                                     bool update) {
    Image& image = slot_images[image_id];
    const bool storage = desc.type == BindingType::Storage;
    if (storage) {
        // Set before UpdateImage, because RefreshImage then uploads just the levels whose guest
        // bytes changed and spares the others' GPU results. It also makes ApplyBackingWrites pass
        // the image by.
        SetFlags(image, GpuModified, 0);
        // A tiled image goes back through the tiler.
        const bool layout_known =
            !image.info.props.is_tiled || tile_manager || image.info.size.width <= 8;
        if (readback_linear && layout_known && image.info.guest_address != 0) {
            AddToDownloadSet(image_id);
        }
    }
    if (update) {
        UpdateImage(image_id);
    }
    if (storage) {
        // Comes after the update. Stamped earlier, the image would count as newer than its
        // aliases, and SynchronizeAlias would not fetch their contents.
        PublishAliasWrite(image_id);
    }
    if (!memo || (VelmoraRuntime::DisabledOptimizations() & ViewMemoOff) != 0) {
        return FindImageView(image, desc.view_info, true);
    }
    // The memo holds while the image and its current backing are the same; a change of backing
    // brings other views, so the entry is then rebuilt.
    if (memo->image == image_id && memo->backing == image.current_backing && memo->view) {
        return slot_image_views[memo->view];
    }
    image.FitBackingSamples();
    std::unique_lock lock{mutex, std::defer_lock};
    if (!mutex.HeldByThisThread()) {
        lock.lock();
    }
    ImageView& view = image.FindView(desc.view_info, false);
    const Image::BackingImage& backing = *image.current_backing;
    memo->image = image_id;
    memo->backing = &backing;
    // last_view is trusted just when it names the view that was returned; otherwise the view is
    // taken to be the newest in the list.
    memo->view = backing.last_view < backing.view_ids.size() &&
                         &slot_image_views[backing.view_ids[backing.last_view]] == &view
                     ? backing.view_ids[backing.last_view]
                     : backing.view_ids.back();
    return view;
}

// Marks the image as written by the GPU, refreshes it, publishes the write to its aliases and
// returns a view to draw into. As in FindTexture, publishing has to follow the update.
ImageView& TextureCache::FindRenderTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    SetFlags(image, GpuModified, UsedAsRenderTarget);
    if (readback_linear && (!image.info.props.is_tiled || image.info.size.width <= 8)) {
        AddToDownloadSet(image_id);
    }
    UpdateImage(image_id);
    PublishAliasWrite(image_id);
    const auto& meta = desc.info.meta_info;
    // The metadata addresses are recorded in the image too, because DeleteImage uses them to
    // remove the entries from surface_metas.
    if (meta.cmask_addr != 0 || meta.fmask_addr != 0) {
        std::scoped_lock lock{mutex};
        if (meta.cmask_addr != 0) {
            NoteTargetMeta(meta.cmask_addr, MetaType::CMask, ~0u);
            image.info.meta_info.cmask_addr = meta.cmask_addr;
        }
        if (meta.fmask_addr != 0) {
            NoteTargetMeta(meta.fmask_addr, MetaType::FMask, ~0u);
            image.info.meta_info.fmask_addr = meta.fmask_addr;
        }
    }
    return FindImageView(image, desc.view_info, false);
}

ImageView& TextureCache::FindDepthTarget(ImageId image_id, const ImageDesc& desc) {
    Image& image = slot_images[image_id];
    SetFlags(image, GpuModified, UsedAsDepthTarget);
    UpdateImage(image_id);
    const VAddr htile_address = desc.info.meta_info.htile_addr;
    if (htile_address != 0 || desc.info.stencil_addr != 0) {
        std::scoped_lock lock{mutex};
        if (htile_address != 0) {
            // The clear mask comes from the image, so one rebuilt by ResolveDepthOverlap enters
            // its mask of 0 here unless the address already has a record.
            NoteTargetMeta(htile_address, MetaType::HTile, image.info.meta_info.htile_clear_mask);
            image.info.meta_info.htile_addr = htile_address;
        }
        if (desc.info.stencil_addr != 0) {
            // Runs under the lock taken above, since it searches the page table and may register a
            // new image.
            LinkStencil(image_id, desc.info);
        }
    }
    return FindImageView(image, desc.view_info, false);
}

ImageView& TextureCache::FindImageView(Image& image, const ImageViewInfo& view_info,
                                       bool fit_samples) {
    // Swapping the sample count records work and waits for the bind helper: not under the lock.
    if (fit_samples) {
        image.FitBackingSamples();
    }
    std::unique_lock lock{mutex, std::defer_lock};
    // Some callers already hold the mutex and others do not, so it is taken just in the second
    // case.
    if (!mutex.HeldByThisThread()) {
        lock.lock();
    }
    return image.FindView(view_info, false);
}

// Ties the image at the stencil address to the depth image it belongs to, and creates a
// placeholder there if none exists.
void TextureCache::LinkStencil(ImageId depth_id, const ImageInfo& request) {
    const VAddr address = request.stencil_addr;
    const u32 size = request.stencil_size;
    // A zero size still finds the placeholder made for it.
    const ImageList found =
        GatherImages(address, address + std::max<u64>(size, 1),
                     [address](const Image& image) { return image.info.guest_address == address; });
    ImageId stencil_id = found.empty() ? ImageId{} : found.back();
    if (!stencil_id) {
        // The placeholder has no format. It covers the guest range, so lookups and writes in that
        // range can find it.
        ImageInfo info{};
        info.pixel_format = vk::Format::eUndefined;
        info.resources = {1, 1};
        info.size = {request.size.width, request.size.height, request.size.depth};
        info.num_bits = 0;
        info.num_samples = 1;
        info.guest_samples = 1;
        info.tile_mode = AmdGpu::TileMode::DisplayLinearAligned;
        info.array_mode = AmdGpu::ArrayMode::LinearAligned;
        info.guest_address = address;
        info.guest_size = size;
        stencil_id = CreateImage(info);
    }
    Image& stencil = slot_images[stencil_id];
    TouchImage(stencil);
    // Slot and uid are stored together so that a later reader can tell if the slot has been given
    // to another image.
    stencil.owner_depth_slot = depth_id.index;
    stencil.owner_depth_uid = slot_images[depth_id].uid;
}

// Refresh

void TextureCache::RefreshImage(Image& image) {
    const ImageFlags flags = image.flags;
    // Multisampled guest surfaces are not uploaded, and their dirty flags stay set.
    if ((flags & DirtyMask) == 0 || image.info.guest_samples > 1) {
        return;
    }
    const ImageInfo& info = image.info;
    // Pending downloads must reach guest memory before it is hashed and read, or the upload would
    // bring back older bytes.
    ResolveReadbacks(info.guest_address, info.guest_size, true, ReadbackSource::ImageRefresh);

    // The destructor does the counting, so each return path below is included in the time.
    struct RefreshTimer {
        std::chrono::steady_clock::time_point start;
        ~RefreshTimer() {
            if (VelmoraStats::enabled) {
                const auto elapsed = std::chrono::steady_clock::now() - start;
                VelmoraStats::t_refresh.fetch_add(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(),
                    std::memory_order_relaxed);
            }
        }
    } timer{VelmoraStats::enabled ? std::chrono::steady_clock::now()
                                  : std::chrono::steady_clock::time_point{}};

    // The content hash describes the whole guest range as it was when the image was last known
    // to match it.
    if ((flags & MaybeCpuDirty) != 0 && (flags & CpuDirty) == 0) {
        const u64 hash = HashGuestRange(info);
        if (hash == image.probe_hash) {
            image.flags &= ~(MaybeCpuDirty | CpuDirty);
            return;
        }
        image.probe_hash = hash;
    }
    VelmoraStats::image_upload_bytes.fetch_add(info.guest_size, std::memory_order_relaxed);

    // The image holds GPU results, and the dirty mark comes from the CPU. Just the levels whose
    // guest bytes differ from the last recorded hash are uploaded: if level 1 of three was
    // rewritten, levels 0 and 2 keep what the GPU drew.
    const bool keep_unchanged_levels = (flags & GpuModified) != 0 && (flags & GpuDirty) == 0;
    // New entries start at 0, which a real hash practically never equals, so a level seen for the
    // first time is uploaded.
    image.level_hashes.resize(info.resources.levels, 0);
    boost::container::small_vector<vk::BufferImageCopy, 14> regions;
    for (u32 level = 0; level < info.resources.levels; ++level) {
        const MipInfo& mip = info.mips_layout[level];
        if (keep_unchanged_levels) {
            const u64 hash = XXH3_64bits(
                reinterpret_cast<const void*>(info.guest_address + mip.offset), mip.size);
            if (hash == image.level_hashes[level]) {
                continue;
            }
            image.level_hashes[level] = hash;
        }
        // Small levels stop at one texel: a width of 5 at level 3 shifts to 0 and becomes 1.
        u32 width = std::max(info.size.width >> level, 1u);
        // Vulkan requires the row length to be 0 or at least the copied width, so a narrower pitch
        // limits the copy. The height below follows the same rule.
        if (mip.pitch != 0 && mip.pitch < width) {
            width = mip.pitch;
        }
        u32 height = std::max(info.size.height >> level, 1u);
        if (mip.height != 0 && mip.height < height) {
            height = mip.height;
        }
        // Just volumes lose depth from level to level; the layers of an array are covered by
        // layerCount.
        const u32 depth = info.props.is_volume ? std::max(info.size.depth >> level, 1u) : 1;
        // The offset counts from the start of the image's guest range and is moved to the linear
        // buffer's position before the upload. The stencil aspect is left out because Vulkan
        // accepts one aspect per region of such a copy.
        regions.push_back(vk::BufferImageCopy{
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource =
                {
                    .aspectMask = image.aspects & ~vk::ImageAspectFlagBits::eStencil,
                    .mipLevel = level,
                    .baseArrayLayer = 0,
                    .layerCount = info.resources.layers,
                },
            .imageOffset = {0, 0, 0},
            .imageExtent = {width, height, depth},
        });
    }
    // Nothing differs, or there is no source buffer or host image to copy between, so the image
    // counts as current.
    if (regions.empty() || !buffer_cache || !image.HasImage()) {
        image.flags &= ~DirtyMask;
        return;
    }

    // Vulkan does not allow buffer-to-image copies inside a render pass, so an open one is ended
    // first.
    scheduler.EndRendering();
    const auto [guest_buffer, guest_offset] =
        buffer_cache->ObtainBufferForImage(info.guest_address, info.guest_size);
    if (!guest_buffer) {
        return;
    }
    const auto [linear_buffer, linear_offset] =
        tile_manager->DetileImage(guest_buffer, guest_offset, info);
    // A surface the tile manager refuses (logged) keeps the contents it has.
    if (linear_buffer) {
        for (vk::BufferImageCopy& region : regions) {
            // The tile manager returns a position inside a larger buffer, so each level's offset
            // is shifted by it.
            region.bufferOffset += linear_offset;
        }
        runtime.UploadImage(&image, linear_buffer, std::span{regions.data(), regions.size()});
    }
    image.flags &= ~DirtyMask;
    // The next maybe-dirty mark hashes the bytes the image holds now.
    image.probe_hash = 0;
}

// Gives nullopt for an address that was never recorded or whose image DeleteImage has since
// removed.
std::optional<TextureCache::MetaType> TextureCache::FindMeta(VAddr address) const {
    const auto it = surface_metas.find(address);
    if (it == surface_metas.end()) {
        return std::nullopt;
    }
    return it->second.type;
}

void TextureCache::TileImage(Image& image, std::span<vk::BufferImageCopy> regions,
                             Buffer& buffer, u64 offset) {
    // The tile manager exists just for a cache built with a buffer cache, so other set-ups must
    // not get here.
    ASSERT_MSG(tile_manager, "Tiling an image of a texture cache without a buffer cache");
    tile_manager->TileImage(image, regions, buffer, offset);
}

} // namespace VideoCore
