/*
 * Serves blocks in power-of-two size classes from one fixed address region, reserved by the first
 * allocation. A request takes a block from its class's free list or, when that is empty, advances
 * heap_next; a 16-byte header just below the returned pointer records where the block starts and
 * its class. Free and realloc depend on that header, and pass pointers outside the region to the
 * host allocator. Blocks are never split, merged or moved to another class. heap_lock covers the
 * lists and heap_next, while the header is written after unlocking, when the block belongs to one
 * thread.
 */
#include "runtime/core/low_heap.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <mutex>
#include <sys/mman.h>

#include "common/types.h"

namespace {

constexpr int kMinClass = 5;
constexpr int kMaxClass = 34;
// Refusing larger sizes and alignments up front keeps the sum of size, header and alignment far
// from wrapping.
constexpr u64 kMaxRequest = 0x400000000ull; // 16 GiB
constexpr u32 kTag = 0x71377768;            // "hw7q" in memory order
constexpr u64 kHeader = 16;
constexpr u64 kPage = 0x4000;

struct BlockHeader {
    // Start of the whole block, which lies below the header when a large alignment pushed the user
    // pointer up.
    u64 block;
    u32 size_class;
    u32 tag;
};
static_assert(sizeof(BlockHeader) == kHeader);

u8* heap_base = nullptr;
u8* heap_end = nullptr;
u8* heap_next = nullptr;
int heap_state = 0; // 0 not set up, 1 ready, -1 failed
void* free_lists[kMaxClass + 1] = {};
std::mutex heap_lock; // guards free_lists and heap_next
std::once_flag heap_once;
// The heap's end once it is set up, for pointer checks on threads that never allocated.
std::atomic<u64> published_end{0};

void initialize_heap() {
    const u64 size = low_heap::kEnd - low_heap::kBase;
    void* want = reinterpret_cast<void*>(low_heap::kBase);
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping. A kernel that does not
    // know the flag may return another address, so the result is compared and a wrong one is
    // unmapped.
    void* got = mmap(want, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == want) {
        heap_base = static_cast<u8*>(got);
        heap_end = heap_base + size;
        heap_next = heap_base;
        heap_state = 1;
        published_end.store(reinterpret_cast<u64>(heap_end), std::memory_order_release);
        return;
    }
    if (got != MAP_FAILED) {
        munmap(got, size);
    }
    std::fputs("Runtime: cannot reserve the low heap; refusing invalid guest pointers\n", stderr);
    // Final: call_once does not run again, so later allocations fail with ENOMEM.
    heap_state = -1;
}

bool in_region(const void* pointer) {
    const u8* p = static_cast<const u8*>(pointer);
    return heap_base != nullptr && p >= heap_base && p < heap_end;
}

// Checks the header of a pointer inside the region; a corrupt one ends the process.
BlockHeader* checked_header(void* pointer) {
    auto* header = reinterpret_cast<BlockHeader*>(static_cast<u8*>(pointer) - kHeader);
    if (header->tag != kTag || header->size_class < kMinClass || header->size_class > kMaxClass) {
        std::fprintf(stderr, "STOP: low heap: bad pointer %p\n", pointer);
        std::fflush(nullptr);
        std::abort();
    }
    return header;
}

void* allocate(u64 size, u64 alignment) {
    std::call_once(heap_once, initialize_heap);
    if (alignment > kMaxRequest || size > kMaxRequest || heap_state != 1) {
        errno = ENOMEM;
        return nullptr;
    }
    // Extra alignment is paid for in full, since the block may start anywhere relative to it. 100
    // bytes need 116 and take class 7 (128); with alignment 64 they need 180 and take class 8
    // (256).
    const u64 need = size + kHeader + (alignment > 16 ? alignment : 0);
    int size_class = kMinClass;
    while (size_class <= kMaxClass && (1ull << size_class) < need) {
        ++size_class;
    }
    if (size_class > kMaxClass) {
        errno = ENOMEM;
        return nullptr;
    }
    const u64 block_size = 1ull << size_class;
    u8* block;
    {
        std::lock_guard guard{heap_lock};
        if (free_lists[size_class] != nullptr) {
            block = static_cast<u8*>(free_lists[size_class]);
            // A free block's first 8 bytes hold the link to the next free block of its class.
            free_lists[size_class] = *reinterpret_cast<void**>(block);
        } else {
            // New blocks are aligned to their own size, up to 16 KiB. With heap_next ending in
            // 0x60, a 128-byte block starts at 0x80 and the skipped bytes stay unused.
            const u64 block_align = std::min(block_size, kPage);
            const u64 next = reinterpret_cast<u64>(heap_next);
            block = reinterpret_cast<u8*>((next + block_align - 1) & ~(block_align - 1));
            if (block > heap_end || static_cast<u64>(heap_end - block) < block_size) {
                errno = ENOMEM;
                return nullptr;
            }
            heap_next = block + block_size;
        }
    }
    const u64 align = std::max<u64>(alignment, 16);
    // Leaves room for the header and then rounds up: block 0x1000 with alignment 64 gives user
    // 0x1040 and header 0x1030.
    const u64 user = (reinterpret_cast<u64>(block) + kHeader + align - 1) & ~(align - 1);
    auto* header = reinterpret_cast<BlockHeader*>(user - kHeader);
    header->block = reinterpret_cast<u64>(block);
    header->size_class = static_cast<u32>(size_class);
    header->tag = kTag;
    return reinterpret_cast<void*>(user);
}

// Counts from the pointer to the block's end, so a 100-byte request in a 128-byte block has 112
// usable bytes.
u64 usable_size(const BlockHeader* header, const void* pointer) {
    return header->block + (1ull << header->size_class) - reinterpret_cast<u64>(pointer);
}

} // namespace

int low_heap::block_class(const void* pointer) {
    if (pointer == nullptr || !in_region(pointer)) {
        return -1;
    }
    const auto* header = reinterpret_cast<const BlockHeader*>(static_cast<const u8*>(pointer) - kHeader);
    return header->tag == kTag ? static_cast<int>(header->size_class) : -1;
}

// Takes no lock; before the heap is set up the published end is 0 and the answer is false.
bool low_heap::contains(unsigned long long address) {
    return address >= kBase && address < published_end.load(std::memory_order_acquire);
}

extern "C" {

void* velmoraport_low_malloc(std::size_t size) {
    return allocate(size, 16);
}

void* velmoraport_low_calloc(std::size_t count, std::size_t size) {
    std::size_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* pointer = allocate(total, 16);
    if (pointer != nullptr) {
        // A reused block still holds old contents, so clearing cannot be skipped.
        std::memset(pointer, 0, total);
    }
    return pointer;
}

void velmoraport_low_free(void* pointer) {
    if (pointer == nullptr) {
        return;
    }
    if (!in_region(pointer)) {
        std::free(pointer);
        return;
    }
    BlockHeader* header = checked_header(pointer);
    // Makes a second free of the pointer stop in checked_header while the block waits in its list.
    // The link written below takes the first 8 bytes and leaves a tag at offset 12 cleared.
    header->tag = 0;
    const u64 block = header->block;
    const u32 size_class = header->size_class;
    // From 64 KiB up. The first 16 KiB are kept because they hold the list link, and this runs
    // before the block is listed, since afterwards another thread could own it.
    if (size_class > 15) {
        // Large blocks give their pages back but stay reserved for their class.
        madvise(reinterpret_cast<void*>(block + kPage), (1ull << size_class) - kPage, MADV_FREE);
    }
    std::lock_guard guard{heap_lock};
    *reinterpret_cast<void**>(block) = free_lists[size_class];
    free_lists[size_class] = reinterpret_cast<void*>(block);
}

void* velmoraport_low_realloc(void* pointer, std::size_t size) {
    if (pointer == nullptr) {
        return allocate(size, 16);
    }
    if (size == 0) {
        velmoraport_low_free(pointer);
        return nullptr;
    }
    u64 usable;
    if (in_region(pointer)) {
        usable = usable_size(checked_header(pointer), pointer);
        // Growth within the block and shrinking keep the pointer; the block does not change class.
        if (usable >= size) {
            return pointer;
        }
    } else {
        usable = malloc_usable_size(pointer);
    }
    void* moved = allocate(size, 16);
    // On failure the old block stays valid and still belongs to the caller.
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, pointer, std::min<u64>(usable, size));
    velmoraport_low_free(pointer);
    return moved;
}

void* velmoraport_low_aligned_alloc(std::size_t alignment, std::size_t size) {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    return allocate(size, alignment);
}

int velmoraport_low_posix_memalign(void** out, std::size_t alignment, std::size_t size) {
    // Errors are returned as numbers, 22 for a bad alignment and 12 for no memory, and the output
    // pointer is left alone.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % 8 != 0) {
        return 22;
    }
    void* pointer = allocate(size, alignment);
    if (pointer == nullptr) {
        return 12;
    }
    *out = pointer;
    return 0;
}

char* velmoraport_low_strdup(const char* string) {
    const std::size_t length = std::strlen(string);
    auto* copy = static_cast<char*>(allocate(length + 1, 16));
    if (copy != nullptr) {
        std::memcpy(copy, string, length + 1);
    }
    return copy;
}

char* velmoraport_low_strndup(const char* string, std::size_t max) {
    // Looks at no more than max characters, so the source needs no terminator within that limit.
    const std::size_t length = strnlen(string, max);
    auto* copy = static_cast<char*>(allocate(length + 1, 16));
    if (copy != nullptr) {
        std::memcpy(copy, string, length);
        copy[length] = '\0';
    }
    return copy;
}

} // extern "C"
