/*
 * Gives the guest its memory: one memfd holds the direct pool followed by the flexible pool, and
 * guest addresses are shared views of it, placed in a range that runtime_memory_reserve must have
 * claimed first. A sorted table of rows tells what each guest range is, and mapping, unmapping and
 * protecting change the host mapping and the table under one write lock. GPU notices are queued
 * under that lock and delivered by flush_hooks after it is released, while a guest unmap calls its
 * hook beforehand. Lookups read the table under the shared lock or answer from small per-thread
 * caches, which a generation counter makes stale at each change.
 */
#include "runtime/core/memory.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "runtime/core/boot_image.h"
#include "runtime/core/guest_pointer.h"
#include "runtime/core/loader.h"
#include "runtime/core/low_heap.h"
#include "runtime/core/process.h"
#include "runtime/core/stop.h"
#include "runtime/core/thread.h"
#include "runtime/core/toggle.h"

#include "common/switches.h"

namespace memory {

// Odd while a writer is inside, even otherwise. An outermost WriteSection adds 2 in total, so 4
// becomes 5 on entry and 6 on exit, and whatever was cached under 4 no longer matches.
std::atomic<u64> table_generation{0};

namespace {

constexpr u64 kGuestSize = kGuestEnd - kGuestStart;

// Right only for a power of two: with alignment 0x4000, 0x4001 becomes 0x8000 and 0x8000 stays. A
// value within alignment - 1 of 2^64 wraps to 0.
u64 align_up(u64 value, u64 alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Clearing the lowest set bit leaves 0 only for a power of two, as in 0x4000 & 0x3FFF. Zero would
// pass that test too, so it is excluded first.
bool is_power_of_two(u64 value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// A page has one host protection, so the CPU and GPU rights are merged into it. Execute and write
// both bring read along, and a range that only the GPU may write is writable for the host too.
int host_protection(u32 guest) {
    int prot = PROT_NONE;
    if (guest & kProtCpuExec) {
        prot = PROT_READ | PROT_EXEC;
    } else if (guest & (kProtCpuRead | kProtGpuRead)) {
        prot = PROT_READ;
    }
    // Added to what was chosen above and not assigned, so an executable range that is also
    // writable keeps PROT_EXEC.
    if (guest & (kProtCpuWrite | kProtGpuWrite)) {
        prot |= PROT_READ | PROT_WRITE;
    }
    return prot;
}

// One allocation in the direct pool. Its start is an offset into the pool, not a guest address;
// guest addresses exist only in the VMA rows. When in_use is 0 the other fields mean nothing.
struct Block {
    u64 start;
    u64 size;
    u32 type;
    u32 in_use;
};

enum HookKind : u64 { kHookMap = 0, kHookUnmap = 1, kHookInvalidate = 2 };

// Holds the kind instead of a hook pointer, so flush_hooks looks the hook up at delivery and a
// hook replaced in the meantime is not called.
struct GpuHookEvent {
    u64 kind;
    u64 address;
    u64 size;
};

// Copy of a table row that holds only while its generation equals table_generation. An end of 0
// marks an unused slot; the generation alone could not, since a zeroed slot matches the counter's
// first value.
struct RegionCacheEntry {
    u64 generation;
    u64 start;
    u64 end;
    u32 kind;
    u32 protection;
};

// Everything below is guarded by `lock`, except `queries` and `table_generation` (atomic).
pthread_rwlock_t lock = PTHREAD_RWLOCK_INITIALIZER;
// Number of WriteSections open on this thread. Inner sections skip the rwlock, which a thread must
// not take again while it holds it for writing.
thread_local int exclusive_depth = 0;

std::once_flag pool_size_once;
u64 pool_size_bytes = 0;
// Stays open once made, because each later guest mapping is made from it.
int pool_fd = -1;
// The runtime's own view of both pools, readable and writable whatever protection the guest's view
// has. Zeroing and runtime_memory_write_backing go through it.
u8* backing_base = nullptr;

// In no particular order: a freed row is reused wherever it lies, so lookups scan the whole array.
Block blocks[kMaxAllocations];
// One bit per granule of the flexible pool, set while the granule is taken; granule n is bit n %
// 64 of word n / 64.
u64 flex_bitmap[kFlexibleSize / kGranule / 64];

// Sorted by address and free of overlaps, which the binary search in first_ending_above relies on.
// Growing may move the array, so a pointer or reference into it must not be kept across
// ensure_capacity.
VmaEntry* vmas = nullptr;
std::size_t vma_count = 0;
std::size_t vma_capacity = 0;

GpuHook hook_map = nullptr;
// Also read without the lock by unmap_announced, so it is stored and loaded atomically; the other
// two hooks are touched only under the lock.
GpuHook hook_unmap = nullptr;
GpuHook hook_invalidate = nullptr;
// Notices wait here while the lock is held; the queue grows as needed.
std::vector<GpuHookEvent> pending;

u64 allocations = 0;
u64 maps = 0;
u64 live_bytes = 0;
u64 flexible_maps = 0;
// Sum of the lengths of the flexible rows. map_flexible_locked derives the free space from it, so
// place adds and drop_range subtracts exactly what they insert and remove.
u64 flexible_bytes = 0;
u64 protects = 0;
// Atomic because it is counted under the shared lock, where several threads can be at once.
std::atomic<u64> queries{0};
// Next address runtime_low_map tries. It only moves up, so the addresses of a low mapping that was
// released are not handed out again.
u64 low_next = kLowWindowStart;

thread_local RegionCacheEntry region_cache[8];
thread_local u32 region_cache_next = 0;

// Exclusive access that may nest on one thread; only the outermost section takes the lock and
// moves the generation.
struct WriteSection {
    WriteSection() {
        if (exclusive_depth++ == 0) {
            pthread_rwlock_wrlock(&lock);
            table_generation.fetch_add(1);
        }
    }
    ~WriteSection() {
        if (--exclusive_depth == 0) {
            // Becomes even before the unlock, so a reader that gets the lock next sees a settled
            // value and can fill its cache with it.
            table_generation.fetch_add(1);
            pthread_rwlock_unlock(&lock);
        }
    }
    WriteSection(const WriteSection&) = delete;
    WriteSection& operator=(const WriteSection&) = delete;
};

// Shared access that does nothing when this thread is already writing, since a read lock on top of
// its own write lock would not be granted.
struct ReadSection {
    ReadSection() : locked(exclusive_depth == 0) {
        if (locked) {
            pthread_rwlock_rdlock(&lock);
        }
    }
    ~ReadSection() {
        if (locked) {
            pthread_rwlock_unlock(&lock);
        }
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
    // Remembers what the constructor decided, so the destructor releases only a lock that this
    // section took.
    bool locked;
};

// Creates the pool on first need; callers hold the write section. If only the mmap fails, pool_fd
// is kept and the next call retries from there.
bool ensure_pool() {
    if (backing_base != nullptr) {
        return true;
    }
    // The flexible pool lies behind the direct one, so flexible backing offsets begin at
    // pool_size().
    const u64 size = pool_size() + kFlexibleSize;
    if (pool_fd < 0) {
        char name[64];
        std::snprintf(name, sizeof(name), "velmoraport-guest-memory-%d", static_cast<int>(getpid()));
        // An anonymous file lets the same bytes be mapped twice: here for the runtime and at guest
        // addresses by place.
        const int fd = memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return false;
        }
        pool_fd = fd;
    }
    // MAP_NORESERVE leaves the gigabytes uncommitted; pages come into being when they are touched.
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE, pool_fd, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    backing_base = static_cast<u8*>(base);
    return true;
}

// Zeroes backing bytes without touching every page of a large range.
void zero_backing(u64 offset, u64 length) {
    if (length == 0) {
        return;
    }
    // Punching a hole frees the pages and makes them read as zero through all shared views. Where
    // the file system refuses, writing zeroes gives the same contents.
    if (fallocate(pool_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                  static_cast<off_t>(length)) != 0) {
        std::memset(backing_base + offset, 0, length);
    }
}

// Index of the first row whose end is above the address (vma_count when none).
std::size_t first_ending_above(u64 address) {
    // Ends are exclusive. With rows [0x10000, 0x20000) and [0x30000, 0x40000), both 0x20000 and
    // 0x25000 give index 1, so a caller must still compare the row's start to tell a hit from a
    // gap.
    std::size_t low = 0;
    std::size_t high = vma_count;
    while (low < high) {
        const std::size_t mid = (low + high) / 2;
        if (vmas[mid].end > address) {
            high = mid;
        } else {
            low = mid + 1;
        }
    }
    return low;
}

// Callers ask for their worst case before they touch a host mapping, so the splits and inserts
// that follow cannot run out of rows halfway. Capacity doubles from 256: 254 rows plus 3 needs
// 512. On failure the old table stays as it was.
bool ensure_capacity(std::size_t extra) {
    if (vma_count + extra <= vma_capacity) {
        return true;
    }
    std::size_t capacity = vma_capacity == 0 ? 256 : vma_capacity;
    while (capacity < vma_count + extra) {
        capacity *= 2;
    }
    auto* grown = static_cast<VmaEntry*>(velmoraport_low_realloc(vmas, capacity * sizeof(VmaEntry)));
    if (grown == nullptr) {
        return false;
    }
    vmas = grown;
    vma_capacity = capacity;
    return true;
}

// Checks neither room nor order: the caller has reserved capacity and passes the index that keeps
// the table sorted.
void insert_row(std::size_t index, const VmaEntry& row) {
    std::memmove(&vmas[index + 1], &vmas[index], (vma_count - index) * sizeof(VmaEntry));
    vmas[index] = row;
    ++vma_count;
}

// Called with the write section held. A lost notice would leave the GPU library out of step with
// the table, so running out of memory here stops the process.
void queue_notice(u64 kind, u64 address, u64 size) {
    try {
        pending.push_back(GpuHookEvent{kind, address, size});
    } catch (const std::bad_alloc&) {
        runtime_stop(21, "STOP: GPU hook queue overflow\n");
    }
}

// Makes the address a row boundary. Returns 0 also when it already is one or lies in a gap, and -1
// only when the table cannot grow.
int split_at(u64 address) {
    const std::size_t index = first_ending_above(address);
    if (index >= vma_count || vmas[index].start >= address) {
        return 0;
    }
    if (!ensure_capacity(1)) {
        return -1;
    }
    // Copied by index after ensure_capacity, which may have moved the table.
    VmaEntry upper = vmas[index];
    upper.start = address;
    // The upper part starts further into the pool: a row at 0x10000 with backing 0x50000, split at
    // 0x14000, gives an upper row with backing 0x54000. A reservation has no backing, so its
    // offset stays 0.
    if (upper.kind != kVmaReserved) {
        upper.backing_offset += address - vmas[index].start;
    }
    vmas[index].end = address;
    insert_row(index + 1, upper);
    return 0;
}

// Undoes the page marking of map_flexible_locked. The bytes are cleared here at release, so the
// next mapping that takes these pages starts from zeroes.
void flex_free(u64 backing_offset, u64 length) {
    const u64 first = (backing_offset - pool_size()) / kGranule;
    const u64 count = length / kGranule;
    for (u64 page = first; page < first + count; ++page) {
        flex_bitmap[page / 64] &= ~(1ull << (page % 64));
    }
    zero_backing(backing_offset, length);
}

// Changes the table only; the host mapping is the caller's work. Splitting at both ends leaves
// rows that lie wholly inside the range, and since that can add two rows, callers reserve them
// first.
void drop_range(u64 start, u64 end) {
    if (split_at(start) == 0) {
        split_at(end);
    }
    std::size_t first = first_ending_above(start);
    std::size_t last = first;
    while (last < vma_count && vmas[last].end <= end && vmas[last].start >= start) {
        // A flexible row owns its backing and gives it back with the mapping. Direct backing
        // belongs to the allocation and stays until direct_release.
        if (vmas[last].kind == kVmaFlexible) {
            const u64 length = vmas[last].end - vmas[last].start;
            flexible_bytes -= length;
            flex_free(vmas[last].backing_offset, length);
        }
        ++last;
    }
    std::memmove(&vmas[first], &vmas[last], (vma_count - last) * sizeof(VmaEntry));
    vma_count -= last - first;
}

// Does [start, end) lie inside allocations? Reports the type of the one holding `start`.
bool allocations_cover(u64 start, u64 end, u32* first_type) {
    u64 at = start;
    bool first = true;
    // Steps from allocation to allocation, so neighbours count as one cover: with [0, 0x8000) and
    // [0x8000, 0x10000), the range [0x4000, 0xC000) moves from 0x4000 to 0x8000 to 0x10000 and
    // succeeds.
    while (at < end) {
        const Block* holder = nullptr;
        for (const Block& block : blocks) {
            if (block.in_use && block.start <= at && at < block.start + block.size) {
                holder = &block;
                break;
            }
        }
        if (holder == nullptr) {
            return false;
        }
        if (first && first_type != nullptr) {
            *first_type = holder->type;
        }
        first = false;
        at = holder->start + holder->size;
    }
    return true;
}

// Picks the address, maps it and replaces the rows there, under the caller's write section. Each
// failure returns before the table changes, and the caller has already checked length, alignment
// and backing range. The chosen address is written back through the pointer.
s32 place(u64* address, u64 length, u32 protection, s32 flags, u64 alignment, u32 kind, u32 type,
          u64 backing_offset) {
    u64 where;
    if (flags & kMapFixed) {
        where = *address;
        if (where == 0 || where % kGranule != 0) {
            return kErrInvalid;
        }
        // A fixed mapping outside the guest range would replace the host's own memory.
        if (where < kGuestStart || where >= kGuestEnd || length > kGuestEnd - where) {
            return kErrInvalid;
        }
        // With this flag a fixed mapping may cover reservations only. Without it, whatever lies in
        // the range is replaced.
        if (flags & kMapNoOverwrite) {
            for (std::size_t i = first_ending_above(where); i < vma_count && vmas[i].start < where + length;
                 ++i) {
                if (vmas[i].kind != kVmaReserved) {
                    return kErrNoMemory;
                }
            }
        }
    } else {
        // Without kMapFixed the address is only a hint, and the first gap at or above it is taken.
        // For length 0x8000 from 0x10000 with rows [0x10000, 0x14000) and [0x18000, 0x20000), the
        // candidate moves to 0x14000, finds 0x4000 too small, and ends at 0x20000.
        u64 candidate = align_up(*address > kGuestStart ? *address : kGuestStart, alignment);
        for (std::size_t i = first_ending_above(candidate); i < vma_count; ++i) {
            if (candidate > kGuestEnd || vmas[i].start >= candidate + length) {
                break;
            }
            // A large alignment may already have carried the candidate past this row's end; max
            // keeps it from moving back.
            candidate = std::max(candidate, align_up(vmas[i].end, alignment));
        }
        // Compared by subtraction because candidate + length could wrap. A candidate of 0 is what
        // align_up returns after wrapping.
        if (candidate == 0 || candidate > kGuestEnd || length > kGuestEnd - candidate) {
            return kErrNoMemory;
        }
        where = candidate;
    }
    // Two rows for the splits in drop_range and one for the new mapping. Reserved before mmap,
    // since MAP_FIXED destroys the old mapping and there is no way back after it.
    if (!ensure_capacity(3)) {
        return kErrNoMemory;
    }
    void* host;
    if (kind == kVmaReserved) {
        host = mmap(reinterpret_cast<void*>(where), length, PROT_NONE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    } else {
        host = mmap(reinterpret_cast<void*>(where), length, host_protection(protection), MAP_SHARED | MAP_FIXED,
                    pool_fd, static_cast<off_t>(backing_offset));
    }
    if (host == MAP_FAILED) {
        return kErrNoMemory;
    }
    drop_range(where, where + length);
    const VmaEntry row{where, where + length, kind, protection, type, 0,
                       kind == kVmaReserved ? 0 : backing_offset};
    // The position is looked up again, because drop_range has split and removed rows.
    insert_row(first_ending_above(where), row);
    if (kind == kVmaFlexible) {
        flexible_bytes += length;
    }
    // Reservations hold no memory, so the GPU library is not told of them.
    if (kind != kVmaReserved && hook_map != nullptr) {
        queue_notice(kHookMap, where, length);
    }
    *address = where;
    return 0;
}

// Puts inaccessible anonymous memory in place of the rows instead of calling munmap, so the
// addresses stay claimed and no host mapping can land in the guest range. Gaps are skipped, so a
// range without rows succeeds.
s32 unmap_locked(u64 address, u64 length) {
    if (address % kGranule != 0 || length == 0) {
        return kErrInvalid;
    }
    const u64 end = address + align_up(length, kGranule);
    if (!ensure_capacity(3)) {
        return kErrNoMemory;
    }
    const std::size_t first = first_ending_above(address);
    if (hook_unmap != nullptr) {
        // Each notice is clipped to the request: unmapping [0x18000, 0x30000) from a row [0x10000,
        // 0x20000) announces 0x18000 with size 0x8000.
        for (std::size_t i = first; i < vma_count && vmas[i].start < end; ++i) {
            if (vmas[i].kind != kVmaReserved) {
                const u64 from = std::max(vmas[i].start, address);
                queue_notice(kHookUnmap, from, std::min(vmas[i].end, end) - from);
            }
        }
    }
    for (std::size_t i = first; i < vma_count && vmas[i].start < end; ++i) {
        const u64 from = std::max(vmas[i].start, address);
        const u64 to = std::min(vmas[i].end, end);
        if (mmap(reinterpret_cast<void*>(from), to - from, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED) {
            return kErrInvalid;
        }
    }
    drop_range(address, end);
    return 0;
}

// Sets the rights of whole granules, and their memory type too unless type is negative. Callers
// hold the write section.
s32 protect_locked(u64 address, u64 length, s32 protection, s32 type) {
    if (static_cast<u32>(protection) & ~kProtValid) {
        return kErrInvalid;
    }
    // The start is rounded down and the end up, so a request for part of a granule changes all of
    // it.
    const u64 start = address & ~(kGranule - 1);
    const u64 end = align_up(address + length, kGranule);
    if (start < end) {
        u64 at = start;
        // Rows must follow each other without a gap or a reservation from start to end. This is
        // settled before anything changes, so a refused request leaves all rights as they were.
        for (std::size_t i = first_ending_above(start); i < vma_count && at < end; ++i) {
            if (vmas[i].start > at || vmas[i].kind == kVmaReserved) {
                break;
            }
            at = vmas[i].end;
        }
        if (at < end) {
            return kErrInvalid;
        }
        // The two splits below add at most two rows; with those reserved, they cannot fail after
        // mprotect has taken effect.
        if (!ensure_capacity(2)) {
            return kErrNoMemory;
        }
        if (mprotect(reinterpret_cast<void*>(start), end - start, host_protection(protection)) != 0) {
            return kErrInvalid;
        }
        if (split_at(start) != 0 || split_at(end) != 0) {
            return kErrNoMemory;
        }
        // After the splits no row reaches over either edge, so whole rows can be changed.
        for (std::size_t i = first_ending_above(start); i < vma_count && vmas[i].start < end; ++i) {
            vmas[i].protection = static_cast<u32>(protection);
            if (type >= 0) {
                vmas[i].memory_type = static_cast<u32>(type);
            }
        }
    }
    if (hook_invalidate != nullptr) {
        queue_notice(kHookInvalidate, start, end - start);
    }
    ++protects;
    return 0;
}

// Maps part of the direct pool; offset counts from the pool's start. An alignment of 0 stands for
// one granule.
s32 map_direct_locked(u64* address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment) {
    if (address == nullptr || offset < 0) {
        return kErrInvalid;
    }
    if (alignment == 0) {
        alignment = kGranule;
    }
    const u64 start = static_cast<u64>(offset);
    if (start % kGranule != 0 || length % kGranule != 0 || length == 0 || alignment < kGranule ||
        alignment > pool_size() || !is_power_of_two(alignment) ||
        (static_cast<u32>(protection) & ~kProtValid) != 0) {
        return kErrInvalid;
    }
    u32 type = 0;
    // The first test catches a range that wraps past 2^64. The type comes from the allocation
    // holding the first byte, and the whole row gets it even when the range runs on into another
    // allocation.
    if (start + length < start || !allocations_cover(start, start + length, &type)) {
        return kErrInvalid;
    }
    // Allocations come only from direct_allocate, which sets the pool up first, so a covered range
    // means pool_fd is open.
    const s32 result =
        place(address, length, static_cast<u32>(protection), flags, alignment, kVmaDirect, type, start);
    if (result == 0) {
        ++maps;
    }
    return result;
}

// Finds a free run of granules in the flexible pool, marks it and maps it. The run must be in one
// piece, so a request can fail although enough bytes are free in total.
s32 map_flexible_locked(u64* address, u64 length, s32 protection, s32 flags) {
    if ((static_cast<u32>(protection) & ~kProtValid) != 0 || length == 0 || length % kGranule != 0 ||
        address == nullptr) {
        return kErrInvalid;
    }
    if (length > kFlexibleSize - flexible_bytes || !ensure_pool()) {
        return kErrNoMemory;
    }
    const u64 pages = length / kGranule;
    const u64 total = kFlexibleSize / kGranule;
    u64 run_start = 0;
    u64 run = 0;
    // First fit. For two pages and bits 1, 0, 1, 0, 0, run_start moves to 1 and then to 3, where
    // the run reaches 2 and the loop ends.
    for (u64 page = 0; page < total && run < pages; ++page) {
        if (flex_bitmap[page / 64] & (1ull << (page % 64))) {
            run = 0;
            run_start = page + 1;
        } else {
            ++run;
        }
    }
    if (run < pages) {
        return kErrNoMemory;
    }
    for (u64 page = run_start; page < run_start + pages; ++page) {
        flex_bitmap[page / 64] |= 1ull << (page % 64);
    }
    const u64 backing_offset = pool_size() + run_start * kGranule;
    const s32 result =
        place(address, length, static_cast<u32>(protection), flags, kGranule, kVmaFlexible, 0, backing_offset);
    if (result != 0) {
        // place fails only before it counts the bytes or inserts a row, so returning the pages
        // undoes everything.
        flex_free(backing_offset, length);
        return result;
    }
    ++flexible_maps;
    return 0;
}

// Delivers queued notices one at a time, outside the lock.
void flush_hooks() {
    // Must be called without a section open, so that a hook may call back into this code. Taking
    // one notice per turn from the front keeps the order, even when several threads deliver.
    for (;;) {
        GpuHook hook = nullptr;
        GpuHookEvent event{};
        {
            WriteSection section;
            if (pending.empty()) {
                return;
            }
            event = pending.front();
            pending.erase(pending.begin());
            hook = event.kind == kHookMap ? hook_map : event.kind == kHookUnmap ? hook_unmap : hook_invalidate;
        }
        if (hook != nullptr) {
            hook(event.address, event.size);
        }
    }
}

// The guest's munmap: the GPU library hears of it before anything changes, so it can still
// read the memory back; the notices the unmap queues are dropped.
s32 unmap_announced(u64 address, u64 length) {
    // Pairs with the release store in runtime_memory_set_gpu_hooks, as the hook is called here
    // without the lock.
    GpuHook unmap = __atomic_load_n(&hook_unmap, __ATOMIC_ACQUIRE);
    // The same conditions unmap_locked checks, so a call it will refuse is not announced.
    if (unmap != nullptr && address % kGranule == 0 && length != 0) {
        unmap(address, align_up(length, kGranule));
    }
    WriteSection section;
    const std::size_t saved = pending.size();
    const s32 result = unmap_locked(address, length);
    // Cuts off only what this unmap queued: with 2 notices waiting and 3 added, the first 2 stay
    // for a later flush_hooks.
    pending.resize(saved);
    return result;
}

// Bit 0 turns the region cache off. It is read at each lookup, so a change takes effect while the
// game runs.
bool region_cache_disabled() {
    return (__atomic_load_n(&runtime_disabled_optimizations, __ATOMIC_RELAXED) & 1) != 0;
}

// Answers without a lock, or gives null while a writer is active or no entry of the current
// generation holds the address. The entry belongs to this thread and lasts until its next
// fill_cache.
const RegionCacheEntry* cached_region(u64 address) {
    const u64 generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return nullptr;
    }
    for (const RegionCacheEntry& entry : region_cache) {
        if (entry.generation == generation && entry.end != 0 && entry.start <= address && address < entry.end) {
            return &entry;
        }
    }
    return nullptr;
}

// Called under a read section, so the row and the generation belong together. An odd value here
// means this thread is itself in the middle of a change, and nothing is kept.
void fill_cache(const VmaEntry& row) {
    const u64 generation = table_generation.load(std::memory_order_acquire);
    if (generation & 1) {
        return;
    }
    // Slots are overwritten in turn, the oldest first.
    region_cache[region_cache_next++ % 8] = RegionCacheEntry{generation, row.start, row.end, row.kind, row.protection};
}

} // namespace

// Takes a size in MiB from 2048 to 16384, so "4096" gives 4 GiB. No value, a number outside that
// range or text that is no number, which strtoull reads as 0, gives the default.
u64 pool_size_for(const char* value) {
    if (value != nullptr) {
        const unsigned long long mib = std::strtoull(value, nullptr, 10);
        if (mib >= 2048 && mib <= 16384) {
            return mib << 20;
        }
    }
    return kDefaultPoolSize;
}

// Settled at the first call and fixed from then on, since the flexible pool's offsets start at
// this value.
u64 pool_size() {
    std::call_once(pool_size_once, [] {
        pool_size_bytes = pool_size_for(Common::Switches::Text("VELMORA_DMEM_MB"));
    });
    return pool_size_bytes;
}

u64 direct_size() {
    return pool_size();
}

// Reserves a stretch of the direct pool and returns its offset; no guest address exists until
// direct_map. The search end is cut to the pool's size, and a lack of room gives kErrAgain.
s32 direct_allocate(s64 search_start, s64 search_end, u64 length, u64 alignment, s32 type, s64* out) {
    if (alignment == 0) {
        alignment = kGranule;
    }
    // As an unsigned number a negative type is huge, so the one comparison keeps it within 0 to
    // 10.
    if (alignment < kGranule || length == 0 || length % kGranule != 0 || search_start < 0 || search_end < 0 ||
        out == nullptr || alignment > pool_size() || !is_power_of_two(alignment) || static_cast<u32>(type) > 10) {
        return kErrInvalid;
    }
    if (!guest_writes(out)) {
        return kGuestFaultCode;
    }
    const u64 start = static_cast<u64>(search_start);
    const u64 end = std::min(static_cast<u64>(search_end), pool_size());
    if (end <= start || length > end - start) {
        return kErrAgain;
    }
    u64 candidate;
    {
        WriteSection section;
        if (!ensure_pool()) {
            return kErrNoMemory;
        }
        Block* row = nullptr;
        for (Block& block : blocks) {
            if (!block.in_use) {
                row = &block;
                break;
            }
        }
        if (row == nullptr) {
            return kErrAgain;
        }
        // First fit by address: the lowest aligned offset at or above the search start.
        static Block sorted[kMaxAllocations];
        // The sorted array is one static buffer for all threads, so it may be used only inside the
        // write section.
        std::size_t count = 0;
        for (const Block& block : blocks) {
            if (block.in_use) {
                sorted[count++] = block;
            }
        }
        std::sort(sorted, sorted + count, [](const Block& x, const Block& y) { return x.start < y.start; });
        candidate = align_up(start, alignment);
        // The extra turn at i == count tests the space behind the last allocation. With [0,
        // 0x8000) and [0xC000, 0x10000) taken, a length of 0x8000 moves from 0 to 0x8000, finds
        // only 0x4000 there, and settles at 0x10000.
        for (std::size_t i = 0; i <= count; ++i) {
            if (candidate > end || length > end - candidate) {
                return kErrAgain;
            }
            if (i == count || sorted[i].start >= candidate + length) {
                break;
            }
            // An allocation that ends at or below the candidate, such as one before the search
            // start, does not move it.
            if (sorted[i].start + sorted[i].size > candidate) {
                candidate = align_up(sorted[i].start + sorted[i].size, alignment);
            }
        }
        *row = Block{candidate, length, static_cast<u32>(type), 1};
        *out = static_cast<s64>(candidate);
        ++allocations;
        live_bytes += length;
    }
    std::printf("Runtime: direct allocation offset=0x%llx, size=%llu bytes, type=%d\n",
                static_cast<unsigned long long>(candidate), static_cast<unsigned long long>(length), type);
    return 0;
}

// Gives back part of the direct pool: first the guest views are unmapped, then the allocations
// trimmed, then the bytes cleared. The range may span several allocations, but each byte of it
// must be allocated.
s32 direct_release(s64 start_offset, u64 length) {
    if (start_offset < 0 || static_cast<u64>(start_offset) % kGranule != 0 || length % kGranule != 0) {
        return kErrInvalid;
    }
    if (length == 0) {
        return 0;
    }
    const u64 start = static_cast<u64>(start_offset);
    const u64 end = start + length;
    {
        WriteSection section;
        if (end < start || !allocations_cover(start, end, nullptr)) {
            return kErrInvalid;
        }
        // A release from the middle of an allocation needs a second row for its tail; refuse
        // before changing anything when the table has none.
        std::size_t free_rows = 0;
        bool needs_tail_row = false;
        for (const Block& block : blocks) {
            free_rows += block.in_use ? 0 : 1;
            if (block.in_use && block.start < start && block.start + block.size > end) {
                needs_tail_row = true;
            }
        }
        if (needs_tail_row && free_rows == 0) {
            return kErrAgain;
        }
        // The same pool bytes can be mapped at several guest addresses, so the whole table is
        // searched by backing offset.
        for (std::size_t i = 0; i < vma_count;) {
            const VmaEntry& row = vmas[i];
            const u64 row_length = row.end - row.start;
            if (row.kind != kVmaDirect || row.backing_offset >= end || row.backing_offset + row_length <= start) {
                ++i;
                continue;
            }
            // Turns the overlap in the pool into guest addresses: for a row at A with backing
            // 0x20000 and length 0x10000, releasing [0x24000, 0x28000) unmaps A + 0x4000 to A +
            // 0x8000.
            const u64 from = row.start + (std::max(row.backing_offset, start) - row.backing_offset);
            const u64 to = row.start + (std::min(row.backing_offset + row_length, end) - row.backing_offset);
            const s32 result = unmap_locked(from, to - from);
            if (result != 0) {
                return result;
            }
            // unmap_locked has split and removed rows, so the row reference and the index are
            // stale, and the search resumes behind the unmapped part.
            i = first_ending_above(to);
        }
        for (Block& block : blocks) {
            if (!block.in_use || block.start >= end || block.start + block.size <= start) {
                continue;
            }
            // A copy, because the row may be overwritten with the head below. Releasing [0x4000,
            // 0x8000) from [0, 0x10000) leaves the head [0, 0x4000) and the tail [0x8000,
            // 0x10000).
            const Block old = block;
            block.in_use = 0;
            live_bytes -= std::min(old.start + old.size, end) - std::max(old.start, start);
            if (old.start < start) {
                block = Block{old.start, start - old.start, old.type, 1};
            }
            if (old.start + old.size > end) {
                // A free row exists: either this block's own row was just emptied, or the check
                // above found one. The outer loop may meet the new tail again, but it starts at
                // end and is skipped.
                for (Block& tail : blocks) {
                    if (!tail.in_use) {
                        tail = Block{end, old.start + old.size - end, old.type, 1};
                        break;
                    }
                }
            }
        }
        // Runs after the unmapping, so no guest view can still write to these bytes and the next
        // allocation finds zeroes.
        zero_backing(start, length);
    }
    flush_hooks();
    return 0;
}

// A null address passes this first check and is refused as kErrInvalid by map_direct_locked.
s32 direct_map(u64* address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment) {
    if (address != nullptr && !guest_writes(address)) {
        return kGuestFaultCode;
    }
    s32 result;
    {
        WriteSection section;
        result = map_direct_locked(address, length, protection, flags, offset, alignment);
    }
    flush_hooks();
    if (result == 0) {
        std::printf("Runtime: mapped direct memory %p, size=%llu, prot=0x%x\n", reinterpret_cast<void*>(*address),
                    static_cast<unsigned long long>(length), static_cast<unsigned>(protection));
    }
    return result;
}

// The name is dropped; virtual_query reports "direct" for such rows.
s32 direct_map_named(u64* address, u64 length, s32 protection, s32 flags, s64 offset, u64 alignment,
                     const char*) {
    return direct_map(address, length, protection, flags, offset, alignment);
}

// Ends the mapping only: the pool offsets stay allocated and can be mapped again until
// direct_release.
s32 direct_unmap(u64 address, u64 length) {
    return unmap_announced(address, length);
}

// Takes the same path as direct_unmap; drop_range tells the kinds apart and returns flexible
// backing to its pool.
s32 release_flexible(u64 address, u64 length) {
    return unmap_announced(address, length);
}

s32 map_flexible(u64* address, u64 length, s32 protection, s32 flags) {
    if (address != nullptr && !guest_writes(address)) {
        return kGuestFaultCode;
    }
    s32 result;
    u64 in_use;
    {
        WriteSection section;
        result = map_flexible_locked(address, length, protection, flags);
        // Copied under the lock for the failure message, which is printed after the lock is
        // released.
        in_use = flexible_bytes;
    }
    flush_hooks();
    if (result == 0) {
        std::printf("Runtime: mapped flexible memory %p, size=%llu, prot=0x%x\n",
                    reinterpret_cast<void*>(*address), static_cast<unsigned long long>(length),
                    static_cast<unsigned>(protection));
    } else {
        std::fprintf(stderr, "Runtime: flexible map of %llu bytes failed (0x%x), in use=%llu\n",
                     static_cast<unsigned long long>(length), static_cast<unsigned>(result),
                     static_cast<unsigned long long>(in_use));
    }
    return result;
}

s32 map_flexible_named(u64* address, u64 length, s32 protection, s32 flags, const char*) {
    return map_flexible(address, length, protection, flags);
}

// Serves requests with flag bit 0x1000, no file and offset 0 from flexible memory. Others fail
// with errno 19, and each failure of the map itself becomes errno 12, whatever kernel code it had.
void* posix_mmap(void* address, u64 length, s32 protection, s32 flags, s32 fd, s64 offset) {
    if ((flags & 0x1000) == 0 || fd != -1 || offset != 0) {
        *runtime_errno() = 19;
        return MAP_FAILED;
    }
    u64 where = reinterpret_cast<u64>(address);
    // The length is rounded up because map_flexible refuses partial granules. Of the flags only
    // kMapFixed is passed on.
    if (map_flexible(&where, align_up(length, kGranule), protection, flags & kMapFixed) != 0) {
        *runtime_errno() = 12;
        return MAP_FAILED;
    }
    return reinterpret_cast<void*>(where);
}

// posix_mmap accepts no files, so there is nothing to write back.
s32 posix_msync(void*, u64, s32) {
    return 0;
}

// Claims guest addresses without memory behind them; a later fixed mapping can replace the
// reservation even with kMapNoOverwrite.
s32 reserve_range(u64* address, u64 length, s32 flags, u64 alignment) {
    if (alignment == 0) {
        alignment = kGranule;
    }
    if (length == 0 || length % kGranule != 0 || address == nullptr || alignment < kGranule ||
        alignment > pool_size() || !is_power_of_two(alignment)) {
        return kErrInvalid;
    }
    if (!guest_writes(address)) {
        return kGuestFaultCode;
    }
    s32 result;
    {
        WriteSection section;
        // Stricter than place: a fixed reservation must not touch an existing row, not even
        // another reservation. So nothing is ever replaced here, and no GPU notice arises.
        if ((flags & kMapFixed) && first_ending_above(*address) < vma_count &&
            vmas[first_ending_above(*address)].start < *address + length) {
            return kErrNoMemory;
        }
        result = place(address, length, 0, flags, alignment, kVmaReserved, 0, 0);
    }
    if (result == 0) {
        std::printf("Runtime: reserved virtual range %p, size=%llu\n", reinterpret_cast<void*>(*address),
                    static_cast<unsigned long long>(length));
    }
    return result;
}

s32 kernel_mprotect(u64 address, u64 length, s32 protection) {
    s32 result;
    {
        WriteSection section;
        result = protect_locked(address, length, protection, -1);
    }
    flush_hooks();
    return result;
}

// Reports the widest range around the address with the same rights, joining neighbouring rows:
// [0x10000, 0x14000) and [0x14000, 0x20000) with equal protection come back as one. Each out
// pointer may be null.
s32 query_protection(u64 address, u64* start, u64* end, u32* protection) {
    if (!guest_writable_or_null(start) || !guest_writable_or_null(end) ||
        !guest_writable_or_null(protection)) {
        return kGuestFaultCode;
    }
    ReadSection section;
    const std::size_t index = first_ending_above(address);
    if (index >= vma_count || vmas[index].start > address || vmas[index].kind == kVmaReserved) {
        return kErrNotFound;
    }
    const u32 prot = vmas[index].protection;
    std::size_t first = index;
    while (first > 0 && vmas[first - 1].end == vmas[first].start && vmas[first - 1].kind != kVmaReserved &&
           vmas[first - 1].protection == prot) {
        --first;
    }
    std::size_t last = index;
    while (last + 1 < vma_count && vmas[last + 1].start == vmas[last].end &&
           vmas[last + 1].kind != kVmaReserved && vmas[last + 1].protection == prot) {
        ++last;
    }
    if (start != nullptr) {
        *start = vmas[first].start;
    }
    if (end != nullptr) {
        *end = vmas[last].end;
    }
    if (protection != nullptr) {
        *protection = prot;
    }
    queries.fetch_add(1);
    return 0;
}

// Reports a single row without joining neighbours. With bit 0 of flags set, an address in a gap is
// answered by the next row above it.
s32 virtual_query(u64 address, s32 flags, VirtualQueryInfo* info, u64 info_size) {
    if (info_size != sizeof(VirtualQueryInfo) || info == nullptr) {
        return kErrInvalid;
    }
    if (!guest_writes(info)) {
        return kGuestFaultCode;
    }
    ReadSection section;
    const std::size_t index = first_ending_above(address);
    if (index >= vma_count || (address < vmas[index].start && (flags & 1) == 0)) {
        return kErrNotFound;
    }
    const VmaEntry& row = vmas[index];
    std::memset(info, 0, sizeof(*info));
    info->start = row.start;
    info->end = row.end;
    // Only a direct row has an offset the guest knows; a flexible row's place in the pool is
    // internal and reported as 0.
    info->offset = row.kind == kVmaDirect ? row.backing_offset : 0;
    info->protection = static_cast<s32>(row.protection);
    info->memory_type = static_cast<s32>(row.memory_type);
    const char* name = "reserved";
    if (row.kind == kVmaFlexible) {
        info->flags = 0x1 | 0x10;
        name = "flexible";
    } else if (row.kind == kVmaDirect) {
        info->flags = 0x2 | 0x10;
        name = "direct";
    }
    std::strncpy(info->name, name, sizeof(info->name) - 1);
    queries.fetch_add(1);
    return 0;
}

// Looks up an allocation by pool offset, whether or not it is mapped. A negative offset matches
// none and gives kErrNotFound.
s32 direct_memory_type(s64 offset, s32* type, s64* start, s64* end) {
    if (!guest_writable_or_null(type) || !guest_writable_or_null(start) || !guest_writable_or_null(end)) {
        return kGuestFaultCode;
    }
    ReadSection section;
    for (const Block& block : blocks) {
        if (block.in_use && offset >= 0 && block.start <= static_cast<u64>(offset) &&
            static_cast<u64>(offset) < block.start + block.size) {
            if (type != nullptr) {
                *type = static_cast<s32>(block.type);
            }
            if (start != nullptr) {
                *start = static_cast<s64>(block.start);
            }
            if (end != nullptr) {
                *end = static_cast<s64>(block.start + block.size);
            }
            return 0;
        }
    }
    return kErrNotFound;
}

// Runs the entries in order within one write section and stops at the first failure. Earlier
// entries stay in effect and done gets their number: if the third of five fails, it is 2.
s32 batch_map2(BatchMapEntry* entries, s32 count, s32* done, s32 flags) {
    if (entries == nullptr || count < 0) {
        return kErrInvalid;
    }
    // count is widened before the multiplication, so the byte length cannot overflow 32 bits.
    if (!guest_writable(entries, u64(count) * sizeof(BatchMapEntry)) || !guest_writable_or_null(done)) {
        return kGuestFaultCode;
    }
    s32 result = 0;
    s32 succeeded = 0;
    {
        WriteSection section;
        for (; succeeded < count; ++succeeded) {
            BatchMapEntry& entry = entries[succeeded];
            switch (entry.operation) {
            case 0:
                // The entry's own address field is passed, so the guest finds the chosen address
                // there.
                result = map_direct_locked(&entry.address, entry.length, entry.protection, flags,
                                           static_cast<s64>(entry.offset), kGranule);
                break;
            case 1:
                // Unlike direct_unmap, the GPU library hears of this one only after the batch,
                // through the queue.
                result = unmap_locked(entry.address, entry.length);
                break;
            case 2:
                result = protect_locked(entry.address, entry.length, entry.protection, -1);
                break;
            case 3:
                result = map_flexible_locked(&entry.address, entry.length, entry.protection, flags);
                break;
            case 4:
                result = protect_locked(entry.address, entry.length, entry.protection, entry.memory_type);
                break;
            default:
                result = kErrInvalid;
                break;
            }
            if (result != 0) {
                break;
            }
        }
    }
    flush_hooks();
    if (done != nullptr) {
        *done = succeeded;
    }
    return result;
}

// kMapFixed makes each mapping entry land exactly at the address it names.
s32 batch_map(BatchMapEntry* entries, s32 count, s32* done) {
    return batch_map2(entries, count, done, kMapFixed);
}

namespace {

// The records first, none of which takes a lock: the image, the low heap, the stacks the runtime
// mapped. Then the table, whose rows are exact; only its gaps may hold memory nothing records.
int region_allowing(u64 address, bool write, u64* start, u64* end, int* mapped) {
    // Returns kGuestRegionExact when the bounds and the answer in mapped are certain, 1 for a gap
    // in the table, and 0 when nothing here knows the address.
    u64 flags = 0;
    if (boot_protection_at(address, start, end, &flags)) {
        if (!write && (flags & (segment_read | segment_write)) == 0 && flags != 0) {
            return 0; // execute only: the kernel knows whether that can be read
        }
        *mapped = (flags & (write ? segment_write : segment_read | segment_write)) != 0;
        return Common::kGuestRegionExact;
    }
    if (low_heap::contains(address)) {
        // The records behind the game's handles: of the heap only its TLS blocks are the game's.
        if (thread::tls_holding(address, start, end) || module_tls_holding(address, start, end)) {
            *mapped = 1;
        } else {
            *start = address;
            *end = address + 1;
            *mapped = 0;
        }
        return Common::kGuestRegionExact;
    }
    if (address < kGuestStart || address >= kGuestEnd) {
        u64 game_end = 0;
        // Within a stack mapping the part below game_end is the game's. The rest is reported as
        // its own region that is not mapped, so a check cannot run on from one into the other.
        if (!thread::stack_holding(address, start, end, &game_end)) {
            return 0;
        }
        if (address < game_end) {
            *end = game_end;
            *mapped = 1;
        } else {
            *start = game_end;
            *mapped = 0;
        }
        return Common::kGuestRegionExact;
    }
    // A write needs the CPU's write right. For a read any right will do, since host_protection
    // makes executable and writable ranges readable as well.
    const u32 protection_bits = write ? kProtCpuWrite : kProtValid;
    ReadSection section;
    const std::size_t index = first_ending_above(address);
    if (index >= vma_count) {
        return 0;
    }
    const VmaEntry& row = vmas[index];
    if (address < row.start) {
        *start = index > 0 ? vmas[index - 1].end : kGuestStart;
        *end = row.start;
        *mapped = 0;
        return 1;
    }
    *start = row.start;
    *end = row.end;
    *mapped = row.kind != kVmaReserved && (row.protection & protection_bits) != 0;
    return Common::kGuestRegionExact;
}

// The answer, remembered for the next check on this thread when it vouches for a whole region.
int vouching(u64 address, bool write, u64* start, u64* end, int* mapped) {
    // Both counters are read before the lookup. If the table changes in between, the answer
    // carries the old number and is not used; read afterwards, an old answer could carry the new
    // number.
    const u64 table = table_generation.load(std::memory_order_acquire);
    const u64 image = boot_protection_sequence.load(std::memory_order_acquire);
    const int known = region_allowing(address, write, start, end, mapped);
    // Only a certain, mapped and non-empty region is remembered, and only if neither counter was
    // odd, which means a change was under way.
    if (known == Common::kGuestRegionExact && *mapped != 0 && ((table | image) & 1) == 0 && *start < *end) {
        vouched_regions[write ? 1 : 0] = VouchedRegion{*start, *end, table, image};
    }
    return known;
}

} // namespace

int readable_region(u64 address, u64* start, u64* end, int* mapped) {
    return vouching(address, false, start, end, mapped);
}

int writable_region(u64 address, u64* start, u64* end, int* mapped) {
    return vouching(address, true, start, end, mapped);
}

// Returns the full row count even when it copied fewer, so a caller with too small a buffer can
// see that and ask again.
std::size_t snapshot(VmaEntry* out, std::size_t capacity) {
    ReadSection section;
    const std::size_t count = std::min(capacity, vma_count);
    std::memcpy(out, vmas, count * sizeof(VmaEntry));
    return vma_count;
}

} // namespace memory

using namespace memory;

// Slot 0 is the last region vouched for reading, slot 1 the last for writing, one pair per thread.
__thread VouchedRegion vouched_regions[2];

extern "C" {

u64 runtime_disabled_optimizations = 0;

void runtime_memory_reserve() {
    static bool reserved = false;
    if (reserved) {
        return;
    }
    void* want = reinterpret_cast<void*>(kGuestStart);
    // Without MAP_FIXED the address is only a wish: if something already lies in the range the
    // kernel answers elsewhere, and the process stops instead of overwriting it. Later mappings
    // replace parts of this reservation.
    void* got = mmap(want, kGuestSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got != want) {
        runtime_stop(21, "STOP: cannot reserve the Ombrel 4 address range at %p (got %p)\n", want, got);
    }
    reserved = true;
}

// Maps host memory inside the low window and returns null when the window is used up.
void* runtime_low_map(u64 length, int host_protection) {
    length = align_up(length, kGranule);
    WriteSection section;
    // A spot that turns out to be taken is passed over as well, so each turn tries a higher
    // address and the loop ends.
    while (low_next <= kLowWindowEnd && length <= kLowWindowEnd - low_next) {
        void* want = reinterpret_cast<void*>(low_next);
        void* got = mmap(want, length, host_protection, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        low_next += length + kGranule; // a gap stays behind every low mapping
        if (got == want) {
            return got;
        }
        // The kernel put the mapping elsewhere, outside the caller's terms, so it is given back
        // before the next try.
        if (got != MAP_FAILED) {
            munmap(got, length);
        }
    }
    return nullptr;
}

void runtime_memory_report() {
    const u64 budget = pool_size();
    ReadSection section;
    std::printf("Runtime: direct memory allocations=%zu, maps=%zu, live=%llu, budget=%llu\n",
                static_cast<std::size_t>(allocations), static_cast<std::size_t>(maps),
                static_cast<unsigned long long>(live_bytes), static_cast<unsigned long long>(budget));
    std::printf("Runtime: flexible maps=%zu, in use=%llu, protects=%zu, queries=%zu, regions=%zu\n",
                static_cast<std::size_t>(flexible_maps), static_cast<unsigned long long>(flexible_bytes),
                static_cast<std::size_t>(protects), static_cast<std::size_t>(queries.load()), vma_count);
}

void runtime_memory_set_gpu_hooks(GpuHook map, GpuHook unmap, GpuHook invalidate) {
    toggle_start_watcher();
    {
        WriteSection section;
        hook_map = map;
        __atomic_store_n(&hook_unmap, unmap, __ATOMIC_RELEASE);
        hook_invalidate = invalidate;
        // Hooks set late are told of each mapping that already exists, so the GPU library starts
        // from the full table.
        if (map != nullptr) {
            for (std::size_t i = 0; i < vma_count; ++i) {
                if (vmas[i].kind != kVmaReserved) {
                    queue_notice(kHookMap, vmas[i].start, vmas[i].end - vmas[i].start);
                }
            }
        }
    }
    flush_hooks();
}

// Tells which region holds the address and whether it has any right at all. A gap is also an
// answer, with mapped 0; only an address above the last row returns 0.
int runtime_memory_region(u64 address, u64* start, u64* end, int* mapped) {
    if (!region_cache_disabled()) {
        if (const RegionCacheEntry* hit = cached_region(address)) {
            *start = hit->start;
            *end = hit->end;
            *mapped = hit->kind != kVmaReserved && hit->protection != 0;
            return 1;
        }
    }
    ReadSection section;
    const std::size_t index = first_ending_above(address);
    if (index >= vma_count) {
        return 0;
    }
    const VmaEntry& row = vmas[index];
    if (address < row.start) {
        *start = index > 0 ? vmas[index - 1].end : 0;
        *end = row.start;
        *mapped = 0;
        return 1;
    }
    // Only rows are cached; a gap is looked up in the table each time.
    fill_cache(row);
    *start = row.start;
    *end = row.end;
    *mapped = row.kind != kVmaReserved && row.protection != 0;
    return 1;
}

// Counts the bytes from the address on that are mapped without a break, up to length. With rows
// [0x10000, 0x14000) and [0x14000, 0x18000), address 0x12000 and length 0x10000 give 0x6000.
// Rights are not looked at.
u64 runtime_memory_clamp(u64 address, u64 length) {
    if (!region_cache_disabled()) {
        const RegionCacheEntry* hit = cached_region(address);
        if (hit != nullptr && hit->kind != kVmaReserved && hit->end - address >= length) {
            return length;
        }
    }
    ReadSection section;
    std::size_t index = first_ending_above(address);
    if (index >= vma_count || vmas[index].start > address) {
        return 0;
    }
    fill_cache(vmas[index]);
    if (vmas[index].kind == kVmaReserved) {
        return 0;
    }
    u64 reached = vmas[index].end;
    for (++index; reached - address < length && index < vma_count; ++index) {
        if (vmas[index].start > reached || vmas[index].kind == kVmaReserved) {
            break;
        }
        reached = vmas[index].end;
    }
    return std::min(reached - address, length);
}

namespace {

// Whether the rows from index on cover [address, address + length) with no gap and no
// reservation, each allowing one of rights when rights is not 0. Under a read section.
bool rows_cover(std::size_t index, u64 address, u64 length, u32 rights) {
    u64 at = address;
    // Progress is measured as at - address, so address + length is never formed and cannot wrap.
    for (; index < vma_count && at - address < length; ++index) {
        const VmaEntry& row = vmas[index];
        if (row.start > at || row.kind == kVmaReserved ||
            (rights != 0 && (row.protection & rights) == 0)) {
            return false;
        }
        at = row.end;
    }
    return at - address >= length;
}

} // namespace

// An empty range counts as mapped wherever it lies. Rights do not matter, so a row without any
// still counts.
bool runtime_memory_is_mapped(u64 address, u64 length) {
    if (length == 0) {
        return true;
    }
    if (!region_cache_disabled()) {
        const RegionCacheEntry* hit = cached_region(address);
        if (hit != nullptr && hit->kind != kVmaReserved && hit->end - address >= length) {
            return true;
        }
    }
    ReadSection section;
    return rows_cover(first_ending_above(address), address, length, 0);
}

namespace {

// runtime_memory_writable's answer for a write that needs one of `rights`.
int memory_writable_with(u64 address, u64 length, u32 rights) {
    if (length == 0) {
        return 1;
    }
    const u64 end = address + length;
    if (end < address) {
        return 0;
    }
    {
        ReadSection section;
        std::size_t i = first_ending_above(address);
        // A range that touches a row or the guest range is decided by the rows alone. One that
        // reaches over the edge of the guest range fails, as no row covers the outer part.
        const bool in_table = (i < vma_count && vmas[i].start < end) ||
                              (address < kGuestEnd && end > kGuestStart);
        if (in_table) {
            return rows_cover(i, address, length, rights) ? 1 : 0;
        }
    }
    // The read section has ended by now, as region_allowing opens its own.
    u64 start = 0;
    u64 region_end = 0;
    u64 game_end = 0;
    if (low_heap::contains(address) || thread::stack_holding(address, &start, &region_end, &game_end)) {
        // The runtime's own memory: only the game's TLS blocks and stack frames in it are the game's.
        for (u64 at = address;;) {
            // Goes region by region, and each must be certain and writable; the next step begins
            // where the last region ended.
            int mapped = 0;
            if (region_allowing(at, true, &start, &region_end, &mapped) != Common::kGuestRegionExact ||
                mapped == 0) {
                return 0;
            }
            if (region_end - address >= length) {
                return 1;
            }
            at = region_end;
        }
    }
    // What is left can only be the game's image or the loader's pages. Its -1, for a range that
    // touches neither, is passed on.
    return loader_memory_writable(address, length);
}

} // namespace

int runtime_memory_writable(u64 address, u64 length) {
    return memory_writable_with(address, length, kProtGpuWrite);
}

int runtime_memory_cpu_writable(u64 address, u64 length) {
    return memory_writable_with(address, length, kProtCpuWrite);
}

// Writes through the runtime's view of the pool, so it works even where the guest's view is
// write-protected. On a gap or reservation it returns false, and the bytes before that point have
// already been written.
bool runtime_memory_write_backing(u64 address, const void* source, u64 length) {
    if (length == 0) {
        return true;
    }
    ReadSection section;
    const auto* bytes = static_cast<const u8*>(source);
    u64 at = address;
    const u64 end = address + length;
    for (std::size_t i = first_ending_above(address); i < vma_count; ++i) {
        const VmaEntry& row = vmas[i];
        if (row.start > at || row.kind == kVmaReserved) {
            return false;
        }
        const u64 to = std::min(row.end, end);
        // For a row at 0x10000 with backing 0x50000, guest address 0x12000 is pool offset 0x52000.
        std::memcpy(backing_base + row.backing_offset + (at - row.start), bytes + (at - address), to - at);
        at = to;
        if (at == end) {
            return true;
        }
    }
    return false;
}

// Changes the host's protection only. The table keeps the guest's rights, so a later call can give
// them back, and the shared lock is enough.
void runtime_memory_gpu_protect(u64 address, u64 length, int read, int write) {
    const u64 host_page = static_cast<u64>(sysconf(_SC_PAGESIZE));
    const u64 end = address + length;
    ReadSection section;
    for (std::size_t i = first_ending_above(address); i < vma_count && vmas[i].start < end; ++i) {
        const VmaEntry& row = vmas[i];
        if (row.kind == kVmaReserved) {
            continue;
        }
        int prot = PROT_EXEC;
        if (read) {
            prot |= PROT_READ;
        }
        if (write) {
            prot |= PROT_READ | PROT_WRITE;
        }
        // The guest's rights are the upper limit: read and write asked for on a read-only row
        // gives read, and PROT_EXEC survives only where the guest has it.
        prot &= host_protection(row.protection);
        const u64 from = std::max(row.start, address) & ~(host_page - 1);
        // Rounded up to a host page but cut at the row's end, so the next row, which may have
        // other rights, is left alone.
        const u64 to = std::min(align_up(std::min(row.end, end), host_page), row.end);
        mprotect(reinterpret_cast<void*>(from), to - from, prot);
    }
}

} // extern "C"
