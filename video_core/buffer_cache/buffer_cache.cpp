/*
 * Serves guest memory ranges to the GPU as Vulkan buffers and brings GPU writes back. ObtainBuffer
 * copies small unmodified reads into the stream ring; other ranges get an arena covering their
 * addresses, memory for its pages where needed, and an upload of what the CPU changed. In the
 * other direction, write faults and read requests lead to ReadMemory, which downloads GPU-written
 * bytes on the GPU thread and then clears their marks. The memory tracker, written_ranges, the
 * arena table and the list of backed pages are the state both directions share. Queued sparse
 * binds must be submitted before work that uses the pages.
 */
#include "video_core/buffer_cache/buffer_cache.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/assert.h"
#include "common/emulator_settings.h"
#include "common/logging/log.h"
#include "common/switches.h"
#include "common/velmora_stats.h"
#include "core/base/memory.h"
#include "gpu/shim/base/runtime_imports.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/buffer_cache/buffer_stats.h"
#include "video_core/buffer_cache/fault_manager.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_runtime.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"
#include "video_core/texture_cache/texture_cache.h"

namespace VideoCore {

namespace {

// A shader's store reaches guest memory only where the game gave the GPU the write right; where
// the runtime does not know the memory, it does.
bool GpuMayWrite(VAddr address, u64 size) {
    // DownloadMemory asks this for each copied piece before it writes to guest memory.
    const auto writable = VelmoraRuntime::Get().memory_writable;
    if (writable == nullptr || writable(address, size) != 0) {
        return true;
    }
    static std::atomic<bool> warned{false};
    // The exchange lets only the first refusal in the process log, even when several threads get
    // here together.
    if (!warned.exchange(true)) {
        LOG_WARNING(Render_Vulkan,
                    "A shader stored into memory the GPU may not write ({:#x}, {} bytes): the store "
                    "is not read back",
                    address, size);
    }
    return false;
}

constexpr u64 kMiB = u64{1} << 20;
// One byte less than 1 MiB. Uploads up to this total are handed over run by run through
// SmallGuestCopy, larger ones in batches.
constexpr u64 kSmallUploadLimit = 0xFFFFF;
// Used when asynchronous copies are off: below 2 MiB, or with a single run, the calling thread
// copies everything itself.
constexpr u64 kParallelUpload = 2 * kMiB;
constexpr u64 kImagePiece = kMiB;
constexpr u64 kDownloadAlign = 64;
// 16 KiB, the floor for both page size calculations below.
constexpr u32 kMinResidencyPage = 0x4000;
constexpr u32 kRefusalLogCap = 8;

// runtime_disabled_optimizations bits.
constexpr u64 kRecordedCopiesOff = u64{1} << 4;
// When set, guest memory is copied before UploadCopies and ObtainBufferForImage return.
constexpr u64 kAsyncCopiesOff = u64{1} << 8;
constexpr u64 kTexelMemoOff = u64{1} << 10;
// When set, small reads use Map and an immediate copy instead of Reserve and a deferred one.
constexpr u64 kStreamReserveOff = u64{1} << 14;
constexpr u64 kFaultWindowOff = u64{1} << 16;
constexpr u64 kHostCopyCommandsOff = u64{1} << 19;

template <typename Vector>
auto Span(Vector& vector) {
    return std::span{vector.data(), vector.size()};
}

bool OptimizationOff(u64 bit) {
    return (VelmoraRuntime::DisabledOptimizations() & bit) != 0;
}

u64 AlignUp(u64 value, u64 alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

u64 NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The item's run with the pieces that an interval list keeps.
Interval Trimmed(const Interval&, u64 first, u64 end, u64) {
    return {first, end};
}
// The memory offset has to move with the first page. With a unit of 0x4000, trimming a run of
// pages 10 to 20 at offset 0 down to 14 to 20 gives offset 0x10000.
ArenaBacking Trimmed(const ArenaBacking& backing, u64 first, u64 end, u64 unit) {
    return {first, end, backing.memory, backing.memory_offset + (first - backing.first) * unit};
}
bool Continues(const Interval& a, const Interval& b, u64) {
    return a.end == b.first;
}
// Touching pages are not enough: the second run must also follow the first in the same memory
// block, or one offset could not describe the merged run.
bool Continues(const ArenaBacking& a, const ArenaBacking& b, u64 unit) {
    return a.end == b.first && a.memory == b.memory &&
           b.memory_offset == a.memory_offset + (a.end - a.first) * unit;
}

} // namespace

// Items are sorted and do not overlap, so their ends are sorted too and a binary search works. An
// item ending exactly at the value is skipped, and the list size is returned when none qualifies.
template <typename T>
std::size_t IntervalList<T>::FirstEndingAbove(u64 value) const {
    const auto it = std::upper_bound(items.begin(), items.end(), value,
                                     [](u64 v, const T& item) { return v < item.end; });
    return static_cast<std::size_t>(it - items.begin());
}

// Inserts a run that replaces whatever it overlaps, then joins neighbours. Adding 5 to 25 to the
// plain intervals 0 to 10 and 20 to 30 first gives 0 to 5, 5 to 25 and 25 to 30, which then merge
// into 0 to 30. An empty run changes nothing.
template <typename T>
void IntervalList<T>::Add(const T& item) {
    if (item.first >= item.end) {
        return;
    }
    const std::size_t begin = FirstEndingAbove(item.first);
    std::size_t end = begin;
    // The comparison includes runs that only touch the new one; they are put back whole as the
    // trimmed tail.
    while (end < items.size() && items[end].first <= item.end) {
        ++end;
    }
    boost::container::small_vector<T, 3> replacement;
    // The parts of the old runs that stick out are copied before the erase below destroys their
    // source.
    if (begin != end && items[begin].first < item.first) {
        replacement.push_back(Trimmed(items[begin], items[begin].first, item.first, unit));
    }
    replacement.push_back(item);
    if (begin != end && items[end - 1].end > item.end) {
        replacement.push_back(Trimmed(items[end - 1], item.end, items[end - 1].end, unit));
    }
    items.erase(items.begin() + begin, items.begin() + end);
    items.insert(items.begin() + begin, replacement.begin(), replacement.end());

    // Merge around the change, from the element before it to the one after it.
    std::size_t at = begin == 0 ? 0 : begin - 1;
    std::size_t stop = std::min(items.size(), begin + replacement.size() + 1);
    while (at + 1 < stop) {
        if (Continues(items[at], items[at + 1], unit)) {
            // The index stays put after a merge so that the grown run is compared with its new
            // neighbour, and the stop moves back because the list became shorter.
            items[at].end = items[at + 1].end;
            items.erase(items.begin() + at + 1);
            --stop;
        } else {
            ++at;
        }
    }
}

// Add and FirstEndingAbove are defined in this source file, so an element type used elsewhere
// needs its instantiation here to link.
template class IntervalList<Interval>;
template class IntervalList<ArenaBacking>;

// Without sparse support an arena is 32 MiB. With it, the size starts at 4 GiB and halves until
// two arenas fit in one buffer, but not below 1 GiB: a limit of exactly 4 GiB gives shift 31, that
// is 2 GiB arenas.
u64 ArenaShift(bool sparse, u64 max_buffer_size) {
    if (!sparse) {
        return 25;
    }
    u64 shift = 32;
    while (shift > 30 && 2 * (u64{1} << shift) > max_buffer_size) {
        --shift;
    }
    return shift;
}

// The result must be a power of two because the constructor derives page_shift from its trailing
// zeros. An alignment of 64 KiB is used as it is; anything smaller or uneven gives 16 KiB.
u32 ResidencyPageSize(u64 alignment) {
    if (alignment > kMinResidencyPage && std::has_single_bit(alignment)) {
        return static_cast<u32>(alignment);
    }
    return kMinResidencyPage;
}

// The page table has one 8-byte entry per page of the address space and must fit in a storage
// buffer. If the space had 40 bits, 16 KiB pages would need 512 MiB, so a 128 MiB limit would
// double the page twice, to 64 KiB.
u32 DirectAccessPageSize(u64 max_storage_range) {
    u64 page = kMinResidencyPage;
    while (((u64{1} << kAddressBits) / page) * sizeof(u64) > max_storage_range) {
        page <<= 1;
    }
    return static_cast<u32>(page);
}

// Reads a number of KiB and returns bytes, always a power of two from 4 KiB to 1 MiB, as the fault
// code masks addresses with it. No value gives 256 KiB, 100 gives 128 KiB, and text without a
// leading number parses as 0 and gives 4 KiB.
u64 FaultWindowFrom(const char* value) {
    if (value == nullptr) {
        return 0x40000;
    }
    const i64 kib = std::strtol(value, nullptr, 10);
    if (kib > 1024) {
        return kMiB;
    }
    return 1024 * std::bit_ceil(static_cast<u64>(std::max<i64>(kib, 4)));
}

// Widens a read to a whole window so that nearby reads are served by the same download, then clips
// it to the buffer. A request longer than the window keeps its full length.
Interval ReadbackWindow(u64 buffer_cpu, u64 buffer_size, VAddr address, u64 size) {
    const u64 start = std::max(buffer_cpu, address / BufferCache::ReadbackWindowSize *
                                               BufferCache::ReadbackWindowSize);
    const u64 end = std::min(buffer_cpu + buffer_size,
                             std::max(address + size, start + BufferCache::ReadbackWindowSize));
    // Keeps the interval empty instead of reversed when the clipped end falls before the start.
    return {start, std::max(start, end)};
}

// Closes a batch after the run that takes it past the small upload limit, so runs are not split.
// Sizes of 512, 768 and 256 KiB give the ends 2 and 3: the first two runs together exceed the
// limit, and the third is left for a batch of its own.
boost::container::small_vector<std::size_t, 8>
UploadBatchEnds(std::span<const vk::BufferCopy> copies) {
    boost::container::small_vector<std::size_t, 8> ends;
    u64 bytes = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        bytes += copies[i].size;
        if (bytes > kSmallUploadLimit) {
            ends.push_back(i + 1);
            bytes = 0;
        }
    }
    // Adds the unfinished last batch. Empty input gets no end at all.
    if (ends.empty() ? !copies.empty() : ends.back() != copies.size()) {
        ends.push_back(copies.size());
    }
    return ends;
}

// Collects the gaps between backed runs and returns their page count. For pages 2 to 10 with 4 to
// 8 backed, the gaps are 2 to 4 and 8 to 10, and the count is 4.
u64 MissingPages(const IntervalList<ArenaBacking>& backings, u64 first, u64 end,
                 IntervalList<Interval>& missing) {
    const auto& items = backings.Items();
    u64 count = 0;
    u64 at = first;
    for (std::size_t i = backings.FirstEndingAbove(first); i < items.size() && items[i].first < end;
         ++i) {
        if (items[i].first > at) {
            missing.Add({at, items[i].first});
            count += items[i].first - at;
        }
        // The first run may begin before the requested range, so the position only moves forward.
        at = std::max(at, items[i].end);
    }
    if (at < end) {
        missing.Add({at, end});
        count += end - at;
    }
    return count;
}

// The window text is parsed once per process, while the readback mode and direct access setting
// are read again at each call.
BufferCache::Config BufferCache::DefaultConfig() {
    static const u64 window = FaultWindowFrom(Common::Switches::Text("VELMORA_FAULT_WINDOW"));
    return {MemoryTracker::DefaultConfig(), EmulatorSettingsImpl::GetReadbacksMode(), window,
            EmulatorSettingsImpl::IsDirectMemoryAccessEnabled(), BufferStats::Enabled()};
}

BufferCache::BufferCache(const Vulkan::Instance& instance_, Vulkan::Scheduler& scheduler_,
                         Vulkan::Runtime& runtime_, AmdGpu::Corvane* corvane_,
                         TextureCache& texture_cache_, PageManager& page_manager, Config config_)
    : instance{instance_}, scheduler{scheduler_}, runtime{runtime_},
      staging{runtime_.GetStagingBufferPool()}, corvane{corvane_},
      memory{Core::MemoryManager::Instance()}, texture_cache{texture_cache_}, config{config_},
      bind_semaphore{instance_} {
    // Unused entries get a generation of all ones, so that looking up address 0 with size 0 does
    // not match an entry that was never filled.
    texel_alias_memo.fill({0, 0, ~u64{0}});
    memory_tracker = std::make_unique<MemoryTracker>(page_manager, config.tracker);
    const bool integrated =
        instance.GetProperties().deviceType == vk::PhysicalDeviceType::eIntegratedGpu;
    // The ring has 64 MiB on integrated GPUs and 128 MiB on others.
    stream_buffer = std::make_unique<StreamBuffer>(instance, scheduler, MemoryType::Stream,
                                                   integrated ? 0x4000000 : 0x8000000);
    gds_buffer = std::make_unique<Buffer>(instance, 0, 0x10000, MemoryType::Stream, "GDS Buffer");

    sparse = instance.IsSparseBufferArenasSupported();
    const u64 max_buffer = instance.GetVk13Properties().maxBufferSize;
    arena_shift = ArenaShift(sparse, max_buffer);
    arena_size = u64{1} << arena_shift;
    arena_count = u64{1} << (kAddressBits - arena_shift);
    // One slot for each arena-sized piece of the address space. A merged arena fills several
    // neighbouring slots with the same pointer.
    arena_table.assign(arena_count, nullptr);
    if (arena_shift != 32) {
        LOG_INFO(Render_Vulkan, "Buffer arenas of {} MiB (driver buffer limit {} MiB, sparse={})",
                 arena_size / kMiB, max_buffer / kMiB, sparse);
    }

    vk::BufferCreateInfo probe_ci{.size = arena_size, .usage = BufferUsage()};
    if (sparse) {
        probe_ci.flags =
            vk::BufferCreateFlagBits::eSparseBinding | vk::BufferCreateFlagBits::eSparseResidency;
    }
    // Asks for the requirements of an arena from its create info alone, without creating a buffer.
    const vk::DeviceBufferMemoryRequirements probe{.pCreateInfo = &probe_ci};
    const vk::MemoryRequirements requirements =
        instance.GetDevice().getBufferMemoryRequirements(probe).memoryRequirements;
    page_size = ResidencyPageSize(requirements.alignment);
    // Without sparse binding, pages exist only as page table entries, so the storage buffer limit
    // decides their size instead of the memory alignment.
    if (!sparse && config.direct_memory_access) {
        page_size = DirectAccessPageSize(instance.GetProperties().limits.maxStorageBufferRange);
    }
    page_shift = static_cast<u32>(std::countr_zero(page_size));
    pages_per_arena = static_cast<u32>(arena_size / page_size);
    arena_page_shift = static_cast<u32>(arena_shift) - page_shift;
    // The list multiplies page counts by this unit to compute memory offsets, so it has to be
    // rebuilt once the page size is known.
    backings = IntervalList<Backing>{page_size};

    const auto& memory_properties = instance.GetMemoryProperties();
    const u32 mask = requirements.memoryTypeBits == 0 ? ~0u : requirements.memoryTypeBits;
    // Prefers device-local memory, then takes the lowest type the mask permits.
    sparse_memory_type =
        FindMemoryType(memory_properties, vk::MemoryPropertyFlagBits::eDeviceLocal, mask)
            .value_or(FindMemoryType(memory_properties, {}, mask).value_or(0));

    u64 device_heap = 0;
    for (u32 i = 0; i < memory_properties.memoryHeapCount; ++i) {
        if (memory_properties.memoryHeaps[i].flags & vk::MemoryHeapFlagBits::eDeviceLocal) {
            device_heap = std::max<u64>(device_heap, memory_properties.memoryHeaps[i].size);
        }
    }
    // Merged arenas may not exceed one allowed allocation or half of the largest device-local
    // heap. MayMerge applies this to requests of more than two arenas.
    max_merged_size =
        std::min<u64>(instance.GetVk11Properties().maxMemoryAllocationSize, device_heap / 2);

    if (config.direct_memory_access) {
        const u64 table_size = u64{pages_per_arena} * arena_count * sizeof(u64);
        page_table = std::make_unique<Buffer>(instance, 0, table_size, MemoryType::DeviceLocal,
                                              "BDA Page Table Buffer");
        // Cleared so that pages without memory read as address 0 until WritePageTable fills them
        // in.
        runtime.FillBuffer(page_table.get(), 0, table_size, 0);
        fault_manager = std::make_unique<FaultManager>(instance, scheduler, *this, page_shift,
                                                       u64{pages_per_arena} * arena_count);
    }
}

BufferCache::~BufferCache() = default;

// arena_store owns the buffer, and arena_table only holds plain pointers to it. A sparse arena
// starts as bare address space; its pages get memory in EnsureResident.
Buffer* BufferCache::CreateArena(u64 first_arena, u64 count) {
    const MemoryType type = sparse ? MemoryType::Sparse : MemoryType::DeviceLocal;
    auto& buffer = arena_store.emplace_back(
        std::make_unique<Buffer>(instance, first_arena * arena_size, count * arena_size, type, ""));
    return buffer.get();
}

// Returns one buffer covering both pages, creating or merging arenas as needed, or null when the
// merged size is refused. Pointers from earlier calls can be outdated after a merge.
Buffer* BufferCache::GetArena(u64 first_page, u64 last_page) {
    const u64 first_arena = first_page >> arena_page_shift;
    const u64 last_arena = std::max(last_page >> arena_page_shift, first_arena);
    Buffer* const a = arena_table[first_arena];
    // A buffer covers an unbroken run of slots, so equal pointers at both ends mean that
    // everything between them is covered too.
    if (a != nullptr && a == arena_table[last_arena]) {
        return a;
    }
    const bool unused = std::all_of(arena_table.begin() + first_arena,
                                     arena_table.begin() + last_arena + 1,
                                     [](const Buffer* buffer) { return buffer == nullptr; });
    if (!unused) {
        return MigrateArenas(first_arena, last_arena);
    }
    const u64 count = last_arena - first_arena + 1;
    if (!MayMerge(count)) {
        return RefuseRequest();
    }
    Buffer* buffer = CreateArena(first_arena, count);
    std::fill(arena_table.begin() + first_arena, arena_table.begin() + last_arena + 1, buffer);
    return buffer;
}

// Two arenas are accepted whatever their size, so a request crossing a single boundary is not
// refused here. With 32 MiB arenas and a cap of 1 GiB, the largest span is 32 arenas.
bool BufferCache::MayMerge(u64 arenas) const {
    return arenas <= 2 || arenas * arena_size <= max_merged_size;
}

Buffer* BufferCache::RefuseRequest() {
    static std::atomic<u32> refusals{0};
    // Logs the first eight refusals in the process and stays silent after that. The null result
    // reaches the caller of ObtainBuffer as a null buffer with offset 0.
    if (refusals.fetch_add(1, std::memory_order_relaxed) < kRefusalLogCap) {
        LOG_ERROR(Render, "Buffer request cannot span more than two VA arena pages");
    }
    return nullptr;
}

// Replaces the arenas touching the range with one larger buffer over all of them. Slots without an
// arena inside the range are covered as well.
Buffer* BufferCache::MigrateArenas(u64 first_arena, u64 last_arena) {
    boost::container::small_vector<Buffer*, 4> existing;
    u64 start = first_arena;
    u64 end = last_arena + 1;
    for (u64 index = first_arena; index <= last_arena; ++index) {
        Buffer* buffer = arena_table[index];
        // Slots of one merged buffer are neighbours, so comparing with the last one found is
        // enough to list each buffer once.
        if (buffer == nullptr || (!existing.empty() && existing.back() == buffer)) {
            continue;
        }
        existing.push_back(buffer);
        // The range grows to the full extent of each buffer found, because a buffer can only be
        // replaced as a whole.
        start = std::min(start, buffer->CpuAddr() >> arena_shift);
        end = std::max(end, (buffer->CpuAddr() + buffer->SizeBytes()) >> arena_shift);
    }
    if (!MayMerge(end - start)) {
        return RefuseRequest();
    }
    LOG_WARNING(Render, "Migrating arena");
    Buffer* merged = CreateArena(start, end - start);

    if (sparse) {
        // The old buffers keep their binds: the same memory is bound in the merged one.
        const u64 start_page = start << arena_page_shift;
        const u64 end_page = end << arena_page_shift;
        const auto& items = backings.Items();
        ArenaBinds* entry = nullptr;
        for (std::size_t i = backings.FirstEndingAbove(start_page);
             i < items.size() && items[i].first < end_page; ++i) {
            // Runs are clipped to the merged range, and the memory offset is moved by the same
            // number of pages below, so each page stays bound to the memory it already had.
            const u64 first = std::max(items[i].first, start_page);
            const u64 last = std::min(items[i].end, end_page);
            if (entry == nullptr) {
                entry = &PendingBindsOf(merged);
            }
            entry->binds.push_back(vk::SparseMemoryBind{
                .resourceOffset = (first - start_page) * page_size,
                .size = (last - first) * page_size,
                .memory = items[i].memory,
                .memoryOffset = items[i].memory_offset + (first - items[i].first) * page_size,
            });
        }
    } else {
        for (Buffer* old : existing) {
            // Each old arena lands at its distance from the new start: one at guest address
            // 0x4000000 merged into a buffer starting at 0x2000000 goes to offset 0x2000000.
            const vk::BufferCopy copy{0, old->CpuAddr() - merged->CpuAddr(), old->SizeBytes()};
            runtime.CopyBuffer(old, merged, std::span{&copy, 1});
        }
    }
    // Done before the old buffers are released, so no slot is left pointing at them.
    std::fill(arena_table.begin() + start, arena_table.begin() + end, merged);

    // Table entries are device addresses inside the old buffers, so each resident page of the
    // range needs a new entry based on the merged one.
    if (page_table) {
        boost::container::small_vector<Interval, 8> resident;
        const u64 start_page = start << arena_page_shift;
        const u64 end_page = end << arena_page_shift;
        const auto& items = backings.Items();
        for (std::size_t i = backings.FirstEndingAbove(start_page);
             i < items.size() && items[i].first < end_page; ++i) {
            resident.push_back(
                {std::max(items[i].first, start_page), std::min(items[i].end, end_page)});
        }
        WritePageTable(merged, Span(resident));
    }
    if (!sparse) {
        for (Buffer* old : existing) {
            const auto it = std::find_if(arena_store.begin(), arena_store.end(),
                                         [old](const auto& owned) { return owned.get() == old; });
            // The copy above still needs the old buffer, so ownership moves into a deferred
            // operation, and the buffer is destroyed together with that operation.
            scheduler.DeferOperation([owned = std::move(*it)] {});
            arena_store.erase(it);
        }
    }
    return merged;
}

// Keeps a single entry per buffer, so its binds from several calls go into one bind info at
// submission. Do not hold the reference while adding entries for other buffers.
BufferCache::ArenaBinds& BufferCache::PendingBindsOf(Buffer* buffer) {
    const auto it = std::find_if(pending_binds.begin(), pending_binds.end(),
                                 [buffer](const ArenaBinds& entry) { return entry.buffer == buffer; });
    if (it != pending_binds.end()) {
        return *it;
    }
    return pending_binds.emplace_back(ArenaBinds{buffer, {}});
}

// Gives memory to the pages of an inclusive range that have none yet. With neither sparse arenas
// nor a page table there is nothing to do, as each arena came with its own memory.
void BufferCache::EnsureResident(Buffer* buffer, u64 first_page, u64 last_page) {
    if (!sparse && !page_table) {
        return;
    }
    IntervalList<Interval> missing;
    const u64 count = MissingPages(backings, first_page, last_page + 1, missing);
    if (count == 0) {
        return;
    }
    const u64 start_ns = sparse && VelmoraStats::enabled ? NowNs() : 0;
    vk::DeviceMemory block{};
    // One allocation serves all gaps, and each gap takes the next slice of it. With 64 KiB pages,
    // gaps of 2 and 2 pages allocate 256 KiB and use the offsets 0 and 128 KiB.
    if (sparse) {
        const vk::MemoryAllocateInfo allocate_info{
            .allocationSize = count * page_size,
            .memoryTypeIndex = sparse_memory_type,
        };
        const auto [result, allocated] = instance.GetDevice().allocateMemory(allocate_info);
        ASSERT_MSG(result == vk::Result::eSuccess, "vk::Result={}", result);
        block = allocated;
    }
    ArenaBinds* entry = sparse ? &PendingBindsOf(buffer) : nullptr;
    u64 memory_offset = 0;
    for (const Interval& pages : missing.Items()) {
        const u64 bytes = (pages.end - pages.first) * page_size;
        if (sparse) {
            // Recorded right away, although the bind itself only waits in pending_binds: a second
            // call before submission must not allocate the same pages again.
            backings.Add({pages.first, pages.end, block, memory_offset});
            entry->binds.push_back(vk::SparseMemoryBind{
                .resourceOffset = pages.first * page_size - buffer->CpuAddr(),
                .size = bytes,
                .memory = block,
                .memoryOffset = memory_offset,
            });
        } else {
            // Bookkeeping only: an offset that always continues lets neighbours merge.
            backings.Add({pages.first, pages.end, {}, pages.first * page_size});
        }
        memory_offset += bytes;
        if (page_table) {
            LOG_INFO(Render, "Making range start={}, end={} resident", pages.first, pages.end);
        }
    }
    // Only the newly added pages are written, since the entries of the others are still valid.
    if (page_table) {
        WritePageTable(buffer, missing.Items());
    }
    if (start_ns != 0) {
        VelmoraStats::t_resident.fetch_add(NowNs() - start_ns, std::memory_order_relaxed);
    }
}

// Writes one device address per page into staging memory and copies the runs into the table. The
// pages must lie inside the given buffer.
void BufferCache::WritePageTable(Buffer* buffer, std::span<const Interval> pages) {
    // The entries are counted first so that a single staging request holds all of them.
    u64 entries = 0;
    for (const Interval& interval : pages) {
        entries += interval.end - interval.first;
    }
    if (entries == 0) {
        return;
    }
    const auto ref =
        staging.Request(entries * sizeof(u64), MemoryType::HostUncached, 0, false);
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    u64 written = 0;
    for (const Interval& interval : pages) {
        const u64 source = written;
        for (u64 page = interval.first; page < interval.end; ++page) {
            // The page's distance from the arena's guest start is added to the arena's device
            // address.
            const u64 address =
                buffer->BufferDeviceAddress() + page * page_size - buffer->CpuAddr();
            std::memcpy(ref.mapped_data + written, &address, sizeof(address));
            written += sizeof(u64);
        }
        // The table is indexed by guest page number over the whole address space, not per arena:
        // page 5 is at byte 40.
        copies.push_back({ref.offset + source, interval.first * sizeof(u64), written - source});
    }
    ref.buffer->Flush(ref.offset, written);
    runtime.CopyBuffer(ref.buffer, page_table.get(), Span(copies));
}

// Queues the collected binds and makes the given submission wait for them through a timeline
// value. It must run before that submission, as its work may touch pages that are not bound yet.
void BufferCache::SubmitPendingArenaBinds(Vulkan::SubmitInfo& info) {
    if (pending_binds.empty()) {
        return;
    }
    boost::container::small_vector<vk::SparseBufferMemoryBindInfo, 8> buffer_binds;
    for (const ArenaBinds& entry : pending_binds) {
        if (!entry.binds.empty()) {
            buffer_binds.push_back({
                .buffer = entry.buffer->Handle(),
                .bindCount = static_cast<u32>(entry.binds.size()),
                .pBinds = entry.binds.data(),
            });
        }
    }
    if (!buffer_binds.empty()) {
        // Each batch of binds signals a new value, and the wait on the same value is added to the
        // submission, so the two queues stay in order.
        const u64 value = bind_semaphore.NextTick();
        info.AddWait(bind_semaphore.Handle(), value);
        const vk::TimelineSemaphoreSubmitInfo timeline{
            .signalSemaphoreValueCount = 1,
            .pSignalSemaphoreValues = &value,
        };
        const vk::Semaphore signal = bind_semaphore.Handle();
        const vk::BindSparseInfo bind_info{
            .pNext = &timeline,
            .bufferBindCount = static_cast<u32>(buffer_binds.size()),
            .pBufferBinds = buffer_binds.data(),
            .signalSemaphoreCount = 1,
            .pSignalSemaphores = &signal,
        };
        const vk::Result result = instance.GetBindQueue().bindSparse(1, &bind_info, {});
        ASSERT_MSG(result != vk::Result::eErrorDeviceLost, "Device lost during submit");
    }
    // The bind infos point into these entries, so they can be cleared only after the call to
    // bindSparse.
    pending_binds.clear();
}

// Returns a buffer and the offset of the address in it, with current contents for the range. The
// result is either a place in the stream ring or an arena; a refused arena gives a null buffer.
std::pair<Buffer*, u64> BufferCache::ObtainBuffer(VAddr address, u32 size, bool is_written,
                                                  bool is_texel_buffer) {
    // Comes first because image data still on its way to guest memory has to arrive before that
    // memory is read below.
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferObtain);
    BufferStats* stats = nullptr;
    if (config.stats) {
        stats = &BufferStats::Get();
        const std::string report =
            stats->AccountCall(address, size, VelmoraStats::gpu_frames.load(),
                               BufferStats::Clock::now());
        if (!report.empty()) {
            std::fputs(report.c_str(), stdout);
        }
    }
    // Small reads are copied into the ring only if the GPU has not changed the range; otherwise
    // the newest bytes are in the arena. An empty range skips the tracker.
    if (size <= StreamThreshold && !is_written &&
        (size == 0 || !memory_tracker->IsRegionGpuModified(address, size))) {
        if (stats != nullptr) {
            auto& region = stats->RegionOf(address);
            ++region.copies;
            region.stream_bytes += size;
        }
        const u64 alignment = instance.GetProperties().limits.minUniformBufferOffsetAlignment;
        // The deferred copy needs a stable pointer into the ring, so this path requires mapped
        // stream memory. RunGuestCopy flushes the bytes, since Reserve does not.
        if (stream_buffer->MappedData() != nullptr && !OptimizationOff(kStreamReserveOff)) {
            const auto [offset, reserved] = stream_buffer->Reserve(size, alignment, true);
            if (reserved) {
                if (size != 0) {
                    SmallGuestCopy(CopyItem(address, stream_buffer->MappedData() + offset, size,
                                            stream_buffer.get()));
                }
                return {stream_buffer.get(), offset};
            }
        }
        const auto [pointer, offset] = stream_buffer->Map(size, alignment, true);
        if (pointer != nullptr) {
            memory->CopySparseMemory(address, pointer, size);
        }
        stream_buffer->Commit();
        return {stream_buffer.get(), offset};
    }

    // An empty written range still names the byte at its address.
    const u32 effective = is_written ? std::max<u32>(size, 1) : size;
    const u64 first_page = address >> page_shift;
    // At least one byte is counted, because an empty range at a page start would otherwise end on
    // the page before it.
    const u64 last_page = (address + std::max<u32>(effective, 1) - 1) >> page_shift;
    Buffer* arena = GetArena(first_page, last_page);
    if (arena == nullptr) {
        return {nullptr, 0};
    }
    // Pages need memory before SynchronizeMemory copies into them, and a merge in GetArena must
    // already have settled which buffer is used.
    EnsureResident(arena, first_page, last_page);
    const u64 uploaded = VelmoraStats::buffer_upload_bytes.load(std::memory_order_relaxed);
    SynchronizeMemory(arena, address, effective, is_written, is_texel_buffer);
    if (stats != nullptr) {
        auto& region = stats->RegionOf(address);
        ++region.arena_bindings;
        region.arena_bytes += size;
        // The global counter is compared before and after the synchronization, so uploads made by
        // other threads in between would be counted too.
        region.upload_bytes +=
            VelmoraStats::buffer_upload_bytes.load(std::memory_order_relaxed) - uploaded;
    }
    if (is_written) {
        // Remembers the exact bytes a shader may have written. DownloadMemory copies back only
        // these parts of a range that the tracker marks.
        written_ranges.Add(address, effective);
    }
    return {arena, address - arena->CpuAddr()};
}

bool BufferCache::IsRegionGpuModified(VAddr address, u64 size) {
    return memory_tracker->IsRegionGpuModified(address, size);
}

bool BufferCache::IsRegionCpuModified(VAddr address, u64 size) {
    return memory_tracker->IsRegionCpuModified(address, size);
}

// Bundles a copy with the function that runs it, so it can be carried out later on another thread.
// The buffer goes along because RunGuestCopy has to flush it.
VelmoraCopy::Item BufferCache::CopyItem(VAddr address, u8* destination, u64 size,
                                        Buffer* buffer) {
    return {RunGuestCopy, this, address, destination, size, buffer};
}

// Uploads what the CPU changed in the range, then lets a read-only texel buffer take newer
// contents from an image at the same address. The tracker finds the runs, UploadCopies moves them
// to staging memory, and the GPU copy follows after the tracker has returned.
void BufferCache::SynchronizeMemory(Buffer* buffer, VAddr address, u32 size, bool is_written,
                                    bool is_texel_buffer) {
    boost::container::small_vector<vk::BufferCopy, 4> copies;
    u64 total = 0;
    Buffer* source = nullptr;
    if (size != 0) {
        memory_tracker->ForEachUploadRange(
            address, size, is_written,
            [&](VAddr run, u64 run_size) {
                // Runs are packed one after another in staging memory. The destination holds the
                // guest address for now; UploadCopies turns it into an arena offset.
                copies.push_back({total, run, run_size});
                total += run_size;
            },
            [&] {
                source = UploadCopies(buffer, Span(copies), total);
                if (is_written && config.tracker.read_watch_gpu) {
                    // The range is about to be read-protected: guest copies still pending on
                    // other threads would fault where nothing can answer them.
                    scheduler.WaitHostCopies();
                }
            });
    }
    if (source != nullptr) {
        runtime.CopyBuffer(source, buffer, Span(copies));
    }
    // Runs after the copy above, so that image contents are not overwritten by older guest bytes.
    if (is_texel_buffer && !is_written) {
        SynchronizeMemoryFromImage(buffer, address, size);
    }
}

// Moves guest bytes to staging memory by one of three routes and returns the staging buffer, or
// null when there is nothing to copy. On return the offsets fit a buffer copy, but the bytes may
// still be on their way in a queued task.
Buffer* BufferCache::UploadCopies(Buffer* buffer, std::span<vk::BufferCopy> copies, u64 total) {
    if (copies.empty()) {
        return nullptr;
    }
    for (const vk::BufferCopy& copy : copies) {
        texture_cache.ResolveReadbacks(copy.dstOffset, copy.size, true,
                                       ReadbackSource::BufferUpload);
    }
    VelmoraStats::buffer_upload_bytes.fetch_add(total, std::memory_order_relaxed);
    const auto ref = staging.Request(total, MemoryType::HostUncached, 0, false);
    // Turns a run's addresses into buffer offsets, exactly once and after its guest address was
    // used. With staging offset 0x400 and an arena at 0x2000000, a run at 0x2010000 packed at
    // 0x100 gets source 0x500 and destination 0x10000.
    const auto rewrite = [&](vk::BufferCopy& copy) {
        copy.srcOffset += ref.offset;
        copy.dstOffset -= buffer->CpuAddr();
    };
    const bool on_caller = OptimizationOff(kAsyncCopiesOff);
    if (!on_caller && total <= kSmallUploadLimit) {
        for (vk::BufferCopy& copy : copies) {
            SmallGuestCopy(CopyItem(copy.dstOffset, ref.mapped_data + copy.srcOffset, copy.size,
                                    ref.buffer));
            rewrite(copy);
        }
        return ref.buffer;
    }
    if (!on_caller) {
        struct HostCopy {
            VAddr address;
            u8* destination;
            u64 size;
        };
        std::size_t begin = 0;
        for (const std::size_t end : UploadBatchEnds(Span(copies))) {
            // The addresses are stored in shared memory because the task can outlive this call,
            // and the copies themselves are rewritten right after.
            auto batch = std::make_shared<boost::container::small_vector<HostCopy, 8>>();
            for (std::size_t i = begin; i < end; ++i) {
                batch->push_back({copies[i].dstOffset, ref.mapped_data + copies[i].srcOffset,
                                  copies[i].size});
                rewrite(copies[i]);
            }
            begin = end;
            VelmoraCopy::Async([batch, ref, memory = memory] {
                for (const HostCopy& copy : *batch) {
                    memory->CopySparseMemory(copy.address, copy.destination, copy.size);
                }
                // Each task flushes the whole staging range after its own copies, so the bytes of
                // the last batch to finish are covered as well.
                ref.buffer->Flush(ref.offset, ref.size);
            });
        }
        return ref.buffer;
    }
    if (copies.size() == 1 || total < kParallelUpload) {
        for (const vk::BufferCopy& copy : copies) {
            memory->CopySparseMemory(copy.dstOffset, ref.mapped_data + copy.srcOffset, copy.size);
        }
    } else {
        VelmoraCopy::ParallelFor(copies.size(), [&](u64 i) {
            memory->CopySparseMemory(copies[i].dstOffset, ref.mapped_data + copies[i].srcOffset,
                                     copies[i].size);
        });
    }
    // Rewriting waits until all copies are done, because the copying above still reads guest
    // addresses from the destination offsets.
    for (vk::BufferCopy& copy : copies) {
        rewrite(copy);
    }
    ref.buffer->Flush(ref.offset, ref.size);
    return ref.buffer;
}

// Records the copy among the scheduler's commands when that is possible and not switched off,
// otherwise puts it in the copy queue. The item is captured by value, since the caller's one is
// gone by the time it runs.
void BufferCache::SmallGuestCopy(const VelmoraCopy::Item& item) {
    if (scheduler.IsRecordingThroughChunks() && !OptimizationOff(kRecordedCopiesOff) &&
        !OptimizationOff(kHostCopyCommandsOff)) {
        scheduler.RecordHostCopy([item] { item.run(item); });
        return;
    }
    VelmoraCopy::QueueCopy(item);
}

// Runs possibly long after CopyItem built the item, so the buffer and guest range must still be
// usable then.
void BufferCache::RunGuestCopy(const VelmoraCopy::Item& item) {
    Core::MemoryManager::Instance()->CopySparseMemory(item.guest_address, item.host_pointer,
                                                      item.size);
    const auto* buffer = static_cast<const Buffer*>(item.buffer);
    // The flush offset is the distance from the start of the buffer's mapping, so the item's
    // pointer must lie inside that mapping.
    buffer->Flush(item.host_pointer - buffer->MappedData(), item.size);
}

// Provides guest bytes as the source for an image upload. Unless the GPU changed the range, they
// go to staging memory, so no arena is created and the tracker's marks stay as they are.
std::pair<Buffer*, u64> BufferCache::ObtainBufferForImage(VAddr address, u32 size) {
    texture_cache.ResolveReadbacks(address, size, true, ReadbackSource::BufferForImage);
    // Guest memory is out of date here, so the arena holding the GPU's result is used instead.
    if (memory_tracker->IsRegionGpuModified(address, size)) {
        return ObtainBuffer(address, size, false, false);
    }
    const auto ref =
        staging.Request(std::max<u32>(size, 1), MemoryType::HostUncached,
                        instance.GetProperties().limits.minStorageBufferOffsetAlignment, false);
    if (OptimizationOff(kAsyncCopiesOff)) {
        memory->CopySparseMemory(address, ref.mapped_data, size);
        ref.buffer->Flush(ref.offset, size);
        return {ref.buffer, ref.offset};
    }
    if (size < kImagePiece) {
        if (size != 0) {
            SmallGuestCopy(CopyItem(address, ref.mapped_data, size, ref.buffer));
        }
        return {ref.buffer, ref.offset};
    }
    // Large ranges are cut into pieces that separate tasks can copy: 2.5 MiB becomes two tasks of
    // 1 MiB and one of 512 KiB.
    for (u64 offset = 0; offset < size; offset += kImagePiece) {
        const VelmoraCopy::Item item = CopyItem(address + offset, ref.mapped_data + offset,
                                                std::min<u64>(kImagePiece, size - offset),
                                                ref.buffer);
        VelmoraCopy::Async([item] { item.run(item); });
    }
    return {ref.buffer, ref.offset};
}

// Fills the range from an image or a metadata value and returns true only if it issued such a
// write. On false, the buffer keeps what the ordinary upload put there.
bool BufferCache::SynchronizeMemoryFromImage(Buffer* buffer, VAddr address, u32 size) {
    // Nothing of an image may change while the bind helper still binds textures.
    runtime.CallBarrierHook();
    if (const auto meta = texture_cache.FindMeta(address)) {
        if (*meta == TextureCache::MetaType::HTile) {
            runtime.FillBuffer(buffer, address - buffer->CpuAddr(), size, 0xF);
            return true;
        }
        const char* name = *meta == TextureCache::MetaType::CMask   ? "CMask"
                           : *meta == TextureCache::MetaType::FMask ? "FMask"
                                                                    : "";
        // The other metadata types are only logged, and the search for an image goes on.
        LOG_WARNING(Render_Vulkan, "Unhandled metadata type {}", name);
    }
    // Picks one of 256 slots from the address and size. Different ranges may share a slot; the
    // full comparison below tells them apart, and the newer one replaces the older.
    const u32 index =
        (static_cast<u32>(address >> 6) ^ static_cast<u32>(size * 177u)) & 0xFFu;
    const u64 generation = texture_cache.RegistrationGeneration();
    TexelAliasMemo& memo = texel_alias_memo[index];
    // The memo stores only failed searches. A new registration generation makes an entry stale,
    // because an image may have appeared at the address since.
    if (memo.address == address && memo.size == size && memo.generation == generation &&
        !OptimizationOff(kTexelMemoOff)) {
        return false;
    }
    const Common::SlotId image_id = texture_cache.FindImageFromRange(address, size, true);
    if (!image_id) {
        memo = {address, size, generation};
        return false;
    }
    Image& image = texture_cache.GetImage(image_id);
    texture_cache.TouchImage(image);
    ASSERT_MSG(image.info.guest_address == address,
               "Texel buffer aliases image subresources {:x} : {:x}", address,
               image.info.guest_address);
    const u64 base = address - buffer->CpuAddr();
    boost::container::small_vector<vk::BufferImageCopy, 8> copies;
    for (u32 m = 0; m < image.info.resources.levels; ++m) {
        const MipInfo& mip = image.info.mips_layout[m];
        // Stops at the first level that would pass the end of the arena, so the levels before it
        // are still copied.
        if (base + mip.offset + mip.size > buffer->SizeBytes()) {
            break;
        }
        // Level offsets are relative to the image start; the image's place in the arena goes to
        // TileImage separately as base.
        copies.push_back(vk::BufferImageCopy{
            .bufferOffset = mip.offset,
            .bufferRowLength = mip.pitch,
            .bufferImageHeight = mip.height,
            .imageSubresource =
                {
                    .aspectMask = image.aspects & ~vk::ImageAspectFlagBits::eStencil,
                    .mipLevel = m,
                    .baseArrayLayer = 0,
                    .layerCount = image.info.resources.layers,
                },
            .imageOffset = {0, 0, 0},
            .imageExtent = {std::max(image.info.size.width >> m, 1u),
                            std::max(image.info.size.height >> m, 1u),
                            std::max(image.info.size.depth >> m, 1u)},
        });
    }
    if (copies.empty()) {
        return false;
    }
    texture_cache.TileImage(image, Span(copies), *buffer, base);
    return true;
}

// Uploads CPU changes for the pages recorded as resident. The list is filled only with sparse
// arenas or a page table, so otherwise this does nothing.
void BufferCache::SynchronizeDmaBuffers() {
    for (const Backing& backing : backings.Items()) {
        SynchronizeMemory(arena_table[backing.first >> arena_page_shift],
                          backing.first << page_shift,
                          static_cast<u32>((backing.end - backing.first) << page_shift), false,
                          false);
    }
}

// An empty window limits the marking to the range itself.
void BufferCache::InvalidateMemory(VAddr address, u64 size, bool on_gpu_thread) {
    InvalidateWithWindow(address, size, on_gpu_thread, 0, 0);
}

// Marks the range as changed by the CPU and returns true if no piece had to be read back first.
// Where the tracker refuses because of GPU data, ReadMemory downloads it and then does the
// marking.
bool BufferCache::InvalidateWithWindow(VAddr address, u64 size, bool on_gpu_thread,
                                       VAddr window, u64 window_size) {
    bool marked = true;
    // Region by region: a readback is never run with a region lock held.
    const VAddr end = address + size;
    for (VAddr at = address; at < end;) {
        // Each piece ends at the next region boundary, so an unaligned start gives a shorter first
        // piece.
        const VAddr piece_end = std::min(end, (at & ~(kRegionSize - 1)) + kRegionSize);
        if (!memory_tracker->MarkCpuModifiedUnlessGpuModified(
                at, piece_end - at, config.readbacks_mode != 0, window, window_size)) {
            ReadMemory(address, size, true, on_gpu_thread);
            marked = false;
        }
        at = piece_end;
    }
    return marked;
}

// A window no larger than one page would add nothing to the page that faulted.
bool BufferCache::FaultWindowOn() const {
    return config.fault_window > kPageSize && !OptimizationOff(kFaultWindowOff);
}

void BufferCache::ExtendWriteFault(VAddr address) {
    if (FaultWindowOn()) {
        // Clearing the low bits gives the window's start, which works because the size is a power
        // of two: with 256 KiB, address 0x12345678 belongs to the window at 0x12340000.
        memory_tracker->ExtendWriteFault(address & ~(config.fault_window - 1),
                                         config.fault_window);
    }
}

// Handles a guest write to a protected page by treating 8 bytes at the address as written. With
// the window on, neighbouring pages are handled together, which saves further faults on them.
void BufferCache::OnWriteFault(VAddr address, bool on_gpu_thread) {
    if (!FaultWindowOn()) {
        InvalidateMemory(address, 8, on_gpu_thread);
        return;
    }
    // After a readback only the written range was marked, so the window is extended in a separate
    // step.
    if (!InvalidateWithWindow(address, 8, on_gpu_thread, address & ~(config.fault_window - 1),
                              config.fault_window)) {
        ExtendWriteFault(address);
    }
}

void BufferCache::ReadMemory(VAddr address, u64 size, bool is_write, bool on_gpu_thread) {
    if (!on_gpu_thread && corvane != nullptr) {
        // The lambda refers to this call's arguments, so the command has to finish before the
        // function returns.
        corvane->SendCommand<true>([&] { ReadOnGpuThread(address, size, is_write); });
        return;
    }
    ReadOnGpuThread(address, size, is_write);
}

// Walks the arenas under the range and downloads a window from each. For a write it finally marks
// the range as changed by the CPU.
void BufferCache::ReadOnGpuThread(VAddr address, u64 size, bool is_write) {
    const u64 first_page = address >> page_shift;
    const u64 last_page = (address + std::max<u64>(size, 1) - 1) >> page_shift;
    const u64 first_arena = first_page >> arena_page_shift;
    const u64 last_arena = last_page >> arena_page_shift;
    // Only existing arenas can hold GPU writes: each is read back within its own bounds.
    for (u64 index = first_arena; index <= last_arena;) {
        Buffer* arena = arena_table[index];
        if (arena == nullptr) {
            const VAddr begin = std::max(address, index << arena_shift);
            const VAddr end = std::min(address + size, (index + 1) << arena_shift);
            if (end > begin) {
                // Without an arena there is no GPU copy to fetch, so only the mark is removed,
                // within the bounds of this slot.
                memory_tracker->UnmarkRegionAsGpuModified(begin, end - begin);
            }
            ++index;
            continue;
        }
        const VAddr piece_begin = std::max(address, arena->CpuAddr());
        const VAddr piece_end = std::min(address + size, arena->CpuAddr() + arena->SizeBytes());
        const Interval window =
            ReadbackWindow(arena->CpuAddr(), arena->SizeBytes(), piece_begin,
                           piece_end > piece_begin ? piece_end - piece_begin : 0);
        DownloadMemory(arena, window.first, window.end - window.first);
        // Jumps past all slots of the arena, so a merged one is read only once.
        index = (arena->CpuAddr() + arena->SizeBytes()) >> arena_shift;
    }
    if (is_write) {
        // Comes after the downloads, so that the GPU's bytes are in guest memory before the CPU's
        // version counts as the newer one.
        memory_tracker->MarkRegionAsCpuModified(address, size);
    }
}

// Copies GPU-written bytes back to guest memory and waits for the GPU to do it. The bytes copied
// are those both marked by the tracker and recorded in written_ranges.
void BufferCache::DownloadMemory(Buffer* buffer, VAddr address, u64 size) {
    if (size == 0) {
        return;
    }
    boost::container::small_vector<vk::BufferCopy, 8> copies;
    boost::container::small_vector<Interval, 4> empty_runs;
    u64 total = 0;
    memory_tracker->ForEachDownloadRange(address, size, [&](VAddr start, u64 run_size) {
        const VAddr end = start + run_size;
        const std::size_t before = copies.size();
        written_ranges.ForEachInRange(start, run_size, [&](VAddr first, VAddr last) {
            copies.push_back({first - buffer->CpuAddr(), total, last - first});
            // Pieces start at multiples of 64 bytes in staging memory: after a piece of 100 bytes,
            // the next one begins at 128.
            total += AlignUp(last - first, kDownloadAlign);
        });
        if (copies.size() == before) {
            empty_runs.push_back({start, end});
        }
        // The recorded bytes are used up by this download; a later write through ObtainBuffer
        // records them again.
        written_ranges.Subtract(start, run_size);
    });
    // A GPU-modified run without written bytes: the arena holds nothing newer than guest
    // memory, and a kept mark would make every retried read fault again.
    for (const Interval& run : empty_runs) {
        memory_tracker->UnmarkRegionAsGpuModified(run.first, run.end - run.first);
    }
    if (total == 0) {
        return;
    }
    const auto ref = staging.Request(total, MemoryType::HostCached, 0, false);
    for (vk::BufferCopy& copy : copies) {
        copy.dstOffset += ref.offset;
    }
    runtime.CopyBuffer(buffer, ref.buffer, Span(copies));
    // The order matters: the copy must have finished on the GPU, and the CPU's cached view must be
    // invalidated, before the bytes are read below.
    scheduler.Finish();
    ref.buffer->Invalidate(ref.offset, ref.size);
    for (const vk::BufferCopy& copy : copies) {
        const VAddr destination = buffer->CpuAddr() + copy.srcOffset;
        if (!GpuMayWrite(destination, copy.size)) {
            // A piece the GPU may not write is left out, yet its mark is still removed with the
            // others at the end.
            continue;
        }
        // mapped_data already points at the start of this request, so its offset, added to the
        // copies above, is taken off again.
        memory->TryWriteBacking(reinterpret_cast<void*>(destination),
                                ref.mapped_data + copy.dstOffset - ref.offset, copy.size);
    }
    // The marks go last, once guest memory holds the new bytes.
    memory_tracker->UnmarkRegionAsGpuModified(address, size);
}

void BufferCache::ProcessFaultBuffer() {
    // The fault manager exists only when direct memory access is enabled.
    if (fault_manager) {
        fault_manager->ProcessFaultBuffer();
    }
}

} // namespace VideoCore
