// The three PM4 walkers (graphics ring, compute ring, constant engine) over a recording
// rasterizer. The input is a mode byte, a 16-bit split and command dwords: mode bit 0 clear
// submits the dwords before the split as a draw command buffer and the rest as its constant
// command buffer; set, it submits them to a compute ring as two spans cut at the split.
//
// Before each run the dwords are made to finish: indirect buffers and COND_EXEC skips land on
// packet starts of the same buffer, waits are made to pass. With mode bit 1 clear every address
// a packet gives is moved into a scratch area, or with mode bit 2 set into read-only pages
// behind it, where every write must be refused; with bit 1 set, addresses stay as the input has
// them, and the guest memory map of this target is the command, scratch and read-only area
// alone, so each address outside it must be refused. Whatever the walkers meet must be served
// or dropped by name: a crash, a stop or a hang is a finding.

#include <sys/mman.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/guest_range.h"
#include "core/libraries/guest_memory.h"
#include "core/libraries/kernel/kernel_utils.h"
#include "core/base/memory.h"
#include "gpu/shim/base/sdl_window.h"
#include "tests/video_core/amdgpu/fake_rasterizer.h"
#include "video_core/amdgpu/corvane.h"
#include "video_core/amdgpu/guest_access.h"
#include "video_core/amdgpu/pm4_checks.h"

// What the rest of the GPU library would define: no window, no game's SDK version.
s32 g_sdk_version = 0;
int VelmoraDisplayRefreshHz() {
    return 60;
}

// The guest's backing store is the runtime's; here every write goes to the address itself.
namespace Core {
MemoryManager* MemoryManager::Instance() {
    static MemoryManager manager;
    return &manager;
}
bool MemoryManager::TryWriteBacking(void*, const void*, u64) {
    return false;
}
} // namespace Core

namespace {

using AmdGpu::PM4Walker;

constexpr u32 MaxWords = 0x4000;
constexpr u32 ScratchBytes = 0x40000;
constexpr u32 ReadOnlyBytes = 0x40000;
constexpr u32 ArenaBytes = MaxWords * 4 + ScratchBytes + ReadOnlyBytes;

struct Arena {
    u32* commands;
    u8* scratch;
    u8* read_only; // holds a pattern, never written after set-up
};

// Below 2 GiB, so every address field's high part is 0 (a semaphore's has 8 bits).
Arena& GetArena();

} // namespace

// The guest memory map of this target.
bool AmdGpu::GuestMemoryMapped(u64 address, u64 bytes) {
    const u64 begin = reinterpret_cast<u64>(GetArena().commands);
    const u64 end = begin + ArenaBytes;
    return bytes == 0 || (address >= begin && address <= end && bytes <= end - address);
}

// Every buffer of this target is the game's: none is asked about only once.
bool AmdGpu::HostMemoryReadable(u64, u64) {
    return false;
}

// Asked of the host, as for memory the runtime does not hold.
bool AmdGpu::GuestMemoryWritable(u64 address, u64 bytes) {
    return GuestMemoryMapped(address, bytes) &&
           Common::GuestRangeWritable(reinterpret_cast<void*>(address), bytes, nullptr);
}

// The libraries' door answers over the same map.
bool Libraries::GuestCpuReadable(u64 address, u64 bytes) {
    return AmdGpu::GuestMemoryMapped(address, bytes);
}

bool Libraries::GuestCpuWritable(u64 address, u64 bytes) {
    return AmdGpu::GuestMemoryWritable(address, bytes);
}

// The walks' checks keep every store and load of this target inside its arena.
bool AmdGpu::GuestStore(u64 address, const void* source, u64 bytes) {
    if (bytes != 0) {
        std::memcpy(reinterpret_cast<void*>(address), source, bytes);
    }
    return true;
}

bool AmdGpu::GuestLoad(u64 address, void* out, u64 bytes) {
    if (bytes != 0) {
        std::memcpy(out, reinterpret_cast<const void*>(address), bytes);
    }
    return true;
}

namespace {

Arena& GetArena() {
    static Arena arena = [] {
        void* memory = mmap(nullptr, ArenaBytes, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        if (memory == MAP_FAILED) {
            std::abort();
        }
        u8* const read_only = static_cast<u8*>(memory) + MaxWords * 4 + ScratchBytes;
        std::memset(read_only, 0xA5, ReadOnlyBytes);
        if (mprotect(read_only, ReadOnlyBytes, PROT_READ) != 0) {
            std::abort();
        }
        return Arena{static_cast<u32*>(memory), static_cast<u8*>(memory) + MaxWords * 4,
                     read_only};
    }();
    return arena;
}

class Sanitizer {
public:
    // Addresses go to `area`, `area_bytes` long, unless `wild`.
    Sanitizer(u32* words_, u8* area_, u32 area_bytes_, bool wild_)
        : words{words_}, area{area_}, area_bytes{area_bytes_}, wild{wild_} {}

    // Makes words [begin, end) safe for `walker`. A ring submitted as two spans cut at `cut`
    // walks them as one, but a type-1 header drops only the rest of its own span.
    void Region(PM4Walker walker, u32 begin, u32 end, u32 cut = ~0u) {
        std::vector<u32> starts;
        bool complete = true;
        for (u32 at = begin; at < end;) {
            starts.push_back(at);
            const u32 length = Packet(walker, at, end, at < cut ? std::min(cut, end) : end);
            if (at + length > end) {
                complete = false;
                break;
            }
            at += length;
        }
        // Packets that point at other packets, once every start is known. A cut packet is never
        // run: its start only ends spans.
        std::vector<u32> ends = starts;
        if (complete) {
            ends.push_back(end);
        } else {
            starts.pop_back();
        }
        for (const u32 at : starts) {
            const u32 header = words[at];
            const u32 op = (header >> 8) & 0xFF;
            const bool buffer_call = walker == PM4Walker::ConstantEngine ? op == 0x33 : op == 0x3F;
            if (header >> 30 == 3 && buffer_call && Length(header) >= 4) {
                CallBuffer(at, starts, ends);
            }
            if (walker == PM4Walker::Graphics && header >> 30 == 3 && op == 0x22 &&
                Length(header) >= 4) {
                SkipToStart(at, ends);
            }
        }
    }

private:
    static u32 Length(u32 header) {
        return (((header >> 16) + 1) & 0x3FFF) + 1;
    }

    // Moves the address in dwords `lo` (and the `high_mask` bits of `hi`) into the area, with
    // `extent` bytes behind it.
    void Confine(u32 lo, u32 hi, u32 high_mask, u32 align, u32 extent) {
        if (wild) {
            return;
        }
        const u32 room = area_bytes - extent;
        const u32 offset = (words[lo] % (room + 1)) & ~(align - 1);
        words[lo] = static_cast<u32>(reinterpret_cast<u64>(area) + offset);
        words[hi] &= ~high_mask;
    }

    // Fixes one packet; returns its length.
    u32 Packet(PM4Walker walker, u32 at, u32 end, u32 span_end) {
        u32& header = words[at];
        // Every walker drops the rest of its buffer or span at a type-1 header, skips a filler
        // and a type-0 packet by its own length.
        switch (header >> 30) {
        case 1:
            return span_end - at;
        case 2:
            return 1;
        case 0:
            return Length(header);
        default:
            break;
        }
        // WAIT_ON_DE_COUNTER_DIFF may wait for ever.
        if (walker == PM4Walker::ConstantEngine && ((header >> 8) & 0xFF) == 0x88) {
            header = (header & ~0xFF00u) | 0x1000;
        }
        const u32 length = Length(header);
        const u32 op = (header >> 8) & 0xFF;
        if (at + length > end) {
            return length;
        }
        u32* d = words + at;
        const bool graphics = walker == PM4Walker::Graphics;
        switch (op) {
        case 0x22: // COND_EXEC
            if (length >= 4) {
                Confine(at + 1, at + 2, 0xFFFF, 4, 1);
            }
            break;
        case 0x37: // WRITE_DATA
            if (length >= 4) {
                Confine(at + 2, at + 3, ~0u, 4, (length - 4) * 4);
            }
            break;
        case 0x39: // MEM_SEMAPHORE: signals only
            if (length >= 3) {
                Confine(at + 1, at + 2, 0xFF, 8, 8);
                d[2] = (d[2] & ~(7u << 29)) | (6u << 29);
            }
            break;
        case 0x3C: // WAIT_REG_MEM: passes at once (the reserved function 7 stays)
            if (length >= 6) {
                if ((d[1] & 7) != 7) {
                    d[1] &= ~7u;
                }
                if ((d[1] & 0x10) != 0) {
                    Confine(at + 2, at + 3, ~0u, 4, 4);
                }
            }
            break;
        case 0x46: // EVENT_WRITE: the occlusion dump writes 8 pairs
            if (graphics && length >= 4) {
                Confine(at + 2, at + 3, ~0u, 8, 128);
            }
            break;
        case 0x47: // EVENT_WRITE_EOP
            if (length >= 6) {
                Confine(at + 2, at + 3, 0xFFFF, 8, 8);
            }
            break;
        case 0x48: // EVENT_WRITE_EOS
            if (length >= 5) {
                Confine(at + 2, at + 3, 0xFFFF, 4, 4);
            }
            break;
        case 0x49: // RELEASE_MEM
            if (length >= 7) {
                Confine(at + 3, at + 4, ~0u, 8, 8);
            }
            break;
        case 0x59: // REWIND: already valid
            if (length >= 2) {
                d[1] |= 1u << 31;
            }
            break;
        case 0x83: // DUMP_CONST_RAM
            if (length >= 5) {
                Confine(at + 3, at + 4, ~0u, 4, (d[2] & 0x7FFF) * 4);
            }
            break;
        default:
            break;
        }
        return length;
    }

    // An indirect buffer runs whole packets of the same buffer, from one start to another.
    void CallBuffer(u32 at, const std::vector<u32>& starts, const std::vector<u32>& ends) {
        u32* d = words + at;
        const std::size_t first = d[1] % starts.size();
        std::size_t last = first;
        while (last < ends.size() && ends[last] < starts[first]) {
            ++last;
        }
        const std::size_t choices = ends.size() - last;
        const u32 end = choices == 0 ? starts[first] : ends[last + d[3] % choices];
        d[1] = static_cast<u32>(reinterpret_cast<u64>(words + starts[first]));
        d[2] &= ~0xFFFFu;
        d[3] = (d[3] & ~0xFFFFFu) | (end - starts[first]);
    }

    // COND_EXEC skips whole packets.
    void SkipToStart(u32 at, const std::vector<u32>& ends) {
        u32* d = words + at;
        const u32 next = at + Length(d[0]);
        std::vector<u32> skips;
        for (const u32 end : ends) {
            if (end >= next && end - next < 0x4000) {
                skips.push_back(end - next);
            }
        }
        const u32 skip = skips.empty() ? 0 : skips[(d[3] & 0x3FFF) % skips.size()];
        d[3] = (d[3] & ~0x3FFFu) | skip;
    }

    u32* words;
    u8* area;
    u32 area_bytes;
    bool wild;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("VELMORA_GPU_LOG", "critical", 0); // set it to see the dropped packets
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
    if (size < 3) {
        return 0;
    }
    const bool compute = (data[0] & 1) != 0;
    u32 split = data[1] | (u32{data[2]} << 8);
    const u32 count = static_cast<u32>(std::min<std::size_t>((size - 3) / 4, MaxWords));
    split = std::min(split, count);

    Arena& arena = GetArena();
    std::memcpy(arena.commands, data + 3, count * 4);
    std::memset(arena.scratch, 0, ScratchBytes);
    const bool read_only = (data[0] & 4) != 0;
    Sanitizer sanitizer{arena.commands, read_only ? arena.read_only : arena.scratch,
                        read_only ? ReadOnlyBytes : ScratchBytes, (data[0] & 2) != 0};
    if (compute) {
        sanitizer.Region(PM4Walker::Compute, 0, count, split);
    } else {
        sanitizer.Region(PM4Walker::Graphics, 0, split);
        sanitizer.Region(PM4Walker::ConstantEngine, split, count);
    }

    // One command processor for the session; each input gets a freshly mapped ring.
    static CorvaneTest::FakeRasterizer fake;
    static AmdGpu::Corvane& corvane = [] () -> AmdGpu::Corvane& {
        static AmdGpu::Corvane instance;
        fake.Attach(instance);
        return instance;
    }();
    fake.ClearCalls();
    const std::span<const u32> all{arena.commands, count};
    u32 read_index = 0;
    Common::SlotId ring_id{};
    if (compute) {
        AmdGpu::Corvane::AscQueueInfo ring;
        ring.read_index_ptr = &read_index;
        ring.ring_dwords = 0x10000;
        ring_id = corvane.MapComputeRing(ring);
        if (split != 0) {
            corvane.SubmitAsc(ring_id.index + 1, all.first(split));
        }
        if (split != count) {
            corvane.SubmitAsc(ring_id.index + 1, all.subspan(split));
        }
    } else {
        corvane.SubmitGfx(all.first(split), all.subspan(split));
    }
    // Nothing above waits for ever: a walk still busy after this long is a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{5};
    while (!corvane.IsGpuIdle()) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::abort();
        }
        std::this_thread::yield();
    }
    if (compute) {
        corvane.UnmapComputeRing(ring_id);
    }
    return 0;
}
