/*
 * Records buffer and image transfers onto the scheduler's command stream and places the barriers
 * between them. A buffer transfer ends rendering, asks whether earlier accesses conflict, flushes
 * the collected barriers if so, records its Vulkan command and then registers its own accesses for
 * later work to check. Buffer accesses gather in a range tracker and one global memory barrier,
 * image transitions in image_barriers; a flush emits them as a single pipelineBarrier2 and empties
 * them together, under barrier_mutex. Commands may be replayed later on another thread, so lambdas
 * capture values, and arrays go through StoreRecordData. Image copies that Vulkan can't do
 * directly take a round trip through a buffer.
 */
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>

#include <vulkan/vulkan_format_traits.hpp>

#include "common/assert.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/corvane_to_vk.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/diagnostics/vk_gpu_profiler.h"
#include "video_core/renderer_vulkan/scheduler/vk_resource_pool.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/renderer_vulkan/upscaling/vk_scene_resolution.h"
#include "video_core/texture_cache/blit_helper.h"
#include "video_core/texture_cache/image.h"

namespace Vulkan {

namespace {

// Tested in AccessBuffer against DisabledOptimizations: a set bit switches the shortcut off.
// Neither changes which bytes are protected, only how much tracking work is saved.
constexpr u64 AccessCacheOffBit = 1ull << 9;
constexpr u64 ReadPageWideningOffBit = 1ull << 11;
constexpr u64 PageMask = 0xFFF;

// Vulkan counts fills and inline writes as clear commands, the validation layer as copies:
// both stages order them under either reading.
constexpr vk::PipelineStageFlags2 TransferWriteStages =
    vk::PipelineStageFlagBits2::eCopy | vk::PipelineStageFlagBits2::eClear;

// The tracker keys ranges by the address of the Buffer object, not by its Vulkan handle, so
// accesses made through the same object are the ones that meet.
u64 Identity(const VideoCore::Buffer* buffer) {
    return reinterpret_cast<u64>(buffer);
}

// The runtime whose barrier lock this thread holds through an AccessBatch.
thread_local const Runtime* t_batched = nullptr;

// Copies count elements into the current record chunk when recording through chunks; direct
// recording runs at once and uses the caller's array.
template <typename T>
const T* StoreRecordData(Scheduler& scheduler, const T* data, u64 count) {
    // Nothing to store: the pointer goes back as it came, and with a count of zero Vulkan doesn't
    // read it. FlushLocked relies on this when it has a memory barrier but no image barriers.
    if (count == 0) {
        return data;
    }
    const u64 bytes = count * sizeof(T);
    // The extra 8 bytes cover the chunk's rounding up to an 8-byte boundary, which can cost up to
    // 7. Reserving first means the take that follows finds room in the current chunk.
    scheduler.ReserveRecordData(bytes + 8);
    void* stored = scheduler.TakeRecordData(bytes);
    if (stored == nullptr) {
        return data;
    }
    // The caller's array is often a local vector that is gone by the time the command is replayed,
    // so the recorded lambda has to point at this copy.
    std::memcpy(stored, data, bytes);
    return static_cast<const T*>(stored);
}

} // namespace

// The destination half of global_barrier is set once here and stays: all commands, all memory
// reads and writes. A flush therefore orders the gathered accesses against everything recorded
// after it, which is what lets FlushLocked forget them all. Only the source half is built up and
// reset.
Runtime::Runtime(const Instance& instance_, Scheduler& scheduler_)
    : instance{instance_}, scheduler{scheduler_}, staging{instance_, scheduler_},
      global_barrier{
          .dstStageMask = vk::PipelineStageFlagBits2::eAllCommands,
          .dstAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
      } {
    blit_helper = std::make_unique<VideoCore::BlitHelper>(instance, scheduler);
}

// Defined in this file, where blit_helper.h has made BlitHelper a complete type, as destroying the
// owned helper requires.
Runtime::~Runtime() = default;

void Runtime::TickFrame() {
    staging.TickFrame();
}

// Hashes buffer, range and kind into a slot of the direct-mapped recent-access cache. Two accesses
// may share a slot: Track compares the full key before trusting an entry, so a collision costs a
// repeated insertion and not a missed one. The final mask needs RecentAccessSlots to be a power of
// two.
u32 Runtime::RecentAccessSlot(u64 buffer, u64 first, u64 last, Access access) {
    u64 h = buffer ^ (last << 13) ^
            (access == Access::Write ? 0x4000000000000000ull : 0x2000000000000000ull) ^
            (first * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xFF51AFD7ED558CCDull;
    return static_cast<u32>(((h >> 29) ^ h) & (RecentAccessSlots - 1));
}

// Takes the barrier lock unless this thread's AccessBatch holds it already.
class Runtime::BarrierLock {
public:
    // batched is decided once, at construction. std::mutex isn't recursive, so locking again on a
    // thread whose batch already holds it would deadlock.
    explicit BarrierLock(const Runtime& runtime)
        : mutex{runtime.barrier_mutex}, batched{t_batched == &runtime} {
        if (!batched) {
            mutex.lock();
        }
    }
    ~BarrierLock() {
        if (!batched) {
            mutex.unlock();
        }
    }
    BarrierLock(const BarrierLock&) = delete;
    BarrierLock& operator=(const BarrierLock&) = delete;

    // Lets other threads in for a while; always followed by Reacquire.
    void Release() {
        // Unlocks even when the lock belongs to the thread's batch, since the point is that other
        // threads get in. Tracker state seen before the release may have changed by the time
        // Reacquire returns.
        mutex.unlock();
    }
    void Reacquire() {
        mutex.lock();
    }

private:
    std::mutex& mutex;
    bool batched;
};

// Holds the barrier lock across many accesses, so each one skips its own lock and unlock. A batch
// nested in another for the same runtime does nothing; one for a different runtime takes that
// runtime's lock and remembers the outer batch. Batches must end in reverse order, on the thread
// that began them.
Runtime::AccessBatch::AccessBatch(const Runtime& runtime_) : runtime{runtime_}, outer{t_batched} {
    if (outer != &runtime) {
        runtime.barrier_mutex.lock();
        t_batched = &runtime;
    }
}

Runtime::AccessBatch::~AccessBatch() {
    if (outer != &runtime) {
        t_batched = outer;
        runtime.barrier_mutex.unlock();
    }
}

// Runs the hook with the lock let go, for callers that already hold it through a BarrierLock.
// CallBarrierHook is the counterpart for callers that don't.
void Runtime::CallBarrierHookUnlocked(BarrierLock& lock) const {
    if (barrier_hook != nullptr) {
        lock.Release();
        barrier_hook(barrier_hook_context);
        lock.Reacquire();
    }
}

// Adds a range to the tracker, avoiding work in two ways: an exact repeat within the epoch returns
// at once, and a range adjacent to the last one inserted widens it. Both caches are stamped with
// epoch, so raising it on a tracker clear makes their entries stale without touching them. Without
// the stamp, a repeat after a flush would be skipped while the tracker no longer knew the range.
// Needs the barrier lock.
void Runtime::Track(const AddressRange& range, Access access, bool use_cache) {
    RecentAccess* entry = nullptr;
    if (use_cache) {
        entry = &recent_accesses[RecentAccessSlot(range.buffer, range.first, range.last, access)];
        if (entry->epoch == epoch && entry->buffer == range.buffer &&
            entry->first == range.first && entry->last == range.last &&
            entry->access == static_cast<u32>(access)) {
            return;
        }
    }
    // A range that continues the one last inserted for its buffer and kind this epoch is
    // inserted joined to it: the bytes recorded are the same, and the tracker widens one node.
    const u64 mixed = (range.buffer >> 4) * 0x9E3779B97F4A7C15ull + static_cast<u64>(access);
    // The shift keeps the top six bits of the hash, and the mask cuts them to the table size,
    // which must be a power of two. A colliding buffer just replaces the entry, and the next range
    // is then inserted unjoined.
    RecentAccess& last = last_inserted[(mixed >> 58) & (LastInsertedSlots - 1)];
    AddressRange inserted = range;
    if (last.epoch == epoch && last.buffer == range.buffer &&
        last.access == static_cast<u32>(access)) {
        // With 0..255 inserted last, 256..511 goes in as 0..511; if 256..511 came first, 0..255 is
        // widened upwards to the same result. The tests against the largest u64 keep the + 1 from
        // wrapping to 0, which would make a range starting at 0 look adjacent.
        if (last.last != ~u64{0} && range.first == last.last + 1) {
            inserted.first = last.first;
        } else if (range.last != ~u64{0} && range.last + 1 == last.first) {
            inserted.last = last.last;
        }
    }
    tracker.InsertRange(inserted, access);
    last = RecentAccess{range.buffer, inserted.first, inserted.last, epoch,
                        static_cast<u32>(access)};
    // The entry stores the range as requested, not the joined one, because a repeat of the same
    // request is compared with it field by field.
    if (entry != nullptr) {
        *entry = RecentAccess{range.buffer, range.first, range.last, epoch,
                              static_cast<u32>(access)};
    }
}

// Registers an access after its command has been recorded, so that later commands can find it
// through IsBufferAccessed. It emits no barrier for a conflict itself: callers check and flush
// before recording. An access that both reads and writes is tracked as both kinds. Safe to call
// inside an AccessBatch, which then supplies the lock.
void Runtime::AccessBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                           vk::PipelineStageFlags2 stage, vk::AccessFlags2 access) {
    // An empty range has no last byte: offset + size - 1 would fall before offset, or wrap at
    // offset 0.
    if (size == 0) {
        return;
    }
    BarrierLock lock{*this};
    // Node indices have 21 bits: an early barrier empties the tracker before they run out.
    if (!tracker.HasRoomFor(2)) {
        // The hook may wait for a thread that needs the lock.
        CallBarrierHookUnlocked(lock);
        FlushLocked();
        // FlushLocked returns early, leaving the tracker as it is, when no stage and no image
        // barrier is pending. The tracker is then cleared by hand, and the epoch raised with it so
        // the caches don't vouch for dropped ranges.
        if (!tracker.HasRoomFor(2)) {
            tracker.Clear();
            ++epoch;
        }
    }
    const u64 disabled = VelmoraRuntime::DisabledOptimizations();
    const bool use_cache = (disabled & AccessCacheOffBit) == 0;
    AddressRange range{Identity(buffer), offset, offset + size - 1};
    const bool write = static_cast<bool>(access & WriteAccess);
    if (write) {
        Track(range, Access::Write, use_cache);
    } else if ((disabled & ReadPageWideningOffBit) == 0) {
        // Pure reads are widened to whole 4 KiB pages, so that nearby small reads become the same
        // range and hit the cache: 0x1234..0x1243 is tracked as 0x1000..0x1FFF. A later write
        // elsewhere in the page may then cause a barrier it didn't need, but no conflict is lost.
        // Writes keep their exact range, as widening them would make unrelated reads wait.
        range.first &= ~PageMask;
        range.last |= PageMask;
    }
    if (access & ReadAccess) {
        Track(range, Access::Read, use_cache);
    }
    // Reads add their stage but no access bits: a write that follows a read has to wait for it to
    // finish, yet there is no data to make available. The stage also tells FlushLocked that
    // something is pending.
    global_barrier.srcStageMask |= stage;
    global_barrier.srcAccessMask |= access & WriteAccess;
}

// Two reads need no order between them, so a coming read asks with any false and looks for writes
// alone. A coming write passes any true, as it must also wait for earlier reads. The caller holds
// the barrier lock.
bool Runtime::Pending(const AddressRange& range, bool any) const {
    return tracker.FindRange(range, Access::Write) ||
           (any && tracker.FindRange(range, Access::Read));
}

// Whether a flush is needed before touching the range. The answer is a snapshot: the lock is let
// go on return unless the caller holds an AccessBatch.
bool Runtime::IsBufferAccessed(const VideoCore::Buffer* buffer, u64 offset, u64 size,
                               bool any) const {
    if (size == 0) {
        return false;
    }
    BarrierLock lock{*this};
    return Pending({Identity(buffer), offset, offset + size - 1}, any);
}

// Copies regions between two buffers. Empty regions are dropped first, since Vulkan doesn't allow
// a copy of size zero and their ranges would wrap; if none is left, rendering isn't even ended.
void Runtime::CopyBuffer(const VideoCore::Buffer* src, const VideoCore::Buffer* dst,
                         std::span<const vk::BufferCopy> regions) {
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    for (const vk::BufferCopy& region : regions) {
        if (region.size != 0) {
            copies.push_back(region);
        }
    }
    if (copies.empty()) {
        return;
    }
    scheduler.EndRendering();

    const u64 src_id = Identity(src);
    const u64 dst_id = Identity(dst);
    boost::container::small_vector<std::pair<AddressRange, AddressRange>, 4> ranges;
    if (copies.size() <= 4) {
        for (const vk::BufferCopy& copy : copies) {
            ranges.emplace_back(
                AddressRange{src_id, copy.srcOffset, copy.srcOffset + copy.size - 1},
                AddressRange{dst_id, copy.dstOffset, copy.dstOffset + copy.size - 1});
        }
    } else {
        // Above four regions, one bounding range per buffer replaces the exact ones to limit
        // tracker work. Copies to 0..15 and 4096..4111, among others, are tracked as at least
        // 0..4111, so the gap counts as touched: that may add a barrier but can't miss one. The
        // bounds start inverted so the first region sets both ends.
        AddressRange src_bounds{src_id, ~u64{0}, 0};
        AddressRange dst_bounds{dst_id, ~u64{0}, 0};
        for (const vk::BufferCopy& copy : copies) {
            src_bounds.first = std::min(src_bounds.first, copy.srcOffset);
            src_bounds.last = std::max(src_bounds.last, copy.srcOffset + copy.size - 1);
            dst_bounds.first = std::min(dst_bounds.first, copy.dstOffset);
            dst_bounds.last = std::max(dst_bounds.last, copy.dstOffset + copy.size - 1);
        }
        ranges.emplace_back(src_bounds, dst_bounds);
    }
    bool conflict = false;
    {
        BarrierLock lock{*this};
        // The source needs earlier writes finished, the destination earlier reads as well. All
        // pairs are tested under one lock, which must end before FlushBarriers, because that takes
        // the lock itself and may run the hook.
        conflict = std::any_of(ranges.begin(), ranges.end(), [this](const auto& pair) {
            return Pending(pair.first, false) || Pending(pair.second, true);
        });
    }
    if (conflict) {
        FlushBarriers();
    }

    const u32 count = static_cast<u32>(copies.size());
    const vk::BufferCopy* data = StoreRecordData(scheduler, copies.data(), count);
    scheduler.Record([src_buffer = src->Handle(), dst_buffer = dst->Handle(), data,
                      count](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyBuffer(src_buffer, dst_buffer, count, data);
    });

    // Registered after the copy is recorded, so a later command that touches these bytes puts its
    // barrier behind this copy. The size is rebuilt from the inclusive range: 256..511 gives 256
    // bytes.
    for (const auto& [src_range, dst_range] : ranges) {
        AccessBuffer(src, src_range.first, src_range.last - src_range.first + 1,
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferRead);
        AccessBuffer(dst, dst_range.first, dst_range.last - dst_range.first + 1,
                     vk::PipelineStageFlagBits2::eCopy, vk::AccessFlagBits2::eTransferWrite);
    }
}

// Writes the 32-bit value repeatedly over the range. Vulkan wants offset and size in multiples of
// 4, and nothing here rounds them, so the caller must pass them that way.
void Runtime::FillBuffer(const VideoCore::Buffer* buffer, u64 offset, u64 size, u32 value) {
    if (size == 0) {
        return;
    }
    scheduler.EndRendering();
    if (IsBufferAccessed(buffer, offset, size, true)) {
        FlushBarriers();
    }
    scheduler.Record([handle = buffer->Handle(), offset, size, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.fillBuffer(handle, offset, size, value);
    });
    AccessBuffer(buffer, offset, size, TransferWriteStages, vk::AccessFlagBits2::eTransferWrite);
}

void Runtime::InlineData(const VideoCore::Buffer* buffer, u64 offset, u32 value) {
    constexpr u64 Size = sizeof(u32);
    scheduler.EndRendering();
    if (IsBufferAccessed(buffer, offset, Size, true)) {
        FlushBarriers();
    }
    // The value is captured by copy, so &value points into the recorded command and still holds at
    // replay. updateBuffer takes the bytes while it is being recorded, so nothing has to outlive
    // that.
    scheduler.Record([handle = buffer->Handle(), offset, value](vk::CommandBuffer cmdbuf) {
        cmdbuf.updateBuffer(handle, offset, Size, &value);
    });
    AccessBuffer(buffer, offset, Size, TransferWriteStages, vk::AccessFlagBits2::eTransferWrite);
}

// The hook runs before the lock is taken, because it may wait for another thread that needs the
// lock. Whatever the hook or other threads queue in the meantime is still included in this flush.
void Runtime::FlushBarriers() {
    CallBarrierHook();
    BarrierLock lock{*this};
    FlushLocked();
}

// Emits everything pending as one barrier command and starts a new epoch; does nothing when
// neither a stage nor an image barrier is pending. The caller holds the barrier lock. Rendering is
// ended first, as layout transitions of this kind can't be recorded inside it.
void Runtime::FlushLocked() {
    const bool has_memory = static_cast<bool>(global_barrier.srcStageMask);
    if (!has_memory && image_barriers.empty()) {
        return;
    }
    scheduler.EndRendering();
    const u32 count = static_cast<u32>(image_barriers.size());
    const vk::ImageMemoryBarrier2* images =
        StoreRecordData(scheduler, image_barriers.data(), count);
    // The barrier is captured by value because its source masks are reset just below, possibly
    // before the command is replayed. For the same reason the image barriers were copied out
    // before the vector is cleared.
    scheduler.Record([memory = global_barrier, has_memory, images,
                      count](vk::CommandBuffer cmdbuf) {
        cmdbuf.pipelineBarrier2(vk::DependencyInfo{
            .memoryBarrierCount = has_memory ? 1u : 0u,
            .pMemoryBarriers = &memory,
            .imageMemoryBarrierCount = count,
            .pImageMemoryBarriers = images,
        });
    });
    image_barriers.clear();
    global_barrier.srcStageMask = {};
    global_barrier.srcAccessMask = {};
    tracker.Clear();
    ++epoch;
}

// Queues the barriers that bring the image to the given layout and access, and returns whether
// there were any. Nothing is recorded yet: the caller must call FlushBarriers before the command
// that depends on the new layout, and may queue several images first to share one flush.
bool Runtime::Transit(VideoCore::Image* image, vk::ImageLayout layout,
                      vk::PipelineStageFlags2 stage, vk::AccessFlags2 access,
                      std::optional<VideoCore::SubresourceRange> range) {
    CallBarrierHook();
    NativeAccess(image, access);
    return QueueBarriers(image, layout, stage, access, range);
}

// Makes the backing with num_samples current, creating it on first use and keeping the others for
// later switches. With copy_data the pixels are carried over by a blit; without it the target
// holds whatever it held before. No backing yet, or one that already matches, returns early.
void Runtime::SetBackingSamples(VideoCore::Image* image, u32 num_samples, bool copy_data) {
    using BackingImage = VideoCore::Image::BackingImage;
    CallBarrierHook();
    BackingImage* const current = image->current_backing;
    if (current == nullptr || current->samples == num_samples) {
        return;
    }
    NativeAccess(image, copy_data ? vk::AccessFlagBits2::eShaderRead
                                  : vk::AccessFlagBits2::eTransferWrite);
    const VideoCore::ImageInfo& info = image->info;
    ASSERT_MSG(!info.props.is_depth, "Swapping samples is only valid for color images");

    BackingImage* target = nullptr;
    for (BackingImage& backing : image->backing_images) {
        // Backings are matched by the sample count they were asked for, not by what the Vulkan
        // image holds. If the device supports fewer samples, comparing the real count would miss
        // the existing backing and create another on each call.
        if (backing.samples == num_samples) {
            target = &backing;
            break;
        }
    }
    if (target == nullptr) {
        // The new image inherits all creation settings of the current one, such as format, extent
        // and usage; the sample count alone differs.
        vk::ImageCreateInfo image_ci = current->image.create_info;
        image_ci.samples = CorvaneToVK::NumSamples(num_samples, image->sample_support);
        target = &image->backing_images.emplace_back(
            VideoCore::UniqueImage{instance.GetDevice(), instance.GetAllocator()}, num_samples);
        target->image.Create(image_ci);
        SetObjectName(instance.GetDevice(), target->image.image,
                      "Image {}x{}x{} {} {} {:#x}:{:#x} L:{} M:{} S:{} (backing)",
                      info.size.width, info.size.height, info.size.depth,
                      AmdGpu::NameOf(info.tile_mode), vk::to_string(info.pixel_format),
                      info.guest_address, info.guest_size, info.resources.layers,
                      info.resources.levels, num_samples);
    }
    if (copy_data) {
        scheduler.EndRendering();
        ASSERT(info.resources.levels == 1 && info.resources.layers == 1);
        Transit(image, vk::ImageLayout::eShaderReadOnlyOptimal,
                vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
        constexpr vk::AccessFlags2 AttachmentAccess =
            vk::AccessFlagBits2::eColorAttachmentRead | vk::AccessFlagBits2::eColorAttachmentWrite;
        // The target isn't current yet, so its transition is written by hand instead of through
        // Transit. The old layout is undefined, which discards the previous contents; the blit
        // covers the whole image, so none of them are needed.
        std::optional<BarrierLock> lock{std::in_place, *this};
        image_barriers.push_back(vk::ImageMemoryBarrier2{
            .srcStageMask = vk::PipelineStageFlagBits2::eAllCommands,
            .srcAccessMask = vk::AccessFlagBits2::eMemoryRead | vk::AccessFlagBits2::eMemoryWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eColorAttachmentOutput,
            .dstAccessMask = AttachmentAccess,
            .oldLayout = vk::ImageLayout::eUndefined,
            .newLayout = vk::ImageLayout::eColorAttachmentOptimal,
            .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
            .image = target->image.image,
            .subresourceRange = {image->aspects, 0, 1, 0, info.resources.layers},
        });
        // The lock must go before FlushBarriers, which locks the same mutex. The flush puts both
        // transitions ahead of the blit.
        lock.reset();
        FlushBarriers();
        // The Vulkan images may hold fewer samples than their backings were asked for.
        blit_helper->CopyBetweenMsImages(info.size.width, info.size.height, target->VkSamples(),
                                         current->image.create_info.format,
                                         current->VkSamples() >= 2, current->image.image,
                                         target->image.image);
        // The handwritten barrier went past the image's own state tracking, so the state it led to
        // is recorded here. Clearing sub_states makes this one state hold for the whole image;
        // stale entries would give the next transition a wrong old layout.
        target->sub_states.clear();
        target->state = {vk::PipelineStageFlagBits2::eColorAttachmentOutput, AttachmentAccess,
                         vk::ImageLayout::eColorAttachmentOptimal};
    }
    // Switched last, so that the Transit above still ran with the old backing current.
    image->current_backing = target;
}

} // namespace Vulkan

// ---------------------------------------------------------------------------------------------
// Image transfers

namespace Vulkan {

namespace {

using VideoCore::Image;
using VideoCore::ImageInfo;

constexpr VideoCore::ImageFlags DirtyFlags =
    VideoCore::MaybeCpuDirty | VideoCore::CpuDirty | VideoCore::GpuDirty;

// Written by a resolve, a depth-stencil copy and a clear.
void MarkOverwritten(Image* image) {
    image->flags &= ~(DirtyFlags | VideoCore::GpuModified);
    image->flags |= VideoCore::GpuModified;
}

// Written by a copy from src: it is as GPU-modified as its source.
void MarkCopied(const Image* src, Image* dst) {
    // dst's GpuModified bit can be gained here but not lost: a destination that was already
    // GPU-modified stays so even when the source isn't.
    dst->flags &= ~DirtyFlags;
    dst->flags |= src->flags & VideoCore::GpuModified;
}

vk::Format VkFormat(const Image* image) {
    return image->current_backing->image.create_info.format;
}

// Leaves stencil out, so a copy of a depth-stencil image through this helper moves its depth
// alone. CopyDepthStencil builds its own aspects to move both.
vk::ImageAspectFlags CopyAspect(const Image* image) {
    return image->aspects & ~vk::ImageAspectFlagBits::eStencil;
}

// Byte alignment a buffer offset of a copy needs for the format.
u64 OffsetAlignment(vk::Format format, bool depth) {
    // Vulkan asks for multiples of 4 for depth and stencil whatever the texel size. The lower
    // bound of 1 covers formats without a block size: a zero would make the lcm zero, and
    // AddRoundTrip divides by it.
    return depth ? 4 : std::max<u64>(1, vk::blockSize(format));
}

u32 LevelDepth(const ImageInfo& info, u32 level);

// The two halves of a copy through a buffer: image to buffer, then buffer to image.
struct BufferRoundTrip {
    // The two lists run in parallel: entry i of one fills the bytes that entry i of the other
    // reads, so they must keep the same length and offsets.
    boost::container::small_vector<vk::BufferImageCopy, 8> to_buffer;
    boost::container::small_vector<vk::BufferImageCopy, 8> from_buffer;
    u64 size = 0;      // bytes from the first region's offset on
    u64 alignment = 1; // every region's offset is a multiple of it
};

// The same offset serves both halves of a pair, so it must suit both formats: blocks of 8 and 12
// bytes give 24.
u64 RoundTripAlignment(const Image* src, const Image* dst) {
    return std::lcm(OffsetAlignment(src->info.pixel_format, src->info.props.is_depth),
                    OffsetAlignment(dst->info.pixel_format, dst->info.props.is_depth));
}

// Appends one pair of regions at offset (aligned); the buffer holds what the larger side needs.
void AddRoundTrip(BufferRoundTrip& trip, const Image* src, const Image* dst,
                  vk::BufferImageCopy to_buffer, vk::BufferImageCopy from_buffer) {
    // With an alignment of 4 and 10 bytes used, the next pair starts at 12; if its larger side
    // needs 20 bytes, size becomes 32. Offsets are relative to the start of the trip, and the
    // caller adds the buffer's own offset afterwards.
    const u64 offset = (trip.size + trip.alignment - 1) / trip.alignment * trip.alignment;
    to_buffer.bufferOffset += offset;
    from_buffer.bufferOffset += offset;
    const u64 size = std::max(BufferImageCopySize(to_buffer, src->info.pixel_format),
                              BufferImageCopySize(from_buffer, dst->info.pixel_format));
    trip.to_buffer.push_back(to_buffer);
    trip.from_buffer.push_back(from_buffer);
    trip.size = offset + size;
}

// Level 0 of src into level 0 of dst: the layers both have, at most dst's extent.
BufferRoundTrip LevelZeroRoundTrip(const Image* src, const Image* dst) {
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const u32 layers = std::min(si.resources.layers, di.resources.layers);
    BufferRoundTrip trip;
    trip.alignment = RoundTripAlignment(src, dst);
    const vk::Extent3D src_extent{si.size.width, si.size.height, si.size.depth};
    const vk::Extent3D dst_extent{std::min(si.size.width, di.size.width),
                                  std::min(si.size.height, di.size.height),
                                  std::min(si.size.depth, di.size.depth)};
    // The source is written to the buffer whole, so a smaller destination must step over the
    // unused part of each row. For a source 100 wide and a destination 64 wide, the row length is
    // 100 and 64 texels of each row are read. Unclipped, zero means tightly packed. A larger
    // destination keeps its contents beyond the source's extent.
    const bool clipped = src_extent != dst_extent;
    AddRoundTrip(trip, src, dst,
                 {.imageSubresource = {CopyAspect(src), 0, 0, layers}, .imageExtent = src_extent},
                 {.bufferRowLength = clipped ? si.size.width : 0,
                  .bufferImageHeight = clipped ? si.size.height : 0,
                  .imageSubresource = {CopyAspect(dst), 0, 0, layers},
                  .imageExtent = dst_extent});
    return trip;
}

// Image to buffer, a by-region barrier, buffer to image, as one recorded command.
void RecordRoundTrip(Scheduler& scheduler, vk::Image src, vk::Image dst, vk::Buffer buffer,
                     const BufferRoundTrip& trip) {
    // One count serves both lists. The images must already be in the transfer source and
    // destination layouts, so callers run PrepareTransfer and flush before this.
    const u32 count = static_cast<u32>(trip.to_buffer.size());
    const vk::BufferImageCopy* to_buffer =
        StoreRecordData(scheduler, trip.to_buffer.data(), count);
    const vk::BufferImageCopy* from_buffer =
        StoreRecordData(scheduler, trip.from_buffer.data(), count);
    scheduler.Record([src, dst, buffer, to_buffer, from_buffer, count](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImageToBuffer(src, vk::ImageLayout::eTransferSrcOptimal, buffer, count,
                                 to_buffer);
        // The second copy reads what the first has just written to the buffer; without this
        // barrier it could read the old bytes. Being inside the same command, it doesn't pass
        // through the tracker.
        const vk::MemoryBarrier2 barrier{
            .srcStageMask = vk::PipelineStageFlagBits2::eCopy,
            .srcAccessMask = vk::AccessFlagBits2::eTransferWrite,
            .dstStageMask = vk::PipelineStageFlagBits2::eCopy,
            .dstAccessMask = vk::AccessFlagBits2::eTransferRead,
        };
        cmdbuf.pipelineBarrier2({.dependencyFlags = vk::DependencyFlagBits::eByRegion,
                                 .memoryBarrierCount = 1,
                                 .pMemoryBarriers = &barrier});
        cmdbuf.copyBufferToImage(buffer, dst, vk::ImageLayout::eTransferDstOptimal, count,
                                 from_buffer);
    });
}

} // namespace

namespace {

// Only 3D images lose depth from level to level: depth 16 gives 2 at level 3 and stays at 1 from
// level 4 on. Other types count as depth 1 whatever their size says.
u32 LevelDepth(const ImageInfo& info, u32 level) {
    return ConvertImageType(info.type) == vk::ImageType::e3D ? std::max(1u, info.size.depth >> level)
                                                             : 1;
}

} // namespace

// Bytes a region spans in the buffer, from its own bufferOffset to the end of its last block.
// Sizes are counted in format blocks, and a zero row length or image height means tightly packed,
// as in Vulkan. An undefined format or an empty extent gives 0, which the access tracking treats
// as no access.
u32 BufferImageCopySize(const vk::BufferImageCopy& copy, vk::Format format) {
    if (format == vk::Format::eUndefined) {
        return 0;
    }
    const u32 block_size = vk::blockSize(format);
    const auto [block_width, block_height, block_depth] = vk::blockExtent(format);
    const vk::Extent3D& extent = copy.imageExtent;
    const auto blocks = [](u32 texels, u32 block) { return (texels + block - 1) / block; };
    // A region at the image's edge may end in a partial block; its rows still hold whole ones.
    const u32 row_pitch =
        blocks(copy.bufferRowLength != 0 ? copy.bufferRowLength : extent.width, block_width);
    const u32 slice_height = blocks(
        copy.bufferImageHeight != 0 ? copy.bufferImageHeight : extent.height, block_height);
    const u32 blocks_across = blocks(extent.width, block_width);
    const u32 block_rows = blocks(extent.height, block_height);
    const u32 slices = copy.imageSubresource.layerCount * extent.depth;
    // Besides empty regions, this protects the subtractions below: with no rows or no slices, the
    // unsigned - 1 would wrap.
    if (block_size == 0 || blocks_across == 0 || block_rows == 0 || slices == 0) {
        return 0;
    }
    // The last row counts its own blocks and not the full pitch, since nothing is touched after
    // them. A 10x4 region of 4-byte texels with a row length of 16 spans 4 * (10 + 16 * 3) = 232
    // bytes, where four full rows would take 256.
    return block_size *
           (blocks_across + row_pitch * (block_rows + slice_height * (slices - 1) - 1));
}

vk::ImageType ConvertImageType(AmdGpu::ImageType type) {
    switch (type) {
    case AmdGpu::ImageType::Color1D:
    case AmdGpu::ImageType::Color1DArray:
        return vk::ImageType::e1D;
    case AmdGpu::ImageType::Color2D:
    case AmdGpu::ImageType::Color2DArray:
    case AmdGpu::ImageType::Color2DMsaa:
        return vk::ImageType::e2D;
    case AmdGpu::ImageType::Color3D:
        return vk::ImageType::e3D;
    default:
        UNREACHABLE_MSG("Unexpected image type {}", static_cast<u64>(type));
    }
}

// Layer counts for a copy between the two images, with depth as the number of 3D slices involved.
// Equal types share the smaller count; between 2D and 3D, the 2D side's layers stand for slices,
// so its count becomes depth. That can raise it above what the image has: 4 layers against depth 8
// gives 8. CopyImage and ResolveImage therefore clamp the result again.
std::pair<u32, u32> SanitizeCopyLayers(const ImageInfo& src, const ImageInfo& dst, u32 depth) {
    const vk::ImageType src_type = ConvertImageType(src.type);
    const vk::ImageType dst_type = ConvertImageType(dst.type);
    u32 src_layers = src.resources.layers;
    u32 dst_layers = dst.resources.layers;
    if (src_type == vk::ImageType::e3D && src_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D source layers {} to 1.", src_layers);
        src_layers = 1;
    }
    if (dst_type == vk::ImageType::e3D && dst_layers != 1) {
        LOG_WARNING(Render_Vulkan, "Coercing copy 3D destination layers {} to 1.", dst_layers);
        dst_layers = 1;
    }
    if (src_type == dst_type) {
        if (src_layers != dst_layers) {
            LOG_WARNING(Render_Vulkan,
                        "Coercing copy source layers {} and destination layers {} to minimum.",
                        src_layers, dst_layers);
            src_layers = dst_layers = std::min(src_layers, dst_layers);
        }
        return {src_layers, dst_layers};
    }
    if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
        if (dst_layers != depth) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 2D destination layers {} to 3D source depth {}",
                        dst_layers, depth);
            dst_layers = depth;
        }
        return {src_layers, dst_layers};
    }
    if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
        if (src_layers != depth) {
            LOG_WARNING(Render_Vulkan, "Coercing copy 2D source layers {} to 3D destination depth {}",
                        src_layers, depth);
            src_layers = depth;
        }
    }
    return {src_layers, dst_layers};
}

// Puts a GPU timestamp before a transfer so the profiler shows it under its own label. It stays
// idle without a profiler, or when the profiler follows another scheduler than this runtime's.
Runtime::TransferMark::TransferMark(const Runtime& runtime, const char* name, const Image& image) {
    GpuProfiler* const active = GpuProfiler::instance_ptr;
    if (active == nullptr || &active->ProfiledScheduler() != &runtime.GetScheduler()) {
        return;
    }
    profiler = active;
    // The label in force is remembered so that the destructor can stamp it again, and time after
    // the transfer counts towards the surrounding work once more. Zero means there was none, and
    // no closing stamp is written.
    closing_tag = active->last_label;
    const ImageInfo& info = image.info;
    // The tag uses the address of name, not its text, so a caller should pass a string literal:
    // its address stays the same, and the label is formatted once per name, format and size.
    const u64 tag = (u64{static_cast<u32>(info.pixel_format)} << 40) ^
                    ((reinterpret_cast<u64>(name) << 20) | 0x7A5F) ^
                    (u64{info.size.width} << 16) ^ info.size.height;
    auto& names = active->names;
    if (!names.contains(tag)) {
        names.emplace(tag, fmt::format("{} {} {}x{}", name, vk::to_string(info.pixel_format),
                                       info.size.width, info.size.height));
    }
    active->WriteTimestamp(tag);
}

Runtime::TransferMark::~TransferMark() {
    if (profiler != nullptr && closing_tag != 0) {
        profiler->WriteTimestamp(closing_tag);
    }
}

// Tells scene_targets, when set, which access is coming. The transfers call this before they read
// the image's current backing or queue its transition.
void Runtime::NativeAccess(Image* image, vk::AccessFlags2 access) {
    if (scene_targets != nullptr) {
        scene_targets->NativeAccess(*image, access);
    }
}

void Runtime::NativeTransfer(Image* src, Image* dst) {
    NativeAccess(src, vk::AccessFlagBits2::eTransferRead);
    NativeAccess(dst, vk::AccessFlagBits2::eTransferWrite);
}

// For callers without a BarrierLock of their own. The thread may still hold the mutex through an
// AccessBatch, which is why that case is told apart. A caller inside a batch must expect the
// tracked state to have changed when this returns.
void Runtime::CallBarrierHook() const {
    if (barrier_hook == nullptr) {
        return;
    }
    if (t_batched == this) {
        // The hook may wait for a thread that needs the lock this thread's batch holds.
        barrier_mutex.unlock();
        barrier_hook(barrier_hook_context);
        barrier_mutex.lock();
        return;
    }
    barrier_hook(barrier_hook_context);
}

// The locked core of Transit, without the hook or the NativeAccess call. CopyBufferImage and
// ClearImage use it directly, as they have made both calls themselves. It reports whether the
// image added any barrier, so that callers can skip a needless flush.
bool Runtime::QueueBarriers(Image* image, vk::ImageLayout layout, vk::PipelineStageFlags2 stage,
                            vk::AccessFlags2 access,
                            std::optional<VideoCore::SubresourceRange> range) {
    BarrierLock lock{*this};
    const size_t before = image_barriers.size();
    image->GetBarriers(image_barriers, layout, access, stage, range);
    return image_barriers.size() != before;
}

// Queues the transitions of both images and returns whether a flush is needed. Both results are
// taken before the ||; putting the calls inside it would skip the destination's transition
// whenever the source had one.
bool Runtime::PrepareTransfer(Image* src, Image* dst, vk::PipelineStageFlags2 stage) {
    scheduler.EndRendering();
    const bool src_queued = Transit(src, vk::ImageLayout::eTransferSrcOptimal, stage,
                                    vk::AccessFlagBits2::eTransferRead);
    const bool dst_queued = Transit(dst, vk::ImageLayout::eTransferDstOptimal, stage,
                                    vk::AccessFlagBits2::eTransferWrite);
    return src_queued || dst_queued;
}

void Runtime::UploadImage(Image* image, const VideoCore::Buffer* src,
                          std::span<const vk::BufferImageCopy> regions) {
    CopyBufferImage(image, src, regions, true);
}

void Runtime::DownloadImage(Image* image, const VideoCore::Buffer* dst,
                            std::span<const vk::BufferImageCopy> regions) {
    CopyBufferImage(image, dst, regions, false);
}

// Shared body of upload and download. The sample switch comes before GetImage is read for the
// command, since it may replace the Vulkan image; a download asks for the pixels to be carried
// over, as it is about to read them. The regions are registered with the tracker after the copy is
// recorded.
void Runtime::CopyBufferImage(Image* image, const VideoCore::Buffer* buffer,
                              std::span<const vk::BufferImageCopy> regions, bool upload) {
    if (!image->HasImage()) {
        return;
    }
    NativeAccess(image, upload ? vk::AccessFlagBits2::eTransferWrite
                               : vk::AccessFlagBits2::eTransferRead);
    SetBackingSamples(image, image->info.num_samples, !upload);
    scheduler.EndRendering();
    const TransferMark mark{*this, upload ? "image upload" : "image download", *image};
    CallBarrierHook();
    const vk::ImageLayout layout =
        upload ? vk::ImageLayout::eTransferDstOptimal : vk::ImageLayout::eTransferSrcOptimal;
    bool flush = QueueBarriers(image, layout, vk::PipelineStageFlagBits2::eCopy,
                               upload ? vk::AccessFlagBits2::eTransferWrite
                                      : vk::AccessFlagBits2::eTransferRead);
    const vk::Format format = image->info.pixel_format;
    // A download's write also waits for pending reads of its range.
    for (const vk::BufferImageCopy& region : regions) {
        // Once a flush is certain, the remaining regions aren't looked up: a flush covers
        // everything pending, not just one range.
        flush = flush || IsBufferAccessed(buffer, region.bufferOffset,
                                          BufferImageCopySize(region, format), !upload);
    }
    if (flush) {
        FlushBarriers();
    }
    const u32 count = static_cast<u32>(regions.size());
    const vk::BufferImageCopy* data = StoreRecordData(scheduler, regions.data(), count);
    scheduler.Record([handle = buffer->Handle(), vk_image = image->GetImage(), layout, data, count,
                      upload](vk::CommandBuffer cmdbuf) {
        if (upload) {
            cmdbuf.copyBufferToImage(handle, vk_image, layout, count, data);
        } else {
            cmdbuf.copyImageToBuffer(vk_image, layout, handle, count, data);
        }
    });
    for (const vk::BufferImageCopy& region : regions) {
        AccessBuffer(buffer, region.bufferOffset, BufferImageCopySize(region, format),
                     vk::PipelineStageFlagBits2::eCopy,
                     upload ? vk::AccessFlagBits2::eTransferRead
                            : vk::AccessFlagBits2::eTransferWrite);
    }
    // The image now holds the uploaded data, so its dirty marks go. A download leaves the flags as
    // they were.
    if (upload) {
        image->flags &= ~DirtyFlags;
    }
}

void Runtime::ClearImage(Image* image, const VideoCore::SubresourceRange& range,
                         const vk::ClearValue& value) {
    if (!image->HasImage()) {
        return;
    }
    NativeAccess(image, vk::AccessFlagBits2::eTransferWrite);
    scheduler.EndRendering();
    CallBarrierHook();
    if (QueueBarriers(image, vk::ImageLayout::eTransferDstOptimal,
                      vk::PipelineStageFlagBits2::eClear, vk::AccessFlagBits2::eTransferWrite,
                      range)) {
        FlushBarriers();
    }
    const vk::ImageSubresourceRange vk_range{
        .aspectMask = vk::ImageAspectFlagBits::eColor,
        .baseMipLevel = range.base.level,
        .levelCount = range.extent.levels,
        .baseArrayLayer = range.base.layer,
        .layerCount = range.extent.layers,
    };
    scheduler.Record([handle = image->GetImage(), color = value.color,
                      vk_range](vk::CommandBuffer cmdbuf) {
        cmdbuf.clearColorImage(handle, vk::ImageLayout::eTransferDstOptimal, color, vk_range);
    });
    MarkOverwritten(image);
}

// Whether copyImage can't do this copy directly. Three cases go through a buffer: 1D against
// another type, two depth images of different formats, and colour against depth on devices without
// maintenance8. Two colour images of different formats are copied directly.
bool Runtime::NeedsStaging(const Image* src, const Image* dst) const {
    const vk::ImageType src_type = ConvertImageType(src->info.type);
    const vk::ImageType dst_type = ConvertImageType(dst->info.type);
    if (src_type != dst_type &&
        (src_type == vk::ImageType::e1D || dst_type == vk::ImageType::e1D)) {
        return true;
    }
    const bool src_depth = src->info.props.is_depth;
    const bool dst_depth = dst->info.props.is_depth;
    if (src_depth && dst_depth) {
        return VkFormat(src) != VkFormat(dst);
    }
    return src_depth != dst_depth && !instance.IsMaintenance8Supported();
}

// Does the work of copyImage with two buffer copies and device-local staging memory. Regions are
// first laid out from offset 0 to learn the total size, then moved to where the staging block
// lies. Requesting the block with the trip's alignment keeps the moved offsets aligned.
void Runtime::CopyThroughStaging(Image* src, Image* dst, std::span<const vk::ImageCopy> regions) {
    const bool src_3d = ConvertImageType(src->info.type) == vk::ImageType::e3D;
    const bool dst_3d = ConvertImageType(dst->info.type) == vk::ImageType::e3D;
    BufferRoundTrip trip;
    trip.alignment = RoundTripAlignment(src, dst);
    for (const vk::ImageCopy& region : regions) {
        const auto add = [&](vk::ImageAspectFlags src_aspect, vk::ImageAspectFlags dst_aspect) {
            vk::ImageSubresourceLayers src_layers = region.srcSubresource;
            vk::ImageSubresourceLayers dst_layers = region.dstSubresource;
            src_layers.aspectMask = src_aspect;
            dst_layers.aspectMask = dst_aspect;
            vk::Extent3D src_extent = region.extent;
            vk::Extent3D dst_extent = region.extent;
            // In an image copy, extent.depth counts slices even when one side is a 2D array; a
            // buffer copy takes them as depth for 3D and as layers otherwise. For six layers into
            // a 3D image, the source half has 6 layers of depth 1 and the destination half 1 layer
            // of depth 6, so both describe the same six slices.
            src_extent.depth = src_3d ? region.extent.depth : 1;
            dst_extent.depth = dst_3d ? region.extent.depth : 1;
            AddRoundTrip(trip, src, dst,
                         {.imageSubresource = src_layers,
                          .imageOffset = region.srcOffset,
                          .imageExtent = src_extent},
                         {.imageSubresource = dst_layers,
                          .imageOffset = region.dstOffset,
                          .imageExtent = dst_extent});
        };
        const vk::ImageAspectFlags src_aspects = region.srcSubresource.aspectMask;
        const vk::ImageAspectFlags dst_aspects = region.dstSubresource.aspectMask;
        // Aspects differ when the copy reinterprets data, such as stencil into colour, and the
        // pair is taken as it stands. Equal aspects are split below, so depth and stencil get
        // separate places in the buffer.
        if (src_aspects != dst_aspects) {
            add(src_aspects, dst_aspects);
            continue;
        }
        // Buffer copies of a depth-stencil image name one aspect each.
        for (const auto aspect : {vk::ImageAspectFlagBits::eColor, vk::ImageAspectFlagBits::eDepth,
                                  vk::ImageAspectFlagBits::eStencil}) {
            if (src_aspects & aspect) {
                add(aspect, aspect);
            }
        }
    }
    if (trip.to_buffer.empty()) {
        return;
    }
    const StagingBufferRef staging_ref =
        staging.Request(trip.size, VideoCore::MemoryType::DeviceLocal, trip.alignment);
    for (u32 i = 0; i < trip.to_buffer.size(); ++i) {
        trip.to_buffer[i].bufferOffset += staging_ref.offset;
        trip.from_buffer[i].bufferOffset += staging_ref.offset;
    }
    if (PrepareTransfer(src, dst)) {
        FlushBarriers();
    }
    RecordRoundTrip(scheduler, src->GetImage(), dst->GetImage(), staging_ref.buffer->Handle(),
                    trip);
}

// Copies the mip levels both images have, over their common extent, directly or through staging.
// Different formats are logged and still copied.
void Runtime::CopyImage(Image* src, Image* dst) {
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    NativeTransfer(src, dst);
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const u32 levels = std::min(si.resources.levels, di.resources.levels);
    if (si.pixel_format != di.pixel_format) {
        LOG_DEBUG(Render_Vulkan,
                  "Copy between different formats: src={}, dst={}. Result may be undefined.",
                  vk::to_string(si.pixel_format), vk::to_string(di.pixel_format));
    }
    const u32 depth = di.type == AmdGpu::ImageType::Color3D
                          ? di.size.depth
                          : std::min(si.size.depth, di.size.depth);
    // The source keeps its contents through a sample switch because they are about to be copied;
    // the destination's aren't asked for. Both switches come before GetImage and VkFormat are
    // read, as each may replace the backing.
    SetBackingSamples(dst, di.num_samples, false);
    SetBackingSamples(src, si.num_samples, true);

    const vk::ImageType src_type = ConvertImageType(si.type);
    const vk::ImageType dst_type = ConvertImageType(di.type);
    boost::container::small_vector<vk::ImageCopy, 8> regions;
    for (u32 level = 0; level < levels; ++level) {
        const u32 level_depth = std::max(1u, depth >> level);
        const auto [src_layers, dst_layers] = SanitizeCopyLayers(si, di, level_depth);
        // The counts are kept within what both images have at this level.
        const u32 src_depth = LevelDepth(si, level);
        const u32 dst_depth = LevelDepth(di, level);
        u32 src_count = 1;
        u32 dst_count = 1;
        u32 extent_depth = 1;
        // Between 2D and 3D, the array side counts layers and the 3D side depth, and the two must
        // agree. Six layers into a 3D image of depth 4 copy four slices at level 0 and two at
        // level 1, where the depth has halved. The minimum undoes any count that
        // SanitizeCopyLayers raised above what the image has.
        if (src_type == vk::ImageType::e2D && dst_type == vk::ImageType::e3D) {
            src_count = extent_depth = std::min({src_layers, si.resources.layers, dst_depth});
        } else if (src_type == vk::ImageType::e3D && dst_type == vk::ImageType::e2D) {
            dst_count = extent_depth = std::min({dst_layers, di.resources.layers, src_depth});
        } else if (src_type == vk::ImageType::e3D) {
            extent_depth = std::min({level_depth, src_depth, dst_depth});
        } else {
            src_count = dst_count = std::min(
                {src_layers, dst_layers, si.resources.layers, di.resources.layers});
        }
        regions.push_back(vk::ImageCopy{
            .srcSubresource = {CopyAspect(src), level, 0, src_count},
            .dstSubresource = {CopyAspect(dst), level, 0, dst_count},
            .extent = {std::max(1u, std::min(si.size.width, di.size.width) >> level),
                       std::max(1u, std::min(si.size.height, di.size.height) >> level),
                       extent_depth},
        });
    }

    if (NeedsStaging(src, dst)) {
        CopyThroughStaging(src, dst, {regions.data(), regions.size()});
    } else {
        if (PrepareTransfer(src, dst)) {
            FlushBarriers();
        }
        const u32 count = static_cast<u32>(regions.size());
        const vk::ImageCopy* data = StoreRecordData(scheduler, regions.data(), count);
        scheduler.Record([src_image = src->GetImage(), dst_image = dst->GetImage(), data,
                          count](vk::CommandBuffer cmdbuf) {
            cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                             vk::ImageLayout::eTransferDstOptimal, count, data);
        });
    }
    MarkCopied(src, dst);
}

// Copies the whole of src into one mip level of dst, from first_layer on. src holds the level as
// an image of its own, possibly with one texel for each compressed block of dst.
void Runtime::CopyMip(Image* src, Image* dst, u32 level, u32 first_layer) {
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const u32 dst_shift = di.props.is_block ? 2 : 0;
    const u32 src_shift = si.props.is_block ? 2 : 0;
    // Sizes are compared in blocks, hence the shift by 2 for 4x4 block formats. Level 2 of a
    // 256-wide compressed dst is 256 >> (2 + 2) = 16 blocks, so an uncompressed src must be 16
    // wide. The pitch has to match in the same way.
    ASSERT(std::max(1u, di.size.width >> (level + dst_shift)) == si.size.width >> src_shift);
    ASSERT(std::max(1u, di.size.height >> (level + dst_shift)) == si.size.height >> src_shift);
    ASSERT(std::max(1u, di.mips_layout[level].pitch >> dst_shift) == si.pitch >> src_shift);
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(si, di, si.size.depth);
    NativeTransfer(src, dst);
    SetBackingSamples(dst, di.num_samples, true);
    SetBackingSamples(src, si.num_samples, true);
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    if (PrepareTransfer(src, dst)) {
        FlushBarriers();
    }
    // The extent is given in source texels, as Vulkan expects for copies between block and plain
    // formats; it works out the destination's texels from the block size.
    const vk::ImageCopy region{
        .srcSubresource = {src->aspects, 0, 0, src_layers},
        .dstSubresource = {src->aspects, level, first_layer, dst_layers},
        .extent = {si.size.width, si.size.height, si.size.depth},
    };
    scheduler.Record([src_image = src->GetImage(), dst_image = dst->GetImage(),
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
    MarkCopied(src, dst);
}

// Copies level 0 by way of the caller's buffer, starting at offset. Both images need the same
// number of layers, at least one of them must have a single level, and the buffer must have room
// for the larger side of the trip. The offset should meet the alignment of both formats; the
// callers in this file get theirs from staging with that alignment.
void Runtime::CopyImageWithBuffer(Image* src, Image* dst, const VideoCore::Buffer* buffer,
                                  u64 offset) {
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    ASSERT(si.resources.layers == di.resources.layers &&
           std::min(si.resources.levels, di.resources.levels) == 1);
    NativeTransfer(src, dst);
    SetBackingSamples(dst, di.num_samples, false);
    SetBackingSamples(src, si.num_samples, true);
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    BufferRoundTrip trip = LevelZeroRoundTrip(src, dst);
    // LevelZeroRoundTrip makes exactly one pair of regions, so index 0 covers the whole trip.
    trip.to_buffer[0].bufferOffset += offset;
    trip.from_buffer[0].bufferOffset += offset;
    ASSERT_MSG(offset + trip.size <= buffer->SizeBytes(),
               "Copy through {} bytes at {} passes the end of a buffer of {} bytes", trip.size,
               offset, buffer->SizeBytes());
    const bool queued = PrepareTransfer(src, dst);
    if (queued || IsBufferAccessed(buffer, offset, trip.size, false)) {
        FlushBarriers();
    }
    RecordRoundTrip(scheduler, src->GetImage(), dst->GetImage(), buffer->Handle(), trip);
    MarkCopied(src, dst);
}

// Copies level 0 between two images; extent is the area to copy. Images of different types go
// through staging, where the whole source is moved, so extent must then equal its full size.
void Runtime::CopyAliasImage(Image* src, Image* dst, const vk::Extent3D& extent) {
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    if (ConvertImageType(si.type) != ConvertImageType(di.type)) {
        ASSERT_MSG(extent == vk::Extent3D(si.size.width, si.size.height, si.size.depth),
                   "Cross-type alias copy must cover the whole source image");
        if (!src->HasImage() || !dst->HasImage()) {
            return;
        }
        // Built here just to learn the size and alignment to request. CopyImageWithBuffer builds
        // the same trip again from the image infos and adds the staging offset.
        const BufferRoundTrip trip = LevelZeroRoundTrip(src, dst);
        const StagingBufferRef staging_ref =
            staging.Request(trip.size, VideoCore::MemoryType::DeviceLocal, trip.alignment);
        CopyImageWithBuffer(src, dst, staging_ref.buffer, staging_ref.offset);
        return;
    }
    NativeTransfer(src, dst);
    SetBackingSamples(src, si.num_samples, true);
    SetBackingSamples(dst, di.num_samples, true);
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    scheduler.EndRendering();
    const TransferMark mark{*this, "image alias copy", *dst};
    const u32 layers = std::min(si.resources.layers, di.resources.layers);
    if (PrepareTransfer(src, dst)) {
        FlushBarriers();
    }
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .extent = extent,
    };
    scheduler.Record([src_image = src->GetImage(), dst_image = dst->GetImage(),
                      region](vk::CommandBuffer cmdbuf) {
        cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                         vk::ImageLayout::eTransferDstOptimal, region);
    });
}

// Picks a way to copy between colour and depth by sample count. A single-sampled source into a
// depth target that is multisampled, for the guest or the host, is drawn by the blit helper, as a
// copy command needs equal sample counts. A multisampled source or a multisampled colour target is
// logged and skipped. The rest are plain copies, through staging where colour and depth can't be
// copied directly.
void Runtime::CopyColorAndDepth(Image* src, Image* dst) {
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    // The guest's count decides as well as the host's: a depth target with 4 guest samples is
    // drawn even if num_samples is 1, and the helper is given the backing's real count.
    const bool depth_target = di.props.is_depth && di.guest_samples >= 2;
    if (si.num_samples != 1) {
        LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
        return;
    }
    if (di.num_samples != 1 || depth_target) {
        if (!di.props.is_depth) {
            LOG_WARNING(Render_Vulkan, "Unimplemented depth overlap copy");
            return;
        }
        NativeAccess(src, vk::AccessFlagBits2::eShaderRead);
        NativeAccess(dst, vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        const bool src_queued =
            Transit(src, vk::ImageLayout::eShaderReadOnlyOptimal,
                    vk::PipelineStageFlagBits2::eFragmentShader, vk::AccessFlagBits2::eShaderRead);
        const bool dst_queued = Transit(dst, vk::ImageLayout::eDepthStencilAttachmentOptimal,
                                        vk::PipelineStageFlagBits2::eEarlyFragmentTests |
                                            vk::PipelineStageFlagBits2::eLateFragmentTests,
                                        vk::AccessFlagBits2::eDepthStencilAttachmentWrite);
        if (src_queued || dst_queued) {
            FlushBarriers();
        }
        blit_helper->ReinterpretColorAsMsDepth(di.size.width, di.size.height,
                                               dst->current_backing->VkSamples(), VkFormat(src),
                                               VkFormat(dst), src->GetImage(), dst->GetImage());
        return;
    }
    if (!instance.IsMaintenance8Supported() && si.props.is_depth != di.props.is_depth) {
        const BufferRoundTrip trip = LevelZeroRoundTrip(src, dst);
        const StagingBufferRef staging_ref =
            staging.Request(trip.size, VideoCore::MemoryType::DeviceLocal, trip.alignment);
        CopyImageWithBuffer(src, dst, staging_ref.buffer, staging_ref.offset);
        return;
    }
    CopyImage(src, dst);
}

// Copies level 0 of the aspects both images have, so depth and stencil go together when both sides
// hold them. The layers start at the same index on each side.
void Runtime::CopyDepthStencil(Image* src, Image* dst, const VideoCore::SubresourceRange& range) {
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const vk::ImageAspectFlags aspect = src->aspects & dst->aspects;
    const u32 base = range.base.layer;
    // Layers left from base on, or 0 when base lies past the end, where the unsigned subtraction
    // would wrap. With base 4, 6 source layers, 5 destination layers and 3 asked for, the rooms
    // are 2 and 1, so one layer is copied.
    const u32 src_room = base < si.resources.layers ? si.resources.layers - base : 0;
    const u32 dst_room = base < di.resources.layers ? di.resources.layers - base : 0;
    const u32 layers = std::min({range.extent.layers, src_room, dst_room});
    const vk::ImageCopy region{
        .srcSubresource = {aspect, 0, base, layers},
        .dstSubresource = {aspect, 0, base, layers},
        .extent = {std::min(si.size.width, di.size.width), std::min(si.size.height, di.size.height),
                   1},
    };
    NativeTransfer(src, dst);
    scheduler.EndRendering();
    if (PrepareTransfer(src, dst)) {
        FlushBarriers();
    }
    if (aspect && layers != 0) {
        if (NeedsStaging(src, dst)) {
            CopyThroughStaging(src, dst, {&region, 1});
        } else {
            scheduler.Record([src_image = src->GetImage(), dst_image = dst->GetImage(),
                              region](vk::CommandBuffer cmdbuf) {
                cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                 vk::ImageLayout::eTransferDstOptimal, region);
            });
        }
    }
    MarkOverwritten(dst);
}

// Calls the staging path without asking NeedsStaging: the bytes of the stencil aspect are laid out
// in a buffer and read back as colour texels. As the two aspects differ, CopyThroughStaging passes
// the pair on unsplit.
void Runtime::CopyStencilToColor(Image* src, Image* dst) {
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const u32 layers = std::min(si.resources.layers, di.resources.layers);
    const vk::ImageCopy region{
        .srcSubresource = {vk::ImageAspectFlagBits::eStencil, 0, 0, layers},
        .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, 0, layers},
        .extent = {std::min(si.size.width, di.size.width), std::min(si.size.height, di.size.height),
                   1},
    };
    NativeTransfer(src, dst);
    CopyThroughStaging(src, dst, {&region, 1});
    MarkCopied(src, dst);
}

// Resolves level 0 of src into a single-sampled dst, or copies it when src's backing turns out to
// hold one sample. The layers are limited to what both images have from their own base layer on.
void Runtime::ResolveImage(Image* src, Image* dst, const VideoCore::SubresourceRange& src_range,
                           const VideoCore::SubresourceRange& dst_range) {
    if (!src->HasImage() || !dst->HasImage()) {
        return;
    }
    NativeTransfer(src, dst);
    SetBackingSamples(dst, 1, false);
    scheduler.EndRendering();
    // The backing's real count decides: a guest 2-sample target may hold one sample.
    const bool multisampled = src->current_backing->VkSamples() != 1;
    // Resolves and copies are separate stages in synchronization2, so the barriers have to name
    // the one that will run; the wrong stage would leave the transfer unordered against them.
    const vk::PipelineStageFlags2 stage =
        multisampled ? vk::PipelineStageFlagBits2::eResolve : vk::PipelineStageFlagBits2::eCopy;
    if (PrepareTransfer(src, dst, stage)) {
        FlushBarriers();
    }
    const ImageInfo& si = src->info;
    const ImageInfo& di = dst->info;
    const auto [src_layers, dst_layers] = SanitizeCopyLayers(si, di, 1);
    const u32 src_base = src_range.base.layer;
    const u32 dst_base = dst_range.base.layer;
    const u32 src_room = src_base < si.resources.layers ? si.resources.layers - src_base : 0;
    const u32 dst_room = dst_base < di.resources.layers ? di.resources.layers - dst_base : 0;
    const u32 layers = std::min({src_layers, dst_layers, src_room, dst_room});
    if (layers != 0) {
        const vk::ImageCopy region{
            .srcSubresource = {vk::ImageAspectFlagBits::eColor, 0, src_base, layers},
            .dstSubresource = {vk::ImageAspectFlagBits::eColor, 0, dst_base, layers},
            .extent = {std::min(si.size.width, di.size.width),
                       std::min(si.size.height, di.size.height), 1},
        };
        scheduler.Record([src_image = src->GetImage(), dst_image = dst->GetImage(), region,
                          multisampled](vk::CommandBuffer cmdbuf) {
            // The region is described once as an ImageCopy and carried over field by field, as
            // Vulkan uses separate structures for the two commands. resolveImage requires a
            // multisampled source, so a single-sampled one has to take copyImage.
            if (multisampled) {
                const vk::ImageResolve resolve{
                    .srcSubresource = region.srcSubresource,
                    .srcOffset = region.srcOffset,
                    .dstSubresource = region.dstSubresource,
                    .dstOffset = region.dstOffset,
                    .extent = region.extent,
                };
                cmdbuf.resolveImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                    vk::ImageLayout::eTransferDstOptimal, resolve);
            } else {
                cmdbuf.copyImage(src_image, vk::ImageLayout::eTransferSrcOptimal, dst_image,
                                 vk::ImageLayout::eTransferDstOptimal, region);
            }
        });
    }
    MarkOverwritten(dst);
}

} // namespace Vulkan
