/*
 * Hands out staging memory by two routes and takes it back once the GPU is done with it. A request
 * that fits one ring block and is not held comes from the stream buffers of its memory type's
 * ring; any other gets a dedicated buffer. Reuse of dedicated buffers and freeing of both kinds
 * depend on the scheduler's master semaphore reaching the tick stamped on them. TickFrame advances
 * the frame count that idleness is measured by and trims what has gone unused.
 */
#include "video_core/renderer_vulkan/scheduler/vk_staging_buffer_pool.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "video_core/renderer_vulkan/device/vk_instance.h"
#include "video_core/renderer_vulkan/scheduler/vk_scheduler.h"

#include "common/switches.h"

namespace Vulkan {

using VideoCore::MemoryType;

StagingBufferPool::StagingBufferPool(const Instance& instance_, Scheduler& scheduler_)
    : instance{&instance_}, scheduler{&scheduler_},
      keep_count{KeepCountFrom(Common::Switches::Text("VELMORA_STAGING_KEEP_MB"))} {
    // Only this ring is filled in advance; the others start empty and get their first block on the
    // first request.
    auto& ring = rings[Index(MemoryType::HostUncached)];
    for (u64 i = 0; i < InitialUploadBlocks; ++i) {
        auto buffer = std::make_unique<VideoCore::StreamBuffer>(
            *instance, *scheduler, MemoryType::HostUncached, RingBlockSize);
        // Left untouched: its pages become resident when an upload first writes them.
        ring.blocks.push_back(Block{std::move(buffer), 0});
    }
}

StagingBufferPool::~StagingBufferPool() = default;

// Reads leading decimal digits and stops at the first other character, so text without a leading
// digit gives 0. The division rounds down to whole blocks, and the result limits each ring
// separately.
u64 StagingBufferPool::KeepCountFrom(const char* value) {
    if (value == nullptr) {
        return DefaultKeepBlocks;
    }
    u64 megabytes = 0;
    for (const char* c = value; *c >= '0' && *c <= '9'; ++c) {
        megabytes = megabytes * 10 + static_cast<u64>(*c - '0');
    }
    return (megabytes << 20) / RingBlockSize;
}

u32 StagingBufferPool::Index(MemoryType type) {
    const u32 index = static_cast<u32>(type);
    ASSERT_MSG(index < NumTypes, "Staging memory of type {} requested",
               VideoCore::BufferTypeName(type));
    return index;
}

StagingBufferRef StagingBufferPool::Request(u64 size, MemoryType type, u64 alignment,
                                            bool held) {
    if (size <= RingBlockSize && !held) {
        return RequestFromRing(size, type, alignment);
    }
    return RequestLarge(size, type, held);
}

StagingBufferRef StagingBufferPool::RequestFromRing(u64 size, MemoryType type, u64 alignment) {
    Ring& ring = rings[Index(type)];
    const u64 count = ring.blocks.size();
    Block* chosen = nullptr;
    u64 offset = 0;
    // The search begins at the block that served last and wraps round once. An empty ring skips
    // the loop, so the modulo never sees a count of zero.
    for (u64 i = 0; i < count; ++i) {
        const u64 index = (ring.start + i) % count;
        const auto [reserved, success] =
            ring.blocks[index].buffer->Reserve(size, alignment, false);
        if (success) {
            ring.start = index;
            chosen = &ring.blocks[index];
            offset = reserved;
            break;
        }
    }
    if (chosen == nullptr) {
        auto buffer =
            std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler, type, RingBlockSize);
        ring.blocks.push_back(Block{std::move(buffer), frame});
        ring.start = ring.blocks.size() - 1;
        chosen = &ring.blocks.back();
        const auto [reserved, success] = chosen->buffer->Reserve(size, alignment, false);
        ASSERT(success);
        offset = reserved;
    }
    chosen->last_frame = frame;
    u8* const mapped = chosen->buffer->MappedData();
    return StagingBufferRef{
        .buffer = chosen->buffer.get(),
        .offset = offset,
        .size = size,
        .mapped_data = mapped != nullptr ? mapped + offset : nullptr,
        .type = static_cast<u8>(type),
    };
}

bool StagingBufferPool::TickPassed(u64 tick) {
    return scheduler->GetMasterSemaphore()->Reached(tick);
}

StagingBufferRef StagingBufferPool::RequestLarge(u64 size, MemoryType type, bool held) {
    constexpr u64 MinGranule = 64ull << 10;
    // The granule is a quarter of the largest power of two within size, but at least 64 KiB. For
    // 1100 KiB it is 256 KiB, so rounded is 1280 KiB and upper 1375 KiB. For 10 KiB rounded is 64
    // KiB, and upper must rise to that or the buffer created here could not serve the same size
    // again.
    const u64 granule = size == 0 ? MinGranule : std::max(std::bit_floor(size) / 4, MinGranule);
    const u64 rounded = (size + granule - 1) / granule * granule;
    const u64 upper = std::max(size + size / 4, rounded);

    auto& list = large_buffers[Index(type)];
    LargeBuffer* chosen = nullptr;
    for (auto& entry : list) {
        const u64 entry_size = entry.buffer->SizeBytes();
        if (entry.held || entry_size < size || entry_size > upper) {
            continue;
        }
        // Keeps the smallest fitting buffer, and leaves the tick test, which may query the device,
        // for last.
        if (chosen != nullptr && entry_size >= chosen->buffer->SizeBytes()) {
            continue;
        }
        if (TickPassed(entry.last_tick)) {
            chosen = &entry;
        }
    }
    if (chosen == nullptr) {
        auto buffer = std::make_unique<VideoCore::Buffer>(*instance, 0, rounded, type,
                                                          "StagingBufferPool:Dedicated");
        list.push_back(LargeBuffer{std::move(buffer), 0, frame, false});
        chosen = &list.back();
    }
    // The current tick is signalled by the next submission, so the buffer is not reused before
    // that one completes. Use that reaches into later submissions needs held, which blocks reuse
    // until FreeDeferred.
    chosen->last_tick = scheduler->CurrentTick();
    chosen->last_frame = frame;
    chosen->held = held;
    return StagingBufferRef{
        .buffer = chosen->buffer.get(),
        .offset = 0,
        .size = size,
        .mapped_data = chosen->buffer->MappedData(),
        .type = static_cast<u8>(type),
    };
}

// Finds the buffer by address, so a ring allocation fails the assertion. The fresh tick keeps the
// memory from reuse until commands already recorded have run.
void StagingBufferPool::FreeDeferred(const StagingBufferRef& ref) {
    LargeBuffer* found = nullptr;
    if (ref.type < NumTypes) {
        for (auto& entry : large_buffers[ref.type]) {
            if (entry.buffer.get() == ref.buffer) {
                found = &entry;
                break;
            }
        }
    }
    ASSERT_MSG(found != nullptr && found->held, "FreeDeferred on an allocation that is not held");
    found->held = false;
    found->last_tick = scheduler->CurrentTick();
    found->last_frame = frame;
}

bool StagingBufferPool::Idle(u64 last_frame) const {
    return frame - last_frame >= IdleFrames;
}

void StagingBufferPool::TickFrame() {
    ++frame;
    for (auto& ring : rings) {
        // Walking backwards keeps the indices still to be visited valid after an erase.
        for (u64 i = ring.blocks.size(); i-- > 0;) {
            const Block& block = ring.blocks[i];
            if (ring.blocks.size() <= keep_count || !Idle(block.last_frame) ||
                !TickPassed(block.buffer->LastTick())) {
                continue;
            }
            ring.blocks.erase(ring.blocks.begin() + static_cast<std::ptrdiff_t>(i));
            // Keeps start on the same block: with start 3, erasing block 1 makes it 2.
            if (i < ring.start) {
                --ring.start;
            } else if (i == ring.start) {
                ring.start = 0;
            }
        }
        if (ring.start >= ring.blocks.size()) {
            ring.start = 0;
        }
    }
    for (auto& list : large_buffers) {
        std::erase_if(list, [this](const LargeBuffer& entry) {
            return !entry.held && Idle(entry.last_frame) && TickPassed(entry.last_tick);
        });
    }
}

} // namespace Vulkan
